// Single-thread speed of the int8 dot-product kernels over q8_0 / q4_0
// tiles held in cache, per tier this processor runs (v3: AVX2's byte
// multiplies): the few-row product that reads B in place (decode) and the
// packer plus the packed product (prefill), on the tile shapes the executor
// issues. Shows the kernels' own cost, apart from memory and threading.
//
// Output: "in_place tier dtype m k n ns_per_block GB/s" and
// "packed tier dtype m k n pack_us gflops" lines.
// Options: --reps N (default 200 in-place calls), --n N (in-place tile
// columns, default 64: the weight tiles a model's K-major matrices get),
// --k K (in-place depth, default 256), --pair (two tiles a call through the
// pair entry, as the decode stream issues them: in_place_pair lines, whose
// blocks count both tiles), --scales gather|inserts (the q8_0 kernels'
// column scales in that form, whichever this processor takes), --hint
// t0|nta (the in-place kernels read the weights ahead with that hint), --only TIER
// DTYPE (that tier's in-place lines of that weight type alone, e.g. for perf
// stat).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend/cpu/kernels/form_switches.h"
#include "backend/cpu/multiversion/dispatch_table.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "backend/cpu/tuning/tier_choice.h"
#include "bench_util.h"

using namespace tazu;
using tazu::bench::nowSec;

namespace {

// Many short rounds, best of them: a neighbour's burst spoils only a few.
constexpr int kRounds = 40;

// A switch's value: 1 for `one`, 0 for `other`, -1 (said on stderr) for anything else.
int eitherOf(const char* option, const char* value, const char* one, const char* other) {
    if (!std::strcmp(value, one)) return 1;
    if (!std::strcmp(value, other)) return 0;
    std::fprintf(stderr, "%s takes %s or %s\n", option, one, other);
    return -1;
}

std::vector<uint8_t> blocks(size_t count, size_t bb, uint32_t seed) {
    std::vector<uint8_t> out(count * bb);
    for (uint8_t& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    const uint16_t scale = 0x2000;
    for (size_t i = 0; i < count; ++i) std::memcpy(&out[i * bb], &scale, 2);
    return out;
}

std::vector<float> floats(size_t count) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = float(int(i * 2654435761u >> 20) % 2001 - 1000) * 1e-3f;
    return v;
}

struct InPlaceShape {
    size_t k, n, reps;
    bool pair;
};

void inPlace(const char* tier, const QuantKernels& ks, bool q4, size_t m, const InPlaceShape& sh) {
    const size_t k = sh.k, n = sh.n, bb = q4 ? 18 : 34, tiles = sh.pair ? 2 : 1;
    const std::vector<uint8_t> b0 = blocks(k / 32 * n, bb, 7), b1 = blocks(k / 32 * n, bb, 9);
    const std::vector<float> a = floats(m * k);
    std::vector<float> c0(m * n), c1(m * n);
    MatmulQInPlaceFn* fn = q4 ? ks.matmul_in_place_q4_0 : ks.matmul_in_place_q8_0;
    MatmulQInPlacePairFn* pair_fn = q4 ? ks.matmul_in_place_pair_q4_0 : ks.matmul_in_place_pair_q8_0;
    const InPlaceTile t[2] = {{reinterpret_cast<uint8_t*>(c0.data()), c0.size() * 4, b0.data(), b0.size(), nullptr, 0},
                              {reinterpret_cast<uint8_t*>(c1.data()), c1.size() * 4, b1.data(), b1.size(), nullptr, 0}};
    const auto* ap = reinterpret_cast<const uint8_t*>(a.data());
    MatMulParams p{m, n, k, 0, 1.0f, 0.0f};
    p.b_once = true;  // as a decoder's weights: --hint applies
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double t0 = nowSec();
        for (size_t r = 0; r < sh.reps; ++r) {
            if (sh.pair) pair_fn(p, t, ap, a.size() * 4);
            else fn(p, t[0].c, t[0].c_len, ap, a.size() * 4, t[0].b, t[0].b_len);
        }
        best = std::min(best, (nowSec() - t0) / double(sh.reps));
    }
    const double nblocks = double(k / 32 * n * tiles);
    std::printf("%s %s %s %zu %zu %zu %.3f %.2f\n", sh.pair ? "in_place_pair" : "in_place", tier, q4 ? "q4_0" : "q8_0",
                m, k, n, best / nblocks * 1e9, double(b0.size() * tiles) / best / 1e9);
}

