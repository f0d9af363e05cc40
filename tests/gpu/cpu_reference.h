// Runs one step on the CPU backend and on the GPU over the same inputs and
// compares what each wrote: the CPU executors are the reference.
#pragma once
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "gpu_fixture.h"
#include "runtime/executable_program.h"
#include "storage/half.h"

namespace tazu::test {

using Shape = std::vector<size_t>;

struct TensorSpec {
    DType dtype;
    Shape shape, tile;
    std::vector<uint8_t> bytes;  // packed row-major; empty means zeros
};

inline size_t elemCount(const Shape& s) {
    size_t n = 1;
    for (size_t d : s) n *= d;
    return n;
}

template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    if (!b.empty()) memcpy(b.data(), v.data(), b.size());
    return b;
}

inline std::vector<uint8_t> halves(const std::vector<float>& v) {
    std::vector<uint16_t> h;
    for (float x : v) h.push_back(f32ToF16(x));
    return bytesOf(h);
}

// Deterministic values in [-amp, amp].
inline std::vector<float> noiseValues(size_t n, uint32_t seed, float amp = 1.0f) {
    std::vector<float> v(n);
    uint32_t r = seed * 2654435761u + 7;
    for (float& x : v) {
        r = r * 1664525u + 1013904223u;
        x = (float(r >> 8) / 16777216.0f * 2.0f - 1.0f) * amp;
    }
    return v;
}

// A tensor of such values (f32 or f16).
inline TensorSpec noiseTensor(DType dt, Shape s, Shape tile, uint32_t seed, float amp = 1.0f) {
    const std::vector<float> v = noiseValues(elemCount(s), seed, amp);
    return {dt, s, tile, dt == DType::f16 ? halves(v) : bytesOf(v)};
}

// Element i of a tensor's packed bytes as a double (i32, f16 and f32).
inline double elemAt(DType dt, const std::vector<uint8_t>& b, size_t i) {
    if (dt == DType::i32) {
        int32_t v;
        memcpy(&v, b.data() + 4 * i, 4);
        return v;
    }
    if (dt == DType::f16) {
        uint16_t h;
        memcpy(&h, b.data() + 2 * i, 2);
        return f16ToF32(h);
    }
    float f;
    memcpy(&f, b.data() + 4 * i, 4);
    return f;
}

// Whether `got` matches `want` within `rel` of the larger magnitude (with
// `rel` also as an absolute floor near zero); NaNs must agree.
inline bool close(double got, double want, double rel) {
    if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
    if (std::isinf(want) || std::isinf(got)) return got == want;
    const double scale = std::fmax(1.0, std::fmax(std::fabs(got), std::fabs(want)));
    return std::fabs(got - want) <= rel * scale;
}

class CpuReferenceTest : public GpuTest {
protected:
    using MakeStep = std::function<Step(const std::vector<uint32_t>& ids)>;

    struct Outcome {
        Error error = Error{};
        std::vector<std::vector<uint8_t>> outs;
    };

    uint32_t tensor(const TensorSpec& t, bool on_gpu) {
        StorageManager& st = ctx->ctx.store;
        auto id = st.createTiledTensor(t.dtype, t.shape, t.tile, {64, 0, true});
        EXPECT_TRUE(id.has_value());
        std::vector<uint8_t> b = t.bytes;
        b.resize(elemCount(t.shape) * dtypeInfo(t.dtype).block_bytes);
        EXPECT_TRUE(st.writeFromPackedScalar(*id, b).has_value());
        if (on_gpu)
            EXPECT_TRUE(
                st.moveTensor(*id, deviceRefFor(0), device().backend.devmem.iface(), t.tile, 64).has_value());
        return *id;
    }

    // One step run as a program on the GPU or the CPU backend.
    Status runStep(bool on_gpu, const Step& step) {
        const Placement where{on_gpu ? BackendKind::webgpu : BackendKind::cpu};
        ExecutableProgram p(*ctx->allocator);
        EXPECT_TRUE(p.steps.push(PlacedStep{0, step, where}));
        p.target = where;
        Backend be = on_gpu ? device().backend.iface() : ctx->ctx.backend();
        Session s = *be.createSession(ctx->ctx.store.tensorStore());
        Status r = s.execute(p);
        s.deinit();
        return r;
    }

