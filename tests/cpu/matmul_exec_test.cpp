// Matrix-product executors: 2-D, batched and B-transposed products at one and
// several threads against double-precision references. The f32 and f16 paths
// run the real tier kernels; the quantized routes run recording stand-ins
// (the quantized kernel sets are not there yet), which compute the product
// from the bytes they are given and check what the executor hands them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "backend/cpu/exec/matmul_internal.h"
#include "backend/cpu/kernels/form_switches.h"
#include "backend/cpu/multiversion/dispatch_table.h"
#include "backend/cpu/registry/matmul_registry.h"
#include "exec_store.h"
#include "kernels/tier_table_util.h"

namespace tazu::cpu_test {
namespace {

// ---- quantized stand-ins ------------------------------------------------------------

struct FakeCounters {
    std::atomic<int> pack{0}, gemm{0}, direct{0}, accumulate{0}, quantize{0}, c_writes{0}, reuse_mismatch{0};
    void reset() {
        for (auto* c : {&pack, &gemm, &direct, &accumulate, &quantize, &c_writes, &reuse_mismatch}) *c = 0;
    }
};
FakeCounters g_fake;
thread_local DType t_packed_kind = DType::q8_0;

constexpr ErrCode kInvalidCode = code(Error::InvalidArgument);

size_t blockBytes(DType dt) { return dt == DType::q8_0 ? 34 : 18; }

// Element (kk, j) of a K-major quantized k × n tile.
float dequant(DType dt, const uint8_t* b, size_t n, size_t kk, size_t j) {
    const uint8_t* p = b + ((kk / 32) * n + j) * blockBytes(dt);
    uint16_t h;
    std::memcpy(&h, p, 2);
    const float d = f16ToF32(h);
    const size_t i = kk % 32;
    if (dt == DType::q8_0) return d * float(int8_t(p[2 + i]));
    const uint8_t byte = p[2 + i / 2];
    const int nib = i % 2 == 0 ? (byte & 0x0F) : (byte >> 4);
    return d * float(nib - 8);
}

float ldf(const uint8_t* p, size_t i) {
    float v;
    std::memcpy(&v, p + i * 4, 4);
    return v;
}
void stf(uint8_t* p, size_t i, float v) { std::memcpy(p + i * 4, &v, 4); }

ErrCode fakePack(DType dt, uint8_t* scratch, size_t len, size_t k, size_t n, const uint8_t* b, size_t b_len) {
    const size_t need = k / 32 * n * blockBytes(dt);
    if (k % 32 != 0 || b_len < need || len < need) return kInvalidCode;
    std::memcpy(scratch, b, need);
    t_packed_kind = dt;
    ++g_fake.pack;
    return kOk;
}
ErrCode fakePackQ8(uint8_t* s, size_t len, size_t k, size_t n, const uint8_t* b, size_t bl) {
    return fakePack(DType::q8_0, s, len, k, n, b, bl);
}
ErrCode fakePackQ4(uint8_t* s, size_t len, size_t k, size_t n, const uint8_t* b, size_t bl) {
    return fakePack(DType::q4_0, s, len, k, n, b, bl);
}

ErrCode quantProduct(DType dt, const MatMulParams& p, uint8_t* c, size_t c_len, const uint8_t* a, size_t a_len,
                     const uint8_t* b) {
    if (c_len < p.m * p.n * 4 || a_len < p.m * p.k * 4) return kInvalidCode;
    for (size_t i = 0; i < p.m; ++i)
        for (size_t j = 0; j < p.n; ++j) {
            double acc = 0.0;
            for (size_t kk = 0; kk < p.k; ++kk) acc += double(ldf(a, i * p.k + kk)) * dequant(dt, b, p.n, kk, j);
            const float old = p.beta == 0.0f ? 0.0f : p.beta * ldf(c, i * p.n + j);
            stf(c, i * p.n + j, float(p.alpha * acc) + old);
        }
    return kOk;
}

ErrCode fakeGemm(uint8_t*, size_t, const uint8_t* packed, size_t, MatMulParams p, uint8_t* c, size_t c_len,
                 const uint8_t* a, size_t a_len) {
    ++g_fake.gemm;
    return quantProduct(t_packed_kind, p, c, c_len, a, a_len, packed);
}

ErrCode refusingGemm(uint8_t*, size_t, const uint8_t*, size_t, MatMulParams, uint8_t*, size_t, const uint8_t*,
                     size_t) {
    return code(Error::Unsupported);
}

ErrCode fakeDirect(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a, size_t a_len, const uint8_t* b,
                   size_t b_len) {
    if (p.m < 1 || p.m > 16 || b_len < p.k / 32 * p.n * 34) return kInvalidCode;
    ++g_fake.direct;
    return quantProduct(DType::q8_0, p, c, c_len, a, a_len, b);
}

uint64_t hashBytes(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Accumulates A·B of one K tile into f32 sums kept in `partial`; on the last
// call C = alpha·sums + beta·C. `aux` holds a fingerprint of the A it was
// quantized from, which a call told to reuse it must match.
ErrCode fakeAccumulate(MatMulParams p, uint8_t* c, size_t c_len, const uint8_t* a, size_t a_len, const uint8_t* b,
                       size_t b_len, uint8_t* partial, size_t partial_len, uint8_t* aux, size_t aux_len, bool quantize,
                       bool first, bool last) {
    ++g_fake.accumulate;
    if (p.m != 1 || p.k % 32 != 0 || a_len < p.k * 4 || b_len < p.k / 32 * p.n * 34) return kInvalidCode;
    if (partial_len < p.n * 4 || aux_len < 8 || aux_len < (p.k / 32) * 36) return kInvalidCode;
    const uint64_t h = hashBytes(a, p.k * 4);
    if (quantize) {
        std::memcpy(aux, &h, 8);
        ++g_fake.quantize;
    } else {
        uint64_t stored;
        std::memcpy(&stored, aux, 8);
        if (stored != h) {
            ++g_fake.reuse_mismatch;
            return code(Error::ExecutionFailed);
        }
    }
    float* acc = reinterpret_cast<float*>(partial);
    if (first) std::fill(acc, acc + p.n, 0.0f);
    for (size_t j = 0; j < p.n; ++j) {
        double s = 0.0;
        for (size_t kk = 0; kk < p.k; ++kk) s += double(ldf(a, kk)) * dequant(DType::q8_0, b, p.n, kk, j);
        acc[j] += float(s);
    }
    if (last) {
        if (!c || c_len < p.n * 4) return kInvalidCode;
        for (size_t j = 0; j < p.n; ++j) {
            const float old = p.beta == 0.0f ? 0.0f : p.beta * ldf(c, j);
            stf(c, j, p.alpha * acc[j] + old);
        }
        ++g_fake.c_writes;
    }
    return kOk;
}

// ---- fixture -------------------------------------------------------------------------

struct Sets {
    F32Kernels f32;
    QuantKernels quant;
    MatvecKernels matvec;
};

Sets realSets(PackedVariantId f32_class = PackedVariantId::medium) {
    const DispatchTable* t = tazu_cpu_kernels_v3();
    return {t->matmul[size_t(f32_class)], t->matmul_q[1], t->matvec};
}

Sets fakeQuantSets() {
    Sets s = realSets();
    s.quant = QuantKernels{{6, 16, 8, 256, 144, 256}, 221184, 32, 73728, &fakePackQ4, &fakePackQ8, &fakeGemm,
                           nullptr, nullptr, nullptr, nullptr};
    s.matvec.matvec_q8_0_kmajor = &fakeDirect;
    s.matvec.matvec_q8_0_kmajor_accumulate = &fakeAccumulate;
    return s;
}

// Reference C = alpha·A·B + beta·C over batches (A and B broadcast by the
// batch index taken modulo their batch count), in double precision.
std::vector<double> refMatmul(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& c,
                              size_t batches, size_t a_batches, size_t b_batches, size_t m, size_t k, size_t n,
                              float alpha, float beta) {
    std::vector<double> out(batches * m * n);
    for (size_t t = 0; t < batches; ++t) {
        const float* ab = a.data() + (t % a_batches) * m * k;
        const float* bb = b.data() + (t % b_batches) * k * n;
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < n; ++j) {
                double acc = 0.0;
                for (size_t kk = 0; kk < k; ++kk) acc += double(ab[i * k + kk]) * double(bb[kk * n + j]);
                const size_t o = t * m * n + i * n + j;
                out[o] = double(alpha) * acc + (beta == 0.0f ? 0.0 : double(beta) * double(c[o]));
            }
    }
    return out;
}

// q8_0 blocks of a K × N matrix, K-major (block kb·N + j holds rows
// 32kb … 32kb+31 of column j), and the values they stand for.
std::vector<uint8_t> quantizeQ8(const std::vector<float>& v, size_t k, size_t n, std::vector<float>& dequantized) {
    std::vector<uint8_t> out(k / 32 * n * 34);
    dequantized.assign(k * n, 0.0f);
    for (size_t kb = 0; kb < k / 32; ++kb)
        for (size_t j = 0; j < n; ++j) {
            float amax = 0.0f;
            for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::abs(v[(kb * 32 + i) * n + j]));
            const uint16_t h = f32ToF16(amax / 127.0f);
            const float d = f16ToF32(h);
            uint8_t* p = &out[(kb * n + j) * 34];
            std::memcpy(p, &h, 2);
            for (size_t i = 0; i < 32; ++i) {
                const float x = v[(kb * 32 + i) * n + j];
                const int q = d == 0.0f ? 0 : std::clamp(int(std::lround(x / d)), -127, 127);
                p[2 + i] = uint8_t(int8_t(q));
                dequantized[(kb * 32 + i) * n + j] = d * float(q);
            }
        }
    return out;
}

std::vector<uint8_t> quantizeQ4(const std::vector<float>& v, size_t k, size_t n, std::vector<float>& dequantized) {
    std::vector<uint8_t> out(k / 32 * n * 18);
    dequantized.assign(k * n, 0.0f);
    for (size_t kb = 0; kb < k / 32; ++kb)
        for (size_t j = 0; j < n; ++j) {
            float amax = 0.0f;
            for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::abs(v[(kb * 32 + i) * n + j]));
            const uint16_t h = f32ToF16(amax / 7.0f);
            const float d = f16ToF32(h);
            uint8_t* p = &out[(kb * n + j) * 18];
            std::memcpy(p, &h, 2);
            std::memset(p + 2, 0, 16);
            for (size_t i = 0; i < 32; ++i) {
                const float x = v[(kb * 32 + i) * n + j];
                const int q = d == 0.0f ? 0 : std::clamp(int(std::lround(x / d)), -8, 7);
                p[2 + i / 2] |= uint8_t((q + 8) << (i % 2 == 0 ? 0 : 4));
                dequantized[(kb * 32 + i) * n + j] = d * float(q);
            }
        }
    return out;
}

struct Product2D {
    size_t m, k, n, tm, tk, tn;
    float alpha, beta;
};

class MatmulTest : public ExecTest {
protected:
    MatmulTest() { g_fake.reset(); }

    cpu::MatmulScratch workers(size_t threads) {
        auto it = worker_scratch_.find(threads);
        if (it == worker_scratch_.end()) it = worker_scratch_.emplace(threads, scratch(threads)).first;
        return it->second;
    }

    Status matmul(size_t threads, const StepMatMulTiled& s, const Sets& k = realSets()) {
        return matmulWith(threads, s, k, workers(threads));
    }
    Status matmulWith(size_t threads, const StepMatMulTiled& s, const Sets& k, cpu::MatmulScratch sc) {
        return cpu::execMatMulTiled(alloc, pool(threads), threads, k.f32, k.quant, k.matvec, sc, s, store());
    }
    // With `streamed`, B as weights read once that the kernels ask for with
    // the non-temporal hint, where the pool's workers read fewer streams.
    Status matmulStreamed(size_t threads, const StepMatMulTiled& s, const Sets& k, bool streamed) {
        if (!streamed) return matmul(threads, s, k);
        const int was = kernels::nta_read_ahead.exchange(1);
        const Status st = cpu::execMatMulTiled(alloc, pool(threads), threads, k.f32, k.quant, k.matvec,
                                               workers(threads), s, store(), nullptr, nullptr, true);
        kernels::nta_read_ahead.store(was);
        return st;
    }
    Status matmulNT(size_t threads, const StepMatMulNTTiled& s, MatmulNtFn f32 = nullptr) {
        const DispatchTable* t = tazu_cpu_kernels_v3();
        return cpu::execMatMulNTTiled(pool(threads), threads, f32 ? f32 : t->matmul_nt.matmul_f32,
                                      t->matmul_nt.matmul_q8_0, s, store());
    }

    uint32_t quantTensor(DType dt, Sizes shape, Sizes tile, const std::vector<float>& v,
                         std::vector<float>& dequantized) {
        const uint32_t id = make(dt, shape, tile, uint8_t(shape.size() - 2));
        const size_t k = shape[shape.size() - 2], n = shape.back();
        const std::vector<uint8_t> bytes =
            dt == DType::q8_0 ? quantizeQ8(v, k, n, dequantized) : quantizeQ4(v, k, n, dequantized);
        EXPECT_TRUE(mgr.writeFromPackedQuant(id, bytes));
        return id;
    }

