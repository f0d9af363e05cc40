// Real FFT, STFT and the LSTM cell on a real device, each against the CPU
// backend running the same step and against a double-precision host
// reference. Transforms: 1e-3 of the spectrum's largest magnitude, which is
// what WGSL's sin and cos allow (2^-11 absolute on a device) over up to
// 2,048 points; on lavapipe the CPU and the GPU agree to about 2e-6. The
// cell: the same fast exp as the kernels, 1e-5 (f32) or one half-float step
// (f16) of each element.
#include "cpu_reference.h"

using namespace tazu;
using namespace tazu::test;

namespace {

// Bounds both comparisons of a transform: GPU against CPU in matchCpu, and GPU against the
// double-precision DFT in expectSpectrum.
constexpr double kSpectrumRel = 1e-3;

// Repeatable pseudo-random samples in [-1, 1): the same n and seed give the same values on every
// run. The generator relies on uint32_t wrapping modulo 2^32.
std::vector<float> wave(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t s = seed * 2654435761u + 7;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits fit a float's significand, so no step here rounds: 0 gives -1, 2^23
        // gives 0, and 2^24 - 1 gives 1 - 2^-23.
        x = float(s >> 8) / float(1u << 23) - 1.0f;
    }
    return v;
}

// Forward unnormalised DFT of `x` in split layout: bins real, bins imaginary.
std::vector<double> dft(const std::vector<double>& x) {
    // A real signal's upper bins mirror the lower ones, so only n / 2 + 1 are kept: n = 16 gives 9
    // bins and 18 output values.
    const size_t n = x.size(), bins = n / 2 + 1;
    std::vector<double> out(2 * bins);
    for (size_t k = 0; k < bins; ++k)
        for (size_t t = 0; t < n; ++t) {
            // Reducing k * t modulo n first keeps the angle within one turn, so large products
            // cost no precision. For n = 2048, k = 1024 and t = 2047 the remainder is 1024 and the
            // angle is -pi.
            const double a = -2.0 * M_PI * double((k * t) % n) / double(n);
            out[k] += x[t] * std::cos(a);
            out[bins + k] += x[t] * std::sin(a);
        }
    return out;
}

// Every element of `got` within `rel` of the largest magnitude of `want`.
void expectSpectrum(const std::vector<uint8_t>& got, const std::vector<double>& want, double rel) {
    // Starting at 1 puts a floor under the tolerance: a spectrum whose values all stay below 1 is
    // held to the absolute bound rel.
    double scale = 1;
    for (double w : want) scale = std::fmax(scale, std::fabs(w));
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double g = elemAt(DType::f32, got, i);
        // The count goes up only on a mismatch, and only the first four are printed; the total is
        // checked after the loop.
        if (std::fabs(g - want[i]) > rel * scale && bad++ < 4)
            ADD_FAILURE() << "element " << i << ": gpu " << g << ", want " << want[i];
    }
    EXPECT_EQ(bad, 0u);
}

// Splits x into n * ln 2 + t, takes a fourth-order Taylor polynomial of e^t and scales it by 2^n.
// For x = 1, n is 1 and t about 0.3069, which gives about 2.71823 against e = 2.71828.
float expApprox(float x) {
    // The clamp keeps n within -115 to 115, so the biased exponent built below stays between 12
    // and 242, a normal float.
    x = std::fmin(std::fmax(x, -80.0f), 80.0f);
    const float y = x * 1.4426950408889634f;
    const float n = std::floor(y + 0.5f);
    const float t = (y - n) * 0.6931471805599453f;
    // Writes n + 127 into the exponent field over a zero mantissa, which is exactly 2^n: n = 1
    // gives 128 << 23, the bits of 2.0.
    const float s = __builtin_bit_cast(float, uint32_t(int32_t(n) + 127) << 23);
    return s * (1.0f + t * (1.0f + t * (0.5f + t * (0.16666667f + t * 0.041666668f))));
}
float sigmoidApprox(float v) {
    // Both branches call expApprox with an argument of at most zero, so the exponential stays near
    // or below 1 and the quotient never divides two huge numbers.
    const float r = v >= 0 ? 1.0f / (1.0f + expApprox(-v)) : expApprox(v) / (1.0f + expApprox(v));
    return std::fmin(std::fmax(r, 0.0f), 1.0f);
}
// Uses tanh(v) = 2 * sigmoid(2v) - 1, so it inherits the error of expApprox; v = 0 gives 2 * 0.5 -
// 1 = 0.
float tanhApprox(float v) { return std::fmin(std::fmax(2.0f * sigmoidApprox(2.0f * v) - 1.0f, -1.0f), 1.0f); }

}  // namespace

