// Attention executor: every window form, grouped heads, f32 and f16 caches,
// rolling caches, the two-pass / single-pass boundary and the split-key path,
// at one and several threads against a double-precision reference; then the
// refusals, and tiles given back on every failure.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "backend/cpu/multiversion/dispatch_table.h"
#include "exec_store.h"
#include "kernels/tier_table_util.h"

namespace tazu::cpu_test {
namespace {

using cpu::execAttentionTiled;

constexpr uint32_t kAll = AttentionWindow::unbounded;

struct AttnCase {
    const char* name;
    size_t B, Lq, Hq, Hkv, Dk, Dv, T;
    AttentionWindow window;
    DType kv_dt = DType::f32;
    DType q_dt = DType::f32;
    std::vector<int32_t> positions = {};  // [B, Lq]; empty: row index
    std::vector<int32_t> lengths = {};    // [B]; empty: T
    bool rolling = false;
    float cap = 0.0f;
    size_t out_tile_l = 0, kv_tile_t = 0;  // 0: whole axis
    bool same_bits = true;                 // false where key segments follow the thread count
    size_t q_tile_l = 0, out_tile_h = 2;   // query tile rows (0: whole axis), output tile heads
    size_t kv_tile_h = 0;                  // key and value tile heads (0: every head)
};

// Visible logical keys [lo, hi) of a query, from the window's definition.
std::pair<uint64_t, uint64_t> visible(const AttentionWindow& w, uint64_t pos, uint64_t end) {
    const uint64_t base = w.chunk ? pos - pos % w.chunk : pos;
    const uint64_t lo = w.left >= base ? 0 : base - w.left;
    const uint64_t hi = std::min<uint64_t>(base + std::max<uint64_t>(w.chunk, 1) + w.right, end);
    return {lo, hi};
}

class AttentionExec : public ExecTest {
protected:
    struct Data {
        std::vector<float> q, k, v;  // as stored (f16 values rounded)
        float scale;
    };

    size_t elems(uint32_t id) {
        size_t n = 1;
        for (size_t d : (*mgr.getConst(id))->shape) n *= d;
        return n;
    }

    static std::vector<float> stored(std::vector<float> x, DType dt) {
        if (dt == DType::f16)
            for (float& f : x) f = roundToHalf(f);
        return x;
    }

    Data dataFor(const AttnCase& c) {
        Data d;
        d.q = stored(randomValues(c.B * c.Lq * c.Hq * c.Dk, 1, -2, 2), c.q_dt);
        d.k = stored(randomValues(c.B * c.T * c.Hkv * c.Dk, 2, -2, 2), c.kv_dt);
        d.v = stored(randomValues(c.B * c.T * c.Hkv * c.Dv, 3), c.kv_dt);
        d.scale = 1.0f / std::sqrt(float(c.Dk));
        return d;
    }

    static std::vector<double> reference(const AttnCase& c, const Data& d) {
        std::vector<double> out(c.B * c.Lq * c.Hq * c.Dv, 0.0);
        for (size_t b = 0; b < c.B; ++b) {
            const uint64_t end = c.lengths.empty() ? c.T : uint64_t(c.lengths[b]);
            for (size_t l = 0; l < c.Lq; ++l) {
                const uint64_t pos = c.positions.empty() ? l : uint64_t(c.positions[b * c.Lq + l]);
                auto [lo, hi] = visible(c.window, pos, end);
                if (c.rolling && end > c.T) lo = std::max<uint64_t>(lo, end - c.T);
                for (size_t h = 0; h < c.Hq; ++h) {
                    const size_t hk = h / (c.Hq / c.Hkv);
                    const float* q = &d.q[((b * c.Lq + l) * c.Hq + h) * c.Dk];
                    std::vector<double> w;
                    double m = -INFINITY;
                    for (uint64_t t = lo; t < hi; ++t) {
                        const size_t slot = c.rolling ? t % c.T : t;
                        const float* k = &d.k[((b * c.T + slot) * c.Hkv + hk) * c.Dk];
                        double s = 0;
                        for (size_t x = 0; x < c.Dk; ++x) s += double(q[x]) * k[x];
                        s *= d.scale;
                        if (c.cap > 0) s = c.cap * std::tanh(s / c.cap);
                        w.push_back(s);
                        m = std::max(m, s);
                    }
                    double sum = 0;
                    for (double& x : w) sum += (x = std::exp(x - m));
                    double* o = &out[((b * c.Lq + l) * c.Hq + h) * c.Dv];
                    for (uint64_t t = lo; t < hi; ++t) {
                        const size_t slot = c.rolling ? t % c.T : t;
                        const float* v = &d.v[((b * c.T + slot) * c.Hkv + hk) * c.Dv];
                        for (size_t x = 0; x < c.Dv; ++x) o[x] += w[t - lo] / sum * v[x];
                    }
                }
            }
        }
        return out;
    }

