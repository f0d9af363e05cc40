// GEMM over q8_0 and q4_0 weights with f32 arithmetic (B packers, tile driver,
// micro-kernel variants) of every set that holds it: the nine candidates of
// the library's own build, checked bit for bit against a scalar oracle
// written from the stated operation order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "kernels/gemm_test_util.h"

using namespace tazu;
using namespace gemmtest;

namespace {

// A C filled with this value shows whether the beta = 0 finish reads old elements, because any
// arithmetic on NaN stays NaN.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

enum class Fmt { q8_0, q4_0 };
const Fmt kFmts[] = {Fmt::q8_0, Fmt::q4_0};
const char* fmtName(Fmt f) { return f == Fmt::q8_0 ? "q8_0" : "q4_0"; }
// A block covers 32 rows of one column: a 2-byte f16 scale, then 32 signed bytes (34 in all) or 32
// nibbles in 16 bytes (18 in all).
size_t blockBytes(Fmt f) { return f == Fmt::q8_0 ? 34 : 18; }

// A K-major quantized tile (block (kb, j) at number kb*n + j) with its
// weights as the kernels must see them: f16 scale widened exactly, times the
// integer value.
struct QTile {
    Fmt fmt;
    size_t k = 0, n = 0;
    std::vector<uint8_t> bytes;
    std::vector<float> w;  // k x n, row-major

    // Fills each block with a random scale and random payload, then decodes it, so w agrees with
    // bytes from the start. k must be a multiple of 32, since k / 32 drops a remainder and those
    // rows would keep weight 0. k = 0 gives an empty tile.
    QTile(Fmt f, size_t k_, size_t n_, Rng& rng) : fmt(f), k(k_), n(n_), w(k_ * n_) {
        const size_t bb = blockBytes(f);
        bytes.resize(k / 32 * n * bb);
        for (size_t kb = 0; kb < k / 32; ++kb) {
            for (size_t j = 0; j < n; ++j) {
                uint8_t* blk = bytes.data() + (kb * n + j) * bb;
                const uint16_t h = f2h(rng.uniform(-0.05f, 0.05f));
                std::memcpy(blk, &h, 2);
                for (size_t b = 2; b < bb; ++b) blk[b] = uint8_t(rng.next() >> 24);
                decode(kb, j);
            }
        }
    }
    // Overwrites one block and re-derives its weights.
    void setBlock(size_t kb, size_t j, uint16_t scale, const std::vector<uint8_t>& payload) {
        // A caller passes exactly blockBytes(fmt) - 2 payload bytes, because the copy takes its
        // length from the payload and a longer one would run into the next column's block.
        uint8_t* blk = bytes.data() + (kb * n + j) * blockBytes(fmt);
        std::memcpy(blk, &scale, 2);
        std::memcpy(blk + 2, payload.data(), payload.size());
        decode(kb, j);
    }
    // For q4_0 the even rows sit in the low nibble and the odd rows in the high one, both stored
    // with an offset of 8. The byte 0x0F at t / 2 = 0 therefore gives 15 - 8 = 7 for row 0 and 0 -
    // 8 = -8 for row 1.
    int value(size_t kb, size_t j, size_t t) const {
        const uint8_t* blk = bytes.data() + (kb * n + j) * blockBytes(fmt);
        if (fmt == Fmt::q8_0) return int8_t(blk[2 + t]);
        const uint8_t x = blk[2 + t / 2];
        return (t % 2 == 0 ? (x & 15) : (x >> 4)) - 8;
    }
    float scale(size_t kb, size_t j) const {
        // The scale goes through memcpy because a block is a plain byte range, with no promise
        // that a uint16_t may be read in place.
        uint16_t h;
        std::memcpy(&h, bytes.data() + (kb * n + j) * blockBytes(fmt), 2);
        return h2f(h);
    }

private:
    void decode(size_t kb, size_t j) {
        // The product is exact in f32: an f16 scale has at most 11 significant bits and the
        // integer at most 8, which fits in the 24 of a float. The oracle thus starts from weights
        // that carry no rounding of their own.
        for (size_t t = 0; t < 32; ++t) w[(kb * 32 + t) * n + j] = scale(kb, j) * float(value(kb, j, t));
    }
};

// C after one driver call: per element one fma chain over k from +0.0, then
// the finish of its lane group (whole groups fused, partial ones not).
std::vector<float> oracle(const std::vector<float>& a, const std::vector<float>& w,
                          const std::vector<float>& c0, size_t m, size_t n, size_t k, float alpha,
                          float beta, size_t lanes) {
    // A tile is taken to be two lane groups wide, so this must agree with the NR of the kernels
    // under test; otherwise the fused and unfused columns would fall in the wrong places.
    const size_t nrw = 2 * lanes;
    std::vector<float> c = c0;
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < n; ++j) {
            float acc = 0.0f;
            for (size_t r = 0; r < k; ++r) acc = std::fmaf(a[i * k + r], w[r * n + j], acc);
            // j0 is the first column of the tile holding j, and nr is the tile's width after
            // clipping at n. With 4 lanes and n = 14, column 13 has j0 = 8, nr = 6 and g = 1; only
            // 6 - 4 = 2 columns remain for that group, so it is partial, while columns 8 to 11
            // form a whole group.
            const size_t j0 = j / nrw * nrw, nr = std::min(nrw, n - j0);
            const size_t g = (j - j0) / lanes;
            const float cv = c0[i * n + j];
            float out;
            // With beta 0, and -0.0 compares equal to it, the old C stays out of the result
            // altogether. Multiplying by beta instead would turn a NaN or infinity in C into NaN.
            if (beta == 0.0f) {
                out = alpha * acc;
            } else if (nr - g * lanes >= lanes) {
                out = std::fmaf(alpha, acc, beta * cv);
            } else {
                // Here both products are rounded before the sum, whereas the fused branch rounds
                // alpha * acc + beta * cv once. The results can differ in the last bit, which a
                // bitwise comparison notices.
                const float t = alpha * acc, u = beta * cv;
                out = t + u;
            }
            c[i * n + j] = out;
        }
    }
    return c;
}

