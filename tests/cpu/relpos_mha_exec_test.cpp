// Relative-position attention executor against a double-precision reference
// over windows, position tables that do not reach every key, soft cap and
// mask, at one and several threads; q, k and v in the tilings producers give,
// bit-equal to one tile per slice; then the tilings it cannot read, which
// are refused before any tile is lent, and failures that give every tile back.
#include <cmath>
#include <cstring>
#include <functional>

#include "backend/cpu/multiversion/dispatch_table.h"
#include "exec_store.h"
#include "kernels/tier_table_util.h"

namespace tazu::cpu_test {
namespace {

using cpu::execRelPosMHATiled;

constexpr uint32_t kAll = AttentionWindow::unbounded;
// Added to a score, minus infinity makes the key's softmax weight exactly zero, whatever the score
// was.
constexpr float kMasked = -INFINITY;

enum class Mask { none, random, row_masked };

// q is [B, Tq, H, D], k and v are [B, Tkv, H, D] and the position table is [H, P, D]. `zero` is
// the table row for a key at the query's own position and must be below P; Tq may not exceed Tkv.
// A cap of 0 means no cap.
struct RelCase {
    const char* name;
    size_t B, H, Tq, Tkv, D, P, zero;
    AttentionWindow window = AttentionWindow::full();
    float cap = 0.0f;
    Mask mask = Mask::none;
};

// Flat arrays in the axis order of their tensors. An empty `mask` means no mask, which both the
// reference and `build` test for.
struct RelData {
    std::vector<float> q, k, v, pe, bu, bv, mask;
    float scale;
};

// For each query and key in the window the score is ((q + bu) . k + (q + bv) . pe) * scale, then
// the cap, then the mask. A softmax over the window weights the values. It works on flat arrays,
// so it knows nothing of tiles.
std::vector<double> reference(const RelCase& c, const RelData& d) {
    const size_t D = c.D;
    std::vector<double> out(c.B * c.Tq * c.H * D, 0.0);
    auto at = [&](const std::vector<float>& x, size_t b, size_t t, size_t h, size_t T) {
        return &x[((b * T + t) * c.H + h) * D];
    };
    for (size_t b = 0; b < c.B; ++b)
        for (size_t h = 0; h < c.H; ++h)
            for (size_t i = 0; i < c.Tq; ++i) {
                // The queries are the last Tq of the Tkv positions: with 5 queries and 9 keys,
                // query 0 stands at position 4.
                const uint64_t pos = i + c.Tkv - c.Tq;
                const AttentionWindow& w = c.window;
                // A chunk's queries share one window, counted from the chunk's start. With chunk
                // 4, no left or right reach and 13 keys, position 6 has base 4 and sees keys 4 to
                // 7, and position 12 sees only key 12. Without chunks, left 3 and right 1 give
                // position 5 the keys 2 to 6.
                const uint64_t base = w.chunk ? pos - pos % w.chunk : pos;
                // The comparison comes before the subtraction because the values are unsigned: a
                // reach beyond the first key would otherwise wrap round to a huge start.
                const uint64_t lo = w.left >= base ? 0 : base - w.left;
                const uint64_t hi = std::min<uint64_t>(base + std::max<uint64_t>(w.chunk, 1) + w.right, c.Tkv);
                const float* q = at(d.q, b, i, h, c.Tq);
                std::vector<double> s;
                double m = -INFINITY;
                for (uint64_t j = lo; j < hi; ++j) {
                    const float* k = at(d.k, b, j, h, c.Tkv);
                    double ac = 0, bd = 0;
                    for (size_t x = 0; x < D; ++x) ac += (double(q[x]) + d.bu[h * D + x]) * k[x];
                    // Signed, since a key may lie before the query by more than `zero`. With P 5
                    // and zero 2 only keys within two positions have a row; for position 0 and key
                    // 8 the row would be 10, so that score keeps its content part alone.
                    const int64_t rel = int64_t(j) - int64_t(pos) + int64_t(c.zero);
                    if (rel >= 0 && uint64_t(rel) < c.P)
                        for (size_t x = 0; x < D; ++x)
                            bd += (double(q[x]) + d.bv[h * D + x]) * d.pe[(h * c.P + rel) * D + x];
                    double z = (ac + bd) * d.scale;
                    // The cap must come before the mask. In the other order tanh would turn minus
                    // infinity into -cap, and a masked key would regain some weight.
                    if (c.cap > 0) z = c.cap * std::tanh(z / c.cap);
                    if (!d.mask.empty()) z += d.mask[i * c.Tkv + j];
                    s.push_back(z);
                    m = std::max(m, z);
                }
                // Without this exit every z - m would be infinity minus infinity, which is NaN.
                if (m == -INFINITY) continue;  // every key masked: zeros
                double sum = 0;
                // Taking off the maximum keeps each exponential at 1 or below, so none overflows.
                // The scores in `s` are replaced by unnormalised weights, indexed from `lo`.
                for (double& z : s) sum += (z = std::exp(z - m));
                double* o = &out[((b * c.Tq + i) * c.H + h) * D];
                for (uint64_t j = lo; j < hi; ++j)
                    for (size_t x = 0; x < D; ++x) o[x] += s[j - lo] / sum * at(d.v, b, j, h, c.Tkv)[x];
            }
    return out;
}

// Except in short_position_table, P is 2 * Tkv - 1 and zero is Tkv - 1, so every distance between
// a query and a key has a row: 9 keys need 17 rows with the zero at 8. Tests pick cases by index,
// so new ones belong where they shift none of these.
const RelCase kCases[] = {
    {"full_window", 2, 3, 9, 9, 20, 17, 8},
    {"queries_are_the_tail", 1, 2, 5, 9, 8, 17, 8},
    {"chunks", 1, 2, 13, 13, 8, 25, 12, {0, 0, 4}},
    {"finite_reach", 2, 2, 11, 11, 16, 21, 10, {3, 1, 0}},
    {"long_panels", 1, 2, 70, 70, 16, 139, 69},
    {"short_position_table", 1, 2, 9, 9, 8, 5, 2},
    {"soft_cap", 1, 2, 7, 7, 16, 13, 6, AttentionWindow::full(), 1.5f},
    {"mask_after_cap", 1, 2, 7, 9, 16, 17, 8, AttentionWindow::full(), 1.5f, Mask::random},
    {"fully_masked_row", 2, 2, 6, 6, 8, 11, 5, {2, 0, 0}, 0.0f, Mask::row_masked},
    // A table too long for the workers' stacks: scratch from the allocator.
    {"long_table", 1, 2, 200, 200, 96, 399, 199},
};
// Index of long_table in kCases; it has to follow when the table changes.
constexpr size_t kLongTable = 9;

class RelPosExec : public ExecTest {
protected:
    RelData dataFor(const RelCase& c) {
        RelData d;
        d.q = randomValues(c.B * c.Tq * c.H * c.D, 11);
        d.k = randomValues(c.B * c.Tkv * c.H * c.D, 12);
        d.v = randomValues(c.B * c.Tkv * c.H * c.D, 13);
        d.pe = randomValues(c.H * c.P * c.D, 14);
        d.bu = randomValues(c.H * c.D, 15, -0.5f, 0.5f);
        d.bv = randomValues(c.H * c.D, 16, -0.5f, 0.5f);
        if (c.mask != Mask::none) d.mask = randomValues(c.Tq * c.Tkv, 17, -3.0f, 0.0f);
        // The mask has no batch or head axis, so query 2 loses all its keys in every slice. The
        // case needs at least three queries.
        if (c.mask == Mask::row_masked)
            for (size_t j = 0; j < c.Tkv; ++j) d.mask[2 * c.Tkv + j] = kMasked;
        d.scale = 3.0f / std::sqrt(float(c.D));
        return d;
    }