    // An f32 product on the given GEMM set at every thread count: near the
    // reference, and bit for bit the same result at each count.
    void expectF32SameAtEveryThreadCount(PackedVariantId set, const Product2D& p, uint32_t seed, double rel) {
        const std::vector<float> av = randomValues(p.m * p.k, seed), bv = randomValues(p.k * p.n, seed + 1),
                                 cv = randomValues(p.m * p.n, seed + 2);
        const std::vector<double> want = refMatmul(av, bv, cv, 1, 1, 1, p.m, p.k, p.n, p.alpha, p.beta);
        const uint32_t a = tensor(DType::f32, {p.m, p.k}, {p.tm, p.tk}, av);
        const uint32_t b = tensor(DType::f32, {p.k, p.n}, {p.tk, p.tn}, bv);
        const std::string shape = std::to_string(p.m) + "x" + std::to_string(p.k) + "x" + std::to_string(p.n);
        std::vector<float> first;
        for (size_t threads : kThreadCounts) {
            const uint32_t out = tensor(DType::f32, {p.m, p.n}, {p.tm, p.tn}, cv);
            ASSERT_TRUE(matmul(threads, {out, a, b, p.alpha, p.beta}, realSets(set))) << shape << " " << threads;
            const std::vector<float> got = read(out);
            expectNear(got, want, rel, shape + " " + std::to_string(threads) + " threads");
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << shape << ": one thread and " << threads << " give different results";
        }
    }

    static void expectNear(const std::vector<float>& got, const std::vector<double>& want, double rel,
                           const std::string& what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], rel * (1.0 + std::abs(want[i]))) << what << " at " << i;
    }

private:
    std::map<size_t, cpu::MatmulScratch> worker_scratch_;
};

// ---- routing helpers --------------------------------------------------------------------

TEST(MatmulRegistry, SmallestCoveringClassOfTheContextWidth) {
    struct Case {
        size_t lanes, k, n;
        std::optional<size_t> kc;
    } cases[] = {
        {8, 100, 300, 512},  {8, 100, 200, 256},        {8, 513, 10, std::nullopt}, {5, 10, 10, std::nullopt},
        {4, 128, 128, 128},  {16, 512, 1, 512},         {16, 129, 1, 256},          {8, 1, 512, 512},
    };
    for (const Case& c : cases) {
        const auto f = cpu::matmul_registry::selectForTile(c.lanes, c.k, c.n);
        const auto q = cpu::matmul_q_registry::selectForTile(c.lanes, c.k, c.n);
        ASSERT_EQ(f.has_value(), c.kc.has_value()) << c.lanes << " " << c.k << " " << c.n;
        ASSERT_EQ(q.has_value(), c.kc.has_value());
        if (!f) continue;
        EXPECT_EQ(f->tuning.lanes, c.lanes);
        EXPECT_EQ(f->tuning.kc, *c.kc);
        EXPECT_EQ(f->tuning.nc, *c.kc);
        EXPECT_EQ(q->tuning.kc, *c.kc);
    }
    const F32Kernels def = realSets().f32;
    EXPECT_EQ(cpu::selectForConvOcTile(def, 0).tuning.kc, def.tuning.kc);
    EXPECT_EQ(cpu::selectForConvOcTile(def, 300).tuning.nc, 512u);
    EXPECT_EQ(cpu::selectForConvOcTile(def, 5000).tuning.kc, def.tuning.kc);  // none covers: the default
}

TEST(MatmulRouting, GrainDirectMatvecAndQuantizedAArea) {
    struct Grain {
        size_t items, row_tiles, threads, grain;
    } grains[] = {{48, 12, 8, 6}, {7, 7, 4, 1}, {1600, 40, 2, 20}, {4, 1, 4, 1}, {100, 64, 1, 32}};
    for (const Grain& g : grains)
        EXPECT_EQ(cpu::mm::matmul2DGrain(g.items, g.row_tiles, g.threads), g.grain) << g.items << "/" << g.row_tiles;
    EXPECT_TRUE(cpu::mm::shouldUseQ8DirectMatvec(2, 16, 256, 256));
    EXPECT_FALSE(cpu::mm::shouldUseQ8DirectMatvec(2, 17, 256, 256));
    EXPECT_FALSE(cpu::mm::shouldUseQ8DirectMatvec(1, 1, 256, 256));
    EXPECT_FALSE(cpu::mm::shouldUseQ8DirectMatvec(2, 1, 224, 256));
    EXPECT_FALSE(cpu::mm::shouldUseQ8DirectMatvec(2, 1, SIZE_MAX / 2, 4));  // overflowing k·n
    EXPECT_EQ(cpu::mm::quantizedABytes(256), 288u);
    EXPECT_EQ(cpu::mm::quantizedABytes(32), 64u);
}

// ---- f32 and f16 2-D products --------------------------------------------------------------

TEST_F(MatmulTest, F32ProductsAtEveryThreadCount) {
    const Product2D cases[] = {
        {5, 7, 3, 5, 7, 3, 1.0f, 0.0f},        // one tile
        {70, 50, 40, 32, 16, 24, 0.5f, 0.0f},  // edge tiles everywhere
        {9, 48, 20, 4, 16, 8, 2.0f, 0.5f},     // three K tiles, beta applied once
        {1, 100, 300, 1, 32, 64, 1.0f, 1.0f},  // one row: matrix-vector
        {65, 20, 30, 64, 20, 30, 1.0f, 0.0f},  // a one-row edge tile under a taller C
    };
    for (const Product2D& c : cases) {
        const std::vector<float> av = randomValues(c.m * c.k, 1), bv = randomValues(c.k * c.n, 2),
                                 cv = randomValues(c.m * c.n, 3);
        const std::vector<double> want = refMatmul(av, bv, cv, 1, 1, 1, c.m, c.k, c.n, c.alpha, c.beta);
        const uint32_t a = tensor(DType::f32, {c.m, c.k}, {c.tm, c.tk}, av);
        const uint32_t b = tensor(DType::f32, {c.k, c.n}, {c.tk, c.tn}, bv);
        for (size_t threads : kThreadCounts) {
            const uint32_t out = tensor(DType::f32, {c.m, c.n}, {c.tm, c.tn}, cv);
            ASSERT_TRUE(matmul(threads, {out, a, b, c.alpha, c.beta})) << c.m << "x" << c.k << "x" << c.n;
            expectNear(read(out), want, 1e-5, std::to_string(threads) + " threads");
        }
    }
}

TEST_F(MatmulTest, OversizedF32TilesAreSubBlockedAtAnyThreadCount) {
    struct Case {
        PackedVariantId set;
        Product2D p;
    } cases[] = {
        {PackedVariantId::large, {8, 600, 600, 4, 600, 600, 1.0f, 0.0f}},   // 512 + 88 both ways
        {PackedVariantId::small, {13, 200, 300, 7, 200, 300, 0.5f, 1.0f}},  // columns gathered before packing
    };
    for (const Case& c : cases) expectF32SameAtEveryThreadCount(c.set, c.p, 4, 1e-5);
}

// Products whose column tiles start on whole panels run as one blocked GEMM
// (K blocks made of several K tiles, K tiles deeper than the set's block,
// column tiles wider than it, row tiles split over the workers; a B beyond
// the shared panels packed by each worker for itself) or, under one or two
// short row tiles, stream B; every thread count gives the same bits.
TEST_F(MatmulTest, BlockedF32ProductsGiveTheSameBitsAtEveryThreadCount) {
    struct Case {
        PackedVariantId set;
        Product2D p;
    } cases[] = {
        {PackedVariantId::large, {130, 1100, 96, 64, 256, 32, 1.0f, 0.0f}},  // three K blocks, last one short
        {PackedVariantId::large, {410, 520, 64, 200, 256, 32, 1.0f, 0.5f}},  // row tiles too tall to pack together
        // One row tile too tall for a worker's buffer: packed in row blocks by
        // one worker, shared whole by several.
        {PackedVariantId::large, {1100, 64, 40, 1100, 32, 40, 1.0f, 0.5f}},
        // K tiles as deep as a smaller set's block: A read where it lies, the
        // short last K tile packed.
        {PackedVariantId::large, {150, 96, 600, 64, 32, 256, 0.5f, 1.0f}},
        // ... every block read in place: eight row tiles to an item.
        {PackedVariantId::large, {520, 512, 300, 64, 256, 128, 1.0f, 0.5f}},
        {PackedVariantId::small, {20, 300, 64, 7, 300, 64, 0.5f, 1.0f}},     // K tiles cut at kc
        {PackedVariantId::small, {9, 40, 300, 4, 40, 300, 2.0f, 0.5f}},      // one column tile wider than nc
        // B beyond the shared panels: each worker packs its own column
        // tile's panels for all the row tiles (A in place but for its short
        // last K tile), also under one row tile too tall to stream.
        {PackedVariantId::large, {13, 2100, 4096, 4, 256, 256, 1.0f, 0.0f}},
        {PackedVariantId::large, {37, 2100, 4096, 37, 256, 256, 0.5f, 1.0f}},
        // ... and with more row tiles than a group holds: K blocks in two groups.
        {PackedVariantId::large, {17, 2100, 4096, 1, 256, 256, 1.0f, 0.0f}},
        // A prompt's few row tiles with A in place under a B the panels would
        // hold: each worker's own panels all the same, the last runs half a
        // column tile each, the short last K tile packed.
        {PackedVariantId::large, {128, 600, 640, 64, 256, 64, 0.5f, 1.0f}},
        // Fewer tiles than the workers want items: column tiles cut into parts
        // packed and run apart - A in place, A shared (a narrow last column
        // tile whose later parts are empty), A packed per item (short last K
        // block).
        {PackedVariantId::large, {256, 256, 256, 64, 256, 256, 1.0f, 0.5f}},
        {PackedVariantId::large, {100, 300, 288, 50, 128, 256, 0.5f, 1.0f}},
        {PackedVariantId::large, {128, 300, 256, 64, 256, 256, 1.0f, 0.0f}},
        // One row tile: B streamed tile by tile, K tiles in turn.
        {PackedVariantId::medium, {3, 64, 200, 3, 32, 32, 1.0f, 1.0f}},
        {PackedVariantId::medium, {14, 300, 96, 14, 128, 32, 0.5f, 1.0f}},  // three row groups read B in place
        {PackedVariantId::medium, {40, 600, 96, 64, 256, 32, 0.5f, 0.5f}},
        {PackedVariantId::medium, {1, 600, 96, 1, 256, 32, 1.0f, 1.0f}},
        // Items whose share of B outgrows a core's cache over all the blocks:
        // the blocks in phases whatever the slab holds - A in place, A shared.
        {PackedVariantId::large, {200, 1024, 2048, 8, 256, 256, 1.0f, 0.5f}},
        {PackedVariantId::large, {136, 1024, 2048, 8, 64, 256, 1.0f, 0.5f}},
    };
    for (const Case& c : cases) expectF32SameAtEveryThreadCount(c.set, c.p, 7, 1e-4);
}

// K tiles narrower than every set, several to a row (a caller's A kept in its
// own tiling): packed in blocks as deep as the usual K tile, so the product
// gives, at every thread count, the bits it gives on tiles that deep.
TEST_F(MatmulTest, NarrowKTilesGiveTheBitsOfUsualDepthTiles) {
    const Product2D cases[] = {
        {300, 1024, 512, 64, 64, 256, 1.0f, 0.0f},  // four tiles to a block, a short last row tile
        {130, 700, 96, 64, 128, 32, 0.5f, 1.0f},    // two to a block, a short last block
        {256, 320, 256, 64, 64, 256, 1.0f, 0.5f},   // fewer tiles than the workers want: parts
        // B beyond the shared panels: each worker packs its own, A is packed
        // once for all of them.
        {70, 2100, 4096, 64, 64, 256, 0.5f, 1.0f},
    };
    for (const Product2D& p : cases) {
        const std::string shape = std::to_string(p.m) + "x" + std::to_string(p.k) + "x" + std::to_string(p.n);
        SCOPED_TRACE(shape);
        const std::vector<float> av = randomValues(p.m * p.k, 11), bv = randomValues(p.k * p.n, 12),
                                 cv = randomValues(p.m * p.n, 13);
        const std::vector<double> want = refMatmul(av, bv, cv, 1, 1, 1, p.m, p.k, p.n, p.alpha, p.beta);
        const size_t deep = std::min<size_t>(p.k, 256);
        const uint32_t a = tensor(DType::f32, {p.m, p.k}, {p.tm, p.tk}, av);
        const uint32_t b = tensor(DType::f32, {p.k, p.n}, {p.tk, p.tn}, bv);
        const uint32_t a_deep = tensor(DType::f32, {p.m, p.k}, {p.tm, deep}, av);
        const uint32_t b_deep = tensor(DType::f32, {p.k, p.n}, {deep, p.tn}, bv);
        const Sets sets = realSets(PackedVariantId::large);
        for (size_t threads : kThreadCounts) {
            const uint32_t out = tensor(DType::f32, {p.m, p.n}, {p.tm, p.tn}, cv);
            const uint32_t out_deep = tensor(DType::f32, {p.m, p.n}, {p.tm, p.tn}, cv);
            ASSERT_TRUE(matmul(threads, {out, a, b, p.alpha, p.beta}, sets)) << threads;
            ASSERT_TRUE(matmul(threads, {out_deep, a_deep, b_deep, p.alpha, p.beta}, sets)) << threads;
            const std::vector<float> got = read(out);
            expectNear(got, want, 1e-4, std::to_string(threads) + " threads");
            EXPECT_EQ(got, read(out_deep)) << threads << " threads";
        }
    }
}

// A tile beyond the context's set takes a size class of the chosen tier's own
// table, never the library build's: a copy of the tier table with recording
// entries shows which kernels ran.
std::atomic<int> g_tier_calls{0};
MatmulPackedABFn* g_tier_ab = nullptr;
ErrCode recordingAB(const float* pa, size_t pa_len, const float* pb, size_t pb_len, MatMulParams p, uint8_t* c,
                    size_t c_len) {
    ++g_tier_calls;
    return g_tier_ab(pa, pa_len, pb, pb_len, p, c, c_len);
}

