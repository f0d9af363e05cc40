// One-row products over weights tiled as a decoder's are (f32 tiles of 256 x
// 64, f16 of 512 x 64; K 2048, N 5632, several such matrices so that nothing
// stays in the caches) on one thread, against a plain streaming read of the
// same bytes, in turns within one process: the tier's matrix-vector set, its
// in-order set, and the read. Each walks B as the one-row executor does -
// stacks of up to four K tiles, column tiles in order, each call told of the
// tile it reads next - and the in-order set once more one K tile per call,
// so B is read in the order it is stored, and the in-order set once more
// with the read-ahead hint this processor does not take (plain or
// non-temporal). Prints the processor, then GB/s (best and median of the
// rounds) and each product's median share of the read beside it.
//
// Usage: matvec_stream_bench [rounds=15] [matrices=6] [columns=5632]
// (a few matrices of a few hundred columns stay in the caches: the weights
// of a small model, read again on every call)
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/kernels/form_switches.h"
#include "backend/cpu/multiversion/dispatch_table.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "backend/cpu/tuning/tier_choice.h"
#include "bench_util.h"

using namespace tazu;

namespace {

constexpr size_t kK = 2048, kTn = 64, kStack = kMatvecStackMax;
size_t n_cols = 5632;  // columns of each matrix

// The model name of the first processor in /proc/cpuinfo.
std::string modelName() {
    FILE* f = std::fopen("/proc/cpuinfo", "r");
    if (!f) return "unknown";
    char line[512];
    std::string name = "unknown";
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "model name", 10) != 0) continue;
        const char* v = std::strchr(line, ':');
        if (v) name = std::string(v + 2, std::strcspn(v + 2, "\n"));
        break;
    }
    std::fclose(f);
    return name;
}

struct Weights {
    size_t es, tk, Tk, Tn, tile_bytes, matrix_bytes, count;
    uint8_t* data;
    const uint8_t* tile(size_t m, size_t t, size_t j) const {
        return data + m * matrix_bytes + (t * Tn + j) * tile_bytes;
    }
};

Weights makeWeights(size_t es, size_t count) {
    Weights w{es, es == 4 ? 256u : 512u, 0, n_cols / kTn, 0, 0, count, nullptr};
    w.Tk = kK / w.tk;
    w.tile_bytes = w.tk * kTn * es;
    w.matrix_bytes = w.Tk * w.Tn * w.tile_bytes;
    w.data = static_cast<uint8_t*>(std::aligned_alloc(4096, w.matrix_bytes * count));
    if (!w.data) std::exit(1);
    // Small values of either width (0x2000 as f16, about 2e-38 as f32 pairs).
    for (size_t i = 0; i < w.matrix_bytes * count / 2; ++i) reinterpret_cast<uint16_t*>(w.data)[i] = 0x2000;
    return w;
}

// Every matrix's one-row product through `stack`, as the one-row walk calls it.
void products(const Weights& w, MatvecStackFn* stack, const uint8_t* x, uint8_t* y, size_t depth) {
    MatvecPart parts[kStack];
    for (size_t m = 0; m < w.count; ++m)
        for (size_t t = 0; t < w.Tk; t += depth) {
            const size_t g = std::min(depth, w.Tk - t);
            for (size_t j = 0; j < w.Tn; ++j) {
                for (size_t q = 0; q < g; ++q) {
                    const uint8_t* next = j + 1 < w.Tn       ? w.tile(m, t + q, j + 1)
                                          : t + g + q < w.Tk ? w.tile(m, t + g + q, 0)
                                                             : nullptr;
                    parts[q] = {x + (t + q) * w.tk * w.es,
                                w.tk * w.es,
                                w.tile(m, t + q, j),
                                w.tile_bytes,
                                next,
                                next ? w.tile_bytes : 0,
                                q == 0 && t == 0 ? 0.0f : 1.0f};
                }
                MatMulParams p{1, kTn, w.tk, 0, 1.0f, 0.0f};
                p.b_once = true;
                if (ErrCode e = stack(p, y + j * kTn * 4, kTn * 4, parts, g); e != kOk) {
                    std::fprintf(stderr, "matvec failed: %d\n", int(e));
                    std::exit(1);
                }
            }
        }
}

