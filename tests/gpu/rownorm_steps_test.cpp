// Layer and RMS norms and softmax on a real device against the CPU
// executors on the same program, with rows in one tile and split over
// several. Tolerances: 1e-5 relative for f32 (statistics are summed in
// another order, and the GPU takes the variance as E[x²] − mean²), one
// half-float step for f16 results.
#include "cpu_reference.h"

using namespace tazu;
using namespace tazu::test;

namespace {

constexpr double kF32Rel = 1e-5, kF16Rel = 1e-3;

TensorSpec spec(DType dt, Shape shape, Shape tile, const std::vector<float>& v) {
    return {dt, shape, tile, dt == DType::f16 ? halves(v) : bytesOf(v)};
}

std::vector<float> floats(const std::vector<uint8_t>& b) {
    std::vector<float> v(b.size() / 4);
    memcpy(v.data(), b.data(), b.size());
    return v;
}

enum class Norm { layer, rms, rms_residual };

// Inputs x, gamma, beta (and the residual), then the output.
Step normStep(Norm k, const std::vector<uint32_t>& ids, float eps = 1e-5f) {
    if (k == Norm::layer) return StepLayerNormTiled{ids.back(), ids[0], ids[1], ids[2], eps};
    StepRMSNormTiled s{ids.back(), ids[0], ids[1], ids[2], eps, std::nullopt};
    if (k == Norm::rms_residual) s.residual = ids[3];
    return s;
}

Step softmaxStep(const std::vector<uint32_t>& ids, int32_t axis) { return StepSoftmaxTiled{ids[1], ids[0], axis}; }

}  // namespace

class RowNormSteps : public CpuReferenceTest {};

struct NormCase {
    const char* name;
    Norm kind;
    DType dt;
    Shape shape, tile;
    size_t gamma_tile;  // the GPU's gamma and beta tiling (the CPU's follows the output)
};

// Rows in one tile and split over tiles (uneven last tiles on both axes, a
// single-tile gamma against a split row and a gamma split like the row),
// rows longer than a workgroup, f32 and f16.
TEST_F(RowNormSteps, NormsMatchTheCpu) {
    const DType f32 = DType::f32, f16 = DType::f16;
    const NormCase cases[] = {
        {"layer, row tiles 3+3+1", Norm::layer, f32, {7, 24}, {3, 24}, 24},
        {"layer, rank 3", Norm::layer, f32, {2, 3, 40}, {1, 3, 40}, 40},
        {"layer, rows past 256 columns", Norm::layer, f32, {3, 600}, {3, 600}, 600},
        {"rms", Norm::rms, f32, {7, 24}, {3, 24}, 24},
        {"rms with residual", Norm::rms_residual, f32, {7, 24}, {3, 24}, 24},
        {"rms with residual, rows past 256 columns", Norm::rms_residual, f32, {2, 520}, {2, 520}, 520},
        {"layer f16", Norm::layer, f16, {5, 24}, {2, 24}, 24},
        {"rms f16", Norm::rms, f16, {5, 24}, {2, 24}, 24},
        {"cross layer, gamma in one tile", Norm::layer, f32, {5, 20}, {2, 8}, 20},
        {"cross layer, gamma split like the row", Norm::layer, f32, {5, 20}, {2, 8}, 8},
        {"cross rms, gamma in one tile", Norm::rms, f32, {5, 20}, {2, 8}, 20},
        {"cross rms, gamma split", Norm::rms, f32, {5, 20}, {2, 8}, 8},
        {"cross layer, rank 3", Norm::layer, f32, {2, 3, 20}, {1, 2, 8}, 20},
        {"cross layer, parts past 256 columns", Norm::layer, f32, {3, 600}, {2, 256}, 600},
        {"cross layer f16", Norm::layer, f16, {5, 20}, {2, 8}, 20},
        {"cross rms f16, gamma split", Norm::rms, f16, {5, 20}, {2, 8}, 8},
    };
    uint32_t seed = 1;
    for (const NormCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t cols = c.shape.back();
        std::vector<TensorSpec> gpu_ins = {noiseTensor(c.dt, c.shape, c.tile, seed++, 2),
                                           noiseTensor(c.dt, {cols}, {c.gamma_tile}, seed++),
                                           noiseTensor(c.dt, {cols}, {c.gamma_tile}, seed++, 0.5f)};
        if (c.kind == Norm::rms_residual) gpu_ins.push_back(noiseTensor(c.dt, c.shape, c.tile, seed++));
        std::vector<TensorSpec> cpu_ins = gpu_ins;
        cpu_ins[1].tile = cpu_ins[2].tile = {c.tile.back()};
        const Outcome o = matchCpu(cpu_ins, gpu_ins, {{c.dt, c.shape, c.tile, {}}},
                                   [&c](auto& ids) { return normStep(c.kind, ids); },
                                   c.dt == f16 ? kF16Rel : kF32Rel);
        EXPECT_EQ(o.error, Error{}) << errorName(o.error);
    }
}

