// Matrix products on a real device: every GEMM configuration forced in turn,
// the timed choice and its cache, beta and products without K, batched
// operands, q8_0 / q4_0 / f16 weights, and the refusals. References: a host
// product in double on the values the device sees (1e-4 relative), and the
// CPU backend on the same step.
#include <cmath>
#include <limits>

#include "backend/gpu/exec/matmul_state.h"
#include "cpu/counting_store.h"
#include "cpu_reference.h"
#include "support/scoped_env.h"

using namespace tazu;
using namespace tazu::test;
using tazu::gpu_exec::kGemmConfigCount;
using tazu::gpu_exec::kGemmConfigs;

namespace {

constexpr double kRel = 1e-4;

std::vector<float> values(size_t n, uint32_t seed) { return noiseValues(n, seed); }

// C = alpha * A * B + beta * C in double; `c` empty means zeros. Batched:
// `batch` matrices, B shared when `b_shared`.
std::vector<double> product(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& c,
                            size_t m, size_t k, size_t n, float alpha, float beta, size_t batch = 1,
                            bool b_shared = false) {
    std::vector<double> out(batch * m * n);
    for (size_t t = 0; t < batch; ++t)
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < n; ++j) {
                double s = 0;
                for (size_t x = 0; x < k; ++x)
                    s += double(a[(t * m + i) * k + x]) * double(b[(b_shared ? 0 : t * k * n) + x * n + j]);
                const size_t at = (t * m + i) * n + j;
                out[at] = alpha * s + (beta == 0.0f ? 0.0 : beta * double(c.empty() ? 0.0f : c[at]));
            }
    return out;
}

// q8_0 / q4_0 blocks of a K x N matrix, K-major, and the values they hold.
std::vector<uint8_t> quantize(DType dt, const std::vector<float>& v, size_t k, size_t n, std::vector<float>& deq) {
    const bool q8 = dt == DType::q8_0;
    const size_t bb = q8 ? 34 : 18;
    std::vector<uint8_t> out(k / 32 * n * bb, 0);
    deq.assign(k * n, 0.0f);
    for (size_t kb = 0; kb < k / 32; ++kb)
        for (size_t j = 0; j < n; ++j) {
            float amax = 0;
            for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(v[(kb * 32 + i) * n + j]));
            const uint16_t h = f32ToF16(amax / (q8 ? 127.0f : 7.0f));
            const float d = f16ToF32(h);
            uint8_t* p = &out[(kb * n + j) * bb];
            memcpy(p, &h, 2);
            for (size_t i = 0; i < 32; ++i) {
                const float x = v[(kb * 32 + i) * n + j];
                const int q = d == 0 ? 0 : std::clamp(int(std::lround(x / d)), q8 ? -127 : -8, q8 ? 127 : 7);
                if (q8)
                    p[2 + i] = uint8_t(int8_t(q));
                else
                    p[2 + i / 2] |= uint8_t((q + 8) << (i % 2 ? 4 : 0));
                deq[(kb * 32 + i) * n + j] = d * float(q);
            }
        }
    return out;
}

std::vector<float> asFloats(const std::vector<uint8_t>& b) {
    std::vector<float> v(b.size() / 4);
    memcpy(v.data(), b.data(), b.size());
    return v;
}

struct Gemm {
    size_t m, n, k;
    Shape c_tile, a_tile, b_tile;  // empty: one tile
};

}  // namespace

