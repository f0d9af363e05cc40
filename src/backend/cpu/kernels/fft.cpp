/*
 * Turns groups of real f32 frames into their half spectra, using tables built once per transform
 * length. planInit fills a Plan with a bit-reversal permutation and two sets of cosines and sines,
 * processGroup only reads them, and planDeinit returns them to the allocator the Plan remembers. A
 * group runs through the caller's scratch, where one vector holds the same complex element of each
 * frame: samples are loaded in permuted order, combined in place, then split into the output. The
 * Plan must stay alive and unchanged while a group runs on it.
 */
#include "backend/cpu/kernels/fft.h"

#include <math.h>

#include "backend/cpu/kernels/simd.h"

namespace tazu::TAZU_KNS::fft {

namespace {

constexpr double kMinusTwoPi = -6.283185307179586;

// A byte count that overflows gives nullptr just like a failed allocation, so planInit reports
// both as OutOfMemory.
template <class T>
T* allocTable(Allocator& a, size_t n) {
    size_t bytes;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes)) return nullptr;
    return static_cast<T*>(a.rawAlloc(bytes, 4));
}

// The size handed back is recomputed from n, so n must still be the allocated count. Resetting p
// and n through the references makes a second call do nothing.
template <class T>
void freeTable(Allocator& a, T*& p, size_t& n) {
    if (p != nullptr && n != 0) a.rawFree(p, n * sizeof(T), 4);
    p = nullptr;
    n = 0;
}

// Drops the pointers without freeing them, so tables still in use must be freed first.
void clearPlan(Plan* p) {
    p->n_fft = 0;
    p->m = 0;
    p->bins = 0;
    p->bit_rev = nullptr;
    p->bit_rev_len = 0;
    p->cfft_cos = nullptr;
    p->cfft_cos_len = 0;
    p->cfft_sin = nullptr;
    p->cfft_sin_len = 0;
    p->split_cos = nullptr;
    p->split_cos_len = 0;
    p->split_sin = nullptr;
    p->split_sin_len = 0;
    p->allocator = nullptr;
}

// cos and sin of (i·(-2π))/n in f64, each rounded to f32.
void twiddles(size_t count, uint64_t n, float* cos_out, float* sin_out) {
    for (size_t i = 0; i < count; ++i) {
        // Each angle comes straight from its index rather than from a running sum, so rounding
        // errors do not build up along the table.
        double ang = (static_cast<double>(i) * kMinusTwoPi) / static_cast<double>(n);
        double s = 0.0, c = 0.0;
        ::sincos(ang, &s, &c);
        cos_out[i] = static_cast<float>(c);
        sin_out[i] = static_cast<float>(s);
    }
}

}  // namespace