// One test parameter: name labels the generated tests, build decides whether this machine can run
// them, and cand selects the kernels.
struct QSet {
    std::string name;
    const Tier* build;
    int cand;  // candidate of the library build
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages instead of a dump of the object's bytes.
void PrintTo(const QSet& s, std::ostream* os) { *os << s.name; }

std::vector<QSet> allSets() {
    const char* cls[] = {"small", "medium", "large"};
    const char* widths[] = {"w4", "w8", "w16"};
    std::vector<QSet> v;
    // The index runs through the classes within each width, so i = 5 becomes "lib_w8_large" (5 / 3
    // = 1, 5 % 3 = 2). The labels are right only while the candidate table keeps this order; the
    // tests themselves take their sizes from the kernels' tuning.
    for (int i = 0; i < 9; ++i) v.push_back({std::string("lib_") + widths[i / 3] + "_" + cls[i % 3], &kTiers[0], i});
    return v;
}

class QGemm : public ::testing::TestWithParam<QSet> {
protected:
    void SetUp() override {
        const QSet& s = GetParam();
        // The skip leaves SetUp before any kernel is fetched, and GoogleTest then does not run the
        // test body.
        if (!s.build->supported()) GTEST_SKIP() << skipReason(*s.build);
        ks = matmulQCandidates()[s.cand].kernels;
        L = ks.tuning.lanes;
        NR = ks.tuning.nr;
        KC = ks.tuning.kc;
        MC = ks.tuning.mc;
        NC = ks.tuning.nc;
        // Bytes from one packed panel to the next. A k-block of 32 rows takes NR floats of scales
        // and 32 * NR one-byte values, hence 36 * NR. The stride counts KC rows even when a tile
        // has fewer: KC = 64 and NR = 8 would give 2 * 36 * 8 = 576.
        panel = KC / 32 * 36 * NR;
    }
    // Packs to the very start of scratch, where run() looks for the packed B. SIZE_MAX stands for
    // the buffer's real size.
    ErrCode pack(Buf& scratch, const QTile& t, size_t len = SIZE_MAX) const {
        auto fn = t.fmt == Fmt::q8_0 ? ks.pack_b_tile_q8_0 : ks.pack_b_tile_q4_0;
        return fn(scratch.data(), len == SIZE_MAX ? scratch.size() : len, t.k, t.n, t.bytes.data(),
                  t.bytes.size());
    }
    ErrCode run(Buf& scratch, const MatMulParams& p, Buf& c, Buf& a) const {
        // The same buffer serves as workspace and as packed B, whose first packed_b_bytes must
        // still hold what pack() wrote. The driver therefore has to keep its own working data out
        // of that range.
        return ks.matmul_packed_b(scratch.data(), scratch.size(), scratch.data(), ks.packed_b_bytes, p, c.data(),
                                  c.size(), a.data(), a.size());
    }