TEST_F(MatmulTest, OversizedTilesRunTheChosenTiersOwnClasses) {
    for (const tiertest::Tier& tier : tiertest::runnableTierTables()) {
        SCOPED_TRACE(tier.name);
        DispatchTable table = *tier.table();
        const size_t large = size_t(PackedVariantId::large);
        g_tier_ab = table.matmul[large].matmul_packed_ab;
        table.matmul[large].matmul_packed_ab = &recordingAB;
        Sets sets{table.matmul[size_t(PackedVariantId::small)], table.matmul_q[1], table.matvec};
        // f16 B of 300 x 300 tiles: beyond the small set, within the large class.
        std::vector<float> av = randomValues(6 * 300, 1), bv = randomValues(300 * 300, 2);
        for (auto* v : {&av, &bv}) std::transform(v->begin(), v->end(), v->begin(), roundToHalf);
        const std::vector<double> want = refMatmul(av, bv, {}, 1, 1, 1, 6, 300, 300, 1.0f, 0.0f);
        const uint32_t a = tensor(DType::f16, {6, 300}, {6, 300}, av);
        const uint32_t b = tensor(DType::f16, {300, 300}, {300, 300}, bv);
        for (size_t threads : kThreadCounts) {
            g_tier_calls = 0;
            const uint32_t out = make(DType::f32, {6, 300}, {6, 300});
            ASSERT_TRUE(cpu::execMatMulTiled(alloc, pool(threads), threads, sets.f32, sets.quant, sets.matvec,
                                             workers(threads), {out, a, b, 1.0f, 0.0f}, store(), nullptr, &table));
            expectNear(read(out), want, 1e-4, std::to_string(threads) + " threads");
            EXPECT_GT(g_tier_calls.load(), 0) << "the tile ran on another build's kernels";
        }
    }
}

TEST_F(MatmulTest, HalfProductsIntoHalfAndSingleC) {
    const Product2D cases[] = {
        {1, 40, 24, 1, 16, 8, 1.0f, 0.0f},
        {5, 30, 20, 5, 30, 20, 0.5f, 0.0f},
        {70, 40, 36, 32, 16, 12, 1.0f, 1.0f},
    };
    for (const Product2D& c : cases)
        for (DType c_dt : {DType::f16, DType::f32}) {
            std::vector<float> av = randomValues(c.m * c.k, 7), bv = randomValues(c.k * c.n, 8),
                               cv = randomValues(c.m * c.n, 9);
            for (auto* v : {&av, &bv}) std::transform(v->begin(), v->end(), v->begin(), roundToHalf);
            if (c_dt == DType::f16) std::transform(cv.begin(), cv.end(), cv.begin(), roundToHalf);
            const std::vector<double> want = refMatmul(av, bv, cv, 1, 1, 1, c.m, c.k, c.n, c.alpha, c.beta);
            const uint32_t a = tensor(DType::f16, {c.m, c.k}, {c.tm, c.tk}, av);
            const uint32_t b = tensor(DType::f16, {c.k, c.n}, {c.tk, c.tn}, bv);
            for (size_t threads : kThreadCounts) {
                const uint32_t out = tensor(c_dt, {c.m, c.n}, {c.tm, c.tn}, cv);
                ASSERT_TRUE(matmul(threads, {out, a, b, c.alpha, c.beta}));
                expectNear(read(out), want, c_dt == DType::f16 ? 2e-3 : 1e-5,
                           std::string(dtypeName(c_dt)) + " C, " + std::to_string(threads) + " threads");
            }
        }
}

