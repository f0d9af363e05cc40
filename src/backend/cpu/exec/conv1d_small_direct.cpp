// Small 1-D convolutions computed directly, without GEMM set-up: straight in
// the tiles when every operand is one dense tile, else through one dense copy.
#include "backend/cpu/exec/conv_internal.h"
#include "backend/cpu/exec/tile_access.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

// Limit on batch * l_out * c_out * k * c_in. One batch of 100 outputs with 64 channels on both
// sides and 3 taps is 1,228,800 and passes; with 128 channels it is 4,915,200 and is left to
// another strategy.
constexpr size_t kMaxMacs = 2000000;
// Limit on the elements of each of input, weights and output. Input length is not part of the
// multiply count, so a long input under a large stride could pass that limit and still be costly
// to copy.
constexpr size_t kMaxElems = 262144;

// Dense row-major operands: x as batch, length, channels; w as taps, input channels, output
// channels; out like x. The pointers are borrowed and must stay valid through run().
struct Direct {
    const float* x;
    const float* w;
    const float* bias;
    float* out;
    size_t batch, l_in, c_in, l_out, c_out, k, stride, dil, pad_left;
    bool reflect;

    void run() const noexcept {
        for (size_t b = 0; b < batch; ++b) {
            for (size_t lo = 0; lo < l_out; ++lo) {
                float* __restrict o = out + (b * l_out + lo) * c_out;
                // Assigns rather than adds, so the output may hold anything beforehand; the taps
                // then accumulate on top.
                for (size_t oc = 0; oc < c_out; ++oc) o[oc] = bias ? bias[oc] : 0.0f;
                for (size_t kw = 0; kw < k; ++kw) {
                    // Signed, because padding puts early taps before the input: with stride 2,
                    // dilation 1 and pad_left 1, output 0 tap 0 reads -1, and output 2 tap 1 reads
                    // 4.
                    int64_t li = int64_t(lo * stride + kw * dil) - int64_t(pad_left);
                    if (li < 0 || li >= int64_t(l_in)) {
                        // Without reflection an outside position counts as zero and its tap is
                        // skipped. With it, reflectInto has to bring li back inside before it is
                        // used as an index.
                        if (!reflect || !reflectInto(li, int64_t(l_in))) continue;
                    }
                    const float* xr = x + (b * l_in + size_t(li)) * c_in;
                    const float* wk = w + kw * c_in * c_out;
                    for (size_t ic = 0; ic < c_in; ++ic) {
                        // Adds one input value times a whole row of output-channel weights, so the
                        // innermost work runs over contiguous memory in both w and o.
                        axpyF32(o, wk + ic * c_out, xr[ic], c_out);
                    }
                }
            }
        }
    }
};

// One tile holding the whole tensor densely.
template <class Ref>
bool singleDenseTile(const TensorMeta& m, const Ref& t, size_t count) noexcept {
    if (t.rank != m.rank) return false;
    int64_t stride = sizeof(float);
    // Goes from the last axis outwards, expecting each stride to equal the bytes of everything
    // inside it: shape [2, 3, 4] must have strides 48, 16 and 4. Any padding or gap makes it
    // false.
    for (size_t d = m.rank; d-- > 0;) {
        if (t.shape_mem[d] != m.shape[d] || t.strides_mem[d] != stride) return false;
        stride *= int64_t(m.shape[d]);
    }
    return t.bytes.size() >= count * sizeof(float);
}

bool oneTile(const TensorMeta& m) noexcept {
    for (size_t c : m.tile_counts)
        if (c != 1) return false;
    return m.dtype == DType::f32;
}

}  // namespace