class SignalSteps : public CpuReferenceTest {};

// Coop-sized and 2,048-point transforms (the latter always the direct DFT).
TEST_F(SignalSteps, RealFft) {
    for (size_t n : {16, 1024, 2048}) {
        SCOPED_TRACE(n);
        const size_t rows = 3, bins = n / 2 + 1;
        const std::vector<float> x = wave(rows * n, uint32_t(n));
        const TensorSpec in{DType::f32, {rows, n}, {rows, n}, bytesOf(x)};
        // The ids arrive inputs first, then outputs, so ids[0] is the signal and ids[1] the
        // spectrum.
        const Outcome o = matchCpu({in}, {{DType::f32, {rows, 2 * bins}, {rows, 2 * bins}, {}}},
                                   [n](auto& ids) { return StepRFFT{.n_fft = n, .out = ids[1], .x = ids[0]}; },
                                   kSpectrumRel, RelativeTo::output);
        // Has to be fatal, because the loop below slices outs[0], which is only meaningful after a
        // successful run.
        ASSERT_EQ(o.error, Error{});
        for (size_t r = 0; r < rows; ++r) {
            // Each row is transformed on its own; the iterator pair also widens the floats to
            // double.
            const std::vector<double> want = dft({x.begin() + r * n, x.begin() + (r + 1) * n});
            // outs holds raw bytes, hence the factor 4 per f32. With n = 16 a row is 18 floats, so
            // row 1 spans bytes 72 to 144.
            expectSpectrum({o.outs[0].begin() + r * 2 * bins * 4, o.outs[0].begin() + (r + 1) * 2 * bins * 4}, want,
                           kSpectrumRel);
        }
    }
    const TensorSpec split{DType::f32, {4, 16}, {2, 16}, bytesOf(wave(64, 1))};
    const Outcome o = runOn(true, {split}, {{DType::f32, {4, 18}, {4, 18}, {}}},
                            [](auto& ids) { return StepRFFT{.n_fft = 16, .out = ids[1], .x = ids[0]}; });
    EXPECT_EQ(o.error, Error::Unsupported) << "a two-tile input";
}