// Whatever *out held is overwritten, not freed, so a live plan must go through planDeinit first.
// The allocator is kept by pointer and must outlive the plan.
ErrCode planInit(Allocator& allocator, uint64_t n_fft, Plan* out) {
    clearPlan(out);
    // The lower bound of 4 gives m = 2 and half_m = 1, so no table is empty.
    if (n_fft < 4 || (n_fft & (n_fft - 1)) != 0) return kInvalid;
    const uint64_t m = n_fft / 2;
    const uint64_t bins = m + 1;
    const uint64_t half_m = m / 2;

    Plan p;
    clearPlan(&p);
    p.allocator = &allocator;
    // Allocated in this order; on failure freed in reverse.
    p.bit_rev = allocTable<uint32_t>(allocator, m);
    // Each length is set as soon as its table exists, because freeTable skips a table of length 0.
    // After a failure the later pointers stay null, so control falls through to the split_sin test
    // below.
    if (p.bit_rev != nullptr) {
        p.bit_rev_len = m;
        p.cfft_cos = allocTable<float>(allocator, half_m);
    }
    if (p.cfft_cos != nullptr) {
        p.cfft_cos_len = half_m;
        p.cfft_sin = allocTable<float>(allocator, half_m);
    }
    if (p.cfft_sin != nullptr) {
        p.cfft_sin_len = half_m;
        p.split_cos = allocTable<float>(allocator, bins);
    }
    if (p.split_cos != nullptr) {
        p.split_cos_len = bins;
        p.split_sin = allocTable<float>(allocator, bins);
    }
    if (p.split_sin == nullptr) {
        freeTable(allocator, p.split_cos, p.split_cos_len);
        freeTable(allocator, p.cfft_sin, p.cfft_sin_len);
        freeTable(allocator, p.cfft_cos, p.cfft_cos_len);
        freeTable(allocator, p.bit_rev, p.bit_rev_len);
        return code(Error::OutOfMemory);
    }
    p.split_sin_len = bins;

    uint32_t log2m = 0;
    while ((uint64_t{1} << log2m) < m) ++log2m;
    // Moves the low bits of i into r, lowest first. With m = 8, i = 3 (011) gives r = 1, 3, 6, so
    // entry 3 is 6 (110).
    for (uint64_t i = 0; i < m; ++i) {
        uint64_t v = i, r = 0;
        for (uint32_t b = 0; b < log2m; ++b) {
            r = 2 * r + (v % 2);
            v /= 2;
        }
        p.bit_rev[i] = static_cast<uint32_t>(r);
    }
    twiddles(half_m, m, p.cfft_cos, p.cfft_sin);
    twiddles(bins, n_fft, p.split_cos, p.split_sin);

    p.n_fft = n_fft;
    p.m = m;
    p.bins = bins;
    *out = p;
    return kOk;
}

void planDeinit(Plan* plan) {
    if (plan->allocator != nullptr) {
        Allocator& a = *plan->allocator;
        freeTable(a, plan->bit_rev, plan->bit_rev_len);
        freeTable(a, plan->cfft_cos, plan->cfft_cos_len);
        freeTable(a, plan->cfft_sin, plan->cfft_sin_len);
        freeTable(a, plan->split_cos, plan->split_cos_len);
        freeTable(a, plan->split_sin, plan->split_sin_len);
    }
    clearPlan(plan);
}