    StepAttentionTiled build(const AttnCase& c, const Data& d) {
        const size_t kt = c.kv_tile_t ? c.kv_tile_t : c.T, kh = c.kv_tile_h ? c.kv_tile_h : c.Hkv;
        StepAttentionTiled s;
        s.q = tensor(c.q_dt, {c.B, c.Lq, c.Hq, c.Dk}, {1, c.q_tile_l ? c.q_tile_l : c.Lq, c.Hq, c.Dk}, d.q);
        s.k = tensor(c.kv_dt, {c.B, c.T, c.Hkv, c.Dk}, {1, kt, kh, c.Dk}, d.k);
        s.v = tensor(c.kv_dt, {c.B, c.T, c.Hkv, c.Dv}, {1, kt, kh, c.Dv}, d.v);
        s.out = make(DType::f32, {c.B, c.Lq, c.Hq, c.Dv}, {1, c.out_tile_l ? c.out_tile_l : c.Lq, c.out_tile_h, c.Dv});
        if (!c.positions.empty()) {
            std::vector<float> p(c.positions.begin(), c.positions.end());
            s.query_positions = tensor(DType::i32, {c.B, c.Lq}, {1, c.Lq}, p);
        }
        if (!c.lengths.empty()) {
            std::vector<float> n(c.lengths.begin(), c.lengths.end());
            s.kv_lengths = tensor(DType::i32, {c.B}, {c.B}, n);
        }
        if (c.rolling) {
            EXPECT_TRUE(mgr.configureCache({SIZE_MAX, 0}));
            for (uint32_t id : {s.k, s.v})
                EXPECT_TRUE(mgr.registerSequenceCachePolicy(id, SequenceCachePolicy::makeRolling({c.T})));
        }
        s.scale = d.scale;
        s.window = c.window;
        s.attn_logits_soft_cap = c.cap;
        return s;
    }

    // Runs the step with the output first filled with NaN, so a row left
    // unwritten shows.
    std::vector<float> runStep(const StepAttentionTiled& s, size_t threads, const AttentionKernels& ks) {
        write(s.out, std::vector<float>(elems(s.out), NAN));
        Status st = execAttentionTiled(alloc, pool(threads), threads, ks, s, store());
        EXPECT_TRUE(st) << "threads " << threads;
        return read(s.out);
    }

    static void expectNear(const std::vector<float>& got, const std::vector<double>& want, double tol,
                           const std::string& what) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << what << " at " << i;
    }
};

std::vector<int32_t> iota(size_t n, int32_t from) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from + int32_t(i);
    return v;
}