TEST_F(MatmulTest, HalfCWithBetaZeroNeverReadsOldValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const uint32_t a = tensor(DType::f16, {3, 4}, {3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const uint32_t b = tensor(DType::f16, {4, 2}, {4, 2}, {1, 0, 0, 1, 1, 0, 0, 1});
    for (size_t threads : kThreadCounts) {
        const uint32_t out = tensor(DType::f16, {3, 2}, {3, 2}, std::vector<float>(6, nan));
        ASSERT_TRUE(matmul(threads, {out, a, b, 1.0f, 0.0f}));
        EXPECT_EQ(read(out), (std::vector<float>{4, 6, 12, 14, 20, 22}));
        // beta 1: old values widened, added, rounded back to the nearest even half.
        const uint32_t acc = tensor(DType::f16, {3, 2}, {3, 2}, {2048, 2048, 0.5f, 0, 0, 0});
        const uint32_t one = tensor(DType::f16, {3, 4}, {3, 4}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        ASSERT_TRUE(matmul(threads, {acc, one, b, 1.0f, 1.0f}));
        EXPECT_EQ(read(acc), (std::vector<float>{2048, 2048, 0.5f, 0, 0, 0}));  // 2049 ties to even 2048
    }
}

// Every element of an f16 C, in the vector body and the tail alike, is the
// old value plus the product rounded once to the nearest even half: A is a
// column of ones, so C[i][j] + B[0][j] is the whole f32 sum. Values span
// ties, subnormal halves and overflow to infinity.
TEST_F(MatmulTest, HalfCRoundsEveryElementToNearestEven) {
    const size_t m = 3, n = 13;  // 39 elements: four blocks of eight and a tail
    std::vector<float> cv = randomValues(m * n, 21), bv = randomValues(n, 22);
    for (size_t i = 0; i < cv.size(); ++i) cv[i] = roundToHalf(cv[i] * std::ldexp(1.0f, int(i % 31) - 16));
    for (size_t j = 0; j < n; ++j) bv[j] = roundToHalf(bv[j] * std::ldexp(1.0f, int(j % 29) - 15));
    cv[0] = 2048, bv[0] = 1;          // 2049 ties to 2048
    cv[n + 1] = 2048, bv[1] = 3;      // 2051 ties to 2052
    cv[2 * n + 2] = 65504, bv[2] = 65504;  // overflows to infinity
    std::vector<float> want(m * n);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) want[i * n + j] = f16ToF32(f32ToF16(cv[i * n + j] + bv[j]));
    const uint32_t a = tensor(DType::f16, {m, 1}, {m, 1}, std::vector<float>(m, 1.0f));
    const uint32_t b = tensor(DType::f16, {1, n}, {1, n}, bv);
    for (size_t threads : kThreadCounts) {
        const uint32_t out = tensor(DType::f16, {m, n}, {m, n}, cv);
        ASSERT_TRUE(matmul(threads, {out, a, b, 1.0f, 1.0f}));
        const std::vector<float> got = read(out);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(f32ToF16(got[i]), f32ToF16(want[i])) << "element " << i << ", " << threads << " threads";
    }
}

TEST_F(MatmulTest, AProductWithoutKTilesLeavesCUntouched) {
    const uint32_t a = make(DType::f32, {2, 4}, {2, 4});
    const uint32_t b = make(DType::f32, {4, 3}, {4, 3});
    counting.overrideMeta(a, DType::f32, {2, 0}, {1, 4}, {2, 0}, {0, 1});
    counting.overrideMeta(b, DType::f32, {0, 3}, {4, 3}, {0, 1}, {1, 1});
    const std::vector<float> cv{1, 2, 3, 4, 5, 6};
    for (size_t threads : kThreadCounts) {
        const uint32_t out = tensor(DType::f32, {2, 3}, {1, 3}, cv);
        ASSERT_TRUE(matmul(threads, {out, a, b, 1.0f, 0.0f}));
        EXPECT_EQ(read(out), cv);
    }
}

TEST_F(MatmulTest, MismatchedOperandsAreRefusedBeforeAnyTileIsWritten) {
    const uint32_t a = tensor(DType::f32, {4, 6}, {2, 3}, randomValues(24, 1));
    const uint32_t b = tensor(DType::f32, {6, 5}, {3, 5}, randomValues(30, 2));
    const uint32_t a16 = tensor(DType::f16, {4, 6}, {2, 3}, randomValues(24, 1));
    const uint32_t b16 = tensor(DType::f16, {6, 5}, {3, 5}, randomValues(30, 2));
    const uint32_t b8 = tensor(DType::i8, {6, 5}, {3, 5}, std::vector<float>(30, 1.0f));
    const uint32_t bi = tensor(DType::i32, {6, 5}, {3, 5}, std::vector<float>(30, 1.0f));
    const uint32_t b_wide = tensor(DType::f32, {6, 6}, {3, 6}, randomValues(36, 3));
    const uint32_t b_ktile = tensor(DType::f32, {6, 5}, {2, 5}, randomValues(30, 2));
    const uint32_t c = tensor(DType::f32, {4, 5}, {2, 5}, std::vector<float>(20, 7.0f));
    const uint32_t c16 = tensor(DType::f16, {4, 5}, {2, 5}, std::vector<float>(20, 7.0f));
    const uint32_t c_i32 = tensor(DType::i32, {4, 5}, {2, 5}, std::vector<float>(20, 7.0f));
    const uint32_t c3 = tensor(DType::f32, {4, 5, 1}, {2, 5, 1}, std::vector<float>(20, 7.0f));
    struct Case {
        const char* what;
        uint32_t c, a, b;
        Error err;
    } cases[] = {
        {"B i8", c, a, b8, Error::Unsupported},
        {"B i32", c, a, bi, Error::Unsupported},
        {"A f16 with B f32", c, a16, b, Error::Unsupported},
        {"C f16 with B f32", c16, a, b, Error::Unsupported},
        {"A f32 with B f16", c16, a, b16, Error::Unsupported},
        {"C i32 with B f16", c_i32, a16, b16, Error::Unsupported},
        {"N differs", c, a, b_wide, Error::InvalidArgument},
        {"K tiles differ", c, a, b_ktile, Error::InvalidArgument},
        {"batched C over 2-D operands of the wrong K", c3, b, a, Error::InvalidArgument},
    };
    for (const Case& k : cases)
        for (size_t threads : kThreadCounts) {
            const long lends = counting.lends();
            const std::vector<float> before = read(k.c);
            EXPECT_EQ(errorOf(matmul(threads, {k.c, k.a, k.b, 1.0f, 0.0f})), k.err) << k.what;
            EXPECT_EQ(counting.lends(), lends) << k.what << ": refused before borrowing";
            EXPECT_EQ(read(k.c), before) << k.what;
        }
}

TEST_F(MatmulTest, ShortTilesAreRefusedBeforeAnyKernelRuns) {
    const uint32_t a = tensor(DType::f32, {4, 6}, {2, 3}, randomValues(24, 1));
    const uint32_t b = tensor(DType::f32, {6, 5}, {3, 5}, randomValues(30, 2));
    const uint32_t c = tensor(DType::f32, {4, 5}, {2, 5}, std::vector<float>(20, 7.0f));
    for (uint32_t victim : {a, b, c}) {
        counting.shortenTiles(victim, 4);
        for (size_t threads : kThreadCounts) {
            EXPECT_EQ(errorOf(matmul(threads, {c, a, b, 1.0f, 0.0f})), Error::InvalidArgument);
            EXPECT_EQ(read(c), std::vector<float>(20, 7.0f)) << "a kernel ran on a short tile";
        }
        counting.shortenTiles(victim, 0);
    }
}

TEST_F(MatmulTest, SerialPathWithoutWorkerBuffersAllocatesPerProduct) {
    const std::vector<float> av = randomValues(6 * 20, 1), bv = randomValues(20 * 9, 2);
    const std::vector<double> want = refMatmul(av, bv, {}, 1, 1, 1, 6, 20, 9, 1.0f, 0.0f);
    const uint32_t a = tensor(DType::f32, {6, 20}, {3, 10}, av);
    const uint32_t b = tensor(DType::f32, {20, 9}, {10, 9}, bv);
    for (size_t threads : kThreadCounts) {
        const uint32_t out = make(DType::f32, {6, 9}, {3, 9});
        ASSERT_TRUE(matmulWith(threads, {out, a, b, 1.0f, 0.0f}, realSets(), {}));
        expectNear(read(out), want, 1e-5, "fallback buffer");
        alloc.failAfter(0);
        EXPECT_EQ(errorOf(matmulWith(threads, {out, a, b, 1.0f, 0.0f}, realSets(), {})), Error::ExecutionFailed);
        alloc.failAfter(-1);
    }
}

// ---- quantized routes (stand-in kernels) ---------------------------------------------------

TEST_F(MatmulTest, OneRowQ8WithSeveralKTilesAccumulatesInScratch) {
    const size_t k = 128, n = 96;
    const std::vector<float> av = randomValues(k, 1), bv = randomValues(k * n, 2);
    std::vector<float> bq;
    const uint32_t a = tensor(DType::f32, {1, k}, {1, 32}, av);
    const uint32_t b = quantTensor(DType::q8_0, {k, n}, {32, 32}, bv, bq);
    const std::vector<float> cv = randomValues(n, 3);
    const std::vector<double> want = refMatmul(av, bq, cv, 1, 1, 1, 1, k, n, 0.5f, 0.25f);
    for (size_t threads : {size_t(2), size_t(4)}) {
        g_fake.reset();
        const uint32_t out = tensor(DType::f32, {1, n}, {1, 32}, cv);
        ASSERT_TRUE(matmul(threads, {out, a, b, 0.5f, 0.25f}, fakeQuantSets()));
        expectNear(read(out), want, 1e-5, "fused q8_0");
        EXPECT_EQ(g_fake.accumulate.load(), 4 * 3);
        EXPECT_EQ(g_fake.quantize.load(), 4 * 3);
        EXPECT_EQ(g_fake.c_writes.load(), 3);  // once per column tile, on the last K tile
        EXPECT_EQ(g_fake.gemm.load(), 0);
    }
    // One thread: no fused path; the packed quantized GEMM per K tile.
    g_fake.reset();
    const uint32_t out = tensor(DType::f32, {1, n}, {1, 32}, cv);
    ASSERT_TRUE(matmul(1, {out, a, b, 0.5f, 0.25f}, fakeQuantSets()));
    expectNear(read(out), want, 1e-5, "serial q8_0");
    EXPECT_EQ(g_fake.gemm.load(), 4 * 3);
    EXPECT_EQ(g_fake.accumulate.load(), 0);

    // A worker buffer too small for the quantized-A areas is refused, not overrun.
    const uint32_t out2 = tensor(DType::f32, {1, n}, {1, 32}, cv);
    EXPECT_EQ(errorOf(matmulWith(2, {out2, a, b, 1.0f, 0.0f}, fakeQuantSets(), scratch(2, 32 * 64 + 100))),
              Error::InvalidArgument);
}

TEST_F(MatmulTest, Q8DirectMatvecFromSixtyFourKWeightsWithTwoThreads) {
    struct Case {
        size_t m, k, n;
        size_t threads;
        bool direct;
    } cases[] = {
        {8, 256, 256, 4, true},    // single C tile: serial path, direct kernel
        {8, 224, 256, 4, false},   // 57,344 weights: packed GEMM
        {8, 256, 256, 1, false},   // one thread never goes direct
        {17, 256, 256, 4, false},  // more than 16 rows
    };
    for (const Case& c : cases) {
        g_fake.reset();
        const std::vector<float> av = randomValues(c.m * c.k, 1), bv = randomValues(c.k * c.n, 2);
        std::vector<float> bq;
        const uint32_t a = tensor(DType::f32, {c.m, c.k}, {c.m, c.k}, av);
        const uint32_t b = quantTensor(DType::q8_0, {c.k, c.n}, {c.k, c.n}, bv, bq);
        const uint32_t out = make(DType::f32, {c.m, c.n}, {c.m, c.n});
        ASSERT_TRUE(matmul(c.threads, {out, a, b, 1.0f, 0.0f}, fakeQuantSets()));
        expectNear(read(out), refMatmul(av, bq, {}, 1, 1, 1, c.m, c.k, c.n, 1.0f, 0.0f), 1e-5, "q8_0");
        EXPECT_EQ(g_fake.direct.load(), c.direct ? 1 : 0) << c.m << "x" << c.k << "x" << c.n;
        EXPECT_EQ(g_fake.gemm.load(), c.direct ? 0 : 1);
    }
}

TEST_F(MatmulTest, QuantizedPackedProductsAtEveryThreadCount) {
    for (DType dt : {DType::q4_0, DType::q8_0}) {
        const size_t m = 20, k = 96, n = 40;
        const std::vector<float> av = randomValues(m * k, 1), bv = randomValues(k * n, 2), cv = randomValues(m * n, 3);
        std::vector<float> bq;
        const uint32_t a = tensor(DType::f32, {m, k}, {8, 32}, av);
        const uint32_t b = quantTensor(dt, {k, n}, {32, 16}, bv, bq);
        const std::vector<double> want = refMatmul(av, bq, cv, 1, 1, 1, m, k, n, 1.0f, 0.5f);
        // The stand-ins count their calls; the library's dequantising kernels
        // (8 lanes) must give the same product through the same packing
        // protocol.
        Sets dequantising = realSets();
        dequantising.quant = matmulQCandidates()[4].kernels;
        for (bool real : {false, true}) {
            for (size_t threads : kThreadCounts) {
                g_fake.reset();
                const uint32_t out = tensor(DType::f32, {m, n}, {8, 16}, cv);
                ASSERT_TRUE(matmul(threads, {out, a, b, 1.0f, 0.5f}, real ? dequantising : fakeQuantSets()));
                expectNear(read(out), want, 1e-5, std::string(dtypeName(dt)) + (real ? " dequantising kernels" : ""));
                EXPECT_EQ(g_fake.direct.load(), 0);
                EXPECT_EQ(g_fake.gemm.load() > 0, !real);
            }
        }
    }
}

TEST_F(MatmulTest, QuantizedKernelRefusalsPassThroughAndGiveTilesBack) {
    const std::vector<float> av = randomValues(4 * 64, 1), bv = randomValues(64 * 32, 2);
    std::vector<float> bq;
    const uint32_t a = tensor(DType::f32, {4, 64}, {2, 32}, av);
    const uint32_t b = quantTensor(DType::q8_0, {64, 32}, {32, 32}, bv, bq);
    const uint32_t out = make(DType::f32, {4, 32}, {2, 32});
    Sets refusing = fakeQuantSets();
    refusing.quant.matmul_packed_b = &refusingGemm;
    for (size_t threads : kThreadCounts)
        EXPECT_EQ(errorOf(matmul(threads, {out, a, b, 1.0f, 0.0f}, refusing)), Error::Unsupported);
}

// ---- quantized routes on the tier kernels ----------------------------------------------------

struct Int8Tier {
    const char* name;
    const DispatchTable* (*table)();
    bool (*supported)();
};
const Int8Tier kInt8Tiers[] = {{"v3", &tazu_cpu_kernels_v3, &tiertest::hasV3},
                               {"v3_vnni", &tazu_cpu_kernels_v3_vnni, &tiertest::hasV3Vnni},
                               {"v4", &tazu_cpu_kernels_v4, &tiertest::hasV4},
                               {"v4_novnni", &tazu_cpu_kernels_v4_novnni, &tiertest::hasV4Novnni}};

// The tier's sets, or nothing (said so) when the processor lacks the tier.
std::optional<Sets> tierSets(const Int8Tier& t) {
    if (!t.supported()) {
        std::printf("tier %s skipped: the processor lacks its int8 instruction\n", t.name);
        return std::nullopt;
    }
    return Sets{t.table()->matmul[1], t.table()->matmul_q[0], t.table()->matvec};
}

// The sets without their in-place kernels: B is packed tile by tile.
Sets withoutInPlace(Sets s) {
    s.quant.matmul_in_place_q4_0 = nullptr;
    s.quant.matmul_in_place_q8_0 = nullptr;
    return s;
}

// The int8 tiers' own kernels through every quantized route: one-row split-K
// (2-D and batched), the direct whole-K kernel, and packed prefill with q8_0
// and q4_0 weights. The activations are quantised per 32 values, so results
// lie within a small fraction of sum |a|·|b| of the exact product.
TEST_F(MatmulTest, QuantizedRoutesRunTheInt8TierKernels) {
    struct Case {
        DType dt;
        Sizes a_shape, a_tile, b_tile, c_tile;
    } cases[] = {
        {DType::q8_0, {1, 128}, {1, 32}, {32, 32}, {1, 32}},              // split-K, 2-D
        {DType::q8_0, {1, 1, 128}, {1, 1, 32}, {32, 32}, {1, 1, 32}},     // split-K, batched range
        {DType::q8_0, {8, 256}, {8, 256}, {256, 256}, {8, 256}},          // direct whole K
        {DType::q8_0, {20, 96}, {8, 32}, {32, 16}, {8, 16}},              // packed prefill
        {DType::q4_0, {20, 96}, {8, 32}, {32, 16}, {8, 16}},
        {DType::q4_0, {1, 128}, {1, 32}, {32, 32}, {1, 32}},
    };
    for (const Int8Tier& t : kInt8Tiers) {
        if (!t.supported()) {
            std::printf("tier %s skipped: the processor lacks its int8 instruction\n", t.name);
            continue;
        }
        const Sets sets{t.table()->matmul[1], t.table()->matmul_q[2], t.table()->matvec};
        for (const Case& c : cases) {
            const size_t rank = c.a_shape.size(), m = c.a_shape[rank - 2], k = c.a_shape[rank - 1];
            const size_t n = c.a_shape[rank - 1] == 256 ? 256 : 40;
            Sizes c_shape = c.a_shape;
            c_shape.back() = n;
            const std::vector<float> av = randomValues(m * k, 1), bv = randomValues(k * n, 2),
                                     cv = randomValues(m * n, 3);
            std::vector<float> bq;
            const uint32_t a = tensor(DType::f32, c.a_shape, c.a_tile, av);
            const uint32_t b = quantTensor(c.dt, {k, n}, c.b_tile, bv, bq);
            const std::vector<double> want = refMatmul(av, bq, cv, 1, 1, 1, m, k, n, 0.5f, 1.0f);
            std::vector<double> bound(m * n, 0.0);
            for (size_t i = 0; i < m; ++i)
                for (size_t j = 0; j < n; ++j)
                    for (size_t kk = 0; kk < k; ++kk)
                        bound[i * n + j] += 0.01 * std::abs(double(av[i * k + kk]) * bq[kk * n + j]);
            for (size_t threads : kThreadCounts) {
                const uint32_t out = tensor(DType::f32, c_shape, c.c_tile, cv);
                ASSERT_TRUE(matmul(threads, {out, a, b, 0.5f, 1.0f}, sets))
                    << t.name << " " << dtypeName(c.dt) << " " << m << "x" << k << ", " << threads << " threads";
                const std::vector<float> got = read(out);
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_NEAR(got[i], want[i], bound[i] + 1e-6)
                        << t.name << " " << dtypeName(c.dt) << " " << m << "x" << k << ", " << threads
                        << " threads, element " << i;
            }
        }
    }
}

// Streamed f32 products of up to 36 rows a row tile (one tile or two) read B
// in place, all rows in one walk of each tile, the next tile of the walk
// asked for ahead: the bits are those of packing it, at every thread count;
// one row (matrix-vector) and 37 rows (packed) run alongside. Over ten
// column tiles the workers take runs of tiles that shrink as the work runs
// out. The last column tile ends in a partial panel.
TEST_F(MatmulTest, FewRowF32ProductsMatchPackingBitForBit) {
    const size_t k = 96;
    Sets packing = realSets();
    packing.f32.matmul_in_place = nullptr;
    struct Rows {
        size_t m, tm, n, tn = 32;
    } cases[] = {{1, 1, 76},   {3, 3, 76},   {6, 6, 76},   {8, 8, 76},  {17, 17, 76},
                 {20, 20, 76}, {36, 36, 76}, {37, 37, 76}, {30, 15, 76}, {2, 2, 300}, {32, 32, 300},
                 // Wide column tiles, the last one ending in a partial
                 // panel, then in less than a vector.
                 {32, 32, 616, 64}, {17, 17, 596, 64}};
    for (const auto [m, tm, n, tn] : cases) {
        const std::vector<float> av = randomValues(m * k, 1), bv = randomValues(k * n, 2), cv = randomValues(m * n, 3);
        const uint32_t a = tensor(DType::f32, {m, k}, {tm, 32}, av);
        const uint32_t b = tensor(DType::f32, {k, n}, {32, tn}, bv);
        const uint32_t ref = tensor(DType::f32, {m, n}, {tm, tn}, cv);
        ASSERT_TRUE(matmul(1, {ref, a, b, 0.5f, 0.3f}, packing));
        const std::vector<float> want = read(ref);
        for (size_t threads : kThreadCounts) {
            const uint32_t out = tensor(DType::f32, {m, n}, {tm, tn}, cv);
            ASSERT_TRUE(matmul(threads, {out, a, b, 0.5f, 0.3f}, realSets()));
            const std::vector<float> got = read(out);
            EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4))
                << "m " << m << ", n " << n << ", " << threads << " threads";
        }
    }
}

// One-row reference: each column's K tiles as FMA chains from +0, added to
// C in K order (the first to beta times C, or in its place for beta 0); an
// f16 C is rounded after each tile.
std::vector<float> sumsByKTile(const std::vector<float>& av, const std::vector<float>& bv,
                               const std::vector<float>& cv, size_t k, size_t tk, float beta, bool half_c) {
    const size_t n = cv.size();
    std::vector<float> want(n);
    for (size_t j = 0; j < n; ++j) {
        float y = cv[j];
        for (size_t t0 = 0; t0 < k; t0 += tk) {
            float part = 0.0f;
            for (size_t r = t0; r < std::min(k, t0 + tk); ++r) part = std::fmaf(av[r], bv[r * n + j], part);
            y = t0 != 0 ? part + y : beta == 0.0f ? part : part + beta * y;
            if (half_c) y = roundToHalf(y);
        }
        want[j] = y;
    }
    return want;
}

// A one-row product walks K tiles of equal depth a few at a time, read side
// by side, and C still takes them in order: each K tile's sum is one FMA
// chain from +0 (over the binary16 values for f16 operands), added to C tile
// after tile; an f16 C is rounded after each K tile. Ten K tiles (the last
// short) make stacks of four, four, then single tiles; every thread count.
// With fewer column tiles than workers (two at four threads) the walks take
// runs of K tiles on several workers, C still adding their sums in order;
// with more (seven at two threads), the f32 walk does so for its last two.
TEST_F(MatmulTest, OneRowProductsSumKTilesInOrder) {
    const size_t k = 300, tk = 32;
    struct Case {
        size_t n, tn;
        float beta;
    } cases[] = {{200, 32, 0.0f}, {70, 64, 0.5f}, {40, 64, 1.0f}};
    const std::pair<DType, DType> forms[] = {
        {DType::f32, DType::f32}, {DType::f16, DType::f16}, {DType::f16, DType::f32}};  // operands, C
    for (const auto& [in_dt, c_dt] : forms)
        for (const Case& c : cases) {
            std::vector<float> av = randomValues(k, 1), bv = randomValues(k * c.n, 2), cv = randomValues(c.n, 3);
            if (in_dt == DType::f16)
                for (std::vector<float>* v : {&av, &bv, &cv})
                    std::transform(v->begin(), v->end(), v->begin(), roundToHalf);
            const std::vector<float> want = sumsByKTile(av, bv, cv, k, tk, c.beta, c_dt == DType::f16);
            const uint32_t a = tensor(in_dt, {1, k}, {1, tk}, av);
            const uint32_t b = tensor(in_dt, {k, c.n}, {tk, c.tn}, bv);
            for (size_t threads : kThreadCounts) {
                const uint32_t out = tensor(c_dt, {1, c.n}, {1, c.tn}, cv);
                ASSERT_TRUE(matmul(threads, {out, a, b, 1.0f, c.beta}, realSets()));
                const std::vector<float> got = read(out);
                EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4))
                    << dtypeName(in_dt) << " x " << dtypeName(c_dt) << ", n " << c.n << ", " << threads
                    << " threads";
            }
        }
}

