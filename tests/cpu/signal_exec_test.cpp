// Real FFT, STFT and LSTM-cell executors against double-precision references:
// spectra in split layout (all real parts, then all imaginary parts), framing
// with and without centring, single-tile and multi-tile tensors, one and
// several threads, and the refusals.
#include <cmath>
#include <string>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/kernels/fast_math.h"
#include "backend/cpu/kernels/fft.h"
#include "exec_store.h"
#include "kernels/tier_table_util.h"

namespace tazu::cpu_test {
namespace {

using namespace ::tazu::cpu;

// Rows of n reals → rows of n + 2: Re X[0..n/2], then Im X[0..n/2].
std::vector<float> rfftRef(const std::vector<float>& x, size_t n) {
    // The row length n + 2 equals 2 * bins only for even n, so the reference is meant for even
    // lengths. A trailing partial row of x would be dropped by the division.
    const size_t rows = x.size() / n, bins = n / 2 + 1;
    std::vector<float> out(rows * (n + 2));
    for (size_t r = 0; r < rows; ++r)
        for (size_t k = 0; k < bins; ++k) {
            double re = 0, im = 0;
            for (size_t t = 0; t < n; ++t) {
                // The phase index is reduced modulo n in integers, so the angle stays within one
                // turn and keeps full precision: for n = 64, k = 32, t = 63 the product 2016
                // leaves 32, which is an angle of -pi.
                const double a = -2.0 * M_PI * double(k * t % n) / double(n);
                re += x[r * n + t] * std::cos(a);
                im += x[r * n + t] * std::sin(a);
            }
            // For n = 8 a row has 10 values: real parts in columns 0 to 4, imaginary parts in
            // columns 5 to 9. Sums stay in double and are narrowed once here.
            out[r * (n + 2) + k] = float(re);
            out[r * (n + 2) + bins + k] = float(im);
        }
    return out;
}

// Windowed frames as the STFT cuts them (reflect padding when centred).
std::vector<float> framesRef(const std::vector<float>& sig, size_t batch, size_t t_len, const std::vector<float>& win,
                             size_t n, size_t hop, size_t frames, bool center) {
    // The result holds one row of n samples per frame, batch by batch, so rfftRef can take it
    // directly and return rows in the order of a [batch, frames, n + 2] spectrum.
    std::vector<float> f(batch * frames * n);
    // Centring puts frame 0 half a frame to the left, so its middle falls on sample 0. The index
    // must be signed because it starts at -n/2.
    const int64_t pad = center ? int64_t(n / 2) : 0;
    for (size_t b = 0; b < batch; ++b)
        for (size_t fr = 0; fr < frames; ++fr)
            for (size_t t = 0; t < n; ++t) {
                int64_t i = int64_t(fr * hop + t) - pad;
                // Without centring an index past the signal would read as zero. The uncentred
                // cases below stay inside it: the last of 12 frames with hop 20 ends at 11 * 20 +
                // 64 = 284 of 300 samples.
                float v = 0;
                if (i >= 0 && i < int64_t(t_len)) {
                    v = sig[b * t_len + i];
                } else if (center) {
                    // With one sample the reflection below would go from -4 to 4 and back without
                    // end, so the index is set to 0 first. Otherwise it reflects, without
                    // repeating the edge sample, until the index is inside: with 3 samples, -4
                    // becomes 4 and then 2 * 3 - 2 - 4 = 0.
                    if (t_len == 1) i = 0;
                    while (i < 0 || i >= int64_t(t_len)) i = i < 0 ? -i : 2 * int64_t(t_len) - 2 - i;
                    v = sig[b * t_len + i];
                }
                f[(b * frames + fr) * n + t] = v * win[t];
            }
    return f;
}

// Adds the two FFT plans, the GEMM context for the LSTM and the tolerance check to the common
// executor fixture. Plans are built anew for each test and released after it.
class SignalExecTest : public ExecTest {
protected:
    // A fatal failure here makes googletest skip the test body, so no test runs on a plan that
    // failed to build. TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(k_lib::fft::planInit(alloc, 64, &plan64), kOk);
        ASSERT_EQ(k_lib::fft::planInit(alloc, 8, &plan8), kOk);
    }
    void TearDown() override {
        k_lib::fft::planDeinit(&plan64);
        k_lib::fft::planDeinit(&plan8);
    }
    // Any length other than 8 gets the 64-point plan, so a new case with another length needs its
    // own plan here as well.
    const fft::Plan& planFor(size_t n) { return n == 8 ? plan8 : plan64; }