const AttnCase kCases[] = {
    {"causal_prefill", 2, 37, 4, 4, 16, 16, 37, {kAll, 0, 0}, DType::f32, DType::f32, {}, {}, false, 0, 8},
    {"left_window", 1, 30, 2, 1, 16, 16, 30, {5, 0, 0}},
    {"chunks", 1, 19, 2, 2, 8, 8, 19, {0, 0, 4}},
    {"chunks_with_reach", 1, 26, 2, 2, 8, 8, 26, {3, 2, 8}},
    {"right_reach", 1, 20, 2, 2, 8, 8, 20, {2, 3, 0}, DType::f16},
    {"grouped_decode", 2, 1, 8, 2, 32, 32, 50, {kAll, 0, 0}, DType::f32, DType::f32, {40, 17}, {41, 18}},
    {"grouped_decode_f16", 2, 1, 8, 2, 32, 32, 50, {kAll, 0, 0}, DType::f16, DType::f32, {40, 17}, {41, 18}},
    {"f16_queries", 1, 9, 4, 2, 24, 24, 12, {kAll, 0, 0}, DType::f32, DType::f16, iota(9, 3)},
    {"widths_with_tails", 1, 11, 3, 1, 12, 20, 11, {kAll, kAll, 0}},
    {"tiles_split_time", 2, 5, 2, 2, 16, 16, 40, {kAll, 0, 0}, DType::f32, DType::f32, iota(10, 30), {}, false, 0,
     0, 7},
    {"soft_cap", 1, 6, 2, 2, 16, 16, 6, {kAll, kAll, 0}, DType::f32, DType::f32, {}, {}, false, 0.3f},
    {"soft_cap_f16", 1, 6, 2, 2, 16, 16, 6, {kAll, kAll, 0}, DType::f16, DType::f32, {}, {}, false, 0.3f},
    {"key_length_zero", 2, 3, 2, 2, 8, 8, 6, {kAll, 0, 0}, DType::f32, DType::f32, {2, 3, 4, 2, 3, 4}, {0, 5}},
    {"rolling_wrap", 1, 1, 2, 1, 8, 8, 8, {kAll, 0, 0}, DType::f32, DType::f32, {19}, {20}, true},
    {"rolling_left3", 1, 1, 2, 1, 8, 8, 8, {3, 0, 0}, DType::f16, DType::f32, {19}, {20}, true},
    {"rolling_prefill", 1, 4, 2, 2, 8, 8, 8, {kAll, 0, 0}, DType::f32, DType::f32, iota(4, 9), {13}, true},
    // On the row path 2048 visible keys take two passes, 2049 one; the split
    // path cuts these long windows into segments by thread count.
    {"keys_2048_f16", 1, 1, 2, 1, 16, 16, 2048, {kAll, 0, 0}, DType::f16, DType::f32, {2047}, {}, false, 0, 0, 0,
     false},
    {"keys_2049_f16", 1, 1, 2, 1, 16, 16, 2049, {kAll, 0, 0}, DType::f16, DType::f32, {2048}, {}, false, 0, 0, 0,
     false},
    {"keys_2049_rolling", 1, 1, 2, 1, 16, 16, 2049, {kAll, 0, 0}, DType::f32, DType::f32, {2999}, {3000}, true},
    {"keys_2049_f32", 1, 1, 2, 1, 16, 16, 2049, {kAll, 0, 0}, DType::f32, DType::f32, {2048}, {}, false, 0, 0, 0,
     false},
    // Whole sequences, keys gathered per head from tiles of one token (or a
    // few), padded rows by their lengths; blocks of 256 gathered keys cross
    // the tiles, and a sliding window starts its keys inside a block.
    {"bidirectional_padded", 3, 40, 4, 4, 32, 32, 40, {kAll, kAll, 0}, DType::f32, DType::f32, {}, {40, 30, 0}, false,
     0, 0, 1},
    {"bidirectional_long_f16", 1, 300, 2, 1, 16, 16, 300, {kAll, kAll, 0}, DType::f16, DType::f32, {}, {}, false, 0,
     0, 100},
    {"sliding_both_sides", 2, 300, 2, 2, 8, 8, 300, {20, 20, 0}, DType::f32, DType::f32, {}, {300, 270}, false, 0, 0,
     7},
    // A sequence too long for a worker's stack, from tiles of one token:
    // gathered once per worker, blocks of 256 keys.
    {"long_sequence_token_tiles", 1, 400, 2, 1, 32, 32, 400, {kAll, kAll, 0}, DType::f32, DType::f32, {}, {}, false,
     0, 0, 1},
    // Tiles of one token holding eight heads, too many to gather on the
    // stack together: gathered together all the same.
    {"token_tiles_many_heads", 2, 100, 8, 8, 32, 32, 100, {kAll, kAll, 0}, DType::f32, DType::f32, {}, {100, 60},
     false, 0, 0, 1},
    // Queries, keys, values and outputs a token a tile, every head in it, as
    // the products before an encoder's attention leave them: the units over
    // one run of query rows share the tiles head after head (grouped heads,
    // f16 keys and values, padded rows).
    {"token_rows", 2, 70, 4, 4, 32, 32, 70, {kAll, kAll, 0}, DType::f32, DType::f32, {}, {70, 45}, false, 0, 1, 1,
     true, 1, 4},
    {"token_rows_grouped_f16", 2, 50, 8, 2, 16, 16, 50, {kAll, kAll, 0}, DType::f16, DType::f32, {}, {50, 0}, false,
     0, 1, 1, true, 1, 8},
    // Units of up to 128 rows on few threads, of 32 on more: the same bits;
    // output tiles of 48 rows end inside a unit.
    {"bidirectional_whole_heads", 2, 130, 2, 2, 32, 32, 130, {kAll, kAll, 0}, DType::f32, DType::f32, {}, {130, 77},
     false, 0, 48, 64},
    // Short sentences whose key and value tiles hold two heads each: every
    // head fits a worker's stack, and each worker gathers the heads of the
    // tiles its units need (a last tile of one head; grouped heads and f16
    // keys and values in the second).
    {"sentence_head_pair_tiles", 2, 16, 12, 12, 32, 32, 16, {kAll, kAll, 0}, DType::f32, DType::f32, {}, {16, 11},
     false, 0, 0, 0, true, 0, 2, 2},
    {"sentence_odd_head_tiles_f16", 2, 9, 10, 5, 16, 16, 9, {kAll, kAll, 0}, DType::f16, DType::f32, {}, {9, 4},
     false, 0, 0, 0, true, 0, 2, 2},
    // 40 query heads per key/value head: units of 32 heads and of 8.
    {"forty_groups", 1, 3, 40, 1, 8, 8, 10, {kAll, 0, 0}, DType::f32, DType::f32, iota(3, 7)},
    // One unit, a long window: key segments merged afterwards (not when the
    // row sees no keys of its long cache).
    {"segmented_no_keys", 1, 1, 8, 1, 16, 16, 4096, {kAll, 0, 0}, DType::f32, DType::f32, {4095}, {0}, false, 0, 0,
     0, false},
    {"segmented_decode", 1, 1, 8, 1, 64, 64, 4096, {kAll, 0, 0}, DType::f32, DType::f32, {4095}, {4096}, false, 0,
     0, 0, false},
    // f16 rows read in place by the grouped kernels, widths with tails.
    {"segmented_decode_f16", 1, 1, 4, 1, 40, 72, 3000, {kAll, 0, 0}, DType::f16, DType::f32, {2999}, {3000}, false,
     0, 0, 0, false},
    // Three units on four threads: segments make twelve items.
    {"segmented_three_units", 3, 1, 4, 1, 16, 16, 1100, {kAll, 0, 0}, DType::f16, DType::f32, {1099, 700, 5},
     {1100, 701, 6}, false, 0, 0, 0, false},
};