class MatmulSteps : public CpuReferenceTest {
protected:
    // A tensor on the device; quantized bytes go in as blocks.
    uint32_t put(DType dt, const Shape& shape, const Shape& tile, const std::vector<uint8_t>& bytes, bool gpu = true,
                 uint8_t quant_axis = 0) {
        StorageManager& st = ctx->ctx.store;
        auto id = st.createTiledTensor(dt, shape, tile, {64, quant_axis, true});
        EXPECT_TRUE(id.has_value());
        if (dtypeInfo(dt).is_quantized) {
            EXPECT_TRUE(st.writeFromPackedQuant(*id, bytes).has_value());
        } else {
            std::vector<uint8_t> full = bytes;  // empty: zeros
            full.resize(elemCount(shape) * dtypeInfo(dt).block_bytes);
            EXPECT_TRUE(st.writeFromPackedScalar(*id, full).has_value());
        }
        if (gpu)
            EXPECT_TRUE(st.moveTensor(*id, deviceRefFor(0), device().backend.devmem.iface(), tile, 64).has_value());
        return *id;
    }
    uint32_t putF32(const Shape& shape, const Shape& tile, const std::vector<float>& v, bool gpu = true) {
        return put(DType::f32, shape, tile.empty() ? shape : tile, bytesOf(v), gpu);
    }
    std::vector<float> read(uint32_t id, size_t n) {
        std::vector<uint8_t> b(n * 4);
        EXPECT_TRUE(ctx->ctx.store.readPackedAtPlacement(id, b).has_value());
        return asFloats(b);
    }
    Status run(const std::vector<Step>& steps, std::optional<TensorStore> store = std::nullopt) {
        const Placement where{BackendKind::webgpu};
        ExecutableProgram p(*ctx->allocator);
        for (const Step& s : steps) EXPECT_TRUE(p.steps.push(PlacedStep{0, s, where}));
        p.target = where;
        Session s = *device().backend.iface().createSession(store ? *store : ctx->ctx.store.tensorStore());
        Status r = s.execute(p);
        s.deinit();
        return r;
    }
    gpu_exec::Matmul& mm() { return device().backend.matmul; }

    // One f32 product on the device against the host reference.
    Status gemm(const Gemm& g, float alpha = 1.0f, float beta = 0.0f, uint32_t seed = 1) {
        const auto av = values(g.m * g.k, seed), bv = values(g.k * g.n, seed + 1), cv = values(g.m * g.n, seed + 2);
        const uint32_t a = putF32({g.m, g.k}, g.a_tile, av), b = putF32({g.k, g.n}, g.b_tile, bv);
        const uint32_t c = putF32({g.m, g.n}, g.c_tile, cv);
        Status s = run({StepMatMulTiled{.c = c, .a = a, .b = b, .alpha = alpha, .beta = beta}});
        if (s) expectNear(read(c, g.m * g.n), product(av, bv, cv, g.m, g.k, g.n, alpha, beta));
        return s;
    }
    // The step over A, B and C (C read and written) on the CPU backend and on
    // the device: C must agree within `rel`. Returns the device's status.
    Status compareWithCpu(const TensorSpec& a, const TensorSpec& b, const TensorSpec& c, double rel,
                          const std::function<Step(uint32_t, uint32_t, uint32_t)>& make) {
        std::vector<uint8_t> outs[2];
        for (bool on_gpu : {false, true}) {
            std::vector<uint32_t> ids;
            for (const TensorSpec* t : {&a, &b, &c}) ids.push_back(tensor(*t, on_gpu));
            const Status s = runStep(on_gpu, make(ids[0], ids[1], ids[2]));
            if (!s) return s;
            outs[on_gpu] = contents(ids[2], c);
        }
        size_t bad = 0;
        for (size_t i = 0; i < elemCount(c.shape); ++i) {
            const double g = elemAt(c.dtype, outs[1], i), h = elemAt(c.dtype, outs[0], i);
            if (!close(g, h, rel) && bad++ < 4) ADD_FAILURE() << "element " << i << ": gpu " << g << ", cpu " << h;
        }
        EXPECT_EQ(bad, 0u);
        return ok();
    }
    static Step mmStep(uint32_t a, uint32_t b, uint32_t c, float alpha, float beta) {
        return StepMatMulTiled{.c = c, .a = a, .b = b, .alpha = alpha, .beta = beta};
    }
    static void expectNear(const std::vector<float>& got, const std::vector<double>& want, double rel = kRel) {
        ASSERT_EQ(got.size(), want.size());
        size_t bad = 0;
        for (size_t i = 0; i < got.size(); ++i)
            if (!close(got[i], want[i], rel) && bad++ < 4)
                ADD_FAILURE() << "element " << i << ": got " << got[i] << ", want " << want[i];
        EXPECT_EQ(bad, 0u);
    }
};