    // GEMM kernels of one tier at `threads` threads, for the LSTM's batched form.
    ConvExecCtx gemmCtx(const DispatchTable& t, size_t threads) {
        // The small blocking is the default; a test that wants another one replaces matmul_f32 in
        // the returned context. The context points at the fixture's allocator and pool, so it must
        // not outlive the test.
        ConvExecCtx c;
        c.allocator = &alloc;
        c.pool = pool(threads);
        c.thread_count = threads;
        c.matmul_f32 = t.matmul[size_t(PackedVariantId::small)];
        // A single thread gets an empty scratch; from two threads on, the scratch is sized by the
        // same thread count that is passed to the executor.
        c.matmul_scratch = threads >= 2 ? scratch(threads) : MatmulScratch{};
        return c;
    }

    // The tolerance is absolute near zero and grows with the expected value: with tol 1e-4 and an
    // expected 9 the allowed error is 1e-3. The first mismatch ends this helper but not the test
    // that called it, so callers carry on after a failure.
    void expectClose(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << what << " at " << i;
    }

    // Value-initialised, so TearDown sees zeroed plans rather than indeterminate ones if SetUp
    // stops early.
    fft::Plan plan64{}, plan8{};
};

// Each supported kernel tier transforms the same random rows, and the result is compared with the
// direct double-precision sum, which costs n steps per bin but has no shared code with the FFT.
TEST_F(SignalExecTest, RfftGivesRealPartsThenImaginaryParts) {
    struct Case {
        const char* name;
        Sizes shape, tile;
    };
    // The tiled cases do not divide evenly: 19 rows in tiles of 4 leave a last tile of 3 rows, and
    // the 66 output columns in tiles of 16 leave a last tile of 2 columns.
    const Case cases[] = {
        {"one row", {8}, {8}},
        {"rows over several groups", {3, 7, 64}, {3, 7, 64}},
        {"tiled rows", {19, 64}, {4, 16}},
        {"tiled rank 3, edge tiles", {2, 5, 64}, {1, 2, 16}},
    };
    for (const tiertest::Tier& tier : tiertest::kTiers) {
        // A tier this processor cannot run is reported and skipped, so a pass covers only the
        // tiers the host supports.
        if (!tier.supported()) {
            std::printf("%s\n", tiertest::skipReason(tier).c_str());
            continue;
        }
        const FftKernels k = tier.table()->fft;
        for (const Case& c : cases) {
            const size_t n = c.shape.back();
            const auto xv = randomValues(product(c.shape), 5);
            const uint32_t x = tensor(DType::f32, c.shape, c.tile, xv);
            Sizes os = c.shape, ot = c.tile;
            os.back() = n + 2;
            // The output keeps the input's tile width, although its rows are two longer. Even the
            // single-tile inputs therefore give a split spectrum: 10 columns in tiles of 8 put the
            // last two in a second tile.
            ot.back() = std::min(ot.back(), n + 2);
            const uint32_t out = make(DType::f32, os, ot);
            ASSERT_TRUE(execRFFT(alloc, planFor(n), k.lanes, k.process_group, StepRFFT{n, out, x}, store()))
                << tier.name << " " << c.name;
            const auto got = read(out);
            expectClose(got, rfftRef(xv, n), 1e-4f, std::string(tier.name) + " " + c.name);
            // Bins 0 and n/2 are real.
            for (size_t r = 0; r < got.size() / (n + 2); ++r) {
                // The imaginary part of bin 0 is in column n/2 + 1 and that of bin n/2 in the last
                // column, 5 and 9 for n = 8. They must be exactly zero, where the check above
                // would let a small residue pass.
                EXPECT_EQ(got[r * (n + 2) + n / 2 + 1], 0.0f);
                EXPECT_EQ(got[r * (n + 2) + n + 1], 0.0f);
            }
        }
    }
}

// Each refused step differs from a valid one in a single respect, so the error can only come from
// that.
TEST_F(SignalExecTest, RfftRefusals) {
    const FftKernels k = tazu_cpu_kernels_v3()->fft;
    // The shapes fit, 8 reals to 10 values; only the half-precision input is at fault.
    const uint32_t x16 = make(DType::f16, {8}, {8});
    const uint32_t o = make(DType::f32, {10}, {10});
    EXPECT_EQ(execRFFT(alloc, plan8, k.lanes, k.process_group, StepRFFT{8, o, x16}, store()).error(),
              Error::Unsupported);
    const uint32_t x = make(DType::f32, {8}, {8});
    // One value short of the n + 2 = 10 that a transform of 8 needs.
    const uint32_t bad = make(DType::f32, {9}, {9});
    EXPECT_EQ(execRFFT(alloc, plan8, k.lanes, k.process_group, StepRFFT{8, bad, x}, store()).error(),
              Error::InvalidArgument);
    // No rows: nothing to do.
    const uint32_t e = make(DType::f32, {1, 8}, {1, 8});
    const uint32_t eo = make(DType::f32, {1, 10}, {1, 10});
    // The tensors are created with one row and their metadata is then rewritten to none. Input and
    // output are changed together so that their shapes still agree, and the empty batch must count
    // as success, not as a bad argument.
    counting.overrideMeta(e, DType::f32, {0, 8}, {1, 8}, {0, 1}, {1, 1});
    counting.overrideMeta(eo, DType::f32, {0, 10}, {1, 10}, {0, 1}, {1, 1});
    EXPECT_TRUE(execRFFT(alloc, plan8, k.lanes, k.process_group, StepRFFT{8, eo, e}, store()));
}

// The executor's spectrum is checked against two reference steps, cutting the windowed frames and
// then transforming each one, for every supported tier and thread count.
TEST_F(SignalExecTest, StftFramesMatchTheReference) {
    struct Case {
        const char* name;
        size_t batch, t_len, n, hop, frames;
        bool center;
        Sizes sig_tile, win_tile, out_tile;  // empty: one tile
    };
    // The frame count is given by the step and not derived from the signal: one sample still
    // yields 3 frames in the single-sample case. In the last case, columns in tiles of 33 break
    // exactly between the real and imaginary halves, and signal tiles of 100 cut through frame 2,
    // which covers samples 40 to 103.
    const Case cases[] = {
        {"centred", 3, 300, 64, 16, 19, true, {}, {}, {}},
        {"not centred", 2, 300, 64, 20, 12, false, {}, {}, {}},
        {"centred, single sample", 1, 1, 8, 4, 3, true, {}, {}, {}},
        {"short signal reflected twice", 1, 3, 8, 2, 4, true, {}, {}, {}},
        {"tiled signal", 2, 200, 64, 32, 7, true, {1, 64}, {}, {}},
        {"tiled spectrum, edge tiles", 3, 300, 64, 16, 19, true, {}, {}, {2, 8, 16}},
        {"all three tiled", 2, 300, 64, 20, 12, false, {1, 100}, {16}, {1, 5, 33}},
    };
    for (const tiertest::Tier& tier : tiertest::kTiers) {
        if (!tier.supported()) continue;
        const FftKernels k = tier.table()->fft;
        for (size_t threads : kThreadCounts) {
            for (const Case& c : cases) {
                const auto sv = randomValues(c.batch * c.t_len, 9);
                // A random window has no symmetry, so reading it reversed or shifted would change
                // the spectrum, which a symmetric window could hide.
                const auto wv = randomValues(c.n, 10, 0.0f, 1.0f);
                const Sizes ss{c.batch, c.t_len};
                const uint32_t sig = tensor(DType::f32, ss, c.sig_tile.empty() ? ss : c.sig_tile, sv);
                const uint32_t win = tensor(DType::f32, {c.n}, c.win_tile.empty() ? Sizes{c.n} : c.win_tile, wv);
                const Sizes os{c.batch, c.frames, c.n + 2};
                const uint32_t out = make(DType::f32, os, c.out_tile.empty() ? os : c.out_tile);
                const StepSTFT s{c.n, c.hop, c.frames, out, sig, win, c.center};
                const std::string what = std::string(tier.name) + " " + c.name + " threads " + std::to_string(threads);
                ASSERT_TRUE(execSTFT(alloc, pool(threads), threads, k, planFor(c.n), s, store())) << what;
                const auto frames = framesRef(sv, c.batch, c.t_len, wv, c.n, c.hop, c.frames, c.center);
                expectClose(read(out), rfftRef(frames, c.n), 1e-4f, what);
            }
        }
    }
}

// One thread and no pool are enough here, since both steps must be turned down with an error.
TEST_F(SignalExecTest, StftRefusals) {
    const FftKernels k = tazu_cpu_kernels_v3()->fft;
    const uint32_t win = make(DType::f32, {8}, {8});
    // No samples to cut frames from.
    const uint32_t empty = make(DType::f32, {1, 1}, {1, 1});
    // The signal keeps its one batch row but has zero samples. Centring is on, and reflection has
    // nothing to reflect when the signal is empty.
    counting.overrideMeta(empty, DType::f32, {1, 0}, {1, 1}, {1, 0}, {1, 1});
    const uint32_t out = make(DType::f32, {1, 2, 10}, {1, 2, 10});
    EXPECT_EQ(execSTFT(alloc, nullptr, 1, k, plan8, StepSTFT{8, 4, 2, out, empty, win, true}, store()).error(),
              Error::InvalidArgument);
    // Output frames differing from the step's.
    const uint32_t sig = make(DType::f32, {1, 16}, {1, 16});
    // The output was made for 2 frames while the step asks for 3; everything else fits.
    EXPECT_EQ(execSTFT(alloc, nullptr, 1, k, plan8, StepSTFT{8, 4, 3, out, sig, win, true}, store()).error(),
              Error::InvalidArgument);
}

// ---- LSTM ----------------------------------------------------------------------

double sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Plain LSTM cell in double precision. The 4H gate columns are, in blocks of H, input gate, forget
// gate, candidate and output gate; each output row holds the new h followed by the new c.
std::vector<float> lstmRef(const std::vector<float>& x, const std::vector<float>& h, const std::vector<float>& c,
                           const std::vector<float>& wih, const std::vector<float>& whh, const std::vector<float>& bih,
                           const std::vector<float>& bhh, size_t B, size_t I, size_t H) {
    std::vector<float> out(B * 2 * H);
    for (size_t b = 0; b < B; ++b) {
        std::vector<double> g(4 * H);
        for (size_t j = 0; j < 4 * H; ++j) {
            // Biases come as a pair: an empty bih switches off both, and bhh is then not read.
            double a = bih.empty() ? 0.0 : double(bih[j]) + bhh[j];
            for (size_t i = 0; i < I; ++i) a += double(x[b * I + i]) * wih[i * 4 * H + j];
            for (size_t i = 0; i < H; ++i) a += double(h[b * H + i]) * whh[i * 4 * H + j];
            g[j] = a;
        }
        for (size_t j = 0; j < H; ++j) {
            // The new cell state is the old one scaled by the forget gate plus the candidate
            // scaled by the input gate. The new h is computed from this new cell state, so it must
            // come first.
            const double cn = sig(g[H + j]) * c[b * H + j] + sig(g[j]) * std::tanh(g[2 * H + j]);
            out[b * 2 * H + j] = float(sig(g[3 * H + j]) * std::tanh(cn));
            out[b * 2 * H + H + j] = float(cn);
        }
    }
    return out;
}

// Covers f32 and f16, with and without biases, at batch and hidden sizes that lead the executor
// through different ways of splitting the work. Results are compared within a tolerance; exact
// equality is checked in a later test.
TEST_F(SignalExecTest, LstmCellMatchesTheReference) {
    struct Case {
        const char* name;
        size_t B, I, H;
        bool bias;
        Sizes w_tile;  // tile of both weights
        DType dt;
        Sizes state_tile = {};  // of the [B, 2H] output state
        Sizes in_tile = {};     // of x, h and c
    };
    // In the straddling cases a state row has 2 * 20 = 40 columns in tiles of 24, so the border
    // between h and c at column 20 lies inside the first tile. With 7 rows in tiles of 3 the last
    // tile has a single row, and 20 inputs in tiles of 8 leave a last tile of 4 columns.
    const Case cases[] = {
        {"f32 with biases", 3, 20, 16, true, {}, DType::f32},
        {"f32 without biases, tiled weights", 2, 40, 24, false, {16, 32}, DType::f32},
        {"f16", 2, 12, 8, true, {8, 16}, DType::f16},
        {"rows past one block, gate columns split", 20, 400, 128, true, {128, 192}, DType::f32},
        {"GEMM form, rows past one chunk", 150, 24, 40, true, {}, DType::f32},
        {"f16 batch", 6, 12, 8, false, {}, DType::f16},
        {"state tiles straddling h and c", 3, 10, 20, true, {}, DType::f32, {2, 24}},
        {"f16 state tiles straddling h and c", 3, 10, 20, true, {}, DType::f16, {2, 24}},
        {"one row, hidden 256", 1, 256, 256, true, {}, DType::f32},
        {"cell update split with a ragged last chunk", 12, 30, 203, true, {}, DType::f32},
        {"inputs and state in tiles of rows and columns", 7, 20, 32, true, {}, DType::f32, {3, 24}, {3, 8}},
        {"f16 inputs in tiles of rows and columns", 5, 12, 8, true, {}, DType::f16, {2, 8}, {2, 8}},
    };
    for (const tiertest::Tier& tier : tiertest::kTiers) {
    if (!tier.supported()) continue;
    for (size_t threads : kThreadCounts)
    for (const Case& c : cases) {
        const size_t B = c.B, I = c.I, H = c.H;
        // For f16 the inputs are rounded to half precision before both the executor and the
        // reference see them. Otherwise the loss from storing them would be counted as an error of
        // the cell.
        auto q = [&](std::vector<float> v) {
            if (c.dt == DType::f16)
                for (float& f : v) f = roundToHalf(f);
            return v;
        };
        const auto xv = q(randomValues(B * I, 1)), hv = q(randomValues(B * H, 2)), cv = q(randomValues(B * H, 3));
        // Weights are kept small. Larger ones would push more gate sums into the flat ends of
        // sigmoid and tanh, where a wrong sum hardly shows in the result.
        const auto wi = q(randomValues(I * 4 * H, 4, -0.3f, 0.3f)), wh = q(randomValues(H * 4 * H, 5, -0.3f, 0.3f));
        const auto bi = q(randomValues(4 * H, 6)), bh = q(randomValues(4 * H, 7));
        const Sizes wis{I, 4 * H}, whs{H, 4 * H};
        StepLSTMCellFused s;
        auto tileOf = [&](Sizes whole) { return c.in_tile.empty() ? whole : c.in_tile; };
        s.x = tensor(c.dt, {B, I}, tileOf({B, I}), xv);
        s.h_prev = tensor(c.dt, {B, H}, tileOf({B, H}), hv);
        s.c_prev = tensor(c.dt, {B, H}, tileOf({B, H}), cv);
        s.w_ih = tensor(c.dt, wis, c.w_tile.empty() ? wis : c.w_tile, wi);
        s.w_hh = tensor(c.dt, whs, c.w_tile.empty() ? whs : c.w_tile, wh);
        // Without biases the two ids keep the step's defaults, which is how the executor learns
        // that there are none; the reference gets empty vectors for the same case.
        if (c.bias) {
            s.b_ih = tensor(c.dt, {4 * H}, {4 * H}, bi);
            s.b_hh = tensor(c.dt, {4 * H}, {4 * H}, bh);
        }
        s.out_state = make(c.dt, {B, 2 * H}, c.state_tile.empty() ? Sizes{B, 2 * H} : c.state_tile);
        ASSERT_TRUE(execLSTMCellFused(gemmCtx(*tier.table(), threads), s, store())) << c.name;
        const auto want = lstmRef(xv, hv, cv, wi, wh, c.bias ? bi : std::vector<float>{},
                                  c.bias ? bh : std::vector<float>{}, B, I, H);
        // Half precision has steps of about 0.001 just above 1, so its tolerance has to be far
        // wider than that of f32.
        expectClose(read(s.out_state), want, c.dt == DType::f16 ? 4e-3f : 2e-4f, c.name);
    }
    }
}

// A row's new state does not depend on the rows beside it nor on the worker
// count (f32 gates are one chain each). The batch is large enough to split
// its gate columns, over fewer workers than threads at some counts.
TEST_F(SignalExecTest, LstmRowIsTheSameAloneOrInABatchOnAnyWorkers) {
    const size_t B = 16, I = 256, H = 256;
    const auto xv = randomValues(B * I, 1), hv = randomValues(B * H, 2), cv = randomValues(B * H, 3);
    // Weights and biases are created once and shared by all runs, so runs differ only in their
    // rows and thread count.
    const uint32_t wi = tensor(DType::f32, {I, 4 * H}, {I, 4 * H}, randomValues(I * 4 * H, 4, -0.3f, 0.3f));
    const uint32_t wh = tensor(DType::f32, {H, 4 * H}, {H, 4 * H}, randomValues(H * 4 * H, 5, -0.3f, 0.3f));
    const uint32_t bi = tensor(DType::f32, {4 * H}, {4 * H}, randomValues(4 * H, 6));
    const uint32_t bh = tensor(DType::f32, {4 * H}, {4 * H}, randomValues(4 * H, 7));
    // Runs the cell on rows row0 to row0 + rows - 1 cut out of the full batch and returns their
    // new state, 2H values per row.
    auto run = [&](size_t row0, size_t rows, size_t threads) {
        auto part = [&](const std::vector<float>& v, size_t w) {
            return std::vector<float>(v.begin() + row0 * w, v.begin() + (row0 + rows) * w);
        };
        StepLSTMCellFused s;
        s.x = tensor(DType::f32, {rows, I}, {rows, I}, part(xv, I));
        s.h_prev = tensor(DType::f32, {rows, H}, {rows, H}, part(hv, H));
        s.c_prev = tensor(DType::f32, {rows, H}, {rows, H}, part(cv, H));
        s.w_ih = wi, s.w_hh = wh, s.b_ih = bi, s.b_hh = bh;
        s.out_state = make(DType::f32, {rows, 2 * H}, {rows, 2 * H});
        EXPECT_TRUE(execLSTMCellFused(gemmCtx(*tazu_cpu_kernels_v3(), threads), s, store()));
        return read(s.out_state);
    };
    const std::vector<float> batch = run(0, B, 1);
    // Compared with plain equality and no tolerance: a different order of additions on more
    // workers would already show in the last bits.
    for (size_t threads : {size_t(2), size_t(4), size_t(8)})
        EXPECT_TRUE(run(0, B, threads) == batch) << threads << " workers";
    // First, middle and last row. Row 7 of the batch starts at 7 * 512 = 3584 in the state,
    // because a row holds h and c of 256 values each.
    for (size_t r : {size_t(0), size_t(7), B - 1}) {
        const std::vector<float> alone = run(r, 1, 1);
        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), batch.begin() + r * 2 * H)) << "row " << r;
    }
}