const AttnCase& caseNamed(std::string_view name) {
    for (const AttnCase& c : kCases)
        if (name == c.name) return c;
    std::abort();
}

TEST_F(AttentionExec, MatchesDoublePrecisionOnEveryTier) {
    for (const tiertest::Tier& tier : tiertest::runnableTierTables()) {
        // As tuned (small steps keep to few threads), and with every step
        // spread over all the threads however little its work.
        AttentionKernels eager = tier.table()->attention;
        eager.tuning.thread_work = 1;
        for (const AttnCase& c : kCases) {
            const Data d = dataFor(c);
            const StepAttentionTiled s = build(c, d);
            const std::vector<double> want = reference(c, d);
            const AttentionKernels* const tunings[] = {&tier.table()->attention, &eager};
            for (const AttentionKernels* ks : tunings) {
                SCOPED_TRACE(std::string(tier.name) + " " + c.name + (ks == &eager ? " eager" : ""));
                std::vector<float> first;
                for (size_t threads : kThreadCounts) {
                    const std::vector<float> got = runStep(s, threads, *ks);
                    expectNear(got, want, 2e-5, std::to_string(threads) + " threads");
                    if (first.empty()) first = got;
                    else if (c.same_bits) ASSERT_EQ(std::memcmp(first.data(), got.data(), got.size() * 4), 0);
                }
            }
        }
    }
}

