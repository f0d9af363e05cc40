// Short-time Fourier transform of a batch of signals: frames cut with a hop,
// reflect-padded by half a frame at both ends when centred (zero beyond the
// ends otherwise), multiplied by the window and transformed `lanes` frames per
// kernel call. Single dense tiles take the parallel in-place path; other
// tilings go through dense copies of the operands.
#include "backend/cpu/exec/conv_utils.h"
#include "backend/cpu/exec/layout_copy_util.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/kernels/fft.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

struct Framing {
    size_t n, hop, samples;
    int64_t pad;
    bool center;

    // Sample t of the frame starting at `origin`, before the window.
    template <class Get>
    float sample(int64_t origin, size_t t, Get&& get) const noexcept {
        int64_t i = origin + int64_t(t);
        if (i >= 0 && i < int64_t(samples)) return get(size_t(i));
        if (!center) return 0.0f;
        if (samples == 1) return get(0);
        const int64_t period = 2 * int64_t(samples) - 2;
        i %= period;
        if (i < 0) i += period;
        return get(size_t(i < int64_t(samples) ? i : period - i));
    }
};

struct FastTask {
    const fft::Plan* plan;
    FftProcessGroupFn* process_group;
    const float* sig;
    const float* win;
    float* out;
    float* in_base;
    uint8_t* scratch_base;
    size_t in_stride, scratch_stride, lanes, frames, groups, workers;
    Framing f;
    TaskErrors errors;

    Status item(size_t i, size_t worker) noexcept {
        const size_t n = f.n;
        const size_t b = i / groups, g0 = lanes * (i % groups);
        const size_t count = std::min(lanes, frames - g0);
        float* in = in_base + worker * in_stride;
        const float* sb = sig + b * f.samples;
        for (size_t l = 0; l < count; ++l) {
            const int64_t origin = int64_t((g0 + l) * f.hop) - f.pad;
            float* row = in + l * n;
            if (origin >= 0 && size_t(origin) + n <= f.samples) {
                for (size_t t = 0; t < n; ++t) row[t] = sb[size_t(origin) + t] * win[t];
            } else {
                for (size_t t = 0; t < n; ++t) row[t] = f.sample(origin, t, [&](size_t k) { return sb[k]; }) * win[t];
            }
        }
        float* o = out + (b * frames + g0) * (n + 2);
        return fromCode(process_group(plan, in, count * n, o, count * (n + 2), count,
                                      scratch_base + worker * scratch_stride, scratch_stride));
    }

    static void runItems(void* ctx, uint64_t start, uint64_t end, uint64_t worker) {
        auto& t = *static_cast<FastTask*>(ctx);
        if (start >= end) return;
        // Frames of a worker without buffers would be lost: that fails the step.
        if (worker >= t.workers) return t.errors.fail(Error::InvalidArgument);
        for (uint64_t i = start; i < end; ++i) {
            if (t.errors.stopped()) return;
            if (Status s = t.item(i, worker); !s) return t.errors.fail(s.error());
        }
    }
};

Status execFast(Allocator& a, ThreadPool* pool, size_t threads, const FftKernels& k, const fft::Plan& plan,
                size_t batch, size_t frames, const Framing& f, const float* sig, const float* win,
                float* out) noexcept {
    const size_t lanes = k.lanes;
    const size_t groups = (frames + lanes - 1) / lanes;
    const size_t items = TZ_TRY(checkedMul(batch, groups));
    const bool parallel = pool && threads >= 2 && items >= 4 * threads;
    const size_t workers = parallel ? std::min(threads, items) : 1;
    const size_t in_stride = lanes * f.n, scratch_stride = plan.m * lanes * 8;
    Buf<float> in;
    Buf<uint8_t> scratch;
    if (!in.init(a, workers * in_stride) || !scratch.init(a, workers * scratch_stride, 64))
        return fail(Error::ExecutionFailed);
    FastTask t{&plan, k.process_group, sig, win, out, in.data(), scratch.data(), in_stride, scratch_stride,
               lanes, frames, groups, workers, f, {}};
    runItems(pool, parallel && workers >= 2, &t, items, 1, FastTask::runItems);
    // A failed group fails the step.
    return t.errors.result();
}