// f32 rows are exact: each gate one fused chain from b_ih + b_hh over x·W_ih
// then h·W_hh, the cell update of the scalar approximations in its written
// order, for every blocking. Hidden 261 leaves a tail past the last vector
// and past the last chunk of the parallel cell update; at whole panels each
// work item updates its own units, and at 160 on few workers an item's gate
// columns cross from one weight tile into the next.
TEST_F(SignalExecTest, LstmStateIsTheScalarChainBitForBit) {
    struct Case {
        size_t B, I, H;
    };
    for (const Case& c : {Case{9, 16, 261}, Case{9, 16, 96}, Case{4, 16, 160}}) {
        const size_t B = c.B, I = c.I, H = c.H;
        const auto xv = randomValues(B * I, 1), hv = randomValues(B * H, 2), cv = randomValues(B * H, 3);
        const auto wi = randomValues(I * 4 * H, 4, -0.3f, 0.3f), wh = randomValues(H * 4 * H, 5, -0.3f, 0.3f);
        const auto bi = randomValues(4 * H, 6, -3.0f, 3.0f), bh = randomValues(4 * H, 7, -3.0f, 3.0f);
        std::vector<float> want(B * 2 * H);
        for (size_t b = 0; b < B; ++b) {
            std::vector<float> g(4 * H);
            for (size_t j = 0; j < 4 * H; ++j) {
                // The bias sum is formed and rounded first and the chain starts from it. Adding
                // the biases at the end, or one by one, could round differently and break the
                // exact comparison.
                float a = bi[j] + bh[j];
                // The fused form rounds once per term. A separate multiply and add would round
                // twice, and float must be used here because double would hide the roundings the
                // kernels make.
                for (size_t i = 0; i < I; ++i) a = std::fmaf(xv[b * I + i], wi[i * 4 * H + j], a);
                for (size_t i = 0; i < H; ++i) a = std::fmaf(hv[b * H + i], wh[i * 4 * H + j], a);
                g[j] = a;
            }
            for (size_t j = 0; j < H; ++j) {
                using namespace ::tazu::k_lib;
                // These are the library's own approximations rather than the standard functions,
                // whose last bits may differ.
                const float ig = sigmoidApproxF32(g[j]), fg = sigmoidApproxF32(g[H + j]);
                const float gg = tanhApproxF32(g[2 * H + j]), og = sigmoidApproxF32(g[3 * H + j]);
                const float cn = fg * cv[b * H + j] + ig * gg;
                want[b * 2 * H + j] = og * tanhApproxF32(cn);
                want[b * 2 * H + H + j] = cn;
            }
        }
        for (const tiertest::Tier& tier : tiertest::kTiers) {
            if (!tier.supported()) continue;
            for (size_t variant = 0; variant < kPackedVariantCount; ++variant)
                for (size_t threads : kThreadCounts) {
                    StepLSTMCellFused s;
                    s.x = tensor(DType::f32, {B, I}, {B, I}, xv);
                    s.h_prev = tensor(DType::f32, {B, H}, {B, H}, hv);
                    s.c_prev = tensor(DType::f32, {B, H}, {B, H}, cv);
                    s.w_ih = tensor(DType::f32, {I, 4 * H}, {I, 4 * H}, wi);
                    s.w_hh = tensor(DType::f32, {H, 4 * H}, {H, 4 * H}, wh);
                    s.b_ih = tensor(DType::f32, {4 * H}, {4 * H}, bi);
                    s.b_hh = tensor(DType::f32, {4 * H}, {4 * H}, bh);
                    s.out_state = make(DType::f32, {B, 2 * H}, {B, 2 * H});
                    ConvExecCtx ctx = gemmCtx(*tier.table(), threads);
                    // Replaces the small blocking set by gemmCtx, so that each packed variant of
                    // the tier is run at each thread count and must give the same bits.
                    ctx.matmul_f32 = tier.table()->matmul[variant];
                    ASSERT_TRUE(execLSTMCellFused(ctx, s, store()));
                    EXPECT_TRUE(read(s.out_state) == want)
                        << tier.name << " blocking " << variant << " at " << threads << " threads, hidden " << H;
                }
        }
    }
}

