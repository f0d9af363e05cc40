// Real FFT, STFT and the LSTM cell on a GPU: each reads operands held as one
// densely packed device tile and records one dispatch.
#include "backend/gpu/exec/executors.h"
#include "backend/gpu/exec/lent_tile.h"
#include "backend/gpu/exec/signal_kernels.h"
#include "backend/gpu/exec/view_kernels.h"

namespace tazu::gpu_exec {

namespace {

// Clearing the lowest set bit with n & (n - 1) leaves zero just for powers of two: 8 & 7 is 0 and
// passes, 12 & 11 is 8 and fails. The n >= 4 test comes first and rules out 0, 1 and 2, which the
// bit test alone would accept.
bool powerOfTwoFrom4(size_t n) noexcept { return n >= 4 && (n & (n - 1)) == 0; }

// Decides between the "coop" and "dft" entries. The device must meet the shared memory and
// workgroup limits as well as the point limit. A false result is not an error: the callers then
// dispatch over output bins instead.
bool coopEligible(const Gpu& g, size_t n) noexcept {
    return n <= kFftCoopMaxPoints && g.limits.max_shared_bytes >= 16384 && g.limits.max_invocations >= 256 &&
           g.limits.max_workgroup_size_x >= 256;
}

// A single-tile operand of type `dt`, packed, with at least `min` elements
// and within one storage binding.
Status checkPacked(const Ctx& c, const LentTile& t, size_t e, uint64_t min) noexcept {
    TZ_ENSURE(t.held(), Error::ExecutionFailed);
    // The count may be absent, so it is tested before it is dereferenced. Here e is the element
    // size in bytes, 4 for f32 and 2 for f16.
    const auto n = tileElems(*t, e);
    TZ_ENSURE(n && *n >= min && storageBindingFits(*c.gpu, t->len), Error::Unsupported);
    return ok();
}

Status checkMeta(const Ctx& c, uint32_t id, DType dt) noexcept {
    auto m = c.store.meta(id);
    TZ_ENSURE(m, Error::ExecutionFailed);
    // An unavailable tile count becomes 0, which differs from 1, so it is refused as Unsupported
    // just like an operand split over several tiles.
    TZ_ENSURE(m->dtype == dt && totalTiles(*m).value_or(0) == 1, Error::Unsupported);
    return ok();
}

// N is deduced from the tile array, so the buffer and size arrays match it in length. The order of
// tiles is the order in which buffers reach the dispatch. The caller must have checked that each
// tile is held, since it is dereferenced here, and P is passed as raw bytes, so it must be plain
// data in the layout the kernel expects.
template <size_t N, typename P>
Status record(const Ctx& c, Frame& f, const KernelDesc& k, const char* entry, const LentTile* const (&tiles)[N],
              const P& params, uint32_t gx, uint32_t gy) noexcept {
    const Built b = TZ_TRY(c.pipes->get(k, entry));
    BufRef bufs[N];
    uint64_t sizes[N];
    for (size_t i = 0; i < N; ++i) {
        bufs[i] = tiles[i]->ref();
        sizes[i] = (*tiles[i])->len;
    }
    const uint32_t groups[3] = {gx, gy, 1};
    return f.recordCompute(b, bufs, sizes, {reinterpret_cast<const uint8_t*>(&params), sizeof params}, groups);
}

}  // namespace

Status execRFFT(const Ctx& c, Frame& f, const StepRFFT& s) noexcept {
    auto om = c.store.meta(s.out);
    auto xm = c.store.meta(s.x);
    TZ_ENSURE(om && xm, Error::ExecutionFailed);
    TZ_ENSURE(om->dtype == DType::f32 && xm->dtype == DType::f32, Error::Unsupported);
    TZ_ENSURE(totalTiles(*om).value_or(0) == 1 && totalTiles(*xm).value_or(0) == 1, Error::Unsupported);
    const size_t n = s.n_fft;
    TZ_ENSURE(powerOfTwoFrom4(n) && fitsU32(n), Error::Unsupported);
    const LentTile x(c, s.x, 0, false), o(c, s.out, 0, true);
    TZ_ENSURE(x.held() && o.held(), Error::ExecutionFailed);
    const auto xn = tileElems(*x, 4), on = tileElems(*o, 4);
    TZ_ENSURE(xn && on && storageBindingFits(*c.gpu, x->len) && storageBindingFits(*c.gpu, o->len), Error::Unsupported);
    // Rank is tested first because rank - 1 would wrap at zero. The last axis must equal n_fft
    // exactly, as rows are neither padded nor trimmed here.
    TZ_ENSURE(x->rank >= 1 && x->shape_mem[x->rank - 1] == n, Error::Unsupported);
    // A real signal needs just the non-redundant half of its spectrum. With n = 8 and 24 input
    // elements there are 3 rows of 5 bins, and the output must hold 2 * 3 * 5 = 30 floats, two for
    // each complex bin.
    const uint64_t rows = *xn / n, bins = n / 2 + 1;
    TZ_ENSURE(*on >= 2 * rows * bins && fitsU32(rows * bins), Error::Unsupported);
    const RfftParams p{uint32_t(rows), uint32_t(n), uint32_t(bins), uint32_t(rows * bins)};
    const LentTile* const tiles[2] = {&x, &o};
    // One workgroup per row, so the row count must fit a single dispatch dimension. Zero rows or
    // too many rows fall through to the entry sized by output bins.
    if (coopEligible(*c.gpu, n) && rows >= 1 && rows <= kMaxGroupsPerDim)
        return record(c, f, fft_kernel, "rfft_coop", tiles, p, uint32_t(rows), 1);
    return record(c, f, fft_kernel, "rfft_dft", tiles, p, groups1D(rows * bins), 1);
}

Status execSTFT(const Ctx& c, Frame& f, const StepSTFT& s) noexcept {
    auto om = c.store.meta(s.out);
    auto sm = c.store.meta(s.signal);
    auto wm = c.store.meta(s.window);
    TZ_ENSURE(om && sm && wm, Error::ExecutionFailed);
    TZ_ENSURE(om->dtype == DType::f32 && sm->dtype == DType::f32 && wm->dtype == DType::f32, Error::Unsupported);
    TZ_ENSURE(om->rank == 3 && sm->rank == 2 && wm->rank == 1, Error::Unsupported);
    TZ_ENSURE(totalTiles(*om).value_or(0) == 1 && totalTiles(*sm).value_or(0) == 1 &&
                  totalTiles(*wm).value_or(0) == 1,
              Error::Unsupported);
    const size_t n = s.n_fft;
    // The transform length and hop are narrowed to 32 bits for the uniform block, so both are
    // range-checked first.
    TZ_ENSURE(powerOfTwoFrom4(n) && fitsU32(n) && s.hop_length != 0 && fitsU32(s.hop_length), Error::Unsupported);
    const uint64_t batch = sm->shape[0], len = sm->shape[1], frames = s.num_frames, bins = n / 2 + 1;
    // An empty result succeeds without lending a tile or recording a dispatch. From here on batch
    // and frames are at least 1.
    if (batch == 0 || frames == 0) return ok();
    TZ_ENSURE(wm->shape[0] == n, Error::Unsupported);
    const LentTile sig(c, s.signal, 0, false), win(c, s.window, 0, false), o(c, s.out, 0, true);
    TZ_TRY(checkPacked(c, sig, 4, batch * len));
    TZ_TRY(checkPacked(c, win, 4, n));
    TZ_TRY(checkPacked(c, o, 4, 2 * batch * frames * bins));
    TZ_ENSURE(fitsU32(batch * frames * bins) && fitsU32(len) && fitsU32(frames), Error::Unsupported);
    // batch needs no range check of its own: frames and bins are at least 1, so it cannot exceed
    // the product checked above.
    const StftParams p{uint32_t(batch), uint32_t(len), uint32_t(frames), uint32_t(n), uint32_t(s.hop_length),
                       uint32_t(bins),  s.center ? 1u : 0u, uint32_t(batch * frames * bins)};
    const LentTile* const tiles[3] = {&sig, &win, &o};
    // Frames run along x and batches along y, so each is held to the per-dimension limit
    // separately: 100 frames in a batch of 4 give 400 workgroups.
    if (coopEligible(*c.gpu, n) && frames <= kMaxGroupsPerDim && batch <= kMaxGroupsPerDim)
        return record(c, f, stft_kernel, "stft_coop", tiles, p, uint32_t(frames), uint32_t(batch));
    return record(c, f, stft_kernel, "stft_dft", tiles, p, groups1D(batch * frames * bins), 1);
}

Status execLSTMCell(const Ctx& c, Frame& f, const StepLSTMCellFused& s) noexcept {
    auto om = c.store.meta(s.out_state);
    auto xm = c.store.meta(s.x);
    auto hm = c.store.meta(s.h_prev);
    TZ_ENSURE(om && xm && hm, Error::ExecutionFailed);
    const DType dt = om->dtype;
    TZ_ENSURE(dt == DType::f32 || dt == DType::f16, Error::Unsupported);
    TZ_ENSURE(om->rank == 2 && xm->rank == 2 && hm->rank == 2 && totalTiles(*om).value_or(0) == 1,
              Error::Unsupported);
    const uint64_t batch = xm->shape[0], in = xm->shape[1], hid = hm->shape[1];
    // The two biases come together or not at all, because a single flag in the parameters covers
    // both.
    TZ_ENSURE(batch != 0 && in != 0 && hid != 0 && s.b_ih.has_value() == s.b_hh.has_value(), Error::Unsupported);
    const bool bias = s.b_ih.has_value();
    const size_t e = dt == DType::f16 ? 2 : 4;
    // Every operand must hold the output's type (an f32 weight under an f16
    // cell would be read as halves).
    for (uint32_t id : {s.x, s.h_prev, s.c_prev, s.w_ih, s.w_hh}) TZ_TRY(checkMeta(c, id, dt));
    if (bias) {
        TZ_TRY(checkMeta(c, *s.b_ih, dt));
        TZ_TRY(checkMeta(c, *s.b_hh, dt));
    }
    const LentTile x(c, s.x, 0, false), h(c, s.h_prev, 0, false), cp(c, s.c_prev, 0, false);
    const LentTile wih(c, s.w_ih, 0, false), whh(c, s.w_hh, 0, false);
    TZ_TRY(checkPacked(c, x, e, batch * in));
    TZ_TRY(checkPacked(c, h, e, batch * hid));
    TZ_TRY(checkPacked(c, cp, e, batch * hid));
    // The factor 4 covers the four gate blocks of an LSTM. With in = 3 and hid = 5 this weight
    // needs 3 * 4 * 5 = 60 elements and the recurrent one 5 * 4 * 5 = 100.
    TZ_TRY(checkPacked(c, wih, e, in * 4 * hid));
    TZ_TRY(checkPacked(c, whh, e, hid * 4 * hid));
    // Without biases the input weight fills both bias slots, so the dispatch still has eight
    // buffers to bind. Its minimum size then drops to 0, and the bias flag in the parameters is 0.
    const LentTile bih(c, bias ? *s.b_ih : s.w_ih, 0, false), bhh(c, bias ? *s.b_hh : s.w_ih, 0, false);
    TZ_TRY(checkPacked(c, bih, e, bias ? 4 * hid : 0));
    TZ_TRY(checkPacked(c, bhh, e, bias ? 4 * hid : 0));
    const LentTile o(c, s.out_state, 0, true);
    TZ_ENSURE(o.held(), Error::ExecutionFailed);
    const auto on = tileElems(*o, e);
    // The output takes two values for each batch and hidden unit, while the dispatch is sized by
    // batch * hid, half that number.
    TZ_ENSURE(on && *on >= 2 * batch * hid && fitsU32(batch * hid) && fitsU32(in) && storageBindingFits(*c.gpu, o->len),
              Error::Unsupported);
    const LstmParams p{uint32_t(batch), uint32_t(in), uint32_t(hid), bias ? 1u : 0u, uint32_t(batch * hid), 0, 0, 0};
    const LentTile* const tiles[8] = {&x, &h, &cp, &wih, &whh, &bih, &bhh, &o};
    return record(c, f, dt == DType::f16 ? lstm_f16_kernel : lstm_kernel,
                  dt == DType::f16 ? "lstm_cell_f16" : "lstm_cell", tiles, p, groups1D(batch * hid), 1);
}

}  // namespace tazu::gpu_exec