// Framing with and without centre reflection, the one-sample signal, and a
// 2,048-point window that takes the direct DFT.
TEST_F(SignalSteps, Stft) {
    struct Case {
        size_t batch, len, n, hop;
        bool center;
    };
    const Case cases[] = {{2, 37, 16, 5, true}, {2, 37, 16, 5, false}, {1, 1, 8, 2, true}, {1, 4100, 2048, 1024, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + (c.center ? " centred" : ""));
        // Centring pads half a window at each end, so the count depends on len and hop alone: 37
        // samples at hop 5 give 1 + 37 / 5 = 8 frames, against 1 + 21 / 5 = 5 without it. The
        // uncentred form needs len >= n, or the unsigned subtraction wraps.
        const size_t frames = c.center ? 1 + c.len / c.hop : 1 + (c.len - c.n) / c.hop, bins = c.n / 2 + 1;
        const std::vector<float> sig = wave(c.batch * c.len, 3), win = wave(c.n, 4);
        const Outcome o = matchCpu({{DType::f32, {c.batch, c.len}, {c.batch, c.len}, bytesOf(sig)},
                                    {DType::f32, {c.n}, {c.n}, bytesOf(win)}},
                                   {{DType::f32, {c.batch, frames, 2 * bins}, {c.batch, frames, 2 * bins}, {}}},
                                   [&](auto& ids) {
                                       return StepSTFT{.n_fft = c.n, .hop_length = c.hop, .num_frames = frames,
                                                       .out = ids[2], .signal = ids[0], .window = ids[1],
                                                       .center = c.center};
                                   },
                                   kSpectrumRel, RelativeTo::output);
        ASSERT_EQ(o.error, Error{});
        for (size_t b = 0; b < c.batch; ++b)
            for (size_t f = 0; f < frames; ++f) {
                std::vector<double> x(c.n);
                for (size_t t = 0; t < c.n; ++t) {
                    // Signed, because a centred frame 0 starts before the signal: with n = 16 its
                    // first index is -8.
                    long i = long(f * c.hop + t) - (c.center ? long(c.n / 2) : 0);
                    double v = 0;
                    if (c.center) {
                        size_t r = 0;
                        // A single sample would make the period zero and the modulo undefined, so
                        // r stays 0 and the whole frame repeats that sample.
                        if (c.len > 1) {
                            // Reflection that does not repeat the edge sample. For len = 37 the
                            // period is 72: index -8 reads sample 8, and index 37 reads 72 - 37 =
                            // 35.
                            const size_t period = 2 * (c.len - 1);
                            r = size_t(std::labs(i)) % period;
                            if (r >= c.len) r = period - r;
                        }
                        v = sig[b * c.len + r];
                    } else if (i < long(c.len)) {
                        v = sig[b * c.len + size_t(i)];
                    }
                    x[t] = v * win[t];
                }
                // Frames are stored batch by batch, so for 8 frames of 9 bins, batch 1 and frame 2
                // start at (8 + 2) * 18 * 4 = 720 bytes.
                const size_t at = (b * frames + f) * 2 * bins * 4;
                expectSpectrum({o.outs[0].begin() + at, o.outs[0].begin() + at + 2 * bins * 4}, dft(x), kSpectrumRel);
            }
    }
    // The output width fits n_fft = 8, being 2 * 5 bins, which leaves the zero hop as the value to
    // refuse.
    const Outcome hop0 = runOn(true, {{DType::f32, {1, 20}, {1, 20}, {}}, {DType::f32, {8}, {8}, {}}},
                               {{DType::f32, {1, 3, 10}, {1, 3, 10}, {}}}, [](auto& ids) {
                                   return StepSTFT{.n_fft = 8, .hop_length = 0, .num_frames = 3, .out = ids[2],
                                                   .signal = ids[0], .window = ids[1]};
                               });
    EXPECT_EQ(hop0.error, Error::Unsupported);
}