// The split-key path and the row path compute the same attention: with the
// split path's working memory refused, the row path takes the step.
TEST_F(AttentionExec, RowPathTakesOverWhenScratchIsRefused) {
    const AttentionKernels& ks = tazu_cpu_kernels_v3()->attention;
    for (const char* name : {"causal_prefill", "grouped_decode", "segmented_decode", "grouped_decode_f16",
                             "f16_queries", "keys_2048_f16", "keys_2049_f16"}) {
        const AttnCase& c = caseNamed(name);
        SCOPED_TRACE(c.name);
        const Data d = dataFor(c);
        const StepAttentionTiled s = build(c, d);
        for (size_t threads : kThreadCounts) {
            ThreadPool* p = pool(threads);
            const std::vector<float> blocked = runStep(s, threads, ks);
            write(s.out, std::vector<float>(blocked.size(), NAN));
            alloc.failAfter(0);
            ASSERT_TRUE(execAttentionTiled(alloc, p, threads, ks, s, store()));
            alloc.failAfter(-1);
            const std::vector<float> rows = read(s.out);
            for (size_t i = 0; i < rows.size(); ++i)
                ASSERT_NEAR(rows[i], blocked[i], 1e-5 * (1 + std::fabs(blocked[i]))) << i;
        }
    }
}

// Keys and values in tiles of one token are read once per worker: not once
// per block of query rows (a long sequence, where each tile made a block of
// one key), nor once per head (tiles holding every head).
TEST_F(AttentionExec, TokenTilesAreReadOncePerWorker) {
    const AttentionKernels& ks = tazu_cpu_kernels_v3()->attention;
    // Lends allowed per thread: the visible tokens' key and value tiles
    // (twice over several sequences: once more to fetch the next one ahead),
    // and the query and output tiles.
    const std::pair<const char*, long> cases[] = {{"long_sequence_token_tiles", 3 * 400},
                                                  {"token_tiles_many_heads", 2 * 2 * (100 + 60) + 2 * 5}};
    for (const auto& [name, per_thread] : cases) {
        const AttnCase& c = caseNamed(name);
        const Data d = dataFor(c);
        const StepAttentionTiled s = build(c, d);
        for (size_t threads : kThreadCounts) {
            const long before = counting.lends();
            runStep(s, threads, ks);
            EXPECT_LE(counting.lends() - before, per_thread * long(threads)) << name << ", " << threads << " threads";
        }
    }
}

// Sequences too long for the stacks are gathered into the workers' GEMM
// buffers when given: the same bits as slots from the allocator, with the
// allocator refusing everything. Four heads of 1200 tokens do not fit a
// buffer together, one does: gathered head by head there, every head at once
// in the allocator's slot.
TEST_F(AttentionExec, LongSequencesUseTheWorkersBuffers) {
    const AttnCase four_heads = {"four_heads", 1, 1200, 4, 4, 64, 64, 1200, {kAll, kAll, 0}, DType::f32, DType::f32,
                                 {}, {}, false, 0, 1, 1, true, 1, 4};
    const AttentionKernels& ks = tazu_cpu_kernels_v3()->attention;
    // The context's buffer per worker holds at least this much.
    static constexpr size_t kBufferBytes = 2228224;
    struct Buffers {
        std::vector<std::span<uint8_t>> spans;
        explicit Buffers(size_t n) {
            for (size_t i = 0; i < n; ++i)
                spans.emplace_back(static_cast<uint8_t*>(std::aligned_alloc(64, kBufferBytes)), kBufferBytes);
        }
        ~Buffers() {
            for (std::span<uint8_t> s : spans) std::free(s.data());
        }
    };
    for (const AttnCase* cp : {&caseNamed("long_sequence_token_tiles"), &caseNamed("token_tiles_many_heads"),
                               &caseNamed("token_rows"), &four_heads}) {
        const AttnCase& c = *cp;
        const char* name = c.name;
        const Data d = dataFor(c);
        const StepAttentionTiled s = build(c, d);
        for (size_t threads : kThreadCounts) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(threads) + " threads");
            const std::vector<float> want = runStep(s, threads, ks);
            const Buffers buffers(threads);
            write(s.out, std::vector<float>(want.size(), NAN));
            alloc.failAfter(0);
            ASSERT_TRUE(execAttentionTiled(alloc, pool(threads), threads, ks, s, store(), buffers.spans));
            alloc.failAfter(-1);
            const std::vector<float> got = read(s.out);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0);
        }
    }
}