// Each configuration forced by index (and one by name). The scalar
// configuration covers every extent of {1, 17, 129, 300} in each position;
// vector-load configurations need rows of a multiple of four floats, so they
// take N = K = 300 with every M, and all take one product of edge tiles over
// three K tiles. The configuration without bounds checks runs only on
// products of whole 128 x 128 x 16 blocks.
TEST_F(MatmulSteps, EveryConfigurationMatchesTheReference) {
    const std::vector<Gemm> scalar = {
        {1, 17, 129, {}, {}, {}}, {17, 129, 300, {}, {}, {}}, {129, 300, 1, {}, {}, {}}, {300, 1, 17, {}, {}, {}}};
    const std::vector<Gemm> vec4 = {
        {1, 300, 300, {}, {}, {}},
        {17, 300, 300, {}, {}, {}},
        {129, 300, 300, {}, {}, {}},
        {300, 300, 300, {}, {}, {}},
        {129, 300, 300, {64, 128}, {64, 128}, {128, 128}},
    };
    const std::vector<Gemm> full = {{128, 128, 16, {}, {}, {}}, {256, 256, 256, {128, 128}, {128, 128}, {128, 128}}};
    for (size_t i = 0; i < kGemmConfigCount; ++i) {
        const std::string index = std::to_string(i);
        ScopedEnv env("TAZU_MATMUL_CONFIG", i == 3 ? "mm_128x128x16_8x8_v_db" : index.c_str());
        const bool nb = !kGemmConfigs[i].bounds_check;
        for (const Gemm& g : nb ? full : i == 0 ? scalar : vec4) {
            SCOPED_TRACE("configuration " + index + ", " + std::to_string(g.m) + "x" + std::to_string(g.n) + "x" +
                         std::to_string(g.k));
            const Status s = gemm(g, 1.0f, 0.0f, uint32_t(i + 1));
            ASSERT_TRUE(s) << errorName(s.error());
            EXPECT_EQ(mm().last_choice, std::optional<size_t>(i));
        }
    }
    EXPECT_EQ(mm().timings, 0u);
    EXPECT_TRUE(mm().tune.empty());
}

// Settings the override refuses, and the ones that fall back to the timed
// choice or to configuration 0.
TEST_F(MatmulSteps, OverrideRefusalsAndFallbacks) {
    struct Case {
        const char* value;
        Gemm g;
        float beta;
        Error want;  // Error{} for success
    };
    const Gemm unaligned{17, 18, 18, {}, {}, {}}, partial{129, 128, 16, {}, {}, {}};
    const Case cases[] = {
        {"3", unaligned, 0.0f, Error::Unsupported},  // vec4 loads on 72-byte rows
        {"mm_128x128x16_16x4_v_db_nb", partial, 0.0f, Error::Unsupported},
        {"17", unaligned, 0.0f, Error::Unsupported},
        {"mm_nonsense", unaligned, 0.0f, Error::Unsupported},
        {" 1", unaligned, 0.0f, Error::Unsupported},
        {"3", unaligned, 0.5f, Error{}},  // beta other than 0: configuration 0, no override
        {"", unaligned, 0.0f, Error{}},   // empty: the timed choice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("TAZU_MATMUL_CONFIG=\"") + c.value + "\" beta " + std::to_string(c.beta));
        ScopedEnv env("TAZU_MATMUL_CONFIG", c.value);
        const Status s = gemm(c.g, 1.0f, c.beta);
        EXPECT_EQ(s ? Error{} : s.error(), c.want);
        if (s) EXPECT_EQ(mm().last_choice, std::optional<size_t>(0));  // the only scalar configuration
    }
    EXPECT_EQ(mm().tune.size(), 1u);  // only the empty setting timed
}