// One cell step with and without biases in f32 and f16, output [h' | c'].
TEST_F(SignalSteps, LstmCell) {
    // The three sizes differ, so a kernel that mixes up two strides reads other elements and fails
    // the comparison.
    const size_t b = 2, in = 3, hid = 5;
    for (DType dt : {DType::f32, DType::f16})
        for (bool bias : {true, false}) {
            SCOPED_TRACE(std::string(dt == DType::f16 ? "f16" : "f32") + (bias ? " with biases" : ""));
            auto spec = [dt](Shape s, uint32_t seed) {
                std::vector<float> v = wave(elemCount(s), seed);
                // Rounds the host copy through half precision too, so the reference starts from
                // the very values the device reads.
                if (dt == DType::f16)
                    for (float& x : v) x = f16ToF32(f32ToF16(x));
                return std::pair{TensorSpec{dt, s, s, dt == DType::f16 ? halves(v) : bytesOf(v)}, v};
            };
            const auto [x, xv] = spec({b, in}, 1);
            const auto [h, hv] = spec({b, hid}, 2);
            const auto [cp, cv] = spec({b, hid}, 3);
            const auto [wi, wiv] = spec({in, 4 * hid}, 4);
            const auto [wh, whv] = spec({hid, 4 * hid}, 5);
            const auto [bi, biv] = spec({4 * hid}, 6);
            const auto [bh, bhv] = spec({4 * hid}, 7);
            // This order fixes the ids used below: 0 to 4 for these, 5 and 6 for the biases if
            // present, and the output last, which is why it is taken with back().
            std::vector<TensorSpec> ins = {x, h, cp, wi, wh};
            if (bias) ins.insert(ins.end(), {bi, bh});
            const double rel = dt == DType::f16 ? 1e-3 : 1e-5;
            const Outcome o = matchCpu(ins, {{dt, {b, 2 * hid}, {b, 2 * hid}, {}}}, [bias](auto& ids) {
                StepLSTMCellFused s{.out_state = ids.back(), .x = ids[0], .h_prev = ids[1], .c_prev = ids[2],
                                    .w_ih = ids[3], .w_hh = ids[4]};
                if (bias) {
                    s.b_ih = ids[5];
                    s.b_hh = ids[6];
                }
                return s;
            }, rel);
            ASSERT_EQ(o.error, Error{});
            size_t bad = 0;
            for (size_t r = 0; r < b; ++r)
                for (size_t j = 0; j < hid; ++j) {
                    // The four gate sums in weight-column order: input, forget, candidate, output.
                    // Gate q of hidden unit j sits in column q * hid + j, so q = 2 and j = 3 is
                    // column 13.
                    float acc[4];
                    for (size_t q = 0; q < 4; ++q) {
                        const size_t col = q * hid + j;
                        double a = bias ? double(biv[col]) + bhv[col] : 0.0;
                        for (size_t t = 0; t < in; ++t) a += double(xv[r * in + t]) * wiv[t * 4 * hid + col];
                        for (size_t t = 0; t < hid; ++t) a += double(hv[r * hid + t]) * whv[t * 4 * hid + col];
                        // Summed in double and rounded to float once, so the reference carries
                        // almost no accumulation error of its own.
                        acc[q] = float(a);
                    }
                    const float c2 = sigmoidApprox(acc[1]) * cv[r * hid + j] + sigmoidApprox(acc[0]) * tanhApprox(acc[2]);
                    // The new hidden value uses the updated cell state c2, not c_prev, so c2 has
                    // to be computed first.
                    const float h2 = sigmoidApprox(acc[3]) * tanhApprox(c2);
                    // An output row is 2 * hid wide, h' before c': for row 1 and j = 2 they are
                    // elements 12 and 17.
                    const double gh = elemAt(dt, o.outs[0], r * 2 * hid + j), gc = elemAt(dt, o.outs[0], r * 2 * hid + hid + j);
                    if ((!close(gh, h2, rel) || !close(gc, c2, rel)) && bad++ < 4)
                        ADD_FAILURE() << r << "," << j << ": gpu " << gh << " " << gc << ", want " << h2 << " " << c2;
                }
        }
    // The shapes agree with each other (hidden size 2, 4 * 2 = 8 weight columns, 2 * 2 = 4
    // outputs); only the last weight's type differs.
    const Outcome mixed = runOn(
        true,
        {{DType::f16, {1, 2}, {1, 2}, halves({1, 2})}, {DType::f16, {1, 2}, {1, 2}, halves({1, 2})},
         {DType::f16, {1, 2}, {1, 2}, halves({1, 2})}, {DType::f16, {2, 8}, {2, 8}, halves(std::vector<float>(16, 0.5f))},
         {DType::f32, {2, 8}, {2, 8}, bytesOf(std::vector<float>(16, 0.5f))}},
        {{DType::f16, {1, 4}, {1, 4}, {}}}, [](auto& ids) {
            return StepLSTMCellFused{.out_state = ids[5], .x = ids[0], .h_prev = ids[1], .c_prev = ids[2],
                                     .w_ih = ids[3], .w_hh = ids[4]};
        });
    EXPECT_EQ(mixed.error, Error::Unsupported) << "an f32 recurrent weight under an f16 cell";
}