// Refused before any tile is read: the output keeps its contents and no
// tile is lent.
TEST_F(AttentionExec, EntryRefusals) {
    const AttnCase base = caseNamed("grouped_decode");
    const Data d = dataFor(base);
    const AttentionKernels& ks = tazu_cpu_kernels_v3()->attention;
    struct Bad {
        const char* what;
        std::function<void(StepAttentionTiled&)> change;
    };
    const uint32_t six_heads = make(DType::f32, {2, 1, 6, 32}, {1, 1, 6, 32});
    const uint32_t six_out = make(DType::f32, {2, 1, 6, 32}, {1, 1, 6, 32});
    const uint32_t four_kv = make(DType::f32, {2, 50, 4, 32}, {1, 50, 4, 32});
    const uint32_t half_out = make(DType::f16, {2, 1, 8, 32}, {1, 1, 8, 32});
    const uint32_t split_q = make(DType::f32, {2, 1, 8, 32}, {1, 1, 8, 16});
    const uint32_t neg_len = tensor(DType::i32, {2}, {2}, {-1, 3});
    const uint32_t long_len = tensor(DType::i32, {2}, {2}, {51, 3});
    const Bad bad[] = {
        {"NaN scale", [](StepAttentionTiled& s) { s.scale = NAN; }},
        {"zero scale", [](StepAttentionTiled& s) { s.scale = 0; }},
        {"infinite scale", [](StepAttentionTiled& s) { s.scale = INFINITY; }},
        {"negative cap", [](StepAttentionTiled& s) { s.attn_logits_soft_cap = -1; }},
        {"infinite cap", [](StepAttentionTiled& s) { s.attn_logits_soft_cap = INFINITY; }},
        {"NaN cap", [](StepAttentionTiled& s) { s.attn_logits_soft_cap = NAN; }},
        {"heads 6 over 4", [&](StepAttentionTiled& s) { s.q = six_heads, s.out = six_out, s.k = four_kv, s.v = four_kv; }},
        {"f16 output", [&](StepAttentionTiled& s) { s.out = half_out; }},
        {"query row split over tiles", [&](StepAttentionTiled& s) { s.q = split_q; }},
        {"negative visible length", [&](StepAttentionTiled& s) { s.kv_lengths = neg_len; }},
        {"visible length past the cache", [&](StepAttentionTiled& s) { s.kv_lengths = long_len; }},
        {"lengths named but queries as positions", [&](StepAttentionTiled& s) { s.kv_lengths = s.query_positions; }},
    };
    const StepAttentionTiled good = build(base, d);
    for (const Bad& b : bad) {
        StepAttentionTiled s = good;
        b.change(s);
        write(s.out, std::vector<float>(elems(s.out), 7.0f));
        const long lends = counting.lends();
        EXPECT_EQ(errorOf(execAttentionTiled(alloc, pool(4), 4, ks, s, store())), Error::InvalidArgument) << b.what;
        if (s.kv_lengths == good.kv_lengths) EXPECT_EQ(counting.lends(), lends) << b.what << ": tiles read";
        for (float x : read(s.out)) ASSERT_EQ(x, 7.0f) << b.what << ": output written";
    }
}

TEST_F(AttentionExec, EmptyOutputSucceedsUntouched) {
    const AttentionKernels& ks = tazu_cpu_kernels_v3()->attention;
    StepAttentionTiled s;
    s.q = make(DType::f32, {1, 3, 2, 8}, {1, 3, 2, 8});
    s.k = make(DType::f32, {1, 4, 2, 8}, {1, 4, 2, 8});
    s.v = make(DType::f32, {1, 4, 2, 8}, {1, 4, 2, 8});
    s.out = make(DType::f32, {1, 3, 2, 8}, {1, 3, 2, 8});
    // Tensors with an empty axis, described to the executor as such.
    for (Sizes q : {Sizes{0, 3, 2, 8}, Sizes{1, 0, 2, 8}}) {
        const Sizes kv{q[0], 4, 2, 8}, counts{q[0], q[1], 1, 1};
        counting.overrideMeta(s.q, DType::f32, q, {1, 3, 2, 8}, counts, stridesOf(counts));
        counting.overrideMeta(s.out, DType::f32, q, {1, 3, 2, 8}, counts, stridesOf(counts));
        for (uint32_t id : {s.k, s.v})
            counting.overrideMeta(id, DType::f32, kv, {1, 4, 2, 8}, {q[0], 1, 1, 1}, stridesOf({q[0], 1, 1, 1}));
        EXPECT_TRUE(execAttentionTiled(alloc, pool(4), 4, ks, s, store()));
    }
    EXPECT_EQ(counting.lends(), 0);
}