template <int Lanes>
ErrCode Kernel<Lanes>::processGroup(const Plan* plan, const float* input, size_t input_len,
                                    float* output, size_t output_len, size_t count,
                                    uint8_t* scratch, size_t scratch_len) {
    using V = Vf<Lanes>;
    using F = typename V::F;
    constexpr size_t L = Lanes;

    // Every check comes before the first write.
    if (count == 0 || count > L) return kInvalid;
    const size_t n_fft = plan->n_fft;
    const size_t m = plan->m;
    const size_t bins = plan->bins;
    size_t need;
    if (__builtin_mul_overflow(count, n_fft, &need) || input_len < need) return kInvalid;
    size_t frame_out;
    // Lengths of input and output count floats, that of scratch counts bytes. For n_fft = 8, bins
    // is 5 and each frame takes 10 output floats.
    if (__builtin_mul_overflow(bins, size_t{2}, &frame_out) ||
        __builtin_mul_overflow(count, frame_out, &need) || output_len < need)
        return kInvalid;
    if (reinterpret_cast<uintptr_t>(scratch) % kScratchAlignment != 0) return kInvalid;
    if (__builtin_mul_overflow(m, 2 * L * 4, &need) || scratch_len < need) return kInvalid;

    // The scratch as m complex values of L lanes each: re lanes, then im lanes.
    float* z = reinterpret_cast<float*>(__builtin_assume_aligned(scratch, kScratchAlignment));
    auto re = [z](size_t i) { return z + i * 2 * L; };
    auto im = [z](size_t i) { return z + i * 2 * L + L; };

    // Load in bit-reversed order, one frame per lane; unused lanes are 0.
    for (size_t n = 0; n < m; ++n) {
        const size_t dst = plan->bit_rev[n];
        float* zr = re(dst);
        float* zi = im(dst);
        for (size_t l = 0; l < count; ++l) {
            zr[l] = ldf(input + l * n_fft + 2 * n);
            zi[l] = ldf(input + l * n_fft + 2 * n + 1);
        }
        // The butterflies compute on all L lanes, so without this they would work on whatever the
        // scratch held before.
        for (size_t l = count; l < L; ++l) {
            zr[l] = 0.0f;
            zi[l] = 0.0f;
        }
    }

    // Radix-2 butterflies, separate products and sums.
    for (size_t len = 2; len <= m; len *= 2) {
        const size_t half = len / 2;
        // The table has the angles of the full length m, so shorter stages stride through it. With
        // m = 8 and len = 4, step is 2 and j = 0, 1 read entries 0 and 2, the angles 0 and -π/2.
        const size_t step = m / len;
        for (size_t i = 0; i < m; i += len) {
            for (size_t j = 0; j < half; ++j) {
                const F wr = V::set1(plan->cfft_cos[j * step]);
                const F wi = V::set1(plan->cfft_sin[j * step]);
                float* ar_p = re(i + j);
                float* ai_p = im(i + j);
                float* br_p = re(i + j + half);
                float* bi_p = im(i + j + half);
                const F ar = V::loadu(ar_p), ai = V::loadu(ai_p);
                const F br = V::loadu(br_p), bi = V::loadu(bi_p);
                const F tr = V::sub(V::mul(wr, br), V::mul(wi, bi));
                const F ti = V::add(V::mul(wi, br), V::mul(wr, bi));
                V::storeu(ar_p, V::add(ar, tr));
                V::storeu(ai_p, V::add(ai, ti));
                V::storeu(br_p, V::sub(ar, tr));
                V::storeu(bi_p, V::sub(ai, ti));
            }
        }
    }

    // End bins 0 and m.
    {
        // Element 0 holds the sum of the even samples as its real part and of the odd ones as its
        // imaginary part. Their sum is bin 0 and their difference bin m, both purely real.
        const float* z0r = re(0);
        const float* z0i = im(0);
        for (size_t l = 0; l < count; ++l) {
            float* o = output + l * frame_out;
            stf(o + 0, z0r[l] + z0i[l]);
            stf(o + m, z0r[l] - z0i[l]);
            stf(o + bins + 0, 0.0f);
            stf(o + bins + m, 0.0f);
        }
    }

    // Split the half-length spectrum into bins 1 .. m-1.
    const F half_v = V::set1(0.5f);
    const F neg_half_v = V::set1(-0.5f);
    // Elements k and m-k together yield the spectra of the even samples (e) and the odd samples
    // (o), and the bin is e + w·o. Samples 1, 2, 3, 4 give element 1 as -2-2i, which at k = 1
    // pairs with itself: e = -2, o = -2, w = -i, so bin 1 is -2+2i. The scratch is only read here,
    // so the order of k does not matter.
    for (size_t k = 1; k < m; ++k) {
        const F zkr = V::loadu(re(k)), zki = V::loadu(im(k));
        const F zmr = V::loadu(re(m - k)), zmi = V::loadu(im(m - k));
        const F wr = V::set1(plan->split_cos[k]);
        const F wi = V::set1(plan->split_sin[k]);
        const F e_re = V::mul(V::add(zkr, zmr), half_v);
        const F e_im = V::mul(V::sub(zki, zmi), half_v);
        const F o_re = V::mul(V::add(zki, zmi), half_v);
        const F o_im = V::mul(V::sub(zkr, zmr), neg_half_v);
        const F out_re = V::add(e_re, V::sub(V::mul(o_re, wr), V::mul(o_im, wi)));
        const F out_im = V::add(e_im, V::add(V::mul(o_im, wr), V::mul(o_re, wi)));
        float lr[L], li[L];
        V::lanes(out_re, lr);
        V::lanes(out_im, li);
        for (size_t l = 0; l < count; ++l) {
            float* o = output + l * frame_out;
            stf(o + k, lr[l]);
            stf(o + bins + k, li[l]);
        }
    }
    return kOk;
}

// The member is defined in this source file, so another lane count needs its own instantiation
// here to link.
template struct Kernel<BuildKernel::kLanes>;

}  // namespace tazu::TAZU_KNS::fft