    // The baseline layout: q, k, v and the output have one tile per batch and head, the position
    // table one per head, and the biases and the mask a single tile each. Other tests start from
    // this step and swap single tensors.
    StepRelPosMHATiled build(const RelCase& c, const RelData& d) {
        StepRelPosMHATiled s;
        s.relative_zero_index = c.zero;
        s.q = rows(c, c.Tq, {1, c.Tq, 1, c.D}, d.q);
        s.k = rows(c, c.Tkv, {1, c.Tkv, 1, c.D}, d.k);
        s.v = rows(c, c.Tkv, {1, c.Tkv, 1, c.D}, d.v);
        s.out = make(DType::f32, {c.B, c.Tq, c.H, c.D}, {1, c.Tq, 1, c.D});
        s.pos_emb = tensor(DType::f32, {c.H, c.P, c.D}, {1, c.P, c.D}, d.pe);
        s.pos_bias_u = tensor(DType::f32, {c.H, c.D}, {c.H, c.D}, d.bu);
        s.pos_bias_v = tensor(DType::f32, {c.H, c.D}, {c.H, c.D}, d.bv);
        if (!d.mask.empty()) s.mask = tensor(DType::f32, {c.Tq, c.Tkv}, {c.Tq, c.Tkv}, d.mask);
        s.scale = d.scale;
        s.window = c.window;
        s.attn_logits_soft_cap = c.cap;
        return s;
    }