// Keys and values share one key-time map, so their cache policies must agree;
// and the step reads what is stored: a growable cache is not grown by it.
TEST_F(AttentionExec, CachePoliciesAreReadNotChanged) {
    const AttentionKernels& ks = tazu_cpu_kernels_v3()->attention;
    AttnCase c = caseNamed("rolling_wrap");
    const Data d = dataFor(c);
    StepAttentionTiled s = build(c, d);
    ASSERT_TRUE(mgr.registerSequenceCachePolicy(s.v, SequenceCachePolicy::none()));
    EXPECT_EQ(errorOf(execAttentionTiled(alloc, nullptr, 1, ks, s, store())), Error::InvalidArgument);
    EXPECT_EQ(counting.lends(), 0);

    c = caseNamed("grouped_decode");
    c.lengths = {41, 18};
    const Data g = dataFor(c);
    s = build(c, g);
    ASSERT_TRUE(mgr.configureCache({SIZE_MAX, 0}));
    for (uint32_t id : {s.k, s.v})
        ASSERT_TRUE(mgr.registerSequenceCachePolicy(id, SequenceCachePolicy::makeGrowable({50, 2, 1, 0})));
    ASSERT_TRUE(execAttentionTiled(alloc, nullptr, 1, ks, s, store()));
    const uint32_t longer = tensor(DType::i32, {2}, {2}, {60, 3});
    s.kv_lengths = longer;
    EXPECT_EQ(errorOf(execAttentionTiled(alloc, nullptr, 1, ks, s, store())), Error::InvalidArgument);
    EXPECT_EQ((*mgr.getConst(s.k))->shape[1], 50u);
    EXPECT_EQ((*mgr.getConst(s.v))->shape[1], 50u);
}

TEST_F(AttentionExec, NegativeQueryPositionFailsTheStep) {
    AttnCase c = caseNamed("f16_queries");
    c.positions[4] = -1;
    const Data d = dataFor(c);
    const StepAttentionTiled s = build(c, d);
    for (size_t threads : kThreadCounts)
        EXPECT_EQ(errorOf(execAttentionTiled(alloc, pool(threads), threads, tazu_cpu_kernels_v3()->attention, s,
                                             store())),
                  Error::InvalidArgument);
}

// A failed lend or a tile shorter than its meta ends the step with that
// error, on either path; the fixture checks every lent tile came back once.
TEST_F(AttentionExec, FailuresGiveEveryTileBack) {
    const AttentionKernels& ks = tazu_cpu_kernels_v3()->attention;
    for (const char* name : {"causal_prefill", "grouped_decode_f16", "keys_2049_f32"}) {
        const AttnCase& c = caseNamed(name);
        SCOPED_TRACE(c.name);
        const Data d = dataFor(c);
        const StepAttentionTiled s = build(c, d);
        for (size_t threads : kThreadCounts) {
            for (long after : {0L, 1L, 3L, 8L}) {
                counting.failLendAfter(after);
                Status r = execAttentionTiled(alloc, pool(threads), threads, ks, s, store());
                counting.failLendAfter(-1);
                // A step needing fewer lends than `after` succeeds.
                if (after == 0 || !r)
                    EXPECT_EQ(errorOf(r), Error::OutOfMemory) << threads << " threads, lend " << after;
            }
            counting.shortenTiles(s.k, 4);
            EXPECT_EQ(errorOf(execAttentionTiled(alloc, pool(threads), threads, ks, s, store())),
                      Error::InvalidArgument);
            counting.shortenTiles(s.k, 0);
        }
    }
}

}  // namespace
}  // namespace tazu::cpu_test