struct SoftmaxCase {
    const char* name;
    DType dt;
    Shape shape, tile;
    int32_t axis;
    float amp;
};

// Inputs spread over 60 so that some differences from the row maximum fall
// below the −20 clamp (f16 inputs over 16).
TEST_F(RowNormSteps, SoftmaxMatchesTheCpu) {
    const DType f32 = DType::f32, f16 = DType::f16;
    const SoftmaxCase cases[] = {
        {"row tiles 3+3+1", f32, {7, 30}, {3, 30}, -1, 30},
        {"rank 3, axis -1", f32, {2, 3, 17}, {1, 2, 17}, -1, 30},
        {"rank 3, axis 2", f32, {2, 3, 17}, {2, 3, 17}, 2, 3},
        {"rank 1", f32, {50}, {50}, 0, 30},
        {"rows past 256 columns", f32, {3, 600}, {3, 600}, -1, 30},
        {"f16", f16, {5, 24}, {2, 24}, -1, 8},
        {"cross, parts 8+8+4", f32, {5, 20}, {2, 8}, -1, 30},
        {"cross, rank 1", f32, {50}, {16}, -1, 30},
        {"cross, rank 3", f32, {2, 3, 20}, {1, 2, 8}, -1, 30},
        {"cross, parts past 256 columns", f32, {3, 600}, {2, 256}, -1, 30},
        {"cross f16", f16, {5, 20}, {2, 8}, -1, 8},
    };
    uint32_t seed = 100;
    for (const SoftmaxCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TensorSpec in = noiseTensor(c.dt, c.shape, c.tile, seed++, c.amp);
        const Outcome o = matchCpu({in}, {{c.dt, c.shape, c.tile, {}}},
                                   [&c](auto& ids) { return softmaxStep(ids, c.axis); },
                                   c.dt == f16 ? kF16Rel : kF32Rel);
        EXPECT_EQ(o.error, Error{}) << errorName(o.error);
    }
}

// A row of identical values has variance 0: with x − mean exactly 0 the
// layer norm gives beta, in one tile and across tiles.
TEST_F(RowNormSteps, LayerNormOfAConstantRowIsBeta) {
    const TensorSpec b = noiseTensor(DType::f32, {16}, {16}, 7);
    const std::vector<float> beta = floats(b.bytes);
    for (const Shape& tile : {Shape{3, 16}, Shape{3, 8}}) {
        SCOPED_TRACE(tile[1]);
        const TensorSpec x = spec(DType::f32, {3, 16}, tile, std::vector<float>(48, 0.5f));
        const TensorSpec g = spec(DType::f32, {16}, {16}, std::vector<float>(16, 1.25f));
        const Outcome o = runOn(true, {x, g, b}, {{DType::f32, {3, 16}, tile, {}}},
                                [](auto& ids) { return normStep(Norm::layer, ids); });
        ASSERT_EQ(o.error, Error{});
        const std::vector<float> got = floats(o.outs[0]);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], beta[i % 16]) << i;
    }
}

// Rows of a few units around 5,000 to 20,000: taking the variance as E[x²] −
// mean² in f32 would lose it entirely. In one tile and across tiles (parts
// of 8, 8 and 4 columns whose means differ while the row's mean is exact)
// the result is the CPU's.
TEST_F(RowNormSteps, LayerNormKeepsASmallSpreadAroundALargeMean) {
    const float base[3] = {10000, 20000, 5000}, scale[3] = {1, 2, 0.5f};
    std::vector<float> x(60);
    for (size_t i = 0; i < x.size(); ++i) {
        const size_t c = i % 20;
        const float dev = c < 8 ? 2.0f : c < 16 ? -2.0f : c % 2 == 0 ? 1.0f : -1.0f;
        x[i] = base[i / 20] + dev * scale[i / 20];
    }
    const TensorSpec g = spec(DType::f32, {20}, {20}, std::vector<float>(20, 1.0f));
    const TensorSpec b = spec(DType::f32, {20}, {20}, std::vector<float>(20, 0.0f));
    for (const Shape& tile : {Shape{3, 20}, Shape{3, 8}}) {
        SCOPED_TRACE(tile[1]);
        TensorSpec gc = g, bc = b;
        gc.tile = bc.tile = {tile[1]};
        const Outcome o = matchCpu({spec(DType::f32, {3, 20}, tile, x), gc, bc},
                                   {spec(DType::f32, {3, 20}, tile, x), g, b}, {{DType::f32, {3, 20}, tile, {}}},
                                   [](auto& ids) { return normStep(Norm::layer, ids); }, kF32Rel);
        EXPECT_EQ(o.error, Error{}) << errorName(o.error);
    }
}