    QuantKernels ks{};
    size_t L = 0, NR = 0, KC = 0, MC = 0, NC = 0, panel = 0;
};

struct Case {
    const char* what;
    size_t m, n, k;
    float alpha, beta;
    size_t a_offset, c_offset;  // bytes past a 64-byte boundary
    float c_fill;               // 0: random C
};

// Shapes relative to the instance: l = lanes, d = NR.
std::vector<Case> cases(size_t l, size_t d, size_t kc, size_t mc, size_t nc) {
    // Shapes follow the instance so that each one meets its own edges. Rows divide by 6, so 13 is
    // 6 + 6 + 1 and 10 is 6 + 4. Columns divide by d: with l = 4 and d = 8, d + l / 2 = 10 leaves
    // a tile of two columns, too few for a whole lane group. A new case must keep k a multiple of
    // 32 up to kc and n at most nc, or the kernels refuse it.
    return {
        {"1 x 1 x 32", 1, 1, 32, 1.0f, 0.0f, 0, 0, 0.0f},
        {"full 6 x NR tile", 6, d, 64, 1.0f, 0.0f, 0, 0, 0.0f},
        {"full tile general finish", 6, d, 96, 2.5f, -0.75f, 0, 0, 0.0f},
        {"13 rows, NR + l/2 columns: all four variants", 13, d + l / 2, 96, 0.5f, 2.0f, 0, 0, 0.0f},
        {"10 rows: a full and a four-row micro-panel", 10, 2 * d, 64, 1.0f, 0.0f, 0, 0, 0.0f},
        {"one row, full panel", 1, d, kc, -1.5f, 0.25f, 0, 0, 0.0f},
        {"one row, short panel", 1, d - 3, 64, 1.0f, 1.0f, 0, 0, 0.0f},
        {"nr = lanes", 5, l, 32, 1.0f, 0.5f, 0, 0, 0.0f},
        {"nr = lanes + 1", 7, l + 1, 32, 1.0f, 0.5f, 0, 0, 0.0f},
        {"second row block of one row", mc + 1, 2 * d + 1, 32, 0.75f, -1.0f, 0, 0, 0.0f},
        {"largest tile", 13, nc, kc, 1.0f, 0.0f, 0, 0, 0.0f},
        {"k = 0, beta 2", 3, d + 2, 0, 1.0f, 2.0f, 0, 0, 0.0f},
        {"k = 0, beta 0", 3, d + 2, 0, 3.0f, 0.0f, 0, 0, 0.0f},
        {"beta 0 ignores NaN in C", 8, d + 5, 64, 1.0f, 0.0f, 0, 0, kNaN},
        {"beta 0 ignores infinity in C", 8, d + 5, 64, 2.0f, -0.0f, 0, 0, kInf},
        {"A and C at odd addresses", 9, d + 3, 64, 1.0f, 1.0f, 3, 1, 0.0f},
    };
}

TEST_P(QGemm, DriverMatchesOracleBitForBit) {
    Rng rng;
    for (Fmt f : kFmts) {
        for (const Case& cs : cases(L, NR, KC, MC, NC)) {
            SCOPED_TRACE(std::string(fmtName(f)) + ": " + cs.what);
            const QTile b(f, cs.k, cs.n, rng);
            const std::vector<float> a = rng.vec(cs.m * cs.k);
            std::vector<float> c0 = rng.vec(cs.m * cs.n, -2.0f, 2.0f);
            // NaN compares unequal to 0, so the kNaN case takes this branch as well.
            if (cs.c_fill != 0.0f) c0.assign(c0.size(), cs.c_fill);

            // Stale NaN everywhere in the scratch: rows of a short micro-panel
            // and steps past k must not reach any stored element.
            Buf scratch(ks.scratch_bytes);
            // Four 0xFF bytes read as a float are a NaN, and a single one read as an int8 is -1.
            // The fill has to come before pack(), which shares the buffer.
            scratch.fill(0xFF);
            ASSERT_EQ(pack(scratch, b), kOk);
            Buf ab = Buf::floats(a, cs.a_offset), cb = Buf::floats(c0, cs.c_offset);
            ASSERT_EQ(run(scratch, params(cs.m, cs.n, cs.k, 0, cs.alpha, cs.beta), cb, ab), kOk);
            EXPECT_TRUE(sameBits(cb.floatsOut(), oracle(a, b.w, c0, cs.m, cs.n, cs.k, cs.alpha, cs.beta, L)));
        }
    }
}

// The caller's protocol: one packing serves several calls, and a K split over
// tiles adds each later partial product with beta 1.
TEST_P(QGemm, OnePackingServesRepeatedAndAccumulatingCalls) {
    Rng rng;
    // Eight rows and NR + 3 columns leave a short tile in both directions, so reuse of the packing
    // is tried on partial tiles too.
    const size_t m = 8, n = NR + 3, k = 64;
    for (Fmt f : kFmts) {
        SCOPED_TRACE(fmtName(f));
        const QTile b(f, k, n, rng);
        Buf scratch(ks.scratch_bytes);
        ASSERT_EQ(pack(scratch, b), kOk);
        const std::vector<uint8_t> packed(scratch.data(), scratch.data() + ks.packed_b_bytes);

        const std::vector<float> a1 = rng.vec(m * k), a2 = rng.vec(m * k), c0 = rng.vec(m * n);
        Buf ab1 = Buf::floats(a1), ab2 = Buf::floats(a2), cb = Buf::floats(c0);
        ASSERT_EQ(run(scratch, params(m, n, k, 0, 1.0f, 0.5f), cb, ab1), kOk);
        // The expected first result becomes the C input of the second oracle call, just as cb
        // carries the real one into the second run.
        const std::vector<float> once = oracle(a1, b.w, c0, m, n, k, 1.0f, 0.5f, L);
        EXPECT_TRUE(sameBits(cb.floatsOut(), once));
        ASSERT_EQ(run(scratch, params(m, n, k, 0, 1.0f, 1.0f), cb, ab2), kOk);
        EXPECT_TRUE(sameBits(cb.floatsOut(), oracle(a2, b.w, once, m, n, k, 1.0f, 1.0f, L)));
        EXPECT_EQ(std::vector<uint8_t>(scratch.data(), scratch.data() + ks.packed_b_bytes), packed)
            << "the driver never writes the packed B";
    }
}

// A C buffer longer than m*n floats keeps its extra bytes, and nothing
// outside the product is written.
TEST_P(QGemm, WritesExactlyTheProductElements) {
    Rng rng;
    const size_t m = 13, n = NR + L / 2, k = 32;
    const QTile b(Fmt::q8_0, k, n, rng);
    Buf scratch(ks.scratch_bytes);
    ASSERT_EQ(pack(scratch, b), kOk);
    const std::vector<float> a = rng.vec(m * k);
    // The three spare bytes cannot hold a float, yet a vector store that runs past the last
    // element would change them.
    Buf ab = Buf::floats(a), cb(m * n * 4 + 3);
    cb.fill(0xC5);
    ASSERT_EQ(run(scratch, params(m, n, k), cb, ab), kOk);
    const std::vector<uint8_t> got = cb.bytes();
    for (size_t i = m * n * 4; i < got.size(); ++i) EXPECT_EQ(got[i], 0xC5) << "byte " << i;
    std::vector<float> out(m * n);
    std::memcpy(out.data(), got.data(), m * n * 4);
    // This call to params() gives neither alpha nor beta, and the oracle is asked for 1 and 0.
    // With beta 0 the zero vector only supplies the size.
    EXPECT_TRUE(sameBits(out, oracle(a, b.w, std::vector<float>(m * n, 0.0f), m, n, k, 1.0f, 0.0f, L)));
}

// The packed form itself: panel and k-block places, exact scales, the q4_0
// nibble order, zeroed tail columns, and nothing written past k.
TEST_P(QGemm, PackedPanelsHoldScalesValuesAndZeroTails) {
    Rng rng;
    // One column more than a panel makes the second panel hold a single real column and NR - 1
    // columns of padding.
    const size_t k = 64, n = NR + 1;
    for (Fmt f : kFmts) {
        SCOPED_TRACE(fmtName(f));
        QTile b(f, k, n, rng);
        // Smallest subnormal scale; the extreme values of each format.
        if (f == Fmt::q8_0) {
            std::vector<uint8_t> v(32, 0);
            // As signed bytes these are -128, 127 and -1, the ends of the range and a value whose
            // sign is lost if it is widened as unsigned.
            v[0] = 0x80, v[1] = 0x7F, v[31] = 0xFF;
            b.setBlock(1, 0, 0x0001, v);
        } else {
            std::vector<uint8_t> v(16, 0x88);
            // 0x88 decodes to two zeros, so only rows 0 to 3 are special: 0x0F gives 7, -8 and
            // 0x80 gives -8, 0. Swapped nibbles would give -8, 7, 0, -8 and be noticed.
            v[0] = 0x0F, v[1] = 0x80;
            b.setBlock(1, 0, 0x0001, v);
        }
        Buf scratch(ks.scratch_bytes);
        scratch.fill(0xAB);
        ASSERT_EQ(pack(scratch, b), kOk);
        const uint8_t* pb = scratch.data();
        for (size_t p = 0; p < 2; ++p) {
            for (size_t kb = 0; kb < KC / 32; ++kb) {
                // Each k-block starts with its NR scales, followed by the values row by row. With
                // NR = 8, row 2 of column 3 lies at 4 * 8 + 2 * 8 + 3 = 51 bytes into the block.
                const uint8_t* blk = pb + p * panel + kb * 36 * NR;
                for (size_t c = 0; c < NR; ++c) {
                    const size_t col = p * NR + c;
                    float s;
                    std::memcpy(&s, blk + 4 * c, 4);
                    if (kb >= k / 32) {
                        ASSERT_EQ(blk[4 * c], 0xAB) << "k-block past k is left alone";
                        continue;
                    }
                    // Comparing bits makes a padding scale exactly +0.0; a -0.0 would pass an
                    // ordinary float comparison but fails here.
                    ASSERT_EQ(bits(s), col < n ? bits(b.scale(kb, col)) : 0u) << "panel " << p << " col " << c;
                    for (size_t t = 0; t < 32; ++t)
                        ASSERT_EQ(int8_t(blk[4 * NR + t * NR + c]), col < n ? b.value(kb, col, t) : 0)
                            << "panel " << p << " kb " << kb << " row " << t << " col " << c;
                }
            }
        }
        EXPECT_EQ(pb[2 * panel], 0xAB) << "panels past n are left alone";
        // Block 1 of panel 0, whose column 0 holds the block written by setBlock above. Successive
        // rows of that column are NR bytes apart.
        const uint8_t* blk1 = pb + 36 * NR;
        float s;
        std::memcpy(&s, blk1, 4);
        EXPECT_EQ(s, std::ldexp(1.0f, -24)) << "subnormal f16 scale widens exactly";
        const int8_t* v = reinterpret_cast<const int8_t*>(blk1 + 4 * NR);
        if (f == Fmt::q8_0) {
            EXPECT_EQ(v[0], -128);
            EXPECT_EQ(v[NR], 127);
            EXPECT_EQ(v[31 * NR], -1);
        } else {
            const int want[6] = {7, -8, -8, 0, 0, 0};  // 0x0F, 0x80, 0x88
            for (size_t t = 0; t < 6; ++t) EXPECT_EQ(v[t * NR], want[t]) << "row " << t;
        }
    }
}

// Every refusal is InvalidArgument and writes nothing.
TEST_P(QGemm, PackerRefusalsLeaveDestUnchanged) {
    Rng rng;
    for (Fmt f : kFmts) {
        SCOPED_TRACE(fmtName(f));
        // One step larger than the limits in both directions, so the source is long enough for the
        // oversized cases and only k or n can be the reason for their refusal.
        const QTile big(f, KC + 32, NC + 1, rng);
        const size_t bb = blockBytes(f), sb = ks.scratch_bytes;
        Buf dest(sb), dest16(sb, 16);
        // dest_len and src_len are the lengths reported to the packer, not the real ones, so a
        // short buffer can be simulated while the memory behind it stays valid. For q8_0, k = 64
        // and n = 5 need 2 * 5 * 34 = 340 source bytes: 339 is refused and 340 accepted.
        struct PackCase {
            const char* what;
            Buf* dest;
            size_t dest_len, k, n, src_len;
            ErrCode want;
        } packs[] = {
            {"k = 48", &dest, sb, 48, 4, big.bytes.size(), kInvalid},
            {"k = KC + 32", &dest, sb, KC + 32, 4, big.bytes.size(), kInvalid},
            {"n = NC + 1", &dest, sb, 32, NC + 1, big.bytes.size(), kInvalid},
            {"source one byte short", &dest, sb, 64, 5, 2 * 5 * bb - 1, kInvalid},
            {"dest only packed_b_bytes", &dest, ks.packed_b_bytes, 32, 1, bb, kInvalid},
            {"dest one byte short", &dest, sb - 1, 32, 1, bb, kInvalid},
            {"dest 16 bytes past alignment", &dest16, sb, 32, 1, bb, kInvalid},
            {"n = 0, short dest", &dest, sb - 1, 32, 0, 0, kInvalid},
            {"n = 0", &dest, sb, 32, 0, 0, kOk},
            {"k = 0", &dest, sb, 0, 7, 0, kOk},
            {"source exactly long enough", &dest, sb, 64, 5, 2 * 5 * bb, kOk},
            {"k = KC, n = NC", &dest, sb, KC, NC, big.bytes.size(), kOk},
        };
        for (const PackCase& pc : packs) {
            auto fn = f == Fmt::q8_0 ? ks.pack_b_tile_q8_0 : ks.pack_b_tile_q4_0;
            pc.dest->fill(0x5A);
            EXPECT_EQ(fn(pc.dest->data(), pc.dest_len, pc.k, pc.n, big.bytes.data(), pc.src_len), pc.want)
                << pc.what;
            // An empty tile returns kOk but has nothing to pack, so it must leave dest as
            // untouched as a refusal does.
            if (pc.want == kInvalid || pc.k == 0 || pc.n == 0)
                EXPECT_EQ(pc.dest->bytes(), std::vector<uint8_t>(sb, 0x5A)) << pc.what;
        }
    }
}

TEST_P(QGemm, DriverRefusalsLeaveEverythingUnchanged) {
    Rng rng;
    const size_t m = 7, n = 5, k = 32, sb = ks.scratch_bytes, pbb = ks.packed_b_bytes;
    // A tile of KC by NC fills the whole packed area, so the refused calls have real data there
    // that they could damage.
    const QTile b(Fmt::q8_0, KC, NC, rng);
    Buf scratch(sb), scratch16(sb, 16), a(KC * m * 4), c(NC * m * 4);
    ASSERT_EQ(pack(scratch, b), kOk);
    // 2^62 * 8 and 2^62 * 64 both wrap to 0 in a 64-bit size_t. A length check on the wrapped
    // product would see a need of 0 bytes and accept the call. The second overflow case has n = 0,
    // which leaves only m * k to catch.
    const size_t big = size_t(1) << 62;
    struct DriverCase {
        const char* what;
        MatMulParams p;
        size_t pb_offset, pb_len, c_len, a_len;
        Buf* scratch;
        size_t scratch_len;
        ErrCode want;
    } drivers[] = {
        {"k = 48", params(m, n, 48), 0, pbb, c.size(), a.size(), &scratch, sb, kInvalid},
        {"k = KC + 32", params(m, n, KC + 32), 0, pbb, c.size(), a.size(), &scratch, sb, kInvalid},
        {"n = NC + 1", params(1, NC + 1, k), 0, pbb, c.size(), a.size(), &scratch, sb, kInvalid},
        {"packed B one byte short", params(1, 1, 32), 0, pbb - 1, c.size(), a.size(), &scratch, sb, kInvalid},
        {"packed B off its 32-byte boundary", params(m, n, k), 16, pbb, c.size(), a.size(), &scratch, sb,
         kInvalid},
        {"C one byte short", params(m, n, k), 0, pbb, m * n * 4 - 1, a.size(), &scratch, sb, kInvalid},
        {"A one float short", params(m, n, k), 0, pbb, c.size(), m * k * 4 - 1, &scratch, sb, kInvalid},
        {"m*n overflows", params(big, 8, k), 0, pbb, SIZE_MAX, SIZE_MAX, &scratch, sb, kInvalid},
        {"m*k overflows", params(big, 0, 64), 0, pbb, SIZE_MAX, SIZE_MAX, &scratch, sb, kInvalid},
        {"scratch 16 bytes past alignment", params(m, n, k), 0, pbb, c.size(), a.size(), &scratch16, sb,
         kInvalid},
        {"scratch one byte short", params(m, n, k), 0, pbb, c.size(), a.size(), &scratch, sb - 1, kInvalid},
        {"m = 0", params(0, n, k), 0, pbb, 0, 0, &scratch, sb, kOk},
        {"n = 0", params(m, 0, k), 0, pbb, 0, a.size(), &scratch, sb, kOk},
    };
    const std::vector<uint8_t> packed(scratch.data(), scratch.data() + pbb);
    for (const DriverCase& dc : drivers) {
        c.fill(0x77);
        // Taken anew for each case because dc.scratch may be either buffer and an accepted call
        // may have changed its workspace.
        const std::vector<uint8_t> before = dc.scratch->bytes();
        EXPECT_EQ(ks.matmul_packed_b(dc.scratch->data(), dc.scratch_len, scratch.data() + dc.pb_offset, dc.pb_len,
                                     dc.p, c.data(), dc.c_len, a.data(), dc.a_len),
                  dc.want)
            << dc.what;
        // This holds for the accepted cases too, since m = 0 or n = 0 leaves no element of C to
        // write.
        EXPECT_EQ(c.bytes(), std::vector<uint8_t>(c.size(), 0x77)) << dc.what;
        // The n = 0 call still has m = 7 rows and is left out here, so its workspace may change;
        // the packed B inside it is checked on the next line.
        if (dc.want == kInvalid || dc.p.m == 0) EXPECT_EQ(dc.scratch->bytes(), before) << dc.what;
        EXPECT_EQ(std::vector<uint8_t>(scratch.data(), scratch.data() + pbb), packed) << dc.what;
    }
    // The largest shape of the class is accepted.
    Buf a_full(KC * 4), c_full(NC * 4);
    // Only the return code counts, as A is never given values. Both buffers have exactly the
    // length of one row, KC and NC floats.
    EXPECT_EQ(ks.matmul_packed_b(scratch.data(), sb, scratch.data(), pbb, params(1, NC, KC), c_full.data(),
                                 c_full.size(), a_full.data(), a_full.size()),
              kOk);
}

// The set's name becomes the suffix of each test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sets, QGemm, ::testing::ValuesIn(allSets()),
                         [](const ::testing::TestParamInfo<QSet>& i) { return i.param.name; });

// The library's own table carries the 4-lane candidates.
TEST(QGemmTables, EntriesComeFromTheirOwnBuild) {
    const QuantCandidate* cand = matmulQCandidates();
    const DispatchTable& lib = *mainBuildSets();
    for (size_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        // Comparing function addresses proves that the table refers to the very same kernels;
        // equal results alone could also come from another build's copy. Both tables must list
        // these three entries in the same order.
        EXPECT_EQ(lib.matmul_q[c].matmul_packed_b, cand[c].kernels.matmul_packed_b);
        EXPECT_EQ(lib.matmul_q[c].pack_b_tile_q8_0, cand[c].kernels.pack_b_tile_q8_0);
        EXPECT_EQ(lib.matmul_q[c].pack_b_tile_q4_0, cand[c].kernels.pack_b_tile_q4_0);
    }
}

}  // namespace