// The timed choice is kept per tile shape and row alignment: a second
// product of the same tiles times nothing, one whose edge rows are not
// 16-byte aligned is timed again and takes the scalar configuration.
TEST_F(MatmulSteps, TimedChoiceIsCachedPerShapeAndAlignment) {
    ScopedEnv env("TAZU_MATMUL_CONFIG", nullptr);
    ASSERT_TRUE(gemm({40, 64, 48, {32, 64}, {32, 32}, {32, 64}}, 1.0f, 0.0f, 3));
    const uint64_t timed = mm().timings;
    EXPECT_GT(timed, 1u);
    ASSERT_TRUE(gemm({40, 64, 48, {32, 64}, {32, 32}, {32, 64}}, 1.0f, 0.0f, 4));
    EXPECT_EQ(mm().timings, timed);
    // Same tile extents; A's edge tile rows are 18 floats long.
    ASSERT_TRUE(gemm({40, 64, 50, {32, 64}, {32, 32}, {32, 64}}, 1.0f, 0.0f, 5));
    EXPECT_EQ(mm().timings, timed + 1);
    EXPECT_EQ(mm().last_choice, std::optional<size_t>(0));
    EXPECT_EQ(mm().tune.size(), 2u);
}

// Timing runs while the run has recorded work it has not submitted: that
// work must run first and see its inputs untouched. Step 1 reads X; step 2
// writes X with a product of a new shape, which is timed (unaligned rows:
// one configuration to time).
TEST_F(MatmulSteps, TimingNeitherOvertakesNorDisturbsRecordedWork) {
    ScopedEnv env("TAZU_MATMUL_CONFIG", nullptr);
    const size_t n = 23, k = 21;
    const auto xv = values(n * n, 1), bv = values(n * n, 2), av = values(n * k, 3), b2v = values(k * n, 4);
    const uint32_t x = putF32({n, n}, {}, xv), b = putF32({n, n}, {}, bv), y = putF32({n, n}, {}, {});
    const uint32_t a = putF32({n, k}, {}, av), b2 = putF32({k, n}, {}, b2v);
    const uint64_t timed = mm().timings;
    ASSERT_TRUE(run({StepMatMulTiled{.c = y, .a = x, .b = b, .alpha = 1, .beta = 0},
                     StepMatMulTiled{.c = x, .a = a, .b = b2, .alpha = 1, .beta = 0}}));
    EXPECT_EQ(mm().timings, timed + 2);
    expectNear(read(y, n * n), product(xv, bv, {}, n, n, n, 1, 0));
    expectNear(read(x, n * n), product(av, b2v, {}, n, k, n, 1, 0));
}

// beta other than 0 scales the old C once, over several K tiles; beta 0
// never reads C (NaN stays out).
TEST_F(MatmulSteps, BetaAppliesOnceAndBetaZeroIgnoresC) {
    ASSERT_TRUE(gemm({33, 20, 70, {16, 8}, {16, 32}, {32, 8}}, 0.5f, 0.75f));
    EXPECT_EQ(mm().last_choice, std::optional<size_t>(0));
    ScopedEnv env("TAZU_MATMUL_CONFIG", "1");
    const auto av = values(6 * 8, 1), bv = values(8 * 4, 2);
    const uint32_t a = putF32({6, 8}, {}, av), b = putF32({8, 4}, {}, bv);
    const uint32_t c = putF32({6, 4}, {}, std::vector<float>(24, std::numeric_limits<float>::quiet_NaN()));
    ASSERT_TRUE(run({StepMatMulTiled{.c = c, .a = a, .b = b, .alpha = 2, .beta = 0}}));
    expectNear(read(c, 24), product(av, bv, {}, 6, 8, 4, 2, 0));
}