// Known rows of 24: all equal (1/24 each); one 0 among −30s (the rest
// exp(−20) before normalising, never 0); and a maximum only in the last
// tile of a split row, which every tile's exponentials must use.
TEST_F(RowNormSteps, SoftmaxKnownRows) {
    std::vector<float> x(72, 0.75f);
    x[24] = 0;
    for (size_t c = 1; c < 24; ++c) x[24 + c] = -30;
    for (size_t c = 0; c < 24; ++c) x[48 + c] = c == 23 ? 30.0f : 0.0f;
    const double e20 = std::exp(-20.0), small = e20 / (1 + 23 * e20), rest = 1 / (1 + 23 * e20);
    std::vector<double> want(72, 1.0 / 24);
    for (size_t c = 0; c < 24; ++c) {
        want[24 + c] = c == 0 ? rest : small;
        want[48 + c] = c == 23 ? rest : small;
    }
    for (const Shape& tile : {Shape{3, 24}, Shape{3, 8}}) {
        SCOPED_TRACE(tile[1]);
        const Outcome o = runOn(true, {spec(DType::f32, {3, 24}, tile, x)}, {{DType::f32, {3, 24}, tile, {}}},
                                [](auto& ids) { return softmaxStep(ids, -1); });
        ASSERT_EQ(o.error, Error{});
        const std::vector<float> got = floats(o.outs[0]);
        // The fast exponential is good to about 1e-4 relative.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4 * want[i]) << i;
    }
}

// 70,000 rows in one tile take a grid of (65,535, 2); the rows of the
// second grid row are normalised like the others.
TEST_F(RowNormSteps, SingleTileNormBeyondOneGridDimension) {
    const Shape s{70000, 2};
    const TensorSpec x = noiseTensor(DType::f32, s, s, 1, 2);
    const TensorSpec g = noiseTensor(DType::f32, {2}, {2}, 2), b = noiseTensor(DType::f32, {2}, {2}, 3);
    const Outcome o = matchCpu({x, g, b}, {{DType::f32, s, s, {}}},
                               [](auto& ids) { return normStep(Norm::rms, ids); }, kF32Rel);
    EXPECT_EQ(o.error, Error{}) << errorName(o.error);
}

struct Refusal {
    const char* name;
    std::vector<TensorSpec> ins;
    TensorSpec out;
    std::function<Step(const std::vector<uint32_t>&)> make;
};