    std::vector<uint8_t> contents(uint32_t id, const TensorSpec& t) {
        std::vector<uint8_t> got(elemCount(t.shape) * dtypeInfo(t.dtype).block_bytes);
        EXPECT_TRUE(ctx->ctx.store.readPackedAtPlacement(id, got).has_value());
        return got;
    }

    // The step over fresh tensors (inputs, then outputs, in the id list).
    Outcome runOn(bool on_gpu, const std::vector<TensorSpec>& ins, const std::vector<TensorSpec>& outs,
                  const MakeStep& make) {
        std::vector<uint32_t> ids;
        for (const TensorSpec& t : ins) ids.push_back(tensor(t, on_gpu));
        for (const TensorSpec& t : outs) ids.push_back(tensor(t, on_gpu));
        Status r = runStep(on_gpu, make(ids));
        Outcome o;
        if (!r) {
            o.error = r.error();
            return o;
        }
        for (size_t k = 0; k < outs.size(); ++k) o.outs.push_back(contents(ids[ins.size() + k], outs[k]));
        return o;
    }

    // What a relative tolerance is relative to: each element's own
    // magnitude, or the largest magnitude of the CPU's output (sums whose
    // small terms carry the rounding of the large ones, such as spectra).
    enum class RelativeTo { element, output };

    // Runs on both backends; every output must agree within `rel` (0: bit
    // for bit). Returns the GPU outcome.
    Outcome matchCpu(const std::vector<TensorSpec>& ins, const std::vector<TensorSpec>& outs, const MakeStep& make,
                     double rel, RelativeTo to = RelativeTo::element) {
        return matchCpu(ins, ins, outs, make, rel, to);
    }
    // The same where the CPU takes inputs of the same values tiled its own way.
    Outcome matchCpu(const std::vector<TensorSpec>& cpu_ins, const std::vector<TensorSpec>& gpu_ins,
                     const std::vector<TensorSpec>& outs, const MakeStep& make, double rel,
                     RelativeTo to = RelativeTo::element) {
        const Outcome cpu = runOn(false, cpu_ins, outs, make);
        Outcome gpu = runOn(true, gpu_ins, outs, make);
        EXPECT_EQ(gpu.error, cpu.error) << "gpu " << errorName(gpu.error) << ", cpu " << errorName(cpu.error);
        if (gpu.error != Error{} || cpu.error != Error{}) return gpu;
        for (size_t k = 0; k < outs.size(); ++k) {
            double largest = 0;
            for (size_t i = 0; to == RelativeTo::output && i < elemCount(outs[k].shape); ++i)
                largest = std::fmax(largest, std::fabs(elemAt(outs[k].dtype, cpu.outs[k], i)));
            size_t bad = 0;
            double worst = 0;  // in units of the tolerance's scale
            for (size_t i = 0; i < elemCount(outs[k].shape); ++i) {
                const double g = elemAt(outs[k].dtype, gpu.outs[k], i), c = elemAt(outs[k].dtype, cpu.outs[k], i);
                const double scale = to == RelativeTo::output ? std::fmax(1.0, largest)
                                                              : std::fmax(1.0, std::fmax(std::fabs(g), std::fabs(c)));
                if (!std::isnan(g - c)) worst = std::fmax(worst, std::fabs(g - c) / scale);
                const bool same = rel == 0 ? memcmp(gpu.outs[k].data() + i * dtypeInfo(outs[k].dtype).block_bytes,
                                                    cpu.outs[k].data() + i * dtypeInfo(outs[k].dtype).block_bytes,
                                                    dtypeInfo(outs[k].dtype).block_bytes) == 0
                                  : to == RelativeTo::output ? std::fabs(g - c) <= rel * scale
                                                             : close(g, c, rel);
                if (!same && bad++ < 4) ADD_FAILURE() << "output " << k << " element " << i << ": gpu " << g
                                                      << ", cpu " << c;
            }
            EXPECT_EQ(bad, 0u) << "output " << k << ", largest relative difference " << worst;
        }
        return gpu;
    }
};

}  // namespace tazu::test