// A product whose A has no tile along K gives beta * C.
TEST_F(MatmulSteps, ProductWithoutKTilesGivesBetaTimesC) {
    const std::vector<float> cv{1, 2, 3, 4, 5, 6};
    for (float beta : {0.0f, 2.0f}) {
        const uint32_t a = putF32({2, 4}, {}, values(8, 1)), b = putF32({4, 3}, {}, values(12, 2));
        const uint32_t c = putF32({2, 3}, {1, 3}, cv);
        CountingStore counting(ctx->ctx.store.tensorStore());
        counting.overrideMeta(a, DType::f32, {2, 0}, {1, 4}, {2, 0}, {0, 1});
        counting.overrideMeta(b, DType::f32, {0, 3}, {4, 3}, {0, 1}, {1, 1});
        ASSERT_TRUE(run({StepMatMulTiled{.c = c, .a = a, .b = b, .alpha = 1, .beta = beta}}, counting.store()));
        std::vector<double> want;
        for (float v : cv) want.push_back(beta * v);
        expectNear(read(c, 6), want);
    }
}

// Batched operands against the host: A and C of rank 3 over B of rank 3 or
// shared B of rank 2, with edge tiles and two K tiles.
TEST_F(MatmulSteps, BatchedProducts) {
    const size_t batch = 3, m = 17, k = 40, n = 33;
    const auto av = values(batch * m * k, 1), b3 = values(batch * k * n, 2), cv = values(batch * m * n, 3);
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared B" : "batched B");
        const uint32_t a = putF32({batch, m, k}, {1, 8, 32}, av);
        const uint32_t b = shared ? putF32({k, n}, {32, 16}, b3) : putF32({batch, k, n}, {1, 32, 16}, b3);
        const uint32_t c = putF32({batch, m, n}, {1, 8, 16}, cv);
        ASSERT_TRUE(run({StepMatMulTiled{.c = c, .a = a, .b = b, .alpha = 1.5f, .beta = 0.5f}}));
        expectNear(read(c, batch * m * n), product(av, b3, cv, m, k, n, 1.5f, 0.5f, batch, shared));
    }
}

// q8_0 one-row products at the widths that switch matrix-vector kernels
// (odd, 8 and 32 column pairs per workgroup), also on a device limited to
// 256 invocations; against the dequantised weights and the CPU backend.
TEST_F(MatmulSteps, Q8DecodeAcrossKernelWidths) {
    const size_t k = 64;
    const auto av = values(k, 1);
    const uint32_t a = putF32({1, k}, {}, av), a_host = putF32({1, k}, {}, av, false);
    for (size_t n : {4032, 4033, 4034}) {
        std::vector<float> deq;
        const auto blocks = quantize(DType::q8_0, values(k * n, uint32_t(n)), k, n, deq);
        const uint32_t b = put(DType::q8_0, {k, n}, {k, n}, blocks);
        const uint32_t b_host = put(DType::q8_0, {k, n}, {k, n}, blocks, false);
        const auto want = product(av, deq, {}, 1, k, n, 1, 0);
        for (uint32_t limit : {1024u, 256u}) {
            SCOPED_TRACE("N " + std::to_string(n) + ", invocation limit " + std::to_string(limit));
            GpuLimits& l = device().gpu.limits;
            const GpuLimits saved = l;
            l.max_invocations = std::min(l.max_invocations, limit);
            const uint32_t c = putF32({1, n}, {}, {});
            const Status s = run({StepMatMulTiled{.c = c, .a = a, .b = b, .alpha = 1, .beta = 0}});
            l = saved;
            ASSERT_TRUE(s) << errorName(s.error());
            expectNear(read(c, n), want);
        }
        // The CPU quantises A to int8 for its product: within that error.
        const uint32_t c_host = putF32({1, n}, {}, {}, false);
        ASSERT_TRUE(runStep(false, StepMatMulTiled{.c = c_host, .a = a_host, .b = b_host, .alpha = 1, .beta = 0}));
        const uint32_t c = putF32({1, n}, {}, {});
        ASSERT_TRUE(run({StepMatMulTiled{.c = c, .a = a, .b = b, .alpha = 1, .beta = 0}}));
        const auto cpu = read(c_host, n), gpu = read(c, n);
        std::vector<double> cpu_d(cpu.begin(), cpu.end());
        expectNear(gpu, cpu_d, 2e-2);
    }
}