TEST_F(RowNormSteps, RefusedForms) {
    const DType f32 = DType::f32, f16 = DType::f16;
    auto t = [](DType dt, Shape shape, Shape tile) { return noiseTensor(dt, shape, tile, 5); };
    auto norm = [](Norm k) { return [k](const std::vector<uint32_t>& ids) { return normStep(k, ids); }; };
    auto softmax = [](int32_t axis) { return [axis](const std::vector<uint32_t>& ids) { return softmaxStep(ids, axis); }; };
    const TensorSpec x = t(f32, {4, 24}, {4, 24}), g = t(f32, {24}, {24}), out{f32, {4, 24}, {4, 24}, {}};
    const TensorSpec xs = t(f32, {4, 24}, {4, 8}), outs{f32, {4, 24}, {4, 8}, {}};
    const TensorSpec tall = t(f32, {65536, 1}, {65536, 1}), one = t(f32, {1}, {1});
    const TensorSpec tall2 = t(f32, {65536, 2}, {65536, 1}), two = t(f32, {2}, {2});
    const Refusal cases[] = {
        {"norm of rank 1", {t(f32, {24}, {24}), g, g}, {f32, {24}, {24}, {}}, norm(Norm::layer)},
        {"gamma over two tiles, row in one", {x, t(f32, {24}, {12}), t(f32, {24}, {12})}, out, norm(Norm::layer)},
        {"gamma shorter than the row", {x, t(f32, {16}, {16}), t(f32, {16}, {16})}, out, norm(Norm::rms)},
        {"f16 output with f32 gamma", {t(f16, {4, 24}, {4, 24}), g, g}, {f16, {4, 24}, {4, 24}, {}}, norm(Norm::layer)},
        {"i32 output", {t(DType::i32, {4, 24}, {4, 24}), t(DType::i32, {24}, {24}), t(DType::i32, {24}, {24})},
         {DType::i32, {4, 24}, {4, 24}, {}}, norm(Norm::rms)},
        {"i32 x into an f32 layer norm", {t(DType::i32, {4, 24}, {4, 24}), g, g}, out, norm(Norm::layer)},
        {"i32 x into an f32 rms norm", {t(DType::i32, {4, 24}, {4, 24}), g, g}, out, norm(Norm::rms)},
        {"i32 x into a split f32 norm", {t(DType::i32, {4, 24}, {4, 8}), g, g}, outs, norm(Norm::layer)},
        {"i32 x with a residual", {t(DType::i32, {4, 24}, {4, 24}), g, g, x}, out, norm(Norm::rms_residual)},
        {"i32 residual", {x, g, g, t(DType::i32, {4, 24}, {4, 24})}, out, norm(Norm::rms_residual)},
        {"f16 norm with a residual", {t(f16, {4, 24}, {4, 24}), t(f16, {24}, {24}), t(f16, {24}, {24}),
          t(f16, {4, 24}, {4, 24})}, {f16, {4, 24}, {4, 24}, {}}, norm(Norm::rms_residual)},
        {"residual norm over a split row", {xs, g, g, xs}, outs, norm(Norm::rms_residual)},
        {"residual norm of 65,536 rows", {tall, one, one, tall}, {f32, {65536, 1}, {65536, 1}, {}},
         norm(Norm::rms_residual)},
        {"split row: gamma in one tile, beta in three", {xs, g, t(f32, {24}, {8})}, outs, norm(Norm::layer)},
        {"split row: gamma in two tiles", {xs, t(f32, {24}, {12}), t(f32, {24}, {12})}, outs, norm(Norm::layer)},
        {"split row: gamma tiled apart from the row", {xs, t(f32, {24}, {9}), t(f32, {24}, {9})}, outs,
         norm(Norm::layer)},
        {"split row: gamma shorter than the row", {xs, t(f32, {20}, {20}), t(f32, {20}, {20})}, outs,
         norm(Norm::rms)},
        {"split norm group of 65,536 rows", {tall2, two, two}, {f32, {65536, 2}, {65536, 1}, {}}, norm(Norm::rms)},
        {"softmax over axis 0", {x}, out, softmax(0)},
        {"softmax of another input type", {t(f16, {4, 24}, {4, 24})}, out, softmax(-1)},
        {"softmax of i32", {t(DType::i32, {4, 24}, {4, 24})}, {DType::i32, {4, 24}, {4, 24}, {}}, softmax(-1)},
        {"softmax of 65,536 rows in a tile", {tall}, {f32, {65536, 1}, {65536, 1}, {}}, softmax(-1)},
        {"split softmax group of 65,536 rows", {tall2}, {f32, {65536, 2}, {65536, 1}, {}}, softmax(1)},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = runOn(true, c.ins, {c.out}, c.make);
        EXPECT_EQ(o.error, Error::Unsupported) << errorName(o.error);
    }
}

// Every buffer a split-row pass binds is held to the storage-binding limit:
// the input and output tiles as well as the statistics scratch.
TEST_F(RowNormSteps, SplitRowBindingsRespectTheLimit) {
    struct Case {
        const char* name;
        Shape shape, tile;
        uint64_t limit;
        Error want;
    };
    // [4, 64] in tiles of 4 × 32: 512-byte tiles, scratch of 96 (norm) or 64
    // (softmax) bytes. [64, 4] in 64 × 1: 256-byte tiles, scratch of 2,560
    // or 1,536 bytes.
    const Case cases[] = {
        {"tiles within the limit", {4, 64}, {4, 32}, 512, Error{}},
        {"tiles above it", {4, 64}, {4, 32}, 256, Error::Unsupported},
        {"scratch above it", {64, 4}, {64, 1}, 1024, Error::Unsupported},
    };
    for (const Case& c : cases)
        for (bool softmax : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (softmax ? " softmax" : " norm"));
            const size_t cols = c.shape[1];
            const uint32_t x = tensor(noiseTensor(DType::f32, c.shape, c.tile, 1), true);
            const uint32_t g = tensor(noiseTensor(DType::f32, {cols}, {cols}, 2), true);
            const uint32_t out = tensor({DType::f32, c.shape, c.tile, {}}, true);
            uint64_t& limit = device().gpu.limits.max_storage_binding_bytes;
            const uint64_t saved = limit;
            limit = c.limit;
            const Status r = softmax ? runStep(true, StepSoftmaxTiled{out, x, -1})
                                     : runStep(true, StepLayerNormTiled{out, x, g, g, 1e-5f});
            limit = saved;
            EXPECT_EQ(r ? Error{} : r.error(), c.want);
        }
}