void packed(const char* tier, const QuantKernels& ks, bool q4, size_t m, size_t reps) {
    const size_t k = 256, n = 128, bb = q4 ? 18 : 34;
    const std::vector<uint8_t> b = blocks(k / 32 * n, bb, 11);
    const std::vector<float> a = floats(m * k);
    std::vector<float> c(m * n);
    std::vector<uint8_t> raw(ks.scratch_bytes + 64);
    uint8_t* scratch = raw.data() + (32 - reinterpret_cast<uintptr_t>(raw.data()) % 32) % 32;
    PackBTileQFn* pack = q4 ? ks.pack_b_tile_q4_0 : ks.pack_b_tile_q8_0;
    const MatMulParams p{m, n, k, 0, 1.0f, 0.0f};
    double best_pack = 1e30, best_mm = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        double t0 = nowSec();
        for (size_t r = 0; r < reps; ++r) pack(scratch, ks.scratch_bytes, k, n, b.data(), b.size());
        best_pack = std::min(best_pack, (nowSec() - t0) / double(reps));
        t0 = nowSec();
        for (size_t r = 0; r < reps / 16 + 1; ++r)
            ks.matmul_packed_b(scratch, ks.scratch_bytes, scratch, ks.packed_b_bytes, p,
                               reinterpret_cast<uint8_t*>(c.data()), c.size() * 4,
                               reinterpret_cast<const uint8_t*>(a.data()), a.size() * 4);
        best_mm = std::min(best_mm, (nowSec() - t0) / double(reps / 16 + 1));
    }
    std::printf("packed %s %s %zu %zu %zu %.2f %.1f\n", tier, q4 ? "q4_0" : "q8_0", m, k, n, best_pack * 1e6,
                2.0 * double(m * n * k) / best_mm / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    InPlaceShape sh{256, 64, 200, false};
    const char* only_tier = nullptr;
    const char* only_dtype = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            sh.reps = size_t(std::atol(argv[++i]));
        } else if (!std::strcmp(argv[i], "--n") && i + 1 < argc) {
            sh.n = size_t(std::atol(argv[++i]));
            if (sh.n == 0 || sh.n > 512) {
                std::fprintf(stderr, "--n must lie in [1, 512]\n");
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--k") && i + 1 < argc) {
            sh.k = size_t(std::atol(argv[++i]));
            if (sh.k == 0 || sh.k > 512 || sh.k % 32 != 0) {
                std::fprintf(stderr, "--k must be a multiple of 32 in [32, 512]\n");
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--pair")) {
            sh.pair = true;
        } else if (!std::strcmp(argv[i], "--scales") && i + 1 < argc) {
            const int gather = eitherOf("--scales", argv[++i], "gather", "inserts");
            if (gather < 0) return 2;
            kernels::scale_gather.store(gather);
        } else if (!std::strcmp(argv[i], "--hint") && i + 1 < argc) {
            const int nta = eitherOf("--hint", argv[++i], "nta", "t0");
            if (nta < 0) return 2;
            kernels::nta_read_ahead.store(nta);
        } else if (!std::strcmp(argv[i], "--only") && i + 2 < argc) {
            only_tier = argv[++i];
            only_dtype = argv[++i];
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const cpu::CpuFeatures f = cpu::detect().features;
    struct Tier {
        const char* name;
        bool runs;
        const DispatchTable* table;
    } tiers[] = {{"v3", f.avx2, tazu_cpu_kernels_v3()},
                 {"v3_vnni", f.avx_vnni, tazu_cpu_kernels_v3_vnni()},
                 {"v4", cpu::selectTier(f).value_or(cpu::KernelTier::v3) == cpu::KernelTier::v4,
                  tazu_cpu_kernels_v4()}};
    std::printf("q8_0 column scales: %s; weights read ahead: %s\n", kernels::useScaleGather() ? "gather" : "inserts",
                kernels::useNonTemporalReadAhead() ? "nta" : "t0");
    std::printf("columns: in_place tier dtype m k n ns_per_block GB/s | packed tier dtype m k n pack_us gflops\n");
    for (const Tier& t : tiers) {
        if (!t.runs || !t.table) {
            std::printf("skipped %s: not offered by this processor\n", t.name);
            continue;
        }
        const QuantKernels& ks = t.table->matmul_q[2];
        if (only_tier && std::strcmp(only_tier, t.name) != 0) continue;
        for (bool q4 : {false, true}) {
            if (only_dtype) {
                if (std::strcmp(only_dtype, q4 ? "q4_0" : "q8_0") == 0)
                    for (size_t m : {size_t(1), size_t(4)}) inPlace(t.name, ks, q4, m, sh);
                continue;
            }
            for (size_t m : {size_t(1), size_t(4)}) inPlace(t.name, ks, q4, m, sh);
            packed(t.name, ks, q4, 128, sh.reps / 4 + 1);
        }
    }
    return 0;
}