// Quantized weights with several rows (expanded to f32, then multiplied)
// and q4_0 one-row products, over two K tiles and edge column tiles.
TEST_F(MatmulSteps, QuantizedWeightsAgainstTheirValues) {
    struct Case {
        DType dt;
        size_t m, n;
    };
    const size_t k = 96;
    for (const Case& c : {Case{DType::q8_0, 3, 34}, Case{DType::q4_0, 1, 33}, Case{DType::q4_0, 5, 40}}) {
        SCOPED_TRACE(std::string(dtypeName(c.dt)) + " M " + std::to_string(c.m) + " N " + std::to_string(c.n));
        std::vector<float> deq;
        const auto blocks = quantize(c.dt, values(k * c.n, 9), k, c.n, deq);
        const auto av = values(c.m * k, 10), cv = values(c.m * c.n, 11);
        const uint32_t a = putF32({c.m, k}, {c.m, 64}, av), b = put(c.dt, {k, c.n}, {64, 16}, blocks);
        const uint32_t out = putF32({c.m, c.n}, {c.m, 16}, cv);
        const Status s = run({StepMatMulTiled{.c = out, .a = a, .b = b, .alpha = 1, .beta = 0.5f}});
        ASSERT_TRUE(s) << errorName(s.error());
        expectNear(read(out, c.m * c.n), product(av, deq, cv, c.m, k, c.n, 1, 0.5f));
    }
}

// Half-precision A and B into f16 and f32 C over three K tiles, against the
// CPU backend on the same step.
TEST_F(MatmulSteps, HalfProductsMatchTheCpu) {
    const size_t m = 9, k = 48, n = 20;
    const TensorSpec a{DType::f16, {m, k}, {4, 16}, halves(values(m * k, 1))};
    const TensorSpec b{DType::f16, {k, n}, {16, 8}, halves(values(k * n, 2))};
    for (DType cdt : {DType::f32, DType::f16}) {
        const auto cv = values(m * n, 3);
        const TensorSpec c{cdt, {m, n}, {4, 8}, cdt == DType::f16 ? halves(cv) : bytesOf(cv)};
        for (float beta : {0.0f, 1.0f}) {
            SCOPED_TRACE(std::string(dtypeName(cdt)) + " C, beta " + std::to_string(beta));
            const Status s = compareWithCpu(a, b, c, cdt == DType::f16 ? 2e-3 : 1e-5, [&](auto x, auto y, auto z) {
                return mmStep(x, y, z, 0.5f, beta);
            });
            EXPECT_TRUE(s) << errorName(s.error());
        }
    }
}

// The f32 products of the CPU executor's tests, placed on the GPU, give the
// CPU's results.
TEST_F(MatmulSteps, CpuTestProductsGiveTheCpuResults) {
    ScopedEnv env("TAZU_MATMUL_CONFIG", nullptr);
    struct P {
        size_t m, k, n, tm, tk, tn;
        float alpha, beta;
    };
    const P cases[] = {
        {5, 7, 3, 5, 7, 3, 1.0f, 0.0f},        {70, 50, 40, 32, 16, 24, 0.5f, 0.0f},
        {9, 48, 20, 4, 16, 8, 2.0f, 0.5f},     {1, 100, 300, 1, 32, 64, 1.0f, 1.0f},
        {65, 20, 30, 64, 20, 30, 1.0f, 0.0f},
    };
    for (const P& p : cases) {
        SCOPED_TRACE(std::to_string(p.m) + "x" + std::to_string(p.k) + "x" + std::to_string(p.n));
        const TensorSpec a{DType::f32, {p.m, p.k}, {p.tm, p.tk}, bytesOf(values(p.m * p.k, 1))};
        const TensorSpec b{DType::f32, {p.k, p.n}, {p.tk, p.tn}, bytesOf(values(p.k * p.n, 2))};
        const TensorSpec c{DType::f32, {p.m, p.n}, {p.tm, p.tn}, bytesOf(values(p.m * p.n, 3))};
        const Status s =
            compareWithCpu(a, b, c, 1e-5, [&](auto x, auto y, auto z) { return mmStep(x, y, z, p.alpha, p.beta); });
        EXPECT_TRUE(s) << errorName(s.error());
    }
}