// Products of up to four rows read the quantized B in place (streamed over
// the column tiles when C is one row tile): the bits are those of packing B,
// at every thread count. With 264 columns in tiles of 36 the workers take
// whole tiles; in two tiles of 132 (fewer tiles than ranges) their column
// ranges cut the tiles apart.
TEST_F(MatmulTest, FewRowQuantizedProductsMatchPackingBitForBit) {
    struct Case {
        DType dt;
        size_t m, tile_m, tile_n, n;
    } cases[] = {
        {DType::q8_0, 1, 1, 16, 40}, {DType::q4_0, 3, 3, 16, 40},  // one row tile: streamed
        {DType::q8_0, 2, 2, 4, 40},  // streamed, ten column tiles: four streams, then three
        {DType::q8_0, 1, 1, 4, 62}, {DType::q4_0, 1, 1, 4, 62},  // sixteen tiles, the last narrow: four streams apart
        {DType::q4_0, 2, 2, 4, 260},  // streamed, more column tiles than a chunk holds (the last alone)
        {DType::q8_0, 1, 1, 36, 264}, {DType::q4_0, 3, 3, 36, 264},    // streamed, whole tiles per worker
        {DType::q4_0, 1, 1, 36, 324},  // whole tiles per worker, in runs of odd length too
        {DType::q8_0, 1, 1, 132, 264}, {DType::q4_0, 3, 3, 132, 264},  // streamed, tiles cut between workers
        {DType::q8_0, 4, 4, 16, 40}, {DType::q4_0, 6, 2, 16, 40},    // several row tiles of few rows
    };
    const size_t k = 96;
    for (const Int8Tier& t : kInt8Tiers) {
        const std::optional<Sets> sets = tierSets(t);
        if (!sets) continue;
        const Sets packing = withoutInPlace(*sets);
        for (const Case& c : cases) {
            const size_t n = c.n;
            const std::vector<float> av = randomValues(c.m * k, 1), bv = randomValues(k * n, 2),
                                     cv = randomValues(c.m * n, 3);
            std::vector<float> bq;
            const uint32_t a = tensor(DType::f32, {c.m, k}, {c.tile_m, 32}, av);
            const uint32_t b = quantTensor(c.dt, {k, n}, {32, c.tile_n}, bv, bq);
            const uint32_t ref = tensor(DType::f32, {c.m, n}, {c.tile_m, c.tile_n}, cv);
            ASSERT_TRUE(matmul(1, {ref, a, b, 0.5f, 1.0f}, packing));
            const std::vector<float> want = read(ref);
            // Weights read once: eight threads read one stream each.
            for (size_t threads : {size_t(1), size_t(2), size_t(4), size_t(8)})
                for (const bool streamed : {false, true}) {
                    const uint32_t out = tensor(DType::f32, {c.m, n}, {c.tile_m, c.tile_n}, cv);
                    ASSERT_TRUE(matmulStreamed(threads, {out, a, b, 0.5f, 1.0f}, *sets, streamed));
                    const std::vector<float> got = read(out);
                    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4))
                        << t.name << " " << dtypeName(c.dt) << " m " << c.m << ", " << threads << " threads"
                        << (streamed ? ", weights read once" : "");
                }
        }
    }
}

// Products of one A run as one job (q, k and v; gate and up): each C gets
// the bits it gets alone at one thread, whatever the mix of weight types,
// tile widths and shapes (a decoding step's [1, 1, N] too; an f16 prompt's
// [1, S, N] with f16 or f32 C, short row tiles and more column tiles than
// workers or fewer), and a group with one product that would not take its
// walk over the pool runs nothing and says so.
TEST_F(MatmulTest, ProductsOfOneInputRunAsOneJobWithTheirOwnBits) {
    struct Product {
        DType dt;
        size_t n, tile_n;
        float beta;
        DType c_dt = DType::f32;
    };
    struct Case {
        size_t m, tile_m;
        bool batched;  // A and C [1, m, ·]
        std::vector<Product> products;
    } cases[] = {
        {1, 1, false, {{DType::q8_0, 264, 36, 0.0f}, {DType::q4_0, 40, 16, 1.0f}, {DType::q8_0, 62, 4, 0.5f}}},
        {1, 1, true, {{DType::q4_0, 324, 36, 0.0f}, {DType::q4_0, 96, 32, 0.0f}, {DType::q4_0, 96, 32, 0.0f}}},
        {3, 3, false, {{DType::q8_0, 40, 16, 1.0f}, {DType::q4_0, 264, 132, 0.0f}}},
        {1, 1, false,
         {{DType::q8_0, 64, 16, 0.0f}, {DType::q8_0, 64, 16, 0.0f}, {DType::q4_0, 64, 16, 0.0f},
          {DType::q4_0, 130, 16, -1.0f}}},
        // q, k and v of an f16 prompt: a wide product, then narrow ones
        // whose last is cut in column runs.
        {40, 16, true,
         {{DType::f16, 256, 32, 0.0f, DType::f16}, {DType::f16, 64, 32, 0.0f, DType::f16},
          {DType::f16, 72, 32, 0.0f, DType::f16}}},
        {64, 32, true, {{DType::f16, 48, 16, 1.0f, DType::f32}, {DType::f16, 560, 64, 0.5f, DType::f16}}},
    };
    const size_t k = 96;
    const Sets sets = realSets();
    cpu::PackArea pack;
    for (const Case& c : cases) {
        const bool half = c.products[0].dt == DType::f16;
        const DType a_dt = half ? DType::f16 : DType::f32;
        std::vector<float> av = randomValues(c.m * k, 7);
        if (half) std::transform(av.begin(), av.end(), av.begin(), roundToHalf);
        const Sizes a_shape = c.batched ? Sizes{1, c.m, k} : Sizes{c.m, k};
        const Sizes a_tile = c.batched ? Sizes{1, c.tile_m, 32} : Sizes{c.tile_m, 32};
        const uint32_t a = tensor(a_dt, a_shape, a_tile, av);
        std::vector<uint32_t> bs;
        std::vector<std::vector<float>> want, cvs;
        for (size_t p = 0; p < c.products.size(); ++p) {
            const Product& pr = c.products[p];
            std::vector<float> bq, bv = randomValues(k * pr.n, 8 + p);
            if (pr.dt == DType::f16) bs.push_back(tensor(DType::f16, {k, pr.n}, {32, pr.tile_n}, bv));
            else bs.push_back(quantTensor(pr.dt, {k, pr.n}, {32, pr.tile_n}, bv, bq));
            cvs.push_back(randomValues(c.m * pr.n, 20 + p));
        }
        const auto outputs = [&]() {
            std::vector<uint32_t> out;
            for (size_t p = 0; p < c.products.size(); ++p) {
                const Product& pr = c.products[p];
                const Sizes shape = c.batched ? Sizes{1, c.m, pr.n} : Sizes{c.m, pr.n};
                const Sizes tile = c.batched ? Sizes{1, c.tile_m, pr.tile_n} : Sizes{c.tile_m, pr.tile_n};
                out.push_back(tensor(pr.c_dt, shape, tile, cvs[p]));
            }
            return out;
        };
        const std::vector<uint32_t> ref = outputs();
        for (size_t p = 0; p < ref.size(); ++p) {
            ASSERT_TRUE(matmul(1, {ref[p], a, bs[p], 1.0f, c.products[p].beta}, sets));
            want.push_back(read(ref[p]));
        }
        for (size_t threads : {2, 3, 4}) {
            const std::vector<uint32_t> out = outputs();
            std::vector<StepMatMulTiled> steps;
            for (size_t p = 0; p < out.size(); ++p) steps.push_back({out[p], a, bs[p], 1.0f, c.products[p].beta});
            const Result<bool> ran = cpu::execMatMulTiledGroup(alloc, pool(threads), threads, sets.f32, sets.quant,
                                                               sets.matvec, workers(threads), steps, store(), &pack);
            ASSERT_TRUE(ran.has_value() && *ran) << c.products.size() << " products, " << threads << " threads";
            for (size_t p = 0; p < out.size(); ++p)
                EXPECT_EQ(read(out[p]), want[p]) << "product " << p << " of " << out.size() << ", " << threads
                                                 << " threads";
        }
    }

    // Another path for one of them (an f32 weight; eight rows, past the
    // in-place kernels; no pool): nothing runs.
    const std::vector<float> av = randomValues(8 * k, 9);
    const uint32_t a1 = tensor(DType::f32, {1, k}, {1, 32}, std::vector<float>(av.begin(), av.begin() + k));
    const uint32_t a8 = tensor(DType::f32, {8, k}, {8, 32}, av);
    std::vector<float> bq;
    const uint32_t q = quantTensor(DType::q8_0, {k, 64}, {32, 16}, randomValues(k * 64, 10), bq);
    const uint32_t f = tensor(DType::f32, {k, 64}, {32, 16}, randomValues(k * 64, 11));
    struct Refused {
        uint32_t a, b1;
        size_t m, threads;
    } refused[] = {{a1, f, 1, 2}, {a8, q, 8, 2}, {a1, q, 1, 1}};
    for (const Refused& r : refused) {
        const std::vector<float> zeros(r.m * 64, 0.0f);
        const uint32_t c0 = tensor(DType::f32, {r.m, 64}, {r.m, 16}, zeros);
        const uint32_t c1 = tensor(DType::f32, {r.m, 64}, {r.m, 16}, zeros);
        const StepMatMulTiled pair[] = {{c0, r.a, q, 1.0f, 0.0f}, {c1, r.a, r.b1, 1.0f, 0.0f}};
        const Result<bool> ran = cpu::execMatMulTiledGroup(alloc, pool(r.threads), r.threads, sets.f32, sets.quant,
                                                           sets.matvec, workers(r.threads), std::span(pair), store());
        ASSERT_TRUE(ran.has_value());
        EXPECT_FALSE(*ran) << r.m << " rows, " << r.threads << " threads";
        EXPECT_EQ(read(c0), zeros);
    }
    // f16 weights: one row (the matrix-vector stream), or no pool.
    for (const auto& [m, threads] : {std::pair<size_t, size_t>{1, 2}, {8, 1}}) {
        const uint32_t ah = tensor(DType::f16, {1, m, k}, {1, m, 32}, std::vector<float>(av.begin(), av.begin() + m * k));
        const uint32_t h0 = tensor(DType::f16, {k, 64}, {32, 16}, randomValues(k * 64, 12));
        const uint32_t h1 = tensor(DType::f16, {k, 64}, {32, 16}, randomValues(k * 64, 13));
        const std::vector<float> zeros(m * 64, 0.0f);
        const uint32_t c0 = tensor(DType::f16, {1, m, 64}, {1, m, 16}, zeros);
        const uint32_t c1 = tensor(DType::f16, {1, m, 64}, {1, m, 16}, zeros);
        const StepMatMulTiled pair[] = {{c0, ah, h0, 1.0f, 0.0f}, {c1, ah, h1, 1.0f, 0.0f}};
        const Result<bool> ran = cpu::execMatMulTiledGroup(alloc, pool(threads), threads, sets.f32, sets.quant,
                                                           sets.matvec, workers(threads), std::span(pair), store(),
                                                           &pack);
        ASSERT_TRUE(ran.has_value());
        EXPECT_FALSE(*ran) << "f16, " << m << " rows, " << threads << " threads";
        EXPECT_EQ(read(c0), zeros);
    }
    pack.release(alloc);
}

// A range of one or two column tiles takes several K tiles a step (four
// streams, the first K tile with the step's beta, the others with 1). Nine
// K tiles, one to three column tiles, beta 0 (C not read), 1 and another:
// the bits of packing B, at every thread count.
TEST_F(MatmulTest, FewColumnQuantizedProductsTakeSeveralKTilesAStep) {
    struct Case {
        DType dt;
        size_t m, n, tile_n;
        float beta;
    } cases[] = {
        {DType::q4_0, 1, 16, 16, 0.0f}, {DType::q8_0, 1, 16, 16, 1.0f}, {DType::q4_0, 2, 32, 16, -0.5f},
        {DType::q8_0, 1, 40, 16, 0.0f},  // two full tiles and a narrow one
        {DType::q4_0, 3, 24, 16, 1.0f},  // a narrow second tile: pairs of unequal shape
    };
    const size_t k = 9 * 32;
    for (const Int8Tier& t : kInt8Tiers) {
        const std::optional<Sets> sets = tierSets(t);
        if (!sets) continue;
        const Sets packing = withoutInPlace(*sets);
        for (const Case& c : cases) {
            const std::vector<float> av = randomValues(c.m * k, 4), bv = randomValues(k * c.n, 5),
                                     cv = randomValues(c.m * c.n, 6);
            std::vector<float> bq;
            const uint32_t a = tensor(DType::f32, {c.m, k}, {c.m, 32}, av);
            const uint32_t b = quantTensor(c.dt, {k, c.n}, {32, c.tile_n}, bv, bq);
            const uint32_t ref = tensor(DType::f32, {c.m, c.n}, {c.m, c.tile_n}, cv);
            ASSERT_TRUE(matmul(1, {ref, a, b, 0.5f, c.beta}, packing));
            const std::vector<float> want = read(ref);
            for (size_t threads : kThreadCounts) {
                const uint32_t out = tensor(DType::f32, {c.m, c.n}, {c.m, c.tile_n}, cv);
                ASSERT_TRUE(matmul(threads, {out, a, b, 0.5f, c.beta}, *sets));
                const std::vector<float> got = read(out);
                EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4))
                    << t.name << " " << dtypeName(c.dt) << " n " << c.n << " beta " << c.beta << ", " << threads
                    << " threads";
            }
        }
    }
}