// Tiled operands through dense copies: the signal and window gathered, the
// frames transformed as on the in-place path, the spectrum scattered into its
// tiles. Read and written element by element through tile caches, a
// ten-second clip's spectrum (1,001 frames of 514) took seven times as long.
Status execStaged(Allocator& a, ThreadPool* pool, size_t threads, const FftKernels& k, const fft::Plan& plan,
                  const StepSTFT& s, const TensorStore& store, const TensorMeta& out_m, const TensorMeta& sig_m,
                  const TensorMeta& win_m, size_t batch, size_t frames, const Framing& f) noexcept {
    const size_t sig_n = TZ_TRY(checkedMul(batch, f.samples));
    const size_t out_n = TZ_TRY(checkedMul(TZ_TRY(checkedMul(batch, frames)), f.n + 2));
    Buf<float> sig, win, out;
    if (!sig.init(a, sig_n) || !win.init(a, f.n) || !out.init(a, out_n)) return fail(Error::ExecutionFailed);
    TZ_TRY(layout::packedPass(store, sig_m, s.signal, true, reinterpret_cast<uint8_t*>(sig.data()), 4, sig_n * 4,
                              pool, threads));
    TZ_TRY(layout::packedPass(store, win_m, s.window, true, reinterpret_cast<uint8_t*>(win.data()), 4, f.n * 4,
                              pool, threads));
    TZ_TRY(execFast(a, pool, threads, k, plan, batch, frames, f, sig.data(), win.data(), out.data()));
    return layout::packedPass(store, out_m, s.out, false, reinterpret_cast<uint8_t*>(out.data()), 4, out_n * 4,
                              pool, threads);
}

}  // namespace

Status execSTFT(Allocator& allocator, ThreadPool* pool, size_t thread_count, const FftKernels& fft,
                const fft::Plan& plan, const StepSTFT& s, TensorStore store) noexcept {
    const TensorMeta out_m = TZ_TRY(store.meta(s.out));
    const TensorMeta sig_m = TZ_TRY(store.meta(s.signal));
    const TensorMeta win_m = TZ_TRY(store.meta(s.window));
    TZ_ENSURE(out_m.dtype == DType::f32 && sig_m.dtype == DType::f32 && win_m.dtype == DType::f32,
              Error::Unsupported);
    TZ_ENSURE(sig_m.rank == 2 && win_m.rank == 1 && out_m.rank == 3, Error::InvalidArgument);
    const size_t n = s.n_fft;
    TZ_ENSURE(n >= 4 && (n & (n - 1)) == 0 && s.hop_length > 0, Error::InvalidArgument);
    const size_t batch = sig_m.shape[0], samples = sig_m.shape[1], frames = s.num_frames;
    TZ_ENSURE(win_m.shape[0] == n && out_m.shape[0] == batch && out_m.shape[1] == frames && out_m.shape[2] == n + 2,
              Error::InvalidArgument);
    if (batch == 0 || frames == 0) return ok();
    // Frames need samples to be cut from, padded or not.
    TZ_ENSURE(samples != 0, Error::InvalidArgument);
    TZ_ENSURE(plan.n_fft == n && fft.lanes != 0, Error::InvalidArgument);
    const Framing f{n, s.hop_length, samples, s.center ? int64_t(n / 2) : 0, s.center};
    {
        HeldConstTile st(store), wt(store);
        HeldMutTile ot(store);
        TZ_TRY(st.acquireLinear(s.signal, 0));
        TZ_TRY(wt.acquireLinear(s.window, 0));
        TZ_TRY(ot.acquireLinear(s.out, 0));
        if (packedContiguousF32(sig_m, st.ref()) && packedContiguousF32(win_m, wt.ref()) &&
            packedContiguousF32(out_m, ot.ref())) {
            return execFast(allocator, pool, thread_count, fft, plan, batch, frames, f,
                            reinterpret_cast<const float*>(st.bytes().data()),
                            reinterpret_cast<const float*>(wt.bytes().data()),
                            reinterpret_cast<float*>(ot.bytes().data()));
        }
    }
    return execStaged(allocator, pool, thread_count, fft, plan, s, store, out_m, sig_m, win_m, batch, frames, f);
}

}  // namespace tazu::cpu