// What the device refuses rather than compute wrongly.
TEST_F(MatmulSteps, Refusals) {
    struct Case {
        const char* name;
        TensorSpec a, b, c;
    };
    const auto f32 = [](Shape s, Shape t) { return TensorSpec{DType::f32, s, t, {}}; };
    const std::vector<float> blocks_src = values(64 * 33, 1);
    std::vector<float> deq;
    const auto q8 = quantize(DType::q8_0, blocks_src, 64, 33, deq);
    // One row of 65,535 * 128 + 1 columns: a grid wider than a dispatch for
    // every configuration, timed or fixed.
    const size_t wide = size_t(kMaxGroupsPerDim) * 128 + 1;
    const Case cases[] = {
        {"grid beyond 65,535 workgroups", f32({1, 1}, {1, 1}), f32({1, wide}, {1, wide}), f32({1, wide}, {1, wide})},
        // Tiles holding several matrices would need a walk inside each tile.
        {"leading tile extent", f32({2, 4, 8}, {2, 4, 8}), f32({2, 8, 4}, {2, 8, 4}), f32({2, 4, 4}, {2, 4, 4})},
        {"C of another type", TensorSpec{DType::f32, {2, 4}, {2, 4}, {}}, f32({4, 3}, {4, 3}),
         TensorSpec{DType::i32, {2, 3}, {2, 3}, {}}},
        {"q8_0 with two rows and an odd N", f32({2, 64}, {2, 64}), TensorSpec{DType::q8_0, {64, 33}, {64, 33}, q8},
         f32({2, 33}, {2, 33})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> ids;
        for (const TensorSpec* t : {&c.a, &c.b, &c.c}) {
            std::vector<uint8_t> bytes = t->bytes;
            if (!dtypeInfo(t->dtype).is_quantized) bytes.resize(elemCount(t->shape) * dtypeInfo(t->dtype).block_bytes);
            ids.push_back(put(t->dtype, t->shape, t->tile, bytes));
        }
        for (float beta : {0.0f, 0.5f}) {
            const Status s = run({StepMatMulTiled{.c = ids[2], .a = ids[0], .b = ids[1], .alpha = 1, .beta = beta}});
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), Error::Unsupported);
        }
    }
}

// ---- B stored transposed ----------------------------------------------------

namespace {

// q8_0 rows of an [N, K] matrix (each row K/32 blocks along K).
std::vector<uint8_t> quantizeRows(const std::vector<float>& v, size_t n, size_t k) {
    std::vector<float> t(k * n), deq;
    for (size_t r = 0; r < n; ++r)
        for (size_t x = 0; x < k; ++x) t[x * n + r] = v[r * k + x];
    const auto kmajor = quantize(DType::q8_0, t, k, n, deq);
    // Block (kb, r) of the K-major form is block kb of row r.
    std::vector<uint8_t> rows(kmajor.size());
    for (size_t kb = 0; kb < k / 32; ++kb)
        for (size_t r = 0; r < n; ++r) memcpy(&rows[(r * (k / 32) + kb) * 34], &kmajor[(kb * n + r) * 34], 34);
    return rows;
}

Step nt(uint32_t a, uint32_t b, uint32_t c, float alpha, float beta) {
    return StepMatMulNTTiled{.c = c, .a = a, .b = b, .alpha = alpha, .beta = beta};
}

}  // namespace