// A single matrix in batched form (a decoding step's [1, 1, N], or leading
// axes of 1 on every operand) streams over B as its matrix does: the bits
// are those of the 2D product packed tile by tile, at every thread count.
TEST_F(MatmulTest, OneMatrixBatchedQuantizedProductsStreamLikeTheirMatrix) {
    struct Case {
        DType dt;
        Sizes a_shape, a_tile, b_shape, b_tile, c_shape, c_tile;
    } cases[] = {
        {DType::q8_0, {1, 1, 96}, {1, 1, 32}, {96, 264}, {32, 36}, {1, 1, 264}, {1, 1, 36}},
        {DType::q4_0, {1, 1, 96}, {1, 1, 32}, {96, 264}, {32, 36}, {1, 1, 264}, {1, 1, 36}},
        {DType::q4_0, {1, 1, 3, 96}, {1, 1, 3, 32}, {1, 96, 40}, {1, 32, 16}, {1, 1, 3, 40}, {1, 1, 3, 16}},
    };
    for (const Int8Tier& t : kInt8Tiers) {
        const std::optional<Sets> sets = tierSets(t);
        if (!sets) continue;
        const Sets packing = withoutInPlace(*sets);
        for (const Case& c : cases) {
            const size_t k = c.a_shape.back(), n = c.c_shape.back(), m = c.c_shape[c.c_shape.size() - 2];
            const std::vector<float> av = randomValues(m * k, 1), bv = randomValues(k * n, 2),
                                     cv = randomValues(m * n, 3);
            std::vector<float> bq;
            const Sizes b2_tile(c.b_tile.end() - 2, c.b_tile.end()), c2_tile(c.c_tile.end() - 2, c.c_tile.end());
            const uint32_t a2 = tensor(DType::f32, {m, k}, {m, 32}, av);
            const uint32_t b2 = quantTensor(c.dt, {k, n}, b2_tile, bv, bq);
            const uint32_t ref = tensor(DType::f32, {m, n}, c2_tile, cv);
            ASSERT_TRUE(matmul(1, {ref, a2, b2, 0.5f, 1.0f}, packing));
            const std::vector<float> want = read(ref);
            const uint32_t a = tensor(DType::f32, c.a_shape, c.a_tile, av);
            const uint32_t b = quantTensor(c.dt, c.b_shape, c.b_tile, bv, bq);
            for (size_t threads : kThreadCounts) {
                const uint32_t out = tensor(DType::f32, c.c_shape, c.c_tile, cv);
                ASSERT_TRUE(matmul(threads, {out, a, b, 0.5f, 1.0f}, *sets));
                const std::vector<float> got = read(out);
                EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4))
                    << t.name << " " << dtypeName(c.dt) << " rank " << c.c_shape.size() << ", " << threads
                    << " threads";
            }
        }
    }
}

// An f32 product of one matrix in batched form (a prompt's [1, S, K] against
// a weight) runs as its matrix does: near the reference and the same bits at
// every thread count, for a prompt of several row tiles (edges on every
// axis), a few rows and one row.
TEST_F(MatmulTest, OneMatrixBatchedF32ProductsRunLikeTheirMatrix) {
    struct Case {
        Sizes a_shape, a_tile, b_shape, b_tile, c_shape, c_tile;
    } cases[] = {
        {{1, 130, 600}, {1, 64, 256}, {600, 200}, {256, 64}, {1, 130, 200}, {1, 64, 64}},
        {{1, 5, 300}, {1, 5, 128}, {300, 96}, {128, 32}, {1, 5, 96}, {1, 5, 32}},
        {{1, 1, 300}, {1, 1, 128}, {300, 96}, {128, 32}, {1, 1, 96}, {1, 1, 32}},
        {{1, 1, 70, 96}, {1, 1, 32, 32}, {1, 96, 64}, {1, 32, 64}, {1, 1, 70, 64}, {1, 1, 32, 64}},
    };
    for (const Case& c : cases) {
        const size_t k = c.a_shape.back(), n = c.c_shape.back(), m = c.c_shape[c.c_shape.size() - 2];
        const std::string shape = std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n);
        const std::vector<float> av = randomValues(m * k, 1), bv = randomValues(k * n, 2), cv = randomValues(m * n, 3);
        const std::vector<double> want = refMatmul(av, bv, cv, 1, 1, 1, m, k, n, 0.5f, 1.0f);
        const uint32_t a = tensor(DType::f32, c.a_shape, c.a_tile, av);
        const uint32_t b = tensor(DType::f32, c.b_shape, c.b_tile, bv);
        std::vector<float> first;
        for (size_t threads : kThreadCounts) {
            const uint32_t out = tensor(DType::f32, c.c_shape, c.c_tile, cv);
            ASSERT_TRUE(matmul(threads, {out, a, b, 0.5f, 1.0f})) << shape;
            const std::vector<float> got = read(out);
            expectNear(got, want, 1e-4, shape + " " + std::to_string(threads) + " threads");
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << shape << ": one thread and " << threads << " give different results";
        }
    }
}

// An f16 prompt's product ([1, S, K] by an f16 [K, N] weight, f16 or f32 C)
// takes the grouped walk, which converts each A tile once: the bits of its
// matrix's 2-D walk at every thread count, for whole row tiles (a 128-row
// prompt), a short last one, and several K and column tiles.
TEST_F(MatmulTest, HalfPromptProductsKeepTheBitsOfTheirMatrix) {
    struct Case {
        size_t m, k, n, tm, tk, tn;
    } cases[] = {{128, 96, 80, 64, 32, 16}, {70, 96, 80, 32, 32, 32}, {64, 600, 200, 64, 256, 64}};
    for (const DType c_dt : {DType::f16, DType::f32})
        for (const Case& c : cases) {
            std::vector<float> av = randomValues(c.m * c.k, 4), bv = randomValues(c.k * c.n, 5),
                               cv = randomValues(c.m * c.n, 6);
            for (std::vector<float>* v : {&av, &bv, &cv}) std::transform(v->begin(), v->end(), v->begin(), roundToHalf);
            const float beta = c_dt == DType::f16 ? 0.0f : 1.0f;
            const uint32_t a2 = tensor(DType::f16, {c.m, c.k}, {c.tm, c.tk}, av);
            const uint32_t b = tensor(DType::f16, {c.k, c.n}, {c.tk, c.tn}, bv);
            const uint32_t ref = tensor(c_dt, {c.m, c.n}, {c.tm, c.tn}, cv);
            ASSERT_TRUE(matmul(1, {ref, a2, b, 0.5f, beta}));
            const std::vector<float> want = read(ref);
            const uint32_t a = tensor(DType::f16, {1, c.m, c.k}, {1, c.tm, c.tk}, av);
            for (size_t threads : kThreadCounts) {
                const uint32_t out = tensor(c_dt, {1, c.m, c.n}, {1, c.tm, c.tn}, cv);
                ASSERT_TRUE(matmul(threads, {out, a, b, 0.5f, beta}));
                EXPECT_EQ(read(out), want) << dtypeName(c_dt) << " C, " << c.m << "x" << c.k << "x" << c.n << ", "
                                           << threads << " threads";
            }
        }
}

// Products of more rows on the int8 tiers quantise A once into the pack area
// and share it over the column tiles: the bits are those of the tile-by-tile
// walk, at every thread count; three row tiles (the last short), three K
// tiles and three column tiles (the last partial). A prompt's product, one
// matrix in batched form ([1, M, K] by a [K, N] weight), shares it alike.
TEST_F(MatmulTest, QuantizedProductsShareQuantizedAWithTheSameBits) {
    const size_t m = 13, k = 96, n = 40;
    for (const Int8Tier& t : kInt8Tiers) {
        if (!t.supported()) {
            std::printf("tier %s skipped: the processor lacks its int8 instruction\n", t.name);
            continue;
        }
        const Sets sets{t.table()->matmul[1], t.table()->matmul_q[0], t.table()->matvec};
        for (DType dt : {DType::q4_0, DType::q8_0}) {
            const std::vector<float> av = randomValues(m * k, 1), bv = randomValues(k * n, 2),
                                     cv = randomValues(m * n, 3);
            std::vector<float> bq;
            const uint32_t a = tensor(DType::f32, {m, k}, {5, 32}, av);
            const uint32_t b = quantTensor(dt, {k, n}, {32, 16}, bv, bq);
            const uint32_t ref = tensor(DType::f32, {m, n}, {5, 16}, cv);
            ASSERT_TRUE(matmul(1, {ref, a, b, 0.5f, 1.0f}, sets));  // no pack area: A quantised per call
            const std::vector<float> want = read(ref);
            const uint32_t a3 = tensor(DType::f32, {1, m, k}, {1, 5, 32}, av);
            for (bool batched : {false, true}) {
                cpu::PackArea pack;
                for (size_t threads : kThreadCounts) {
                    const uint32_t out = batched ? tensor(DType::f32, {1, m, n}, {1, 5, 16}, cv)
                                                 : tensor(DType::f32, {m, n}, {5, 16}, cv);
                    ASSERT_TRUE(cpu::execMatMulTiled(alloc, pool(threads), threads, sets.f32, sets.quant,
                                                     sets.matvec, workers(threads),
                                                     {out, batched ? a3 : a, b, 0.5f, 1.0f}, store(), &pack));
                    EXPECT_NE(pack.data, nullptr) << "A was not quantised into the pack area";
                    const std::vector<float> got = read(out);
                    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4))
                        << t.name << " " << dtypeName(dt) << (batched ? " batched, " : ", ") << threads
                        << " threads";
                }
                pack.release(alloc);
            }
        }
    }
}

// Matrices stacked over one weight whose rows are not whole row tiles
// ([3, 40, 320] in row tiles of 32: 32 and 8 rows each) run as the 2-D
// product of all their rows, each matrix ending in its own short tile: each
// matrix gets the bits of its own 2-D product at every thread count; one
// thread lends every f32 B tile once (the batched walk lent it again for
// each row tile of every matrix), and the int8 tiers quantise A once into
// the pack area for all the column tiles.
TEST_F(MatmulTest, StackedMatricesWithShortLastTilesRunAsOneProduct) {
    const size_t mats = 3, m = 40, k = 320, n = 96;
    struct Case {
        const char* name;
        DType dt;
        std::optional<Sets> sets;
        size_t tk, tn;  // B's tile
    };
    std::vector<Case> cases = {{"f32", DType::f32, realSets(), 256, 32}};
    for (const Int8Tier& t : kInt8Tiers) {
        if (!t.supported()) continue;
        const Sets sets{t.table()->matmul[1], t.table()->matmul_q[0], t.table()->matvec};
        cases.push_back({t.name, DType::q8_0, sets, 32, 16});
        cases.push_back({t.name, DType::q4_0, sets, 32, 16});
    }
    const std::vector<float> av = randomValues(mats * m * k, 1), bv = randomValues(k * n, 2),
                             cv = randomValues(mats * m * n, 3);
    for (const Case& c : cases) {
        std::vector<float> bq;
        const uint32_t b = c.dt == DType::f32 ? tensor(DType::f32, {k, n}, {c.tk, c.tn}, bv)
                                              : quantTensor(c.dt, {k, n}, {c.tk, c.tn}, bv, bq);
        const uint32_t a = tensor(DType::f32, {mats, m, k}, {1, 32, c.tk}, av);
        for (size_t threads : kThreadCounts) {
            const std::string what = std::string(c.name) + " " + dtypeName(c.dt) + ", " + std::to_string(threads) +
                                     " threads";
            cpu::PackArea pack;
            const auto run = [&](uint32_t out, uint32_t in) {
                return cpu::execMatMulTiled(alloc, pool(threads), threads, c.sets->f32, c.sets->quant,
                                            c.sets->matvec, workers(threads), {out, in, b, 0.5f, 1.0f}, store(),
                                            &pack);
            };
            std::vector<float> want;
            for (size_t i = 0; i < mats; ++i) {
                const auto at = [&](const std::vector<float>& v, size_t cols) {
                    return std::vector<float>(v.begin() + i * m * cols, v.begin() + (i + 1) * m * cols);
                };
                const uint32_t ai = tensor(DType::f32, {m, k}, {32, c.tk}, at(av, k));
                const uint32_t ci = tensor(DType::f32, {m, n}, {32, c.tn}, at(cv, n));
                ASSERT_TRUE(run(ci, ai)) << what;
                const std::vector<float> got = read(ci);
                want.insert(want.end(), got.begin(), got.end());
            }
            pack.release(alloc);
            const uint32_t out = tensor(DType::f32, {mats, m, n}, {1, 32, c.tn}, cv);
            const long b_lends = counting.lendsOf(b);
            ASSERT_TRUE(run(out, a)) << what;
            const long b_tiles = long((k + c.tk - 1) / c.tk * (n / c.tn));
            if (c.dt == DType::f32 && threads == 1)
                EXPECT_LT(counting.lendsOf(b) - b_lends, long(mats) * b_tiles) << what;
            if (c.dt != DType::f32) EXPECT_NE(pack.data, nullptr) << what << ": A was not quantised once";
            pack.release(alloc);
            const std::vector<float> got = read(out);
            EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4)) << what;
            expectNear(got, refMatmul(av, c.dt == DType::f32 ? bv : bq, cv, mats, mats, 1, m, k, n, 0.5f, 1.0f),
                       c.dt == DType::f32 ? 1e-4 : 5e-2, what);
        }
    }
}

// ---- batched products ---------------------------------------------------------------------

struct Batched {
    Sizes a_shape, a_tile, b_shape, b_tile, c_tile;
};