    // q, k or v of T rows per slice, tiled as `tile`.
    uint32_t rows(const RelCase& c, size_t T, Sizes tile, const std::vector<float>& x) {
        return tensor(DType::f32, {c.B, T, c.H, c.D}, tile, x);
    }

    std::vector<float> run(const RelCase& c, const StepRelPosMHATiled& s, const AttentionKernels& ks,
                           size_t threads) {
        // Runs of one case share the output tensor. Without the NaN fill, a run that wrote nothing
        // would leave the previous result there and compare equal.
        write(s.out, std::vector<float>(c.B * c.Tq * c.H * c.D, NAN));
        EXPECT_TRUE(execRelPosMHATiled(alloc, pool(threads), threads, ks, s, store()));
        return read(s.out);
    }
};

TEST_F(RelPosExec, MatchesDoublePrecisionOnEveryTier) {
    for (const tiertest::Tier& tier : tiertest::runnableTierTables()) {
        for (const RelCase& c : kCases) {
            SCOPED_TRACE(std::string(tier.name) + " " + c.name);
            const RelData d = dataFor(c);
            const StepRelPosMHATiled s = build(c, d);
            const std::vector<double> want = reference(c, d);
            std::vector<float> first;
            for (size_t threads : kThreadCounts) {
                // An element the executor leaves unwritten stays NaN and fails the comparison
                // below.
                write(s.out, std::vector<float>(want.size(), NAN));
                ASSERT_TRUE(execRelPosMHATiled(alloc, pool(threads), threads, tier.table()->relpos_mha, s, store()));
                const std::vector<float> got = read(s.out);
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_NEAR(got[i], want[i], 2e-5 * (1 + std::fabs(want[i]))) << threads << " threads at " << i;
                // The first thread count sets the bits for the others: splitting the work must not
                // change even a rounding.
                if (first.empty()) first = got;
                else ASSERT_EQ(std::memcmp(first.data(), got.data(), got.size() * 4), 0) << threads << " threads";
            }
        }
    }
}

// The tilings q, k and v come in from their producers: heads or batches
// sharing a tile (rows read in place at a wider stride), one-token tiles of a
// product and time split unevenly (rows gathered), and a mix, bit-equal to
// one tile per (batch, head).
TEST_F(RelPosExec, EveryRowTilingBitEqualToOneTilePerSlice) {
    struct Tiling {
        const char* name;
        // Tile of q, k and v given a slice's row count.
        std::function<Sizes(const RelCase&, size_t)> q, kv;
    };
    auto heads = [](const RelCase& c, size_t T) { return Sizes{1, T, c.H, c.D}; };
    auto batches = [](const RelCase& c, size_t T) { return Sizes{c.B, T, 1, c.D}; };
    auto whole = [](const RelCase& c, size_t T) { return Sizes{c.B, T, c.H, c.D}; };
    auto tokens = [](const RelCase& c, size_t) { return Sizes{1, 1, c.H, c.D}; };
    // Nine rows become tiles of 4, 4 and 1, so one slice's rows span several tiles with a short
    // one at the end.
    auto four = [](const RelCase& c, size_t) { return Sizes{1, 4, 1, c.D}; };
    const Tiling tilings[] = {
        {"heads in one tile", heads, heads},
        {"batches in one tile", batches, batches},
        {"whole tensor", whole, whole},
        {"one-token tiles", tokens, tokens},
        {"four rows a tile", four, four},
        {"tokens, whole keys", tokens, whole},
        {"whole queries, four-row keys", whole, four},
    };
    for (const tiertest::Tier& tier : tiertest::runnableTierTables()) {
        const AttentionKernels& ks = tier.table()->relpos_mha;
        for (size_t i : {0, 1, 3, 4, 7, 8}) {
            const RelCase& c = kCases[i];
            const RelData d = dataFor(c);
            const StepRelPosMHATiled base = build(c, d);
            for (size_t threads : {1, 4}) {
                // The expected bits come from the same kernels and thread count, so the tiling is
                // the only thing that differs.
                const std::vector<float> want = run(c, base, ks, threads);
                for (const Tiling& t : tilings) {
                    SCOPED_TRACE(std::string(tier.name) + " " + c.name + " " + t.name + " " +
                                 std::to_string(threads) + " threads");
                    // The copy keeps the ids of the output, position table, biases and mask; only
                    // q, k and v are replaced, holding the same values in other tiles.
                    StepRelPosMHATiled s = base;
                    s.q = rows(c, c.Tq, t.q(c, c.Tq), d.q);
                    s.k = rows(c, c.Tkv, t.kv(c, c.Tkv), d.k);
                    // The values tiled as the queries: a third layout in the mixes.
                    s.v = rows(c, c.Tkv, t.q(c, c.Tkv), d.v);
                    const std::vector<float> got = run(c, s, ks, threads);
                    ASSERT_EQ(got.size(), want.size());
                    ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0);
                }
            }
        }
    }
    EXPECT_EQ(counting.outstanding(), 0);
}

// Tilings the executor cannot read and bad scalars are refused before any
// tile is lent or any memory taken.
TEST_F(RelPosExec, RefusedBeforeAnyTileIsRead) {
    const RelCase c = kCases[0];
    const RelData d = dataFor(c);
    const StepRelPosMHATiled good = build(c, d);
    const size_t B = c.B, H = c.H, T = c.Tq, D = c.D, P = c.P;
    // With D = 20, column tiles of 8, 16 and 4 split a row over three, two and five tiles. Rows of
    // q, k and v must lie whole in one tile, though heads may share it; the output and the
    // position table must keep one head per tile.
    const uint32_t bias_rows = tensor(DType::f32, {H, D}, {1, D}, d.bu);
    const uint32_t bias_cols = tensor(DType::f32, {H, D}, {H, 8}, d.bu);
    const uint32_t q_cols = tensor(DType::f32, {B, T, H, D}, {1, T, 1, 8}, d.q);
    const uint32_t k_cols = tensor(DType::f32, {B, T, H, D}, {B, T, H, 16}, d.k);
    const uint32_t v_cols = tensor(DType::f32, {B, T, H, D}, {1, 1, 1, 4}, d.v);
    const uint32_t out_heads = make(DType::f32, {B, T, H, D}, {1, T, H, D});
    const uint32_t pe_heads = tensor(DType::f32, {H, P, D}, {H, P, D}, d.pe);
    // Queries and output grow together to 10 rows, so their shapes still agree and only the excess
    // over the 9 keys is left to refuse.
    const uint32_t q_more = make(DType::f32, {B, T + 1, H, D}, {1, T + 1, 1, D});
    const uint32_t out_more = make(DType::f32, {B, T + 1, H, D}, {1, T + 1, 1, D});
    const uint32_t mask_split = make(DType::f32, {T, T}, {4, T});
    const uint32_t short_mask = make(DType::f32, {T, T - 1}, {T, T - 1});
    struct Bad {
        const char* what;
        std::function<void(StepRelPosMHATiled&)> change;
    };
    const Bad bad[] = {
        {"NaN scale", [](StepRelPosMHATiled& s) { s.scale = NAN; }},
        {"negative cap", [](StepRelPosMHATiled& s) { s.attn_logits_soft_cap = -0.5f; }},
        {"infinite cap", [](StepRelPosMHATiled& s) { s.attn_logits_soft_cap = INFINITY; }},
        {"zero index past the table", [&](StepRelPosMHATiled& s) { s.relative_zero_index = P; }},
        {"more queries than keys", [&](StepRelPosMHATiled& s) { s.q = q_more, s.out = out_more; }},
        {"bias tile of one head", [&](StepRelPosMHATiled& s) { s.pos_bias_u = bias_rows; }},
        {"bias tile of eight columns", [&](StepRelPosMHATiled& s) { s.pos_bias_v = bias_cols; }},
        {"query rows over three tiles", [&](StepRelPosMHATiled& s) { s.q = q_cols; }},
        {"key rows over two tiles", [&](StepRelPosMHATiled& s) { s.k = k_cols; }},
        {"value rows over five tiles", [&](StepRelPosMHATiled& s) { s.v = v_cols; }},
        {"out tile over all heads", [&](StepRelPosMHATiled& s) { s.out = out_heads; }},
        {"position tile over all heads", [&](StepRelPosMHATiled& s) { s.pos_emb = pe_heads; }},
        {"mask over two tiles", [&](StepRelPosMHATiled& s) { s.mask = mask_split; }},
        {"mask of the wrong shape", [&](StepRelPosMHATiled& s) { s.mask = short_mask; }},
    };
    for (const Bad& b : bad) {
        // Starting from the good step each time keeps one change from hiding behind an earlier
        // one.
        StepRelPosMHATiled s = good;
        b.change(s);
        EXPECT_EQ(errorOf(execRelPosMHATiled(alloc, pool(4), 4, tazu_cpu_kernels_v3()->relpos_mha, s, store())),
                  Error::InvalidArgument)
            << b.what;
    }
    // Checked once at the end, this covers all the refusals above.
    EXPECT_EQ(counting.lends(), 0);
}

TEST_F(RelPosExec, FailuresGiveEveryTileBack) {
    const RelCase c = kCases[7];  // with a mask: eight tiles per slice
    const RelData d = dataFor(c);
    const StepRelPosMHATiled s = build(c, d);
    const AttentionKernels& ks = tazu_cpu_kernels_v3()->relpos_mha;
    for (size_t threads : kThreadCounts) {
        ThreadPool* p = pool(threads);
        // This case has one batch and two heads, so 2 x 8 = 16 lends in a full run. On one thread,
        // counts up to 7 stop within the first slice and 9 stops in the second, after a slice is
        // finished.
        for (long after : {0L, 3L, 7L, 9L}) {
            counting.failLendAfter(after);
            EXPECT_EQ(errorOf(execRelPosMHATiled(alloc, p, threads, ks, s, store())), Error::OutOfMemory) << after;
            counting.failLendAfter(-1);
        }
        // A bias tile shorter than the [H, D] table is never read past its end.
        counting.shortenTiles(s.pos_bias_u, 4);
        EXPECT_EQ(errorOf(execRelPosMHATiled(alloc, p, threads, ks, s, store())), Error::InvalidArgument);
        counting.shortenTiles(s.pos_bias_u, 0);
    }
}

// Short sequences work in the workers' stacks; a step whose scratch does not
// fit takes it from the allocator and fails cleanly without it.
TEST_F(RelPosExec, ScratchFromTheAllocatorOnlyWhenLarge) {
    const AttentionKernels& ks = tazu_cpu_kernels_v3()->relpos_mha;
    for (size_t threads : kThreadCounts) {
        ThreadPool* p = pool(threads);
        for (size_t i : {size_t(0), kLongTable}) {
            const RelData d = dataFor(kCases[i]);
            const StepRelPosMHATiled s = build(kCases[i], d);
            // The tensors and the pool exist by now, so only the step's own requests can meet the
            // failure. The long table has 399 x 96 = 38,304 floats per head, against 17 x 20 = 340
            // in case 0.
            alloc.failAfter(0);
            const Status st = execRelPosMHATiled(alloc, p, threads, ks, s, store());
            // Turned off before the next case is built, which needs memory itself.
            alloc.failAfter(-1);
            if (i == kLongTable) EXPECT_EQ(errorOf(st), Error::ExecutionFailed) << threads;
            else EXPECT_TRUE(st) << threads;
        }
    }
}

// No batch: success without a lend or an allocation.
TEST_F(RelPosExec, EmptyBatchBorrowsNothing) {
    const RelCase c = kCases[1];
    const RelData d = dataFor(c);
    const StepRelPosMHATiled s = build(c, d);
    // Tiles per axis, none along the batch. The store reports this grid for q, k, v and the
    // output, while the position table and biases keep their real tiles.
    const Sizes counts{0, 1, c.H, 1};
    for (uint32_t id : {s.q, s.out})
        counting.overrideMeta(id, DType::f32, {0, c.Tq, c.H, c.D}, {1, c.Tq, 1, c.D}, counts, stridesOf(counts));
    for (uint32_t id : {s.k, s.v})
        counting.overrideMeta(id, DType::f32, {0, c.Tkv, c.H, c.D}, {1, c.Tkv, 1, c.D}, counts, stridesOf(counts));
    ThreadPool* p = pool(4);
    alloc.failAfter(0);
    EXPECT_TRUE(execRelPosMHATiled(alloc, p, 4, tazu_cpu_kernels_v3()->relpos_mha, s, store()));
    alloc.failAfter(-1);
    EXPECT_EQ(counting.lends(), 0);
}

// No queries: every slice still borrows and checks its tiles, and writes nothing.
TEST_F(RelPosExec, NoQueriesStillChecksEveryTile) {
    const RelCase c = kCases[1];
    const RelData d = dataFor(c);
    const StepRelPosMHATiled s = build(c, d);
    // The grid still counts one tile per batch and head although the tiles have no rows, so the
    // executor has slices to visit.
    const Sizes counts{c.B, 1, c.H, 1};
    for (uint32_t id : {s.q, s.out})
        counting.overrideMeta(id, DType::f32, {c.B, 0, c.H, c.D}, {1, 0, 1, c.D}, counts, stridesOf(counts));
    const AttentionKernels& ks = tazu_cpu_kernels_v3()->relpos_mha;
    EXPECT_TRUE(execRelPosMHATiled(alloc, pool(4), 4, ks, s, store()));
    // Every tile but the queries', which have no rows to read.
    EXPECT_EQ(counting.lends(), long(6 * c.B * c.H));
    // No score would read these keys, yet a tile that is too short must still be refused.
    counting.shortenTiles(s.k, 4);
    EXPECT_EQ(errorOf(execRelPosMHATiled(alloc, pool(4), 4, ks, s, store())), Error::InvalidArgument);
    counting.shortenTiles(s.k, 0);
}

}  // namespace
}  // namespace tazu::cpu_test