TEST_F(SignalExecTest, LstmRefusals) {
    // Builds a one-row step whose shapes agree for the given sizes, so each call below is off in
    // one respect only. With one_bias, b_ih is set and b_hh is left out.
    auto stepOf = [&](DType dt, size_t I, size_t H, bool one_bias) {
        StepLSTMCellFused s;
        s.x = make(dt, {1, I}, {1, I});
        s.h_prev = make(dt, {1, H}, {1, H});
        s.c_prev = make(dt, {1, H}, {1, H});
        s.w_ih = make(dt, {I, 4 * H}, {I, 4 * H});
        s.w_hh = make(dt, {H, 4 * H}, {H, 4 * H});
        s.out_state = make(dt, {1, 2 * H}, {1, 2 * H});
        if (one_bias) s.b_ih = make(dt, {4 * H}, {4 * H});
        return s;
    };
    // The largest accepted input width next to the first refused one: 2048 runs, 2049 does not.
    // The two lines after that refuse a hidden size of 1025 and a bias without its partner.
    EXPECT_TRUE(execLSTMCellFused(gemmCtx(*tazu_cpu_kernels_v3(), 1), stepOf(DType::f32, 2048, 4, false), store()));
    EXPECT_EQ(execLSTMCellFused(gemmCtx(*tazu_cpu_kernels_v3(), 1), stepOf(DType::f32, 2049, 4, false), store()).error(), Error::InvalidArgument);
    EXPECT_EQ(execLSTMCellFused(gemmCtx(*tazu_cpu_kernels_v3(), 1), stepOf(DType::f32, 4, 1025, false), store()).error(), Error::InvalidArgument);
    EXPECT_EQ(execLSTMCellFused(gemmCtx(*tazu_cpu_kernels_v3(), 1), stepOf(DType::f32, 4, 4, true), store()).error(), Error::InvalidArgument);
    // The shapes are valid, so an unsupported element type is reported with its own error and not
    // as a bad argument.
    EXPECT_EQ(execLSTMCellFused(gemmCtx(*tazu_cpu_kernels_v3(), 1), stepOf(DType::i8, 4, 4, false), store()).error(), Error::Unsupported);
}

}  // namespace
}  // namespace tazu::cpu_test