TEST_F(MatmulTest, BatchedProductsBroadcastTheirOperands) {
    const Batched cases[] = {
        {{4, 64, 32}, {1, 32, 16}, {32, 48}, {16, 16}, {1, 32, 16}},  // B without batch axes
        {{4, 64, 32}, {1, 64, 32}, {1, 32, 48}, {1, 32, 48}, {1, 64, 48}},
        {{1, 10, 12}, {1, 4, 5}, {3, 12, 7}, {1, 5, 7}, {1, 4, 7}},  // A broadcast
        {{2, 3, 8, 6}, {1, 1, 3, 6}, {3, 6, 5}, {1, 6, 2}, {1, 1, 3, 2}},
        {{3, 1, 40}, {1, 1, 40}, {40, 24}, {40, 8}, {1, 1, 8}},  // one-row tiles: matrix-vector
    };
    for (const Batched& c : cases) {
        const size_t ra = c.a_shape.size(), rb = c.b_shape.size();
        const size_t m = c.a_shape[ra - 2], k = c.a_shape[ra - 1], n = c.b_shape[rb - 1];
        Sizes c_shape(std::max(ra, rb), 1);
        for (size_t i = 0; i < ra - 2; ++i) c_shape[c_shape.size() - ra + i] = c.a_shape[i];
        for (size_t i = 0; i < rb - 2; ++i)
            c_shape[c_shape.size() - rb + i] = std::max(c_shape[c_shape.size() - rb + i], c.b_shape[i]);
        c_shape[c_shape.size() - 2] = m;
        c_shape[c_shape.size() - 1] = n;
        const size_t batches = product(c_shape) / (m * n);
        const size_t a_batches = product(c.a_shape) / (m * k), b_batches = product(c.b_shape) / (k * n);
        // Broadcasting by the batch index modulo the operand's count holds for these shapes.
        const std::vector<float> av = randomValues(product(c.a_shape), 1), bv = randomValues(product(c.b_shape), 2),
                                 cv = randomValues(product(c_shape), 3);
        const std::vector<double> want = refMatmul(av, bv, cv, batches, a_batches, b_batches, m, k, n, 1.5f, 0.5f);
        const uint32_t a = tensor(DType::f32, c.a_shape, c.a_tile, av);
        const uint32_t b = tensor(DType::f32, c.b_shape, c.b_tile, bv);
        for (size_t threads : kThreadCounts) {
            const uint32_t out = tensor(DType::f32, c_shape, c.c_tile, cv);
            ASSERT_TRUE(matmul(threads, {out, a, b, 1.5f, 0.5f})) << threads << " threads";
            expectNear(read(out), want, 1e-5, std::to_string(threads) + " threads");
        }
    }
}

// Several rows per batch share B's packing by groups; one row per batch
// (decoding) takes the matrix-vector route. Both agree with the reference.
TEST_F(MatmulTest, BatchedHalfBGoesByGroups) {
    for (size_t rows : {size_t(10), size_t(1)}) {
        for (DType c_dt : {DType::f32, DType::f16}) {
            SCOPED_TRACE(rows);
            std::vector<float> av = randomValues(3 * rows * 40, 1), bv = randomValues(40 * 24, 2),
                               cv = randomValues(3 * rows * 24, 3);
            for (auto* v : {&av, &bv, &cv}) std::transform(v->begin(), v->end(), v->begin(), roundToHalf);
            const std::vector<double> want = refMatmul(av, bv, cv, 3, 3, 1, rows, 40, 24, 1.0f, 1.0f);
            const uint32_t a = tensor(DType::f16, {3, rows, 40}, {1, std::min<size_t>(rows, 4), 16}, av);
            const uint32_t b = tensor(DType::f16, {40, 24}, {16, 8}, bv);
            for (size_t threads : kThreadCounts) {
                const uint32_t out = tensor(c_dt, {3, rows, 24}, {1, std::min<size_t>(rows, 4), 8}, cv);
                ASSERT_TRUE(matmul(threads, {out, a, b, 1.0f, 1.0f}));
                expectNear(read(out), want, c_dt == DType::f16 ? 2e-3 : 1e-5, dtypeName(c_dt));
            }
        }
    }
}

// With a pack area, the grouped f16 product packs every A tile once for all
// column groups: the bits are those of packing A per group, for both C types
// and at every thread count. Two batches, three row tiles (the last short),
// three K tiles (the last partial) and three column tiles.
TEST_F(MatmulTest, BatchedHalfProductsShareThePackedAWithTheSameBits) {
    const size_t batch = 2, m = 13, k = 40, n = 24;
    std::vector<float> av = randomValues(batch * m * k, 1), bv = randomValues(k * n, 2),
                       cv = randomValues(batch * m * n, 3);
    for (auto* v : {&av, &bv, &cv}) std::transform(v->begin(), v->end(), v->begin(), roundToHalf);
    const uint32_t a = tensor(DType::f16, {batch, m, k}, {1, 5, 16}, av);
    const uint32_t b = tensor(DType::f16, {k, n}, {16, 8}, bv);
    const Sets sets = realSets();
    for (DType c_dt : {DType::f16, DType::f32}) {
        const uint32_t ref = tensor(c_dt, {batch, m, n}, {1, 5, 8}, cv);
        ASSERT_TRUE(matmul(1, {ref, a, b, 0.5f, 1.0f}));  // no pack area: A packed per group
        const std::vector<float> want = read(ref);
        cpu::PackArea pack;
        for (size_t threads : kThreadCounts) {
            const uint32_t out = tensor(c_dt, {batch, m, n}, {1, 5, 8}, cv);
            ASSERT_TRUE(cpu::execMatMulTiled(alloc, pool(threads), threads, sets.f32, sets.quant, sets.matvec,
                                             workers(threads), {out, a, b, 0.5f, 1.0f}, store(), &pack));
            EXPECT_NE(pack.data, nullptr) << "A was not packed into the pack area";
            const std::vector<float> got = read(out);
            EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4))
                << dtypeName(c_dt) << " C, " << threads << " threads";
        }
        pack.release(alloc);
    }
}

// With threads, the grouped f16 product splits column tiles wider than a
// panel into runs of whole panels, each packing only its own panels of B;
// every element keeps its kernel calls, so the bits are those of one thread.
// Column tiles of three panels and of one and a half (the last, whose third
// run is empty), three row tiles, three K tiles (the last partial), with and
// without a pack area.
TEST_F(MatmulTest, BatchedHalfColumnRunsGiveTheBitsOfOneThread) {
    const size_t batch = 2, m = 13, k = 40;
    const size_t nr = realSets().f32.tuning.nr, tn = 3 * nr, n = tn + nr + nr / 2;
    std::vector<float> av = randomValues(batch * m * k, 1), bv = randomValues(k * n, 2),
                       cv = randomValues(batch * m * n, 3);
    for (auto* v : {&av, &bv, &cv}) std::transform(v->begin(), v->end(), v->begin(), roundToHalf);
    const uint32_t a = tensor(DType::f16, {batch, m, k}, {1, 5, 16}, av);
    const uint32_t b = tensor(DType::f16, {k, n}, {16, tn}, bv);
    const Sets sets = realSets();
    for (DType c_dt : {DType::f16, DType::f32}) {
        const uint32_t ref = tensor(c_dt, {batch, m, n}, {1, 5, tn}, cv);
        ASSERT_TRUE(matmul(1, {ref, a, b, 0.5f, 1.0f}));
        const std::vector<float> want = read(ref);
        expectNear(want, refMatmul(av, bv, cv, batch, batch, 1, m, k, n, 0.5f, 1.0f), c_dt == DType::f16 ? 4e-3 : 1e-5,
                   dtypeName(c_dt));
        for (bool with_pack : {false, true}) {
            cpu::PackArea pack;
            for (size_t threads : kThreadCounts) {
                const uint32_t out = tensor(c_dt, {batch, m, n}, {1, 5, tn}, cv);
                ASSERT_TRUE(cpu::execMatMulTiled(alloc, pool(threads), threads, sets.f32, sets.quant, sets.matvec,
                                                 workers(threads), {out, a, b, 0.5f, 1.0f}, store(),
                                                 with_pack ? &pack : nullptr));
                const std::vector<float> got = read(out);
                EXPECT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4))
                    << dtypeName(c_dt) << " C, " << threads << " threads, pack area " << with_pack;
            }
            pack.release(alloc);
        }
    }
}

// A one-row f16 product (a decoding step's [1, 1, N], or a [1, N] matrix)
// streams over B in runs of column tiles: its bits are those of the same row
// walked tile by tile in a batch of two, at every thread count. Both shapes
// end in a partial column tile and a partial K tile (which rounds an f16 C
// after each). The small one has thirteen column tiles, past the C tiles a
// run holds at once, all in runs that shrink to single tiles; the large one
// has nineteen column tiles of about half a MiB of B, so at two and four
// threads runs of two tiles (about 1 MiB) come first and only the last ones
// shrink.
struct HalfStreamShape {
    size_t k, n, k_tile, n_tile;
};

TEST_F(MatmulTest, OneRowHalfProductsStreamWithTheTileWalksBits) {
    const HalfStreamShape shapes[] = {{100, 200, 32, 16}, {2000, 18 * 128 + 100, 512, 128}};
    for (const HalfStreamShape& sh : shapes)
        for (DType c_dt : {DType::f16, DType::f32}) {
            SCOPED_TRACE(std::to_string(sh.k) + "x" + std::to_string(sh.n) + " " + dtypeName(c_dt));
            const size_t k = sh.k, n = sh.n;
            std::vector<float> av = randomValues(k, 1), bv = randomValues(k * n, 2), cv = randomValues(n, 3);
            for (auto* v : {&av, &bv, &cv}) std::transform(v->begin(), v->end(), v->begin(), roundToHalf);
            std::vector<float> a2v = av, c2v = cv;
            a2v.insert(a2v.end(), av.begin(), av.end());
            c2v.insert(c2v.end(), cv.begin(), cv.end());
            const uint32_t b = tensor(DType::f16, {k, n}, {sh.k_tile, sh.n_tile}, bv);
            const uint32_t a2 = tensor(DType::f16, {2, 1, k}, {1, 1, sh.k_tile}, a2v);
            const uint32_t ref = tensor(c_dt, {2, 1, n}, {1, 1, sh.n_tile}, c2v);
            ASSERT_TRUE(matmul(1, {ref, a2, b, 0.5f, 1.0f}));
            std::vector<float> want = read(ref);
            want.resize(n);
            // An f16 C is rounded after every K tile: its error grows with K.
            expectNear(want, refMatmul(av, bv, cv, 1, 1, 1, 1, k, n, 0.5f, 1.0f), c_dt == DType::f16 ? 2e-5 * k : 1e-5,
                       dtypeName(c_dt));
            const uint32_t a3 = tensor(DType::f16, {1, 1, k}, {1, 1, sh.k_tile}, av);
            const uint32_t a = tensor(DType::f16, {1, k}, {1, sh.k_tile}, av);
            for (size_t threads : kThreadCounts)
                for (bool batched : {true, false}) {
                    const uint32_t out = batched ? tensor(c_dt, {1, 1, n}, {1, 1, sh.n_tile}, cv)
                                                 : tensor(c_dt, {1, n}, {1, sh.n_tile}, cv);
                    ASSERT_TRUE(matmul(threads, {out, batched ? a3 : a, b, 0.5f, 1.0f}));
                    EXPECT_EQ(read(out), want) << (batched ? "[1, 1, N], " : "[1, N], ") << threads << " threads";
                }
        }
}

// The one-row f32 and f16 walks borrow each B tile once: the tile a stream
// asked for ahead becomes the one it reads. One thread, 4 K tiles x 5 column
// tiles (one K group): every B tile and each A tile once, each C tile once.
TEST_F(MatmulTest, OneRowProductsBorrowEachWeightTileOnce) {
    const size_t k = 64, n = 160, tk = 4, tn = 5;
    for (DType dt : {DType::f32, DType::f16}) {
        const uint32_t b = tensor(dt, {k, n}, {k / tk, n / tn}, randomValues(k * n, 2));
        const uint32_t a = tensor(dt, {1, k}, {1, k / tk}, randomValues(k, 1));
        const uint32_t c = tensor(DType::f32, {1, n}, {1, n / tn}, randomValues(n, 3));
        const long lends = counting.lends(), mut_lends = counting.mutLends();
        ASSERT_TRUE(matmul(1, {c, a, b, 1.0f, 0.0f}, realSets()));
        EXPECT_EQ(counting.mutLends() - mut_lends, long(tn)) << dtypeName(dt);
        EXPECT_EQ(counting.lends() - lends - (counting.mutLends() - mut_lends), long(tk * tn + tk)) << dtypeName(dt);
    }
}

TEST_F(MatmulTest, BatchedDecoderRowQuantizesAOncePerKTile) {
    // A [1, 1, 128] in 4 K tiles, B q8_0 with 6 column tiles: the range path.
    const size_t k = 128, n = 192;
    const std::vector<float> av = randomValues(k, 1), bv = randomValues(k * n, 2), cv = randomValues(n, 3);
    std::vector<float> bq;
    const uint32_t a = tensor(DType::f32, {1, 1, k}, {1, 1, 32}, av);
    const uint32_t b = quantTensor(DType::q8_0, {k, n}, {32, 32}, bv, bq);
    const std::vector<double> want = refMatmul(av, bq, cv, 1, 1, 1, 1, k, n, 1.0f, 1.0f);
    for (size_t threads : {size_t(2), size_t(4)}) {
        g_fake.reset();
        const uint32_t out = tensor(DType::f32, {1, 1, n}, {1, 1, 32}, cv);
        ASSERT_TRUE(matmul(threads, {out, a, b, 1.0f, 1.0f}, fakeQuantSets()));
        expectNear(read(out), want, 1e-5, "range path");
        EXPECT_EQ(g_fake.accumulate.load(), 4 * 6);
        EXPECT_EQ(g_fake.c_writes.load(), 6);
        EXPECT_EQ(g_fake.reuse_mismatch.load(), 0);
        if (threads == 2) EXPECT_EQ(g_fake.quantize.load(), 4 * 2);  // two ranges of three column tiles
    }
    const uint32_t out = tensor(DType::f32, {1, 1, n}, {1, 1, 32}, cv);
    EXPECT_EQ(errorOf(matmulWith(2, {out, a, b, 1.0f, 1.0f}, fakeQuantSets(), scratch(2, 1024))),
              Error::InvalidArgument);
}

