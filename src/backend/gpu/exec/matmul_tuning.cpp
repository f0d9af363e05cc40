// The configuration of a rank-2 f32 product: TAZU_MATMUL_CONFIG when set
// (a decimal index or an exact name; empty means the timed choice), else the
// tuning cache, else every eligible configuration timed on C's first tile.
// Timing flushes the work recorded so far and runs on private buffers, so
// it neither overtakes nor disturbs what the run has recorded.
#include <cstring>

#include "backend/gpu/exec/matmul_internal.h"
#include "core/env.h"
#include "core/profile.h"

namespace tazu::gpu_exec {

namespace {

constexpr int kTimingRuns = 2;
constexpr int kTimingReps = 24;

// Tiles are packed by their own extents, so the rows of a tensor's tiles
// have two lengths at most: the tile extent and the remainder at the edge.
bool rowsAligned(const TensorMeta& m) noexcept {
    if (m.rank < 2) return false;
    const size_t last = m.rank - 1, t = m.tile_shape[last], count = m.tile_counts[last];
    if (count == 0) return true;
    const size_t edge = m.shape[last] - (count - 1) * t;
    return (count == 1 || t % 4 == 0) && edge % 4 == 0;
}

bool allTilesFull(const TensorMeta& m, size_t r_mult, size_t c_mult) noexcept {
    if (m.rank != 2 || m.shape.size() != 2 || m.tile_shape.size() != 2) return false;
    for (size_t d = 0; d < 2; ++d)
        if (m.tile_shape[d] == 0 || m.shape[d] % m.tile_shape[d] != 0) return false;
    return m.tile_shape[0] % r_mult == 0 && m.tile_shape[1] % c_mult == 0;
}

TuneKey keyOf(const Metas& m) noexcept {
    TuneKey k;
    k.shape = (uint64_t(m.c.tile_shape[0]) << 42) | (uint64_t(m.c.tile_shape[1]) << 21) | uint64_t(m.a.tile_shape[1]);
    k.a_aligned = rowsAligned(m.a);
    k.b_aligned = rowsAligned(m.b);
    // Full tiles at the block of the one configuration without bounds checks
    // (128 x 128 x 16): eligibility of every configuration follows from it.
    k.full = allTilesFull(m.c, 128, 128) && allTilesFull(m.a, 128, 16) && allTilesFull(m.b, 16, 128);
    return k;
}

bool eligible(const MatmulConfig& cfg, const GpuLimits& l, const Metas& m, const TuneKey& key) noexcept {
    if (!cfg.fits(l)) return false;
    // One C tile's grid must fit a dispatch.
    if (ceilDiv(m.c.tile_shape[1], cfg.bn) > kMaxGroupsPerDim || ceilDiv(m.c.tile_shape[0], cfg.bm) > kMaxGroupsPerDim)
        return false;
    if (cfg.vec4_load && !(key.a_aligned && key.b_aligned)) return false;
    if (!cfg.bounds_check)
        return allTilesFull(m.c, cfg.bm, cfg.bn) && allTilesFull(m.a, cfg.bm, cfg.bk) &&
               allTilesFull(m.b, cfg.bk, cfg.bn);
    return true;
}

// The configuration TAZU_MATMUL_CONFIG names: nothing when it is unset or
// empty; Unsupported when it names none or one that does not suit.
Result<std::optional<size_t>> overridden(const Matmul& mm, const GpuLimits& l, const Metas& m,
                                         const TuneKey& key) noexcept {
    const auto v = env::getOwned("TAZU_MATMUL_CONFIG");
    if (!v || v->view().empty()) return std::optional<size_t>{};
    std::optional<size_t> idx;
    if (const auto n = env::parseUnsigned(v->view())) {
        TZ_ENSURE(*n < mm.generated.size(), Error::Unsupported);
        idx = size_t(*n);
    } else {
        for (size_t i = 0; i < mm.generated.size() && !idx; ++i)
            if (v->view() == std::string_view(mm.generated[i].entry)) idx = i;
    }
    TZ_ENSURE(idx && eligible(mm.generated[*idx].cfg, l, m, key), Error::Unsupported);
    return idx;
}

// Buffers as large as the operands' tiles that C's first tile reads.
struct PrivateBuffers {
    Gpu* gpu = nullptr;
    PrivateOperands ops;
    ~PrivateBuffers() {
        for (Operand* o : {&ops.a, &ops.b, &ops.c})
            if (o->buf.buf) wgpu::procs.wgpuBufferRelease(o->buf.buf);
    }
};

Status makePrivate(const Ctx& c, const StepMatMulTiled& s, const Metas& m, PrivateBuffers& pb) noexcept {
    pb.gpu = c.gpu;
    uint64_t a_len = 16, b_len = 16;
    TZ_TRY(forEachKTile(m, 0, s.beta, [&](std::optional<size_t> ai, std::optional<size_t> bi, float) -> Status {
        if (!ai) return ok();
        const LentTile at(c, s.a, *ai, false), bt(c, s.b, *bi, false);
        TZ_ENSURE(at.held() && bt.held(), Error::ExecutionFailed);
        a_len = std::max<uint64_t>(a_len, at->len);
        b_len = std::max<uint64_t>(b_len, bt->len);
        return ok();
    }));
    const LentTile ct(c, s.c, 0, true);
    TZ_ENSURE(ct.held(), Error::ExecutionFailed);
    const uint64_t lens[3] = {a_len, b_len, std::max<uint64_t>(ct->len, 16)};
    Operand* ops[3] = {&pb.ops.a, &pb.ops.b, &pb.ops.c};
    for (int i = 0; i < 3; ++i) {
        ops[i]->buf.buf = createBuffer(*c.gpu, alignUp4(lens[i]), wgpu::kUsageStorage);
        TZ_ENSURE(ops[i]->buf.buf, Error::ExecutionFailed);
        ops[i]->len = lens[i];
    }
    return ok();
}

Status submitOnce(const Ctx& c, const Built& b, const MatmulConfig& cfg, const StepMatMulTiled& s, const Metas& m,
                  const PrivateOperands& priv) noexcept {
    Frame fr = TZ_TRY(Frame::init(*c.allocator, *c.gpu));
    TZ_TRY(recordOutputTile(c, fr, b, cfg, s, m, 0, &priv));
    return fr.submit();
}

// Host wall time of 24 submissions of C's first tile, after one warm-up.
Result<uint64_t> timeOnce(const Ctx& c, const Built& b, const MatmulConfig& cfg, const StepMatMulTiled& s,
                          const Metas& m, const PrivateOperands& priv) noexcept {
    TZ_TRY(submitOnce(c, b, cfg, s, m, priv));
    c.gpu->waitIdle();
    const uint64_t t0 = profile::nowNs();
    for (int i = 0; i < kTimingReps; ++i) TZ_TRY(submitOnce(c, b, cfg, s, m, priv));
    c.gpu->waitIdle();
    const uint64_t t1 = profile::nowNs();
    return t1 > t0 ? t1 - t0 : 0;
}

Result<size_t> timeEligible(const Ctx& c, Frame& f, const StepMatMulTiled& s, const Metas& m,
                            const TuneKey& key) noexcept {
    Matmul& mm = *c.matmul;
    // Pending work goes first: the timing runs are submitted on their own.
    TZ_ENSURE(f.flushInPlace().has_value(), Error::ExecutionFailed);
    PrivateBuffers pb;
    TZ_TRY(makePrivate(c, s, m, pb));
    std::optional<size_t> best;
    uint64_t best_ns = 0;
    bool any = false;
    for (size_t i = 0; i < mm.generated.size(); ++i) {
        const GeneratedGemm& g = mm.generated[i];
        if (!eligible(g.cfg, c.gpu->limits, m, key)) continue;
        any = true;
        auto b = c.pipes->get(g.desc, g.entry);
        if (!b) continue;
        std::optional<uint64_t> ns;
        for (int run = 0; run < kTimingRuns; ++run) {
            auto t = timeOnce(c, *b, g.cfg, s, m, pb.ops);
            if (!t) {
                ns.reset();
                break;
            }
            if (!ns || *t < *ns) ns = *t;
        }
        mm.timings += 1;
        if (ns && (!best || *ns < best_ns)) {
            best = i;
            best_ns = *ns;
        }
    }
    // Nothing suits the product: Unsupported; nothing could be timed: a failure.
    TZ_ENSURE(any, Error::Unsupported);
    TZ_ENSURE(best.has_value(), Error::ExecutionFailed);
    (void)mm.tune.push(Matmul::TuneEntry{key, *best});
    return *best;
}

}  // namespace

Status Matmul::init(Allocator& a, uint64_t* generation) noexcept {
    arena.reset(a);
    auto gens = generateGemms(arena);
    if (!gens) {
        arena.release();
        return fail(gens.error());
    }
    generated = *gens;
    tune = Vec<TuneEntry>(a);
    last_choice.reset();
    for (ScratchPool* p : {&dq_scratch, &a_scratch, &c_scratch}) {
        *p = ScratchPool{};
        p->generation = generation;
    }
    timings = 0;
    return ok();
}

void Matmul::deinit() noexcept {
    tune.reset();
    arena.release();
    generated = {};
    dq_scratch.deinit();
    a_scratch.deinit();
    c_scratch.deinit();
}

std::optional<size_t> Matmul::cached(const TuneKey& k) const noexcept {
    for (const TuneEntry& e : tune)
        if (e.key == k) return e.index;
    return std::nullopt;
}

std::optional<size_t> firstScalarConfig(const Matmul& mm, const GpuLimits& l) noexcept {
    for (size_t i = 0; i < mm.generated.size(); ++i) {
        const MatmulConfig& cfg = mm.generated[i].cfg;
        if (!cfg.vec4_load && cfg.bounds_check && cfg.fits(l)) return i;
    }
    return std::nullopt;
}

Result<size_t> chooseConfig(const Ctx& c, Frame& f, const StepMatMulTiled& s, const Metas& m) noexcept {
    Matmul& mm = *c.matmul;
    if (!(s.beta == 0.0f)) {
        mm.last_choice = 0;
        return size_t(0);
    }
    TZ_ENSURE(m.c.tile_shape.size() == 2 && m.a.tile_shape.size() == 2, Error::ExecutionFailed);
    const TuneKey key = keyOf(m);
    std::optional<size_t> idx = TZ_TRY(overridden(mm, c.gpu->limits, m, key));
    if (!idx) idx = mm.cached(key);
    if (!idx) idx = TZ_TRY(timeEligible(c, f, s, m, key));
    mm.last_choice = *idx;
    return *idx;
}

}  // namespace tazu::gpu_exec
