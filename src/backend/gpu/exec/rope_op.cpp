// Rotary position embedding on a GPU, one dispatch per output tile; the
// positions are read by the kernel.
#include <cmath>

#include "backend/gpu/exec/decode_kernels.h"
#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/lent_tile.h"
#include "backend/gpu/exec/view_kernels.h"

namespace tazu::gpu_exec {

namespace {

bool positiveFinite(float v) noexcept { return std::isfinite(v) && v > 0.0f; }


}  // namespace

// Validates the step, works out the frequency parameters once, then records a dispatch for each
// non-empty output tile. A tile that fails its checks ends the loop with an error, after earlier
// tiles have already been recorded.
Status execRoPE(const Ctx& c, Frame& f, const StepRoPE1DTiled& s) noexcept {
    auto om = c.store.meta(s.out);
    auto xm = c.store.meta(s.x);
    auto pm = c.store.meta(s.positions);
    TZ_ENSURE(om && xm && pm, Error::ExecutionFailed);
    TZ_ENSURE(om->rank == 4 && xm->rank == 4 && pm->rank == 2, Error::Unsupported);
    // The last axis must be unsplit, so that each tile holds the full width hd from which the pair
    // counts are derived.
    TZ_ENSURE((om->dtype == DType::f32 || om->dtype == DType::f16) && xm->dtype == om->dtype &&
                  pm->dtype == DType::i32 && om->tile_counts.size() == 4 && om->tile_counts[3] == 1,
              Error::Unsupported);
    // Parameters the CPU refuses are refused here too, before any work.
    TZ_ENSURE(positiveFinite(s.base_frequency) && positiveFinite(s.scale_factor), Error::InvalidArgument);
    TZ_ENSURE(s.rope_proportion >= 0.0f && s.rope_proportion <= 1.0f, Error::InvalidArgument);
    const size_t hd = om->shape[3], pairs_total = hd / 2;
    TZ_ENSURE(hd <= UINT32_MAX, Error::Unsupported);
    // Number of pairs to rotate, rounded down and held within 0 to pairs_total. For hd = 64 there
    // are 32 pairs, and a proportion of 0.75 gives 24.
    const float scaled = std::floor(s.rope_proportion * float(pairs_total));
    const size_t rope_pairs = scaled <= 0 ? 0 : size_t(scaled) < pairs_total ? size_t(scaled) : pairs_total;
    // The step is base^(-2/hd), taken in double and rounded to float once: base 10000 and hd 64
    // give an exponent of -0.03125 and a step near 0.75. A width of zero is replaced by 1 to avoid
    // dividing by zero.
    const float exponent = -2.0f / float(hd == 0 ? 1 : hd);
    const float freq_step = float(std::pow(double(s.base_frequency), double(exponent)));
    const bool f16 = om->dtype == DType::f16;
    const size_t e = f16 ? 2 : 4;
    const Built b = TZ_TRY(c.pipes->get(f16 ? rope_f16_kernel : rope_kernel, f16 ? "rope_f16" : "rope_f32"));
    const size_t tiles = totalTiles(*om).value_or(0);
    for (size_t t = 0; t < tiles; ++t) {
        size_t coords[4];
        TZ_ENSURE(decodeTileCoords(*om, t, coords).has_value(), Error::ExecutionFailed);
        // Positions have only the first two axes, so the first two coordinates of the output tile
        // select their tile. Its extents are compared with the output's below, as both must cover
        // the same stretch.
        auto pt = encodeTileIndex(*pm, {coords, 2});
        TZ_ENSURE(pt.has_value(), Error::ExecutionFailed);
        const LentTile x(c, s.x, t, false), o(c, s.out, t, true), pos(c, s.positions, *pt, false);
        TZ_ENSURE(x.held() && o.held() && pos.held(), Error::ExecutionFailed);
        TZ_ENSURE(storageBindingFits(*c.gpu, x->len) && storageBindingFits(*c.gpu, o->len) &&
                      storageBindingFits(*c.gpu, pos->len),
                  Error::Unsupported);
        const auto n = tileElems(*o, e), xn = tileElems(*x, e);
        // The input is lent under the output's linear tile index, and equal packed element counts
        // are required before the two are paired.
        TZ_ENSURE(n && xn && *n == *xn && *n <= UINT32_MAX, Error::Unsupported);
        TZ_ENSURE(tileElems(*pos, 4).has_value() && pos->shape_mem[0] == o->shape_mem[0] &&
                      pos->shape_mem[1] == o->shape_mem[1],
                  Error::Unsupported);
        // An empty tile has nothing to write, so no dispatch is recorded for it.
        if (*n == 0) continue;
        const RopeParams p{uint32_t(*n),         uint32_t(o->shape_mem[3]), uint32_t(o->shape_mem[2]),
                           uint32_t(pairs_total), uint32_t(rope_pairs),     freq_step,
                           s.scale_factor,        0};
        const BufRef bufs[3] = {x.ref(), pos.ref(), o.ref()};
        const uint64_t sizes[3] = {x->len, pos->len, o->len};
        const uint32_t groups[3] = {groups1D(*n), 1, 1};
        TZ_TRY(f.recordCompute(b, bufs, sizes, {reinterpret_cast<const uint8_t*>(&p), sizeof p}, groups));
    }
    return ok();
}

}  // namespace tazu::gpu_exec