TEST_F(MatmulTest, BatchedOneRowTilesReuseQuantizedAOnlyWhenItIsTheSame) {
    // Three batches of one row, two column tiles each: of equal widths (the
    // second tile of a batch reuses the quantized A), or of 32 and 16 columns
    // (whose quantized-A areas lie elsewhere, so nothing is reused).
    const size_t k = 128;
    for (size_t n : {size_t(64), size_t(48)}) {
        const std::vector<float> av = randomValues(3 * k, 1), bv = randomValues(k * n, 2);
        std::vector<float> bq;
        const uint32_t a = tensor(DType::f32, {3, 1, k}, {1, 1, 32}, av);
        const uint32_t b = quantTensor(DType::q8_0, {k, n}, {32, 32}, bv, bq);
        const std::vector<double> want = refMatmul(av, bq, {}, 3, 3, 1, 1, k, n, 1.0f, 0.0f);
        for (size_t threads : {size_t(2), size_t(4)}) {
            g_fake.reset();
            const uint32_t out = make(DType::f32, {3, 1, n}, {1, 1, 32});
            ASSERT_TRUE(matmul(threads, {out, a, b, 1.0f, 0.0f}, fakeQuantSets())) << n << " columns";
            expectNear(read(out), want, 1e-5, "per-tile path");
            EXPECT_EQ(g_fake.reuse_mismatch.load(), 0);
            EXPECT_EQ(g_fake.accumulate.load(), 6 * 4);
            EXPECT_EQ(g_fake.c_writes.load(), 6);
            // Two threads take tiles 0-2 and 3-5: batches 0 and 2 reuse once.
            if (threads == 2) EXPECT_EQ(g_fake.quantize.load(), n == 64 ? 4 * 4 : 6 * 4) << n << " columns";
        }
    }
}

// Row tiles of up to 16 rows take the direct kernel; so do the short last
// tiles of matrices stacked over one B (40 rows: 32 + 8), which keep the
// batched walk for them rather than the 2-D product's packed B.
TEST_F(MatmulTest, BatchedQ8RowsChooseDirectOrPacked) {
    struct Case {
        size_t m, tm;
        int direct, gemm;
    } cases[] = {{16, 16, 2, 0}, {17, 17, 0, 2}, {40, 32, 2, 2}};
    for (const Case& c : cases) {
        g_fake.reset();
        const size_t m = c.m;
        const std::vector<float> av = randomValues(2 * m * 256, 1), bv = randomValues(256 * 256, 2);
        std::vector<float> bq;
        const uint32_t a = tensor(DType::f32, {2, m, 256}, {1, c.tm, 256}, av);
        const uint32_t b = quantTensor(DType::q8_0, {256, 256}, {256, 256}, bv, bq);
        const uint32_t out = make(DType::f32, {2, m, 256}, {1, c.tm, 256});
        ASSERT_TRUE(matmul(2, {out, a, b, 1.0f, 0.0f}, fakeQuantSets()));
        expectNear(read(out), refMatmul(av, bq, {}, 2, 2, 1, m, 256, 256, 1.0f, 0.0f), 1e-5, "batched q8_0");
        EXPECT_EQ(g_fake.direct.load(), c.direct) << m << " rows";
        EXPECT_EQ(g_fake.gemm.load(), c.gemm) << m << " rows";
    }
}

TEST_F(MatmulTest, BatchedRefusals) {
    const uint32_t a = tensor(DType::f32, {4, 4, 4}, {1, 4, 4}, randomValues(64, 1));
    const uint32_t b = tensor(DType::f32, {4, 4}, {4, 4}, randomValues(16, 2));
    const uint32_t b3 = tensor(DType::f32, {3, 4, 4}, {1, 4, 4}, randomValues(48, 2));
    const uint32_t batch_tiled = make(DType::f32, {4, 4, 4}, {2, 4, 4});  // a tile would hold two matrices
    const uint32_t c = make(DType::f32, {4, 4, 4}, {1, 4, 4});
    const uint32_t c_small = make(DType::f32, {2, 4, 4}, {1, 4, 4});
    const uint32_t a5 = tensor(DType::f32, {1, 1, 1, 4, 4}, {1, 1, 1, 4, 4}, randomValues(16, 1));
    struct Case {
        const char* what;
        uint32_t c, a, b;
    } cases[] = {
        {"batch tiles of two", batch_tiled, a, b},
        {"B batch 3 against C batch 4", c, a, b3},
        {"A batch 4 against C batch 2", c_small, a, b},
        {"A with more axes than C", c, a5, b},
    };
    for (const Case& k : cases)
        for (size_t threads : kThreadCounts) {
            EXPECT_EQ(errorOf(matmul(threads, {k.c, k.a, k.b, 1.0f, 0.0f})), Error::InvalidArgument) << k.what;
            EXPECT_EQ(counting.mutLends(), 0) << k.what;
        }
}

// ---- B transposed -------------------------------------------------------------------------

std::mutex g_nt_mu;
std::set<std::thread::id> g_nt_threads;
std::atomic<int> g_nt_inside{0};
std::atomic<bool> g_nt_overlapped{false};
// Records the calling thread and waits (a bounded time) for a second call to
// be running at once: the pool lets the submitter take pieces a busy worker
// has not started, so distinct threads alone prove nothing; overlap does.
ErrCode recordingNt(MatMulParams p, uint8_t* c, size_t cl, const uint8_t* a, size_t al, const uint8_t* b, size_t bl) {
    {
        std::lock_guard<std::mutex> l(g_nt_mu);
        g_nt_threads.insert(std::this_thread::get_id());
    }
    g_nt_inside.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!g_nt_overlapped.load() && std::chrono::steady_clock::now() < until) {
        if (g_nt_inside.load() > 1) g_nt_overlapped.store(true);
        std::this_thread::yield();
    }
    g_nt_inside.fetch_sub(1);
    return tazu_cpu_kernels_v3()->matmul_nt.matmul_f32(p, c, cl, a, al, b, bl);
}

TEST_F(MatmulTest, TransposedBProducts) {
    const size_t k = 40, n = 50;
    const std::vector<float> av = randomValues(6 * k, 1), bv = randomValues(n * k, 2), cv = randomValues(6 * n, 3);
    std::vector<float> bt(k * n);  // B as K × N for the reference
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < k; ++j) bt[j * n + i] = bv[i * k + j];
    const std::vector<double> want = refMatmul(av, bt, cv, 1, 1, 1, 6, k, n, 0.5f, 2.0f);
    const uint32_t a = tensor(DType::f32, {2, 3, k}, {2, 3, k}, av);
    const uint32_t b = tensor(DType::f32, {n, k}, {16, k}, bv);
    for (size_t threads : kThreadCounts) {
        const uint32_t out = tensor(DType::f32, {2, 3, n}, {2, 3, 16}, cv);
        ASSERT_TRUE(matmulNT(threads, {out, a, b, 0.5f, 2.0f}));
        expectNear(read(out), want, 1e-5, "M = 6");
    }
}

TEST_F(MatmulTest, TransposedBSplitsLargeColumnTilesOverThreads) {
    // Four column tiles of 64 × 256 f32 (65,536 bytes each): parallel on 4 threads.
    const size_t m = 64, k = 32, n = 1024;
    const std::vector<float> av = randomValues(m * k, 1), bv = randomValues(n * k, 2);
    std::vector<float> bt(k * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < k; ++j) bt[j * n + i] = bv[i * k + j];
    const uint32_t a = tensor(DType::f32, {m, k}, {m, k}, av);
    const uint32_t b = tensor(DType::f32, {n, k}, {256, k}, bv);
    const uint32_t out = make(DType::f32, {m, n}, {m, 256});
    g_nt_threads.clear();
    g_nt_overlapped = false;
    ASSERT_TRUE(matmulNT(4, {out, a, b, 1.0f, 0.0f}, &recordingNt));
    expectNear(read(out), refMatmul(av, bt, {}, 1, 1, 1, m, k, n, 1.0f, 0.0f), 1e-5, "parallel");
    EXPECT_TRUE(g_nt_overlapped.load());
    EXPECT_GT(g_nt_threads.size(), 1u);
}

TEST_F(MatmulTest, TransposedBRefusals) {
    const uint32_t a = tensor(DType::f32, {4, 48}, {4, 48}, randomValues(4 * 48, 1));
    const uint32_t a_tiled = tensor(DType::f32, {4, 48}, {2, 48}, randomValues(4 * 48, 1));
    const uint32_t b = tensor(DType::f32, {8, 48}, {4, 48}, randomValues(8 * 48, 2));
    const uint32_t b_ktiled = tensor(DType::f32, {8, 48}, {4, 16}, randomValues(8 * 48, 2));
    const uint32_t bq = make(DType::q8_0, {8, 64}, {8, 64}, 1);
    counting.overrideMeta(bq, DType::q8_0, {8, 48}, {8, 48}, {1, 1}, {1, 1});  // K = 48: not whole blocks
    const uint32_t c = tensor(DType::f32, {4, 8}, {4, 4}, std::vector<float>(32, 7.0f));
    const uint32_t c_rows = tensor(DType::f32, {4, 8}, {2, 4}, std::vector<float>(32, 7.0f));
    const uint32_t c16 = tensor(DType::f16, {4, 8}, {4, 4}, std::vector<float>(32, 7.0f));
    struct Case {
        const char* what;
        uint32_t c, a, b;
    } cases[] = {
        {"q8_0 B with K = 48", c, a, bq},
        {"A over several tiles", c, a_tiled, b},
        {"C rows over several tiles", c_rows, a, b},
        {"B rows cut along K", c, a, b_ktiled},
        {"f16 C", c16, a, b},
        {"B where C belongs", c, a, c},
    };
    for (const Case& k : cases)
        for (size_t threads : kThreadCounts) {
            EXPECT_EQ(errorOf(matmulNT(threads, {k.c, k.a, k.b, 1.0f, 0.0f})), Error::InvalidArgument) << k.what;
            EXPECT_EQ(read(k.c), std::vector<float>(32, 7.0f)) << k.what;
        }
}

// ---- every path gives its tiles back when a lend fails ----------------------------------------

TEST_F(MatmulTest, FailedLendFailsTheStepAndGivesEveryTileBack) {
    std::vector<float> tmp;
    const uint32_t a = tensor(DType::f32, {20, 64}, {8, 32}, randomValues(20 * 64, 1));
    const uint32_t b = tensor(DType::f32, {64, 40}, {32, 16}, randomValues(64 * 40, 2));
    const uint32_t c = make(DType::f32, {20, 40}, {8, 16});
    const uint32_t a16 = tensor(DType::f16, {20, 64}, {8, 32}, randomValues(20 * 64, 1));
    const uint32_t b16 = tensor(DType::f16, {64, 40}, {32, 16}, randomValues(64 * 40, 2));
    const uint32_t a3 = tensor(DType::f32, {3, 20, 64}, {1, 8, 32}, randomValues(3 * 20 * 64, 1));
    const uint32_t a3h = tensor(DType::f16, {3, 20, 64}, {1, 8, 32}, randomValues(3 * 20 * 64, 1));
    const uint32_t c3 = make(DType::f32, {3, 20, 40}, {1, 8, 16});
    const uint32_t row = tensor(DType::f32, {1, 64}, {1, 32}, randomValues(64, 1));
    const uint32_t bq = quantTensor(DType::q8_0, {64, 40}, {32, 16}, randomValues(64 * 40, 2), tmp);
    const uint32_t c_row = make(DType::f32, {1, 40}, {1, 16});
    const uint32_t bt = tensor(DType::f32, {40, 64}, {16, 64}, randomValues(40 * 64, 2));
    const uint32_t ant = tensor(DType::f32, {20, 64}, {20, 64}, randomValues(20 * 64, 1));
    const uint32_t cnt = make(DType::f32, {20, 40}, {20, 16});
    cpu::PackArea pack;
    struct Case {
        const char* what;
        std::function<Status(size_t)> run;
    } cases[] = {
        {"f32", [&](size_t t) { return matmul(t, {c, a, b, 1.0f, 0.0f}); }},
        {"f16", [&](size_t t) { return matmul(t, {c, a16, b16, 1.0f, 0.0f}); }},
        {"batched", [&](size_t t) { return matmul(t, {c3, a3, b, 1.0f, 0.0f}); }},
        {"batched f16", [&](size_t t) { return matmul(t, {c3, a3h, b16, 1.0f, 0.0f}); }},
        {"batched f16 sharing packed A",
         [&](size_t t) {
             const Sets sets = realSets();
             return cpu::execMatMulTiled(alloc, pool(t), t, sets.f32, sets.quant, sets.matvec, workers(t),
                                         {c3, a3h, b16, 1.0f, 0.0f}, store(), &pack);
         }},
        {"fused q8_0", [&](size_t t) { return matmul(t, {c_row, row, bq, 1.0f, 0.0f}, fakeQuantSets()); }},
        {"transposed", [&](size_t t) { return matmulNT(t, {cnt, ant, bt, 1.0f, 0.0f}); }},
    };
    for (const Case& k : cases)
        for (size_t threads : kThreadCounts)
            for (long after : {0L, 2L, 5L}) {
                counting.failLendAfter(after);
                EXPECT_EQ(errorOf(k.run(threads)), Error::OutOfMemory) << k.what << ", " << threads << " threads";
                EXPECT_EQ(counting.outstanding(), 0) << k.what;
            }
    counting.failLendAfter(-1);
    pack.release(alloc);
}

}  // namespace
}  // namespace tazu::cpu_test