// One-row products (matrix-vector, 13 columns: the second workgroup's last
// columns idle) and several rows (transposed into scratch, then a generated
// GEMM), in f32 and q8_0, over B tiles 16/16/8 rows; against the CPU.
TEST_F(MatmulSteps, TransposedProductsMatchTheCpu) {
    struct Case {
        DType bdt;
        size_t m, n, k, tn;
        float beta;
    };
    const Case cases[] = {
        {DType::f32, 1, 13, 64, 13, 0.0f}, {DType::q8_0, 1, 13, 128, 13, 1.0f}, {DType::f32, 3, 40, 64, 16, 0.5f},
        {DType::q8_0, 3, 40, 128, 16, 0.0f}, {DType::f32, 2, 10, 8, 10, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(dtypeName(c.bdt)) + " M " + std::to_string(c.m) + " N " + std::to_string(c.n));
        const auto bv = values(c.n * c.k, 2);
        const TensorSpec a{DType::f32, {c.m, c.k}, {c.m, c.k}, bytesOf(values(c.m * c.k, 1))};
        const TensorSpec c_spec{DType::f32, {c.m, c.n}, {c.m, c.tn}, bytesOf(values(c.m * c.n, 3))};
        std::vector<uint32_t> ids[2];
        std::vector<uint8_t> outs[2];
        for (bool on_gpu : {false, true}) {
            ids[on_gpu].push_back(tensor(a, on_gpu));
            ids[on_gpu].push_back(c.bdt == DType::q8_0 ? put(DType::q8_0, {c.n, c.k}, {c.tn, c.k},
                                                             quantizeRows(bv, c.n, c.k), on_gpu, 1)
                                                       : put(DType::f32, {c.n, c.k}, {c.tn, c.k}, bytesOf(bv), on_gpu));
            ids[on_gpu].push_back(tensor(c_spec, on_gpu));
            const Status s = runStep(on_gpu, nt(ids[on_gpu][0], ids[on_gpu][1], ids[on_gpu][2], 1.5f, c.beta));
            ASSERT_TRUE(s) << (on_gpu ? "gpu " : "cpu ") << errorName(s.error());
            outs[on_gpu] = contents(ids[on_gpu][2], c_spec);
        }
        const auto g = asFloats(outs[1]), h = asFloats(outs[0]);
        // The CPU's q8_0 product quantises A to int8.
        expectNear(g, std::vector<double>(h.begin(), h.end()), c.bdt == DType::q8_0 ? 2e-2 : 1e-5);
    }
}

// Forms the B-transposed product refuses: K not a multiple of 64 for q8_0
// or of 4 for f32, B tiles holding half of K, A over two tiles, and C tiles
// that do not cover the same columns as the B tiles they pair with.
TEST_F(MatmulSteps, TransposedRefusals) {
    struct Case {
        const char* name;
        DType bdt;
        Shape a_shape, a_tile, b_shape, b_tile, c_shape, c_tile;
    };
    const Case cases[] = {
        {"q8_0 K 96", DType::q8_0, {2, 96}, {2, 96}, {8, 96}, {8, 96}, {2, 8}, {2, 8}},
        {"f32 K 6", DType::f32, {2, 6}, {2, 6}, {8, 6}, {8, 6}, {2, 8}, {2, 8}},
        {"B tile half of K", DType::f32, {2, 64}, {2, 64}, {8, 64}, {8, 32}, {2, 8}, {2, 8}},
        {"A over two tiles", DType::f32, {2, 64}, {1, 64}, {8, 64}, {8, 64}, {2, 8}, {2, 8}},
        {"C tiles 40 against B tiles 45", DType::f32, {2, 64}, {2, 64}, {120, 64}, {45, 64}, {2, 120}, {2, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t bb = c.bdt == DType::q8_0 ? elemCount(c.b_shape) / 32 * 34 : elemCount(c.b_shape) * 4;
        const uint32_t a = putF32(c.a_shape, c.a_tile, values(elemCount(c.a_shape), 1));
        const uint32_t b = put(c.bdt, c.b_shape, c.b_tile, std::vector<uint8_t>(bb, 0), true, c.bdt == DType::q8_0);
        const uint32_t out = putF32(c.c_shape, c.c_tile, {});
        const Status s = run({nt(a, b, out, 1, 0)});
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), Error::Unsupported);
    }
}