Result<bool> tryExecConv1DSmallDirect(const ConvExecCtx& ctx, const StepConv1DTiled& s, const TensorMeta& out_m,
                                      const TensorMeta& x_m, const TensorMeta& w_m,
                                      const TensorStore& store) noexcept {
    if (out_m.rank != 3 || x_m.rank != 3 || w_m.rank != 3 || s.groups != 1) return false;
    if (out_m.dtype != DType::f32 || x_m.dtype != DType::f32 || w_m.dtype != DType::f32) return false;
    Direct d{};
    d.batch = out_m.shape[0];
    d.l_out = out_m.shape[1];
    d.c_out = out_m.shape[2];
    d.l_in = x_m.shape[1];
    d.c_in = x_m.shape[2];
    d.k = w_m.shape[0];
    if (x_m.shape[0] != d.batch || w_m.shape[1] != d.c_in || w_m.shape[2] != d.c_out) return false;
    size_t macs = 1;
    // An overflowing product counts as too large and declines the case.
    for (size_t f : {d.batch, d.l_out, d.c_out, d.k, d.c_in})
        if (__builtin_mul_overflow(macs, f, &macs)) return false;
    if (macs > kMaxMacs) return false;
    const size_t x_count = d.batch * d.l_in * d.c_in, w_count = d.c_in * d.c_out * d.k,
                 out_count = d.batch * d.l_out * d.c_out;
    if (x_count > kMaxElems || w_count > kMaxElems || out_count > kMaxElems) return false;
    d.stride = s.stride;
    d.dil = s.dilation;
    d.pad_left = s.pad_left;
    d.reflect = s.pad_mode == PadMode::reflect;
    // Reflection needs at least two input positions to mirror around; an empty output asks for
    // none, so it passes.
    if (d.reflect && d.l_in <= 1 && out_count != 0) return fail(Error::InvalidArgument);

    std::optional<TensorMeta> b_m;
    if (s.bias) {
        b_m = TZ_TRY(store.meta(*s.bias));
        if (b_m->dtype != DType::f32) return false;
    }
    // Zero-copy: every operand one dense tile.
    if (oneTile(x_m) && oneTile(w_m) && oneTile(out_m) && (!b_m || oneTile(*b_m))) {
        HeldConstTile xt(store), wt(store), bt(store);
        HeldMutTile ot(store);
        TZ_TRY(xt.acquireLinear(s.x, 0));
        TZ_TRY(wt.acquireLinear(s.w, 0));
        TZ_TRY(ot.acquireLinear(s.out, 0));
        if (b_m) TZ_TRY(bt.acquireLinear(*s.bias, 0));
        if (singleDenseTile(x_m, xt.ref(), x_count) && singleDenseTile(w_m, wt.ref(), w_count) &&
            singleDenseTile(out_m, ot.ref(), out_count) && (!b_m || singleDenseTile(*b_m, bt.ref(), d.c_out))) {
            TZ_ENSURE(!b_m || (b_m->shape.size() == 1 && b_m->shape[0] == d.c_out), Error::InvalidArgument);
            d.x = reinterpret_cast<const float*>(xt.bytes().data());
            d.w = reinterpret_cast<const float*>(wt.bytes().data());
            d.bias = b_m ? reinterpret_cast<const float*>(bt.bytes().data()) : nullptr;
            d.out = reinterpret_cast<float*>(ot.bytes().data());
            d.run();
            return true;
        }
        if (b_m && !singleDenseTile(*b_m, bt.ref(), d.c_out)) return false;
    } else if (b_m && !oneTile(*b_m)) {
        return false;
    }
    // Copy path: one buffer for all four operands.
    Buf<float> buf;
    // Laid out as input, weights, output, bias. Room for the bias is reserved even when there is
    // none.
    const size_t total = x_count + w_count + out_count + d.c_out;
    // A failed allocation declines rather than fails, so the later strategies still get their
    // turn.
    if (!buf.init(*ctx.allocator, total)) return false;
    float* xp = buf.data();
    float* wp = xp + x_count;
    float* op = wp + w_count;
    float* bp = op + out_count;
    TZ_TRY(readTensorPackedF32(store, x_m, s.x, {xp, x_count}));
    TZ_TRY(readTensorPackedF32(store, w_m, s.w, {wp, w_count}));
    if (b_m) TZ_TRY(readTensorPackedF32(store, *b_m, *s.bias, {bp, d.c_out}));
    d.x = xp;
    d.w = wp;
    d.out = op;
    d.bias = b_m ? bp : nullptr;
    d.run();
    // The result reaches the output tiles only here, after the whole convolution has been computed
    // in the buffer.
    TZ_TRY(writeTensorPackedF32(store, out_m, s.out, {op, out_count}));
    return true;
}

}  // namespace tazu::cpu
