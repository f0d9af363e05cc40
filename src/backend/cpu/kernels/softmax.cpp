#include "backend/cpu/kernels/softmax.h"

#include <algorithm>

#include "backend/cpu/kernels/fast_math.h"
#include "backend/cpu/kernels/simd.h"
#include "backend/cpu/kernels/stream_store.h"

namespace tazu::TAZU_KNS::softmax {
namespace {


constexpr float kDiffLo = -20.0f;

TZ_INLINE float expFast(float d) { return expApproxF32(clampF32(d, kDiffLo, 0.0f)); }
// expApproxVecF32 of the clamped difference, step for step, with two steps
// shortened where the clamp already settles them: a value in [−20, 0] needs
// no second clamp to [−80, 80], and ⌊t + 0.5⌋ is taken by rounding down in
// one instruction instead of truncating and correcting (both exact, so the
// results are the same bits).
TZ_INLINE __m256 expFastVec(__m256 d) {
    const __m256 dc = clampVecF32<8>(d, kDiffLo, 0.0f);
    const __m256 t = _mm256_mul_ps(dc, _mm256_set1_ps(fmc::kLog2e));
    const __m256 nf = _mm256_round_ps(_mm256_add_ps(t, _mm256_set1_ps(fmc::kHalf)), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m256 r = _mm256_mul_ps(_mm256_sub_ps(t, nf), _mm256_set1_ps(fmc::kLn2));
    return _mm256_mul_ps(expPolyVecF32<8>(r), exp2iVecF32<8>(_mm256_cvttps_epi32(nf)));
}

#ifdef __AVX512F__
// expFastVec over sixteen lanes, the same bits per lane in fewer steps. It is
// only given d = x − m with m the line's maximum, so d ≤ 0 or NaN, and the
// upper clamp to 0 settles nothing: a NaN still lands on −20 (max returns its
// second operand) and −0 gives 1 as +0 does. ⌊t + 0.5⌋ is converted straight
// to an integer, rounding down, and back (exact on [−29, 1]).
// (Zero-masked forms, as in Vf<16>, keep GCC from warning about the
// undefined sources of the plain ones.)
constexpr __mmask16 kAll16 = 0xFFFF;
TZ_INLINE __m512 expFastVec16(__m512 d) {
    using V = Vf<16>;
    const __m512 dc = V::max(d, V::set1(kDiffLo));
    const __m512 t = V::mul(dc, V::set1(fmc::kLog2e));
    const __m512i n =
        _mm512_maskz_cvt_roundps_epi32(kAll16, V::add(t, V::set1(fmc::kHalf)), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512 r = V::mul(V::sub(t, V::toF(n)), V::set1(fmc::kLn2));
    return V::mul(expPolyVecF32<16>(r), exp2iVecF32<16>(n));
}
#endif

// A NaN maximum is replaced by the next value; a NaN value never replaces a number.
TZ_INLINE float maxStep(float m, float v) {
    if (m != m) return v;
    return v > m ? v : m;
}

// The largest of eight lanes that hold no NaN.
TZ_INLINE float maxLanes(__m256 v) {
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

// m raised over the n f32 at p. Eight lanes at a time: max_ps(x, m) keeps m
// when x is NaN, so a NaN never enters a lane, and the lanes (numbers or −∞)
// fold to the maximum the element-by-element walk gives, in any order. Two
// accumulators and a shuffle fold keep the short rows of narrow tiles off one
// long dependency chain and free of branches.
TZ_INLINE float rowMaxF32(const uint8_t* p, size_t n, float m) {
    const size_t vec_end = n & ~size_t(7);
    size_t c = 0;
    if (vec_end) {
        __m256 m0 = _mm256_set1_ps(-__builtin_inff());
        __m256 m1 = m0;
        for (; c + 16 <= vec_end; c += 16) {
            m0 = _mm256_max_ps(ld8F32(p, c), m0);
            m1 = _mm256_max_ps(ld8F32(p, c + 8), m1);
        }
        if (c < vec_end) {
            m0 = _mm256_max_ps(ld8F32(p, c), m0);
            c += 8;
        }
        m = maxStep(m, maxLanes(_mm256_max_ps(m0, m1)));
    }
    for (; c < n; ++c) m = maxStep(m, ldF32(p, c));
    return m;
}

// Stores e = expFast(x − m) for the n f32 at in into out and returns their
// sum: eight lanes over groups of eight, the lanes folded from 0 to 7, then
// the rest one by one. Wide takes the exponentials of two groups at once
// (AVX-512 builds) and adds them into the lanes in group order, so the sum
// keeps its order and bits.
// With `Fetch`, the same bytes of fetch_in (and with FetchOut of fetch_out)
// are asked for along the way, one line every group of eight (only the bytes
// whole groups cover).
template <bool Fetch = false, bool FetchOut = Fetch, bool Wide = false>
TZ_INLINE float expSumRow(const uint8_t* in, uint8_t* out, size_t n, float m, const uint8_t* fetch_in = nullptr,
                          const uint8_t* fetch_out = nullptr) {
    const size_t vec_end = n & ~size_t(7);
    const __m256 mv = _mm256_set1_ps(m);
    __m256 accv = _mm256_setzero_ps();
    size_t c = 0;
    // Groups of eight floats are half lines: even ones fetch the input line
    // they start, odd ones the output line before.
    const auto fetchGroup = [&](size_t at) {
        if constexpr (Fetch) {
            const size_t off = at * 4;
            if (off % 64 == 0) __builtin_prefetch(fetch_in + off, 0, 3);
            else if constexpr (FetchOut) __builtin_prefetch(fetch_out + off - 32, 1, 3);
        }
    };
#ifdef __AVX512F__
    if constexpr (Wide) {
        const __m512 mw = _mm512_set1_ps(m);
        for (; c + 16 <= vec_end; c += 16) {
            fetchGroup(c);
            fetchGroup(c + 8);
            const __m512 e = expFastVec16(_mm512_sub_ps(_mm512_loadu_ps(in + c * 4), mw));
            _mm512_storeu_ps(out + c * 4, e);
            accv = _mm256_add_ps(accv, _mm512_maskz_extractf32x8_ps(0xFF, e, 0));
            accv = _mm256_add_ps(accv, _mm512_maskz_extractf32x8_ps(0xFF, e, 1));
        }
    }
#else
    static_assert(!Wide, "the wide form needs an AVX-512 build");
#endif
    for (; c < vec_end; c += 8) {
        fetchGroup(c);
        const __m256 e = expFastVec(_mm256_sub_ps(ld8F32(in, c), mv));
        st8F32(out, c, e);
        accv = _mm256_add_ps(accv, e);
    }
    float acc = sumLanesInOrder(accv);
    for (; c < n; ++c) {
        const float e = expFast(ldF32(in, c) - m);
        stF32(out, c, e);
        acc = acc + e;
    }
    return acc;
}

// Stores the n f32 at src times inv at dst (which may be src); streamed
// when Stream.
template <bool Stream = false>
TZ_INLINE void scaleRow(uint8_t* dst, size_t n, float inv, const uint8_t* src) {
    const __m256 iv = _mm256_set1_ps(inv);
    size_t c = 0;
    if constexpr (Stream)
        for (const size_t head = streamHead(dst, n); c < head; ++c) stF32(dst, c, ldF32(src, c) * inv);
    const size_t vec_end = c + ((n - c) & ~size_t(7));
    for (; c < vec_end; c += 8) put8F32<Stream>(dst, c, _mm256_mul_ps(ld8F32(src, c), iv));
    for (; c < n; ++c) stF32(dst, c, ldF32(src, c) * inv);
}
TZ_INLINE void scaleRow(uint8_t* p, size_t n, float inv) { scaleRow(p, n, inv, p); }

// Longest line (elements) whose exponentials a streamed line keeps on the
// stack (32 KiB).
constexpr size_t kStreamLineMax = 8192;

// lineF32 with the exponentials kept aside and the results streamed to the
// output, so no output line is read: the same arithmetic in the same order.
template <bool Wide>
void lineStreamedF32(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, size_t segs,
                     const uint8_t* const* fetch_in) {
    alignas(32) float buf[kStreamLineMax];
    uint8_t* const e = reinterpret_cast<uint8_t*>(buf);
    float m = -__builtin_inff();
    for (size_t s = 0; s < segs; ++s) m = rowMaxF32(in[s], lens[s], m);
    float sum = 0.0f;
    size_t at = 0;
    for (size_t s = 0; s < segs; at += lens[s++])
        sum = (fetch_in ? expSumRow<true, false, Wide>(in[s], e + at * 4, lens[s], m, fetch_in[s])
                        : expSumRow<false, false, Wide>(in[s], e + at * 4, lens[s], m)) +
              sum;
    const float inv = 1.0f / sum;
    at = 0;
    for (size_t s = 0; s < segs; at += lens[s++]) scaleRow<true>(out[s], lens[s], inv, e + at * 4);
}

struct Rows {
    size_t rows;
    size_t cols;
};
// rank 1: one row of len / elem_size elements; otherwise shape[0] x shape[1].
TZ_INLINE Rows rowsOf(const Layout& layout, size_t byte_len, size_t elem_size, size_t rank) {
    if (rank == 1) return Rows{1, byte_len / elem_size};
    return Rows{layout.shape[0], layout.shape[1]};
}

template <bool Half>
void updateMaxImpl(const BufferViewConst& in, float* max_buf, size_t rank) {
    const Rows t = rowsOf(in.layout, in.len, Half ? 2 : 4, rank);
    for (size_t r = 0; r < t.rows; ++r) {
        const size_t base = r * t.cols;
        if constexpr (Half) {
            float m = max_buf[r];
            for (size_t c = 0; c < t.cols; ++c) m = maxStep(m, ldF16(in.bytes, base + c));
            max_buf[r] = m;
        } else {
            max_buf[r] = rowMaxF32(in.bytes + base * 4, t.cols, max_buf[r]);
        }
    }
}

template <bool Half>
ErrCode updateMaxStridedImpl(float* max_buf, size_t rows, const uint8_t* in, size_t axis_len, size_t stride,
                             const uint64_t* offsets, size_t offsets_len) {
    if (axis_len == 0 || offsets_len < rows) return kInvalid;
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t* row = in + offsets[r];
        float m = max_buf[r];
        for (size_t c = 0; c < axis_len; ++c) {
            const uint8_t* p = row + c * stride;
            m = maxStep(m, Half ? ldF16(p, 0) : ldF32(p, 0));
        }
        max_buf[r] = m;
    }
    return kOk;
}

template <bool Wide>
void lineImpl(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, size_t segs,
              const uint8_t* const* fetch_in, uint8_t* const* fetch_out, bool stream) {
    if (stream) {
        size_t total = 0;
        for (size_t s = 0; s < segs; ++s) total += lens[s];
        if (total <= kStreamLineMax) return lineStreamedF32<Wide>(in, out, lens, segs, fetch_in);
    }
    float m = -__builtin_inff();
    for (size_t s = 0; s < segs; ++s) m = rowMaxF32(in[s], lens[s], m);
    float sum = 0.0f;
    for (size_t s = 0; s < segs; ++s)
        sum = (fetch_in ? expSumRow<true, true, Wide>(in[s], out[s], lens[s], m, fetch_in[s], fetch_out[s])
                        : expSumRow<false, false, Wide>(in[s], out[s], lens[s], m)) +
              sum;
    const float inv = 1.0f / sum;
    for (size_t s = 0; s < segs; ++s) scaleRow(out[s], lens[s], inv);
}

// The running maximum of one line's runs: rowMaxF32 run by run, or (Wide)
// sixteen lanes kept across the runs and folded once at the end. The maximum
// of the numbers among the values (−∞ if none) whatever the grouping; only
// the sign of a zero maximum may differ, and x − m is the same for every x
// either way but ±0, whose weights are both 1.
template <bool Wide>
struct LineMax {
    float m = -__builtin_inff();
    void add(const uint8_t* p, size_t n) { m = rowMaxF32(p, n, m); }
    float get() const { return m; }
};
#ifdef __AVX512F__
template <>
struct LineMax<true> {
    __m512 lanes = _mm512_set1_ps(-__builtin_inff());
    float rest = -__builtin_inff();
    void add(const uint8_t* p, size_t n) {
        size_t c = 0;
        for (; c + 16 <= n; c += 16) lanes = Vf<16>::max(_mm512_loadu_ps(p + c * 4), lanes);
        for (; c < n; ++c) rest = maxStep(rest, ldF32(p, c));
    }
    float get() const {
        const __m256 h = Vf<8>::max(_mm512_maskz_extractf32x8_ps(0xFF, lanes, 0), _mm512_maskz_extractf32x8_ps(0xFF, lanes, 1));
        return maxStep(rest, maxLanes(h));
    }
};
#endif

// scaleRow, sixteen lanes at a time in the wide form (streamed from a 64-byte
// boundary): the same products.
template <bool Wide, bool Stream>
TZ_INLINE void scaleRowOf(uint8_t* dst, size_t n, float inv, const uint8_t* src) {
#ifdef __AVX512F__
    if constexpr (Wide) {
        size_t c = 0;
        if constexpr (Stream) {
            const uintptr_t p = reinterpret_cast<uintptr_t>(dst);
            const size_t head = p % 4 != 0 ? n : std::min(n, ((0 - p) & 63u) / 4);
            for (; c < head; ++c) stF32(dst, c, ldF32(src, c) * inv);
        }
        const __m512 iv = _mm512_set1_ps(inv);
        for (; c + 16 <= n; c += 16) {
            const __m512 v = Vf<16>::mul(_mm512_loadu_ps(src + c * 4), iv);
            if constexpr (Stream) _mm512_stream_ps(reinterpret_cast<float*>(dst + c * 4), v);
            else _mm512_storeu_ps(dst + c * 4, v);
        }
        for (; c < n; ++c) stF32(dst, c, ldF32(src, c) * inv);
        return;
    }
#endif
    scaleRow<Stream>(dst, n, inv, src);
}

constexpr size_t kLinesAhead = 2;  // lines fetched ahead of the exponentials

// Lines [first, end) whose run s starts at in[s] + r * row_bytes[s]: each line
// as lineF32 computes it, but overlapped with its neighbours. While line r
// takes its exponentials (kept aside), line r + 1 takes its maximum, line
// r − 1 its final values and line r + kLinesAhead is fetched, run by run, so
// the memory work is spread over the arithmetic instead of coming in bursts.
template <bool Wide, bool Stream>
void linesOverlapped(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, const size_t* row_bytes,
                     size_t segs, size_t first, size_t end) {
    alignas(64) float bufs[2][kStreamLineMax];
    LineMax<Wide> head;
    for (size_t s = 0; s < segs; ++s) head.add(in[s] + first * row_bytes[s], lens[s]);
    float m_next = head.get(), inv_prev = 0.0f;
    for (size_t r = first; r <= end; ++r) {
        const float m = m_next;
        const bool exp = r < end, next = r + 1 < end, prev = r > first, fetch = r + kLinesAhead < end;
        uint8_t* const e = reinterpret_cast<uint8_t*>(bufs[(r - first) % 2]);
        const uint8_t* const e_prev = reinterpret_cast<const uint8_t*>(bufs[(r - first + 1) % 2]);
        LineMax<Wide> later;
        float sum = 0.0f;
        size_t at = 0;
        for (size_t s = 0; s < segs; at += lens[s++]) {
            const size_t rb = row_bytes[s], n = lens[s];
            if (fetch)
                for (size_t b = 0; b < n * 4; b += 64) __builtin_prefetch(in[s] + (r + kLinesAhead) * rb + b, 0, 3);
            if (next) later.add(in[s] + (r + 1) * rb, n);
            if (exp) sum = expSumRow<false, false, Wide>(in[s] + r * rb, e + at * 4, n, m) + sum;
            if (prev) scaleRowOf<Wide, Stream>(out[s] + (r - 1) * rb, n, inv_prev, e_prev + at * 4);
        }
        m_next = later.get();
        inv_prev = 1.0f / sum;
    }
}

template <bool Wide>
void linesImpl(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, const size_t* row_bytes,
               size_t segs, size_t first, size_t end, bool stream) {
    if (first >= end) return;
    size_t total = 0;
    for (size_t s = 0; s < segs; ++s) total += lens[s];
    if (total <= kStreamLineMax) {
        if (stream) return linesOverlapped<Wide, true>(in, out, lens, row_bytes, segs, first, end);
        return linesOverlapped<Wide, false>(in, out, lens, row_bytes, segs, first, end);
    }
    // Too long to keep aside: line by line, a later line fetched meanwhile.
    constexpr size_t kMaxSegs = 64;
    const uint8_t *in_r[kMaxSegs], *fetch_in[kMaxSegs];
    uint8_t *out_r[kMaxSegs], *fetch_out[kMaxSegs];
    for (size_t r = first; r < end; ++r) {
        const bool fetch = r + kLinesAhead < end;
        for (size_t s = 0; s < segs; ++s) {
            in_r[s] = in[s] + r * row_bytes[s];
            out_r[s] = out[s] + r * row_bytes[s];
            fetch_in[s] = in[s] + (r + kLinesAhead) * row_bytes[s];
            fetch_out[s] = out[s] + (r + kLinesAhead) * row_bytes[s];
        }
        lineImpl<Wide>(in_r, out_r, lens, segs, fetch ? fetch_in : nullptr, fetch_out, stream);
    }
}

}  // namespace

// ---- contiguous tiles ----------------------------------------------------------

void updateMaxF32(const BufferViewConst& in_view, float* max_buf, size_t rank) {
    updateMaxImpl<false>(in_view, max_buf, rank);
}
void updateMaxF16(const BufferViewConst& in_view, float* max_buf, size_t rank) {
    updateMaxImpl<true>(in_view, max_buf, rank);
}

void expSumStoreF32(const BufferViewConst& in_view, const BufferViewMut& out_view, const float* max_buf,
                    float* sum_buf, size_t rank) {
    const Rows t = rowsOf(in_view.layout, in_view.len, 4, rank);
    for (size_t r = 0; r < t.rows; ++r) {
        const size_t base = r * t.cols * 4;
        sum_buf[r] = expSumRow(in_view.bytes + base, out_view.bytes + base, t.cols, max_buf[r]) + sum_buf[r];
    }
}

void sumExpF16(const BufferViewConst& in_view, const float* max_buf, float* sum_buf, size_t rank) {
    const Rows t = rowsOf(in_view.layout, in_view.len, 2, rank);
    for (size_t r = 0; r < t.rows; ++r) {
        const size_t base = r * t.cols;
        const float m = max_buf[r];
        float acc = 0.0f;
        for (size_t c = 0; c < t.cols; ++c) acc = acc + expFast(ldF16(in_view.bytes, base + c) - m);
        sum_buf[r] = acc + sum_buf[r];
    }
}

void normalizeF32(const BufferViewMut& out_view, const float* sum_buf, size_t rank) {
    const Rows t = rowsOf(out_view.layout, out_view.len, 4, rank);
    for (size_t r = 0; r < t.rows; ++r) scaleRow(out_view.bytes + r * t.cols * 4, t.cols, 1.0f / sum_buf[r]);
}

void lineF32(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, size_t segs,
             const uint8_t* const* fetch_in, uint8_t* const* fetch_out, bool stream) {
    lineImpl<false>(in, out, lens, segs, fetch_in, fetch_out, stream);
}

void linesF32(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, const size_t* row_bytes,
              size_t segs, size_t first, size_t end, bool stream) {
    linesImpl<false>(in, out, lens, row_bytes, segs, first, end, stream);
}

#ifdef __AVX512F__
void linesWideF32(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, const size_t* row_bytes,
                  size_t segs, size_t first, size_t end, bool stream) {
    linesImpl<true>(in, out, lens, row_bytes, segs, first, end, stream);
}

void lineWideF32(const uint8_t* const* in, uint8_t* const* out, const size_t* lens, size_t segs,
                 const uint8_t* const* fetch_in, uint8_t* const* fetch_out, bool stream) {
    lineImpl<true>(in, out, lens, segs, fetch_in, fetch_out, stream);
}
#endif

void expNormalizeStoreF16(const BufferViewMut& out_view, const BufferViewConst& in_view, const float* max_buf,
                          const float* sum_buf, size_t rank) {
    const Rows t = (rank == 1) ? Rows{1, in_view.len / 2} : Rows{out_view.layout.shape[0], out_view.layout.shape[1]};
    for (size_t r = 0; r < t.rows; ++r) {
        const size_t base = r * t.cols;
        const float m = max_buf[r];
        const float inv = 1.0f / sum_buf[r];
        for (size_t c = 0; c < t.cols; ++c)
            stF16(out_view.bytes, base + c, inv * expFast(ldF16(in_view.bytes, base + c) - m));
    }
}

// ---- strided rows --------------------------------------------------------------

ErrCode updateMaxStridedRowsF32(float* max_buf, size_t max_len, const uint8_t* in, size_t axis_len,
                                size_t axis_stride, const uint64_t* row_offsets_in, size_t offsets_in_len) {
    return updateMaxStridedImpl<false>(max_buf, max_len, in, axis_len, axis_stride, row_offsets_in,
                                       offsets_in_len);
}
ErrCode updateMaxStridedRowsF16(float* max_buf, size_t max_len, const uint8_t* in, size_t axis_len,
                                size_t axis_stride, const uint64_t* row_offsets_in, size_t offsets_in_len) {
    return updateMaxStridedImpl<true>(max_buf, max_len, in, axis_len, axis_stride, row_offsets_in,
                                      offsets_in_len);
}

ErrCode expSumStoreStridedRowsF32(float* sum_buf, size_t sum_len, uint8_t* out, const uint8_t* in,
                                  size_t axis_len, size_t axis_stride_in, size_t axis_stride_out,
                                  const uint64_t* row_offsets_in, size_t offsets_in_len,
                                  const uint64_t* row_offsets_out, size_t offsets_out_len, const float* max_buf,
                                  size_t max_len) {
    if (axis_len == 0 || sum_len != max_len || offsets_in_len < sum_len || offsets_out_len < sum_len)
        return kInvalid;
    for (size_t r = 0; r < sum_len; ++r) {
        const uint8_t* src = in + row_offsets_in[r];
        uint8_t* dst = out + row_offsets_out[r];
        const float m = max_buf[r];
        for (size_t c = 0; c < axis_len; ++c) {
            const float e = expFast(ldF32(src + c * axis_stride_in, 0) - m);
            sum_buf[r] = e + sum_buf[r];
            stF32(dst + c * axis_stride_out, 0, e);
        }
    }
    return kOk;
}

ErrCode sumExpStridedRowsF16(float* sum_buf, size_t sum_len, const uint8_t* in, size_t axis_len,
                             size_t axis_stride_in, const uint64_t* row_offsets_in, size_t offsets_in_len,
                             const float* max_buf, size_t max_len) {
    if (axis_len == 0 || sum_len != max_len || offsets_in_len < sum_len) return kInvalid;
    for (size_t r = 0; r < sum_len; ++r) {
        const uint8_t* src = in + row_offsets_in[r];
        const float m = max_buf[r];
        float acc = 0.0f;
        for (size_t c = 0; c < axis_len; ++c) acc = acc + expFast(ldF16(src + c * axis_stride_in, 0) - m);
        sum_buf[r] = acc + sum_buf[r];
    }
    return kOk;
}

ErrCode normalizeStridedRowsF32(uint8_t* out, size_t axis_len, size_t axis_stride_out,
                                const uint64_t* row_offsets_out, size_t offsets_out_len, const float* sum_buf,
                                size_t sum_len) {
    if (axis_len == 0 || offsets_out_len < sum_len) return kInvalid;
    for (size_t r = 0; r < sum_len; ++r) {
        uint8_t* dst = out + row_offsets_out[r];
        const float inv = 1.0f / sum_buf[r];
        for (size_t c = 0; c < axis_len; ++c) {
            uint8_t* p = dst + c * axis_stride_out;
            stF32(p, 0, ldF32(p, 0) * inv);
        }
    }
    return kOk;
}

ErrCode expNormalizeStoreStridedRowsF16(uint8_t* out, const uint8_t* in, size_t axis_len, size_t axis_stride_in,
                                        size_t axis_stride_out, const uint64_t* row_offsets_in,
                                        size_t offsets_in_len, const uint64_t* row_offsets_out,
                                        size_t offsets_out_len, const float* max_buf, size_t max_len,
                                        const float* sum_buf, size_t sum_len) {
    if (axis_len == 0 || max_len != sum_len || offsets_in_len < sum_len || offsets_out_len < sum_len)
        return kInvalid;
    for (size_t r = 0; r < sum_len; ++r) {
        const uint8_t* src = in + row_offsets_in[r];
        uint8_t* dst = out + row_offsets_out[r];
        const float m = max_buf[r];
        const float inv = 1.0f / sum_buf[r];
        for (size_t c = 0; c < axis_len; ++c)
            stF16(dst + c * axis_stride_out, 0, inv * expFast(ldF16(src + c * axis_stride_in, 0) - m));
    }
    return kOk;
}

}  // namespace tazu::TAZU_KNS::softmax