// The same bytes summed in the order they are stored, four vectors at a time.
float streamRead(const Weights& w) {
    const uint8_t* p = w.data;
    const size_t n = w.matrix_bytes * w.count;
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (size_t o = 0; o < n; o += 128) {
        s0 = _mm256_add_ps(s0, _mm256_load_ps(reinterpret_cast<const float*>(p + o)));
        s1 = _mm256_add_ps(s1, _mm256_load_ps(reinterpret_cast<const float*>(p + o + 32)));
        s2 = _mm256_add_ps(s2, _mm256_load_ps(reinterpret_cast<const float*>(p + o + 64)));
        s3 = _mm256_add_ps(s3, _mm256_load_ps(reinterpret_cast<const float*>(p + o + 96)));
    }
    float out[8];
    _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    return out[0];
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 15;
    const size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 6;
    if (argc > 3) n_cols = std::max<size_t>(kTn, std::strtoul(argv[3], nullptr, 10) / kTn * kTn);
    const cpu::CpuInfo info = cpu::detect();
    const cpu::KernelTier tier = bench::must(cpu::selectTier(info.features, cpu::tierCapFromEnv()), "tier");
    static const char* const kTierNames[] = {"v3", "v3_vnni", "v4_novnni", "v4"};
    const DispatchTable& table = *cpu::tierTable(tier);
    const bool nta = kernels::useNonTemporalReadAhead();
    std::printf("processor: %s (family %u, model %u, L3 %llu KB), tier %s, %s matrix-vector set chosen here, %s "
                "read-ahead hint for weights read once\n",
                modelName().c_str(), info.family, info.model, (unsigned long long)(info.l3_bytes >> 10),
                kTierNames[size_t(tier)], cpu::matvecReadsInOrder(info) ? "in-order" : "default",
                nta ? "non-temporal" : "plain");

    std::vector<uint8_t> x(kK * 4), y(n_cols * 4);
    for (size_t i = 0; i < kK; ++i) reinterpret_cast<uint16_t*>(x.data())[i] = 0x3c00;
    volatile float sink = 0;
    for (const size_t es : {size_t(4), size_t(2)}) {
        const Weights w = makeWeights(es, count);
        const bool half = es == 2;
        struct Way {
            const char* name;
            MatvecStackFn* fn;
            size_t depth;
            int hint;  // -1: the processor's pick
            std::vector<double> gbs, share;
        } ways[] = {
            {"default set", half ? table.matvec.matvec_f16_f32c_stack : table.matvec.matvec_f32_stack, kStack, -1},
            {"in-order set",
             half ? table.matvec_in_order.matvec_f16_f32c_stack : table.matvec_in_order.matvec_f32_stack, kStack,
             -1},
            {"in-order, 1 K",
             half ? table.matvec_in_order.matvec_f16_f32c_stack : table.matvec_in_order.matvec_f32_stack, 1, -1},
            {nta ? "in-order, t0" : "in-order, nta",
             half ? table.matvec_in_order.matvec_f16_f32c_stack : table.matvec_in_order.matvec_f32_stack, kStack,
             nta ? 0 : 1}};
        std::vector<double> read;
        const double bytes = double(w.matrix_bytes * w.count);
        sink = sink + streamRead(w);
        for (size_t r = 0; r < rounds; ++r)
            for (Way& way : ways) {
                double t0 = bench::nowSec();
                sink = sink + streamRead(w);
                const double rd = bytes / (bench::nowSec() - t0) / 1e9;
                read.push_back(rd);
                kernels::nta_read_ahead.store(way.hint);
                t0 = bench::nowSec();
                products(w, way.fn, x.data(), y.data(), way.depth);
                way.gbs.push_back(bytes / (bench::nowSec() - t0) / 1e9);
                way.share.push_back(way.gbs.back() / rd);
            }
        std::printf("%s weights, %zu MB: streaming read %.2f GB/s best, %.2f median\n", half ? "f16" : "f32",
                    size_t(bytes / 1e6), *std::max_element(read.begin(), read.end()), median(read));
        for (const Way& way : ways)
            std::printf("  %-13s %6.2f GB/s best, %6.2f median; %.2f of the read beside it (median)\n", way.name,
                        *std::max_element(way.gbs.begin(), way.gbs.end()), median(way.gbs), median(way.share));
        std::free(w.data);
    }
    return 0;
}
