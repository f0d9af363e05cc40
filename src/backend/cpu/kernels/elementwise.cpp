/*
 * Applies one arithmetic or comparison operation to two byte buffers of f32, f16 or i32 elements.
 * The operation reaches the kernels as a template argument, given directly by the f32 and f16
 * suffix entries and otherwise picked by a dispatch macro, so the inner loops do not branch on it.
 * Those loops take eight elements at a time through the vector helpers and finish with the scalar
 * ones, so the two forms of an operation must agree. The general broadcast path instead works one
 * element at a time and asks broadcastElementIndex where each operand's element lies. No state is
 * kept between calls.
 */
#include "backend/cpu/kernels/elementwise.h"

#include "backend/cpu/kernels/simd.h"
#include "backend/cpu/kernels/stream_store.h"

namespace tazu::TAZU_KNS::elemwise {
namespace {

using Op = ElemwiseBinaryOp;

// Both range tests rest on the numeric order of ElemwiseBinaryOp: the float operations must come
// first, up to div, and the comparisons after them, up to ge. A new value placed before div would
// pass here and be computed as a division by broadcastRun's default case.
TZ_INLINE bool floatServes(Op op) { return uint8_t(op) <= uint8_t(Op::div); }
TZ_INLINE bool intServes(Op op) { return uint8_t(op) <= uint8_t(Op::ge); }

// ---- f32 arithmetic (f16 computes through it) --------------------------------

template <Op O>
TZ_INLINE float fop(float a, float b) {
    // Whatever is not add, sub or mul ends up as a division, so O has to be limited before this is
    // instantiated. TZ_F_DISPATCH and the static_asserts in the packed suffix entries do that.
    if constexpr (O == Op::add) return a + b;
    else if constexpr (O == Op::sub) return a - b;
    else if constexpr (O == Op::mul) return a * b;
    else return a / b;
}
template <Op O>
TZ_INLINE __m256 fopVec(__m256 a, __m256 b) {
    // Branch for branch the same as fop, because one row can be computed partly here and partly
    // there.
    if constexpr (O == Op::add) return _mm256_add_ps(a, b);
    else if constexpr (O == Op::sub) return _mm256_sub_ps(a, b);
    else if constexpr (O == Op::mul) return _mm256_mul_ps(a, b);
    else return _mm256_div_ps(a, b);
}

// ---- i32 -----------------------------------------------------------------------

// Arithmetic in unsigned so that overflow wraps instead of being undefined.
template <Op O>
TZ_INLINE int32_t iop(int32_t a, int32_t b) {
    const uint32_t ua = uint32_t(a), ub = uint32_t(b);
    if constexpr (O == Op::add) return int32_t(ua + ub);
    else if constexpr (O == Op::sub) return int32_t(ua - ub);
    else if constexpr (O == Op::mul) return int32_t(ua * ub);
    else if constexpr (O == Op::div) {
        // Integer division by zero is undefined in C++ and traps on x86, so it gets a fixed result
        // before the divide is reached. The quotient INT32_MIN / -1 does not fit either, which is
        // why a divisor of -1 is handled as an unsigned negation: 0 - 0x80000000 is 0x80000000
        // again.
        if (b == 0) return 0;
        if (b == -1) return int32_t(0u - ua);  // INT32_MIN / -1 wraps to INT32_MIN
        return a / b;
    } else if constexpr (O == Op::eq) return a == b ? 1 : 0;
    else if constexpr (O == Op::ne) return a != b ? 1 : 0;
    else if constexpr (O == Op::lt) return a < b ? 1 : 0;
    else if constexpr (O == Op::gt) return a > b ? 1 : 0;
    else if constexpr (O == Op::le) return a <= b ? 1 : 0;
    else return a >= b ? 1 : 0;
}

// Vector forms of everything but div; comparisons give 1 or 0 per lane.
template <Op O>
TZ_INLINE __m256i iopVec(__m256i a, __m256i b) {
    // A true comparison lane is all ones, that is -1, and masking with one turns it into 1. AVX2
    // compares signed lanes only for equal and greater, so lt swaps the operands, while ne, le and
    // ge invert the opposite test: andnot computes ~x & one. For le with a = b = 3, cmpgt gives 0
    // and the result is 1. Op::div would fall through to ge, so callers must keep it out at
    // compile time.
    const __m256i one = _mm256_set1_epi32(1);
    if constexpr (O == Op::add) return _mm256_add_epi32(a, b);
    else if constexpr (O == Op::sub) return _mm256_sub_epi32(a, b);
    else if constexpr (O == Op::mul) return _mm256_mullo_epi32(a, b);
    else if constexpr (O == Op::eq) return _mm256_and_si256(_mm256_cmpeq_epi32(a, b), one);
    else if constexpr (O == Op::ne) return _mm256_andnot_si256(_mm256_cmpeq_epi32(a, b), one);
    else if constexpr (O == Op::lt) return _mm256_and_si256(_mm256_cmpgt_epi32(b, a), one);
    else if constexpr (O == Op::gt) return _mm256_and_si256(_mm256_cmpgt_epi32(a, b), one);
    else if constexpr (O == Op::le) return _mm256_andnot_si256(_mm256_cmpgt_epi32(a, b), one);
    else return _mm256_andnot_si256(_mm256_cmpgt_epi32(b, a), one);  // ge
}

// ---- identical layout ------------------------------------------------------------

template <Op O>
void identicalF32(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
    // Rounds n down to a multiple of eight: for n = 19 the vector loop covers elements 0 to 15 and
    // the scalar loop 16 to 18. No load or store goes past element n - 1.
    const size_t vec_end = n & ~size_t(7);
    size_t i = 0;
    // Both operands are loaded before the store to the same indices, which is what lets out be the
    // same buffer as a.
    for (; i < vec_end; i += 8) st8F32(out, i, fopVec<O>(ld8F32(a, i), ld8F32(b, i)));
    for (; i < n; ++i) stF32(out, i, fop<O>(ldF32(a, i), ldF32(b, i)));
}

// Elements are widened to f32 on load and rounded to f16 on store, so each result is rounded back
// on its own and no extra precision carries over.
template <Op O>
void identicalF16(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
    const size_t vec_end = n & ~size_t(7);
    size_t i = 0;
    for (; i < vec_end; i += 8) st8F16(out, i, fopVec<O>(ld8F16(a, i), ld8F16(b, i)));
    for (; i < n; ++i) stF16(out, i, fop<O>(ldF16(a, i), ldF16(b, i)));
}

template <Op O>
void elemwiseBinaryI32Comptime(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    // For div, i stays 0 and the scalar loop does the whole buffer, since the checks for divisors
    // 0 and -1 are made per element. The test must be if constexpr, as iopVec has no division.
    if constexpr (O != Op::div) {
        const size_t vec_end = n & ~size_t(7);
        for (; i < vec_end; i += 8) st8I32(out, i, iopVec<O>(ld8I32(a, i), ld8I32(b, i)));
    }
    for (; i < n; ++i) stI32(out, i, iop<O>(ldI32(a, i), ldI32(b, i)));
}

// ---- contiguous suffix -------------------------------------------------------------

template <Op O>
void contiguousSuffixBinaryF32(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t rows, size_t cols) {
    // The vector limit is per row, not for the whole buffer, because b starts again at its element
    // 0 on each row. With cols = 10, each row takes one vector step and two scalar ones; with cols
    // below 8 everything is scalar.
    const size_t vec_end = cols & ~size_t(7);
    for (size_t r = 0; r < rows; ++r) {
        const size_t base = r * cols;
        size_t c = 0;
        for (; c < vec_end; c += 8) st8F32(out, base + c, fopVec<O>(ld8F32(a, base + c), ld8F32(b, c)));
        for (; c < cols; ++c) stF32(out, base + c, fop<O>(ldF32(a, base + c), ldF32(b, c)));
    }
}

// The element types of the two-level walk: scalar and eight-lane loads,
// stores and operations. i32 div has no vector form and goes element by element.
struct F32Lanes {
    using V = __m256;
    // Pointers here address bytes, so twoLevel multiplies its element offsets by this size.
    static constexpr size_t kBytes = 4;
    // Tells twoLevelRun for each operation whether opVec may be instantiated.
    template <Op O>
    static constexpr bool kVec = true;
    static TZ_INLINE float ld(const uint8_t* p, size_t i) { return ldF32(p, i); }
    static TZ_INLINE void st(uint8_t* p, size_t i, float v) { stF32(p, i, v); }
    static TZ_INLINE V ld8(const uint8_t* p, size_t i) { return ld8F32(p, i); }
    static TZ_INLINE V set1(float v) { return _mm256_set1_ps(v); }
    // A streaming store needs a 32-byte aligned address, so with Stream set the caller must first
    // bring p + i * 4 to such a boundary, as twoLevelRun does.
    template <bool Stream>
    static TZ_INLINE void put8(uint8_t* p, size_t i, V v) { put8F32<Stream>(p, i, v); }
    template <Op O>
    static TZ_INLINE float op(float a, float b) { return fop<O>(a, b); }
    template <Op O>
    static TZ_INLINE V opVec(V a, V b) { return fopVec<O>(a, b); }
};

// f16 computes in f32 and rounds each result back, as the same-shape kernel
// does; its stores never stream.
struct F16Lanes {
    using V = __m256;
    static constexpr size_t kBytes = 2;
    template <Op O>
    static constexpr bool kVec = true;
    static TZ_INLINE float ld(const uint8_t* p, size_t i) { return ldF16(p, i); }
    static TZ_INLINE void st(uint8_t* p, size_t i, float v) { stF16(p, i, v); }
    static TZ_INLINE V ld8(const uint8_t* p, size_t i) { return ld8F16(p, i); }
    static TZ_INLINE V set1(float v) { return _mm256_set1_ps(v); }
    // Stream is accepted only to match the other lane types; the store is the same for both
    // values.
    template <bool Stream>
    static TZ_INLINE void put8(uint8_t* p, size_t i, V v) { st8F16(p, i, v); }
    template <Op O>
    static TZ_INLINE float op(float a, float b) { return fop<O>(a, b); }
    template <Op O>
    static TZ_INLINE V opVec(V a, V b) { return fopVec<O>(a, b); }
};

// Same interface over iop and iopVec. Because kVec is false for div, twoLevelRun drops its vector
// block for that operation.
struct I32Lanes {
    using V = __m256i;
    static constexpr size_t kBytes = 4;
    template <Op O>
    static constexpr bool kVec = O != Op::div;
    static TZ_INLINE int32_t ld(const uint8_t* p, size_t i) { return ldI32(p, i); }
    static TZ_INLINE void st(uint8_t* p, size_t i, int32_t v) { stI32(p, i, v); }
    static TZ_INLINE V ld8(const uint8_t* p, size_t i) { return ld8I32(p, i); }
    static TZ_INLINE V set1(int32_t v) { return _mm256_set1_epi32(v); }
    // The cast only relabels the bits and converts no values, so integer lanes can go through the
    // f32 store unchanged.
    template <bool Stream>
    static TZ_INLINE void put8(uint8_t* p, size_t i, V v) { put8F32<Stream>(p, i, _mm256_castsi256_ps(v)); }
    template <Op O>
    static TZ_INLINE int32_t op(int32_t a, int32_t b) { return iop<O>(a, b); }
    template <Op O>
    static TZ_INLINE V opVec(V a, V b) { return iopVec<O>(a, b); }
};

// One run of a two-level broadcast; AVec / BVec: the operand moves along the
// run. Streamed runs store their first elements one by one up to a 32-byte
// boundary of the output.
template <class L, Op O, bool AVec, bool BVec, bool Stream>
void twoLevelRun(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
    size_t i = 0;
    // Must be decided at compile time: for i32 div, opVec would otherwise compile as a comparison.
    if constexpr (L::template kVec<O>) {
        // An operand that repeats is read once and copied to all eight lanes before the loop; for
        // one that moves, the zero vector is just a filler that is never used. The read of element
        // 0 requires n > 0, which twoLevel ensures.
        const typename L::V av1 = AVec ? L::set1(0) : L::set1(L::ld(a, 0));
        const typename L::V bv1 = BVec ? L::set1(0) : L::set1(L::ld(b, 0));
        if constexpr (Stream) {
            // Elements before the boundary are stored singly. If out lies 12 bytes past a 32-byte
            // boundary and the run is long enough, five 4-byte elements (20 bytes) come first.
            const size_t head = streamHead(out, n);
            for (; i < head; ++i) L::st(out, i, L::template op<O>(L::ld(a, AVec ? i : 0), L::ld(b, BVec ? i : 0)));
        }
        // Counted from the current i rather than from 0, since the head may have moved it. With n
        // = 23 and a head of 5, 18 elements remain, 16 of them are vectorized, vec_end is 21 and
        // two are left for the scalar loop.
        const size_t vec_end = i + ((n - i) & ~size_t(7));
        for (; i < vec_end; i += 8) {
            const typename L::V x = AVec ? L::ld8(a, i) : av1;
            const typename L::V y = BVec ? L::ld8(b, i) : bv1;
            L::template put8<Stream>(out, i, L::template opVec<O>(x, y));
        }
    }
    // Finishes the last zero to seven elements, or does the entire run when there is no vector
    // form.
    for (; i < n; ++i) L::st(out, i, L::template op<O>(L::ld(a, AVec ? i : 0), L::ld(b, BVec ? i : 0)));
}

// ao and bo are the element steps from one run to the next, ai and bi those within a run; the
// output is packed. For a column against a row with inner = 4 (ao = 1, ai = 0, bo = 0, bi = 1),
// output element 6 is run 1, position 2, and combines a[1] with b[2].
template <class L, Op O, bool Stream>
void twoLevel(uint8_t* out, const uint8_t* a, size_t ao, size_t ai, const uint8_t* b, size_t bo, size_t bi,
              size_t outer, size_t inner) {
    if (inner == 0) return;  // a repeated operand's element is read only for a run that has one
    for (size_t o = 0; o < outer; ++o) {
        uint8_t* dst = out + o * inner * L::kBytes;
        const uint8_t* x = a + o * ao * L::kBytes;
        const uint8_t* y = b + o * bo * L::kBytes;
        // The inner steps are tested only for zero, so any other value acts as 1. Choosing the
        // form here, once per run, keeps the choice out of the element loops.
        if (ai && bi) twoLevelRun<L, O, true, true, Stream>(dst, x, y, inner);
        else if (ai) twoLevelRun<L, O, true, false, Stream>(dst, x, y, inner);
        else if (bi) twoLevelRun<L, O, false, true, Stream>(dst, x, y, inner);
        else twoLevelRun<L, O, false, false, Stream>(dst, x, y, inner);
    }
}

// Row walk as in the f32 suffix kernel, with the f16 loads and stores doing the conversion.
template <Op O>
void contiguousSuffixBinaryF16(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t rows, size_t cols) {
    const size_t vec_end = cols & ~size_t(7);
    for (size_t r = 0; r < rows; ++r) {
        const size_t base = r * cols;
        size_t c = 0;
        for (; c < vec_end; c += 8) st8F16(out, base + c, fopVec<O>(ld8F16(a, base + c), ld8F16(b, c)));
        for (; c < cols; ++c) stF16(out, base + c, fop<O>(ldF16(a, base + c), ldF16(b, c)));
    }
}

// Divides by cols, so the caller must have ruled out zero; contiguousSuffixBinaryI32Packed does so
// through suffixArgsOk.
template <Op O>
void contiguousSuffixBinaryI32Comptime(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n,
                                       size_t cols) {
    const size_t rows = n / cols;
    const size_t vec_end = (O == Op::div) ? 0 : (cols & ~size_t(7));
    for (size_t r = 0; r < rows; ++r) {
        const size_t base = r * cols;
        size_t c = 0;
        // The zero vec_end alone would not be enough for div: the loop body would still be
        // instantiated with iopVec<Op::div>.
        if constexpr (O != Op::div) {
            for (; c < vec_end; c += 8) st8I32(out, base + c, iopVec<O>(ld8I32(a, base + c), ld8I32(b, c)));
        }
        for (; c < cols; ++c) stI32(out, base + c, iop<O>(ldI32(a, base + c), ldI32(b, c)));
    }
}

// Checks shared by the three suffix wrappers; elem_size in bytes.
TZ_INLINE bool suffixArgsOk(size_t out_len, size_t a_len, size_t b_len, uint64_t n, uint64_t cols,
                                size_t elem_size) {
    // The zero test has to come first, as it guards the remainder that follows it.
    if (cols == 0 || n % cols != 0) return false;
    // Lengths are divided instead of counts multiplied, so a huge n cannot overflow its way past
    // the check. An n of 0 is accepted, but b must still hold a full row.
    return out_len / elem_size >= n && a_len / elem_size >= n && b_len / elem_size >= cols;
}

// Runs F<op> for a runtime i32 operation.
#define TZ_I32_DISPATCH(OPV, CALL)                         \
    switch (OPV) {                                         \
        case Op::add: CALL(Op::add); break;                \
        case Op::sub: CALL(Op::sub); break;                \
        case Op::mul: CALL(Op::mul); break;                \
        case Op::div: CALL(Op::div); break;                \
        case Op::eq: CALL(Op::eq); break;                  \
        case Op::ne: CALL(Op::ne); break;                  \
        case Op::lt: CALL(Op::lt); break;                  \
        case Op::gt: CALL(Op::gt); break;                  \
        case Op::le: CALL(Op::le); break;                  \
        case Op::ge: CALL(Op::ge); break;                  \
        default: return kInvalid;                          \
    }

// Float counterpart with four operations. The default case returns from the function that uses the
// macro, so a comparison is refused before any kernel runs, and that function must return ErrCode.
#define TZ_F_DISPATCH(OPV, CALL)                           \
    switch (OPV) {                                         \
        case Op::add: CALL(Op::add); break;                \
        case Op::sub: CALL(Op::sub); break;                \
        case Op::mul: CALL(Op::mul); break;                \
        case Op::div: CALL(Op::div); break;                \
        default: return kInvalid;                          \
    }

// ---- broadcast -------------------------------------------------------------------

enum class Elem { f32, f16, i32 };

// Shared body of the three broadcast entries. Results are written densely in linear order: the
// output layout supplies only rank and shape for the decoding, and its strides are not consulted.
template <Elem E>
ErrCode broadcastRun(Op op, const BufferViewMut& out, const BufferViewConst& av, const BufferViewConst& bv,
                     uint8_t a_axes, uint8_t b_axes) {
    constexpr size_t esz = (E == Elem::f16) ? 2 : 4;
    // Tested before the loop so that an unserved operation leaves the output untouched; for floats
    // it also means the default case below is reached only by div.
    if (E == Elem::i32 ? !intServes(op) : !floatServes(op)) return kInvalid;
    const size_t n = out.len / esz;
    const size_t a_n = av.len / esz;
    const size_t b_n = bv.len / esz;
    for (size_t linear = 0; linear < n; ++linear) {
        uint64_t ai = 0, bi = 0;
        ErrCode e = broadcastElementIndex(out.layout, av.layout, linear, a_axes, esz, &ai);
        if (e != kOk) return e;
        e = broadcastElementIndex(out.layout, bv.layout, linear, b_axes, esz, &bi);
        if (e != kOk) return e;
        // The index comes from the operand's strides, which nothing else here compares with its
        // byte length, so each one is checked before the load.
        if (ai >= a_n || bi >= b_n) return kInvalid;
        if constexpr (E == Elem::i32) {
            stI32(out.bytes, linear, scalarBinaryI32(op, ldI32(av.bytes, ai), ldI32(bv.bytes, bi)));
        } else {
            float x = (E == Elem::f16) ? ldF16(av.bytes, ai) : ldF32(av.bytes, ai);
            float y = (E == Elem::f16) ? ldF16(bv.bytes, bi) : ldF32(bv.bytes, bi);
            float r;
            switch (op) {
                case Op::add: r = fop<Op::add>(x, y); break;
                case Op::sub: r = fop<Op::sub>(x, y); break;
                case Op::mul: r = fop<Op::mul>(x, y); break;
                default: r = fop<Op::div>(x, y); break;
            }
            if constexpr (E == Elem::f16) stF16(out.bytes, linear, r);
            else stF32(out.bytes, linear, r);
        }
    }
    return kOk;
}

}  // namespace

// ---- identical ---------------------------------------------------------------------

ErrCode elemwiseBinaryF32(Op op, uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len, const uint8_t* b,
                          size_t b_len, uint64_t n) {
    // Once this passes, the kernel can index all three buffers up to n - 1 without further checks.
    if (out_len / 4 < n || a_len / 4 < n || b_len / 4 < n) return kInvalid;
#define TZ_CALL(O) identicalF32<O>(out, a, b, n)
    TZ_F_DISPATCH(op, TZ_CALL)
#undef TZ_CALL
    return kOk;
}

ErrCode elemwiseBinaryF16(Op op, uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len, const uint8_t* b,
                          size_t b_len, uint64_t n) {
    if (out_len / 2 < n || a_len / 2 < n || b_len / 2 < n) return kInvalid;
#define TZ_CALL(O) identicalF16<O>(out, a, b, n)
    TZ_F_DISPATCH(op, TZ_CALL)
#undef TZ_CALL
    return kOk;
}

ErrCode elemwiseBinaryI32(Op op, uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len, const uint8_t* b,
                          size_t b_len, uint64_t n) {
    // Comparisons also store a 4-byte 1 or 0 per element, so the output needs the same room as for
    // arithmetic.
    if (out_len / 4 < n || a_len / 4 < n || b_len / 4 < n) return kInvalid;
#define TZ_CALL(O) elemwiseBinaryI32Comptime<O>(out, a, b, n)
    TZ_I32_DISPATCH(op, TZ_CALL)
#undef TZ_CALL
    return kOk;
}

ErrCode twoLevelBinaryF32(Op op, uint8_t* out, const uint8_t* a, size_t a_outer, size_t a_inner, const uint8_t* b,
                          size_t b_outer, size_t b_inner, size_t outer, size_t inner, bool stream) {
    // Streaming needs element-aligned output to reach a vector boundary.
    if (stream && reinterpret_cast<uintptr_t>(out) % 4 == 0) {
#define TZ_CALL(O) twoLevel<F32Lanes, O, true>(out, a, a_outer, a_inner, b, b_outer, b_inner, outer, inner)
        TZ_F_DISPATCH(op, TZ_CALL)
#undef TZ_CALL
        return kOk;
    }
// Also taken when streaming was requested but out is not a multiple of 4: from an address ending 2
// bytes past a boundary, steps of 4 never land on a multiple of 32.
#define TZ_CALL(O) twoLevel<F32Lanes, O, false>(out, a, a_outer, a_inner, b, b_outer, b_inner, outer, inner)
    TZ_F_DISPATCH(op, TZ_CALL)
#undef TZ_CALL
    return kOk;
}

// The last flag is left unnamed because f16 never streams. Passing false to twoLevel also omits
// the alignment head, so out needs no address check here.
ErrCode twoLevelBinaryF16(Op op, uint8_t* out, const uint8_t* a, size_t a_outer, size_t a_inner, const uint8_t* b,
                          size_t b_outer, size_t b_inner, size_t outer, size_t inner, bool) {
#define TZ_CALL(O) twoLevel<F16Lanes, O, false>(out, a, a_outer, a_inner, b, b_outer, b_inner, outer, inner)
    TZ_F_DISPATCH(op, TZ_CALL)
#undef TZ_CALL
    return kOk;
}

ErrCode twoLevelBinaryI32(Op op, uint8_t* out, const uint8_t* a, size_t a_outer, size_t a_inner, const uint8_t* b,
                          size_t b_outer, size_t b_inner, size_t outer, size_t inner, bool stream) {
    // Same alignment condition as for f32, since the lanes use the same store. For div the flag
    // changes nothing, as the scalar path has no streaming stores.
    if (stream && reinterpret_cast<uintptr_t>(out) % 4 == 0) {
#define TZ_CALL(O) twoLevel<I32Lanes, O, true>(out, a, a_outer, a_inner, b, b_outer, b_inner, outer, inner)
        TZ_I32_DISPATCH(op, TZ_CALL)
#undef TZ_CALL
        return kOk;
    }
#define TZ_CALL(O) twoLevel<I32Lanes, O, false>(out, a, a_outer, a_inner, b, b_outer, b_inner, outer, inner)
    TZ_I32_DISPATCH(op, TZ_CALL)
#undef TZ_CALL
    return kOk;
}

// ---- contiguous suffix -----------------------------------------------------------

template <Op O>
ErrCode contiguousSuffixBinaryF32Packed(uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len,
                                        const uint8_t* b, size_t b_len, uint64_t n, uint64_t cols) {
    // Rejects a comparison at compile time; fop would otherwise silently turn it into a division.
    static_assert(uint8_t(O) <= uint8_t(Op::div));
    // Also guarantees cols is nonzero, which the division n / cols in the next call depends on.
    if (!suffixArgsOk(out_len, a_len, b_len, n, cols, 4)) return kInvalid;
    contiguousSuffixBinaryF32<O>(out, a, b, n / cols, cols);
    return kOk;
}

template <Op O>
ErrCode contiguousSuffixBinaryF16Packed(uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len,
                                        const uint8_t* b, size_t b_len, uint64_t n, uint64_t cols) {
    static_assert(uint8_t(O) <= uint8_t(Op::div));
    if (!suffixArgsOk(out_len, a_len, b_len, n, cols, 2)) return kInvalid;
    contiguousSuffixBinaryF16<O>(out, a, b, n / cols, cols);
    return kOk;
}

// The template bodies are in this source file while the header declares these instances extern, so
// each operation needs both an entry here and one there. An operation missing here would fail at
// link time.
template ErrCode contiguousSuffixBinaryF32Packed<Op::add>(uint8_t*, size_t, const uint8_t*, size_t,
                                                          const uint8_t*, size_t, uint64_t, uint64_t);
template ErrCode contiguousSuffixBinaryF32Packed<Op::sub>(uint8_t*, size_t, const uint8_t*, size_t,
                                                          const uint8_t*, size_t, uint64_t, uint64_t);
template ErrCode contiguousSuffixBinaryF32Packed<Op::mul>(uint8_t*, size_t, const uint8_t*, size_t,
                                                          const uint8_t*, size_t, uint64_t, uint64_t);
template ErrCode contiguousSuffixBinaryF32Packed<Op::div>(uint8_t*, size_t, const uint8_t*, size_t,
                                                          const uint8_t*, size_t, uint64_t, uint64_t);
template ErrCode contiguousSuffixBinaryF16Packed<Op::add>(uint8_t*, size_t, const uint8_t*, size_t,
                                                          const uint8_t*, size_t, uint64_t, uint64_t);
template ErrCode contiguousSuffixBinaryF16Packed<Op::sub>(uint8_t*, size_t, const uint8_t*, size_t,
                                                          const uint8_t*, size_t, uint64_t, uint64_t);
template ErrCode contiguousSuffixBinaryF16Packed<Op::mul>(uint8_t*, size_t, const uint8_t*, size_t,
                                                          const uint8_t*, size_t, uint64_t, uint64_t);
template ErrCode contiguousSuffixBinaryF16Packed<Op::div>(uint8_t*, size_t, const uint8_t*, size_t,
                                                          const uint8_t*, size_t, uint64_t, uint64_t);

ErrCode contiguousSuffixBinaryI32Packed(Op op, uint8_t* out, size_t out_len, const uint8_t* a, size_t a_len,
                                        const uint8_t* b, size_t b_len, uint64_t n, uint64_t cols) {
    if (!intServes(op)) return kInvalid;
    // Must stay ahead of the dispatch, because the kernel divides n by cols without a check of its
    // own.
    if (!suffixArgsOk(out_len, a_len, b_len, n, cols, 4)) return kInvalid;
#define TZ_CALL(O) contiguousSuffixBinaryI32Comptime<O>(out, a, b, n, cols)
    TZ_I32_DISPATCH(op, TZ_CALL)
#undef TZ_CALL
    return kOk;
}

// ---- broadcast ---------------------------------------------------------------------

ErrCode broadcastElementIndex(const Layout& out, const Layout& operand, uint64_t linear, uint8_t broadcast_axes,
                              uint64_t elem_bytes, uint64_t* index) {
    const size_t out_rank = out.rank;
    const size_t op_rank = operand.rank;
    // The upper limit of 8 matches broadcast_axes, an 8-bit mask with one bit per output axis.
    if (out_rank < 1 || out_rank > 8) return kInvalid;
    if (op_rank < 1 || op_rank > out_rank) return kInvalid;
    if (elem_bytes == 0) return kInvalid;
    // Aligns the operand to the trailing output axes: with output rank 4 and operand rank 2, off
    // is 2 and operand axis 0 pairs with output axis 2.
    const size_t off = out_rank - op_rank;
    uint64_t remaining = linear;
    uint64_t byte_offset = 0;
    // Decodes linear from the fastest axis outwards. With output shape {2, 3, 4} and linear 17,
    // the coordinates come out as 1 (17 % 4), 1 (4 % 3) and 1. A rank 2 operand with strides {16,
    // 4} skips axis 0 and adds 4 + 16 = 20 bytes, which is index 5 for 4-byte elements.
    for (size_t k = out_rank; k-- > 0;) {
        const uint64_t dim = out.shape[k];
        // Protects the remainder and division below, and applies to axes that the operand skips as
        // well.
        if (dim == 0) return kInvalid;
        const uint64_t coord = remaining % dim;
        remaining /= dim;
        // The skip comes after remaining has been divided, so a repeated axis still uses up its
        // coordinate and the outer axes decode correctly. Mask bits count output axes, not operand
        // axes.
        if (k < off || ((broadcast_axes >> k) & 1u) != 0) continue;
        const int64_t stride = operand.strides_bytes[k - off];
        // Must precede the cast to unsigned, which would turn a negative stride into a huge
        // positive one.
        if (stride < 0) return kInvalid;
        uint64_t step;
        if (__builtin_mul_overflow(coord, uint64_t(stride), &step)) return kInvalid;
        if (__builtin_add_overflow(byte_offset, step, &byte_offset)) return kInvalid;
    }
    // Only the summed offset is tested, not each stride. On any failure *index is left as it was.
    if (byte_offset % elem_bytes != 0) return kInvalid;
    *index = byte_offset / elem_bytes;
    return kOk;
}

ErrCode elemwiseBroadcastF32(Op op, const BufferViewMut& out, const BufferViewConst& a, const BufferViewConst& b,
                             uint8_t a_axes, uint8_t b_axes) {
    return broadcastRun<Elem::f32>(op, out, a, b, a_axes, b_axes);
}
ErrCode elemwiseBroadcastF16(Op op, const BufferViewMut& out, const BufferViewConst& a, const BufferViewConst& b,
                             uint8_t a_axes, uint8_t b_axes) {
    return broadcastRun<Elem::f16>(op, out, a, b, a_axes, b_axes);
}
// Unlike the two float forms, this one also accepts the comparisons.
ErrCode elemwiseBroadcastI32(Op op, const BufferViewMut& out, const BufferViewConst& a, const BufferViewConst& b,
                             uint8_t a_axes, uint8_t b_axes) {
    return broadcastRun<Elem::i32>(op, out, a, b, a_axes, b_axes);
}

// Uses the same iop as the packed kernels, so broadcast and packed layouts agree on wrapping and
// division. The 0 for an unserved operation looks like an ordinary result, so callers have to
// check the operation first, as broadcastRun does with intServes.
int32_t scalarBinaryI32(Op op, int32_t a, int32_t b) {
    switch (op) {
        case Op::add: return iop<Op::add>(a, b);
        case Op::sub: return iop<Op::sub>(a, b);
        case Op::mul: return iop<Op::mul>(a, b);
        case Op::div: return iop<Op::div>(a, b);
        case Op::eq: return iop<Op::eq>(a, b);
        case Op::ne: return iop<Op::ne>(a, b);
        case Op::lt: return iop<Op::lt>(a, b);
        case Op::gt: return iop<Op::gt>(a, b);
        case Op::le: return iop<Op::le>(a, b);
        case Op::ge: return iop<Op::ge>(a, b);
        default: return 0;
    }
}

}  // namespace tazu::TAZU_KNS::elemwise
