// Single-thread throughput of the GEMM over q8_0 and q4_0 weights with f32
// arithmetic (the v3 tier's sets, the class the backend picks for this L2).
//
// C = A*B issued the way the CPU executor issues it: A, B and C held as
// separate tiles (M whole, K cut at kc, N at nc), B tiles stored K-major in
// blocks of 32, and for every (column tile, K tile) one packer call followed
// by one matmul_packed_b over all rows, beta 0 for the first K tile and 1
// after. Packing is timed.
//
// Output: one "key value" line per measurement (read by qgemm_peer.py).
// Options: --class small|medium|large, --reps N, --only MxKxN (one shape).
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend/cpu/multiversion/dispatch_table.h"
#include "backend/cpu/tuning/cpu_probe.h"
#include "backend/cpu/tuning/tier_choice.h"
#include "bench_util.h"

using namespace tazu;
using tazu::bench::nowSec;

namespace {

struct Shape {
    size_t m, k, n;
};
// Decode-like single rows and small batches, then prefill-like blocks.
const Shape kShapes[] = {{1, 4096, 4096}, {16, 4096, 4096}, {128, 2048, 2048}, {512, 2048, 2048},
                         {2048, 2048, 2048}};

uint32_t next(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// A tiled product with quantized B; `deq` keeps the dequantised weights of
// one spot-checked column.
struct QGemm {
    size_t M, K, N, kc, nc, kt, nt, block_bytes;
    std::vector<std::vector<float>> a;          // [kt]      M x kw
    std::vector<std::vector<uint8_t>> b;        // [kt][nt]  K-major blocks
    std::vector<std::vector<float>> c;          // [nt]      M x nw
    size_t kw(size_t tk) const { return tk + 1 < kt ? kc : K - tk * kc; }
    size_t nw(size_t tn) const { return tn + 1 < nt ? nc : N - tn * nc; }
};

QGemm make(const Shape& s, const QuantKernels& ks, bool q4) {
    QGemm g{s.m, s.k, s.n, ks.tuning.kc, ks.tuning.nc, 0, 0, q4 ? 18u : 34u, {}, {}, {}};
    g.kt = (g.K + g.kc - 1) / g.kc;
    g.nt = (g.N + g.nc - 1) / g.nc;
    uint32_t seed = 12345;
    g.a.resize(g.kt);
    g.b.resize(g.kt * g.nt);
    for (size_t tk = 0; tk < g.kt; ++tk) {
        g.a[tk].resize(g.M * g.kw(tk));
        for (float& x : g.a[tk]) x = float(int(next(seed) % 2001) - 1000) * 1e-3f;
        for (size_t tn = 0; tn < g.nt; ++tn) {
            std::vector<uint8_t>& t = g.b[tk * g.nt + tn];
            t.resize(g.kw(tk) / 32 * g.nw(tn) * g.block_bytes);
            for (size_t i = 0; i < t.size(); i += g.block_bytes) {
                const uint16_t h = 0x2000 + uint16_t(next(seed) % 0x400);  // about 0.008 .. 0.016
                std::memcpy(&t[i], &h, 2);
                for (size_t j = 2; j < g.block_bytes; ++j) t[i + j] = uint8_t(next(seed));
            }
        }
    }
    g.c.resize(g.nt);
    for (size_t tn = 0; tn < g.nt; ++tn) g.c[tn].assign(g.M * g.nw(tn), 0.0f);
    return g;
}

bool run(QGemm& g, const QuantKernels& ks, uint8_t* scratch, bool q4) {
    PackBTileQFn* const pack = q4 ? ks.pack_b_tile_q4_0 : ks.pack_b_tile_q8_0;
    for (size_t tn = 0; tn < g.nt; ++tn) {
        for (size_t tk = 0; tk < g.kt; ++tk) {
            const size_t k = g.kw(tk), n = g.nw(tn);
            const std::vector<uint8_t>& bt = g.b[tk * g.nt + tn];
            if (pack(scratch, ks.scratch_bytes, k, n, bt.data(), bt.size()) != 0) return false;
            MatMulParams p;
            p.m = g.M;
            p.n = n;
            p.k = k;
            p.beta = tk == 0 ? 0.0f : 1.0f;
            if (ks.matmul_packed_b(scratch, ks.scratch_bytes, scratch, ks.packed_b_bytes, p,
                                   reinterpret_cast<uint8_t*>(g.c[tn].data()), g.c[tn].size() * 4,
                                   reinterpret_cast<const uint8_t*>(g.a[tk].data()), g.a[tk].size() * 4) != 0)
                return false;
        }
    }
    return true;
}

float weight(const QGemm& g, size_t r, size_t j, bool q4) {
    const size_t tk = r / g.kc, tn = j / g.nc, rr = r % g.kc, jj = j % g.nc, n = g.nw(tn);
    const uint8_t* blk = g.b[tk * g.nt + tn].data() + (rr / 32 * n + jj) * g.block_bytes;
    uint16_t h;
    std::memcpy(&h, blk, 2);
    const size_t t = rr % 32;
    const int v = q4 ? ((t % 2 ? blk[2 + t / 2] >> 4 : blk[2 + t / 2] & 15) - 8) : int(int8_t(blk[2 + t]));
    return _cvtsh_ss(h) * float(v);
}

bool spotCheck(const QGemm& g, size_t i, size_t j, bool q4) {
    double ref = 0;
    for (size_t r = 0; r < g.K; ++r) ref += double(g.a[r / g.kc][i * g.kw(r / g.kc) + r % g.kc]) * weight(g, r, j, q4);
    const double got = g.c[j / g.nc][i * g.nw(j / g.nc) + j % g.nc];
    return std::fabs(got - ref) <= 1e-3 * (1.0 + std::fabs(ref));
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    int forced_class = -1;
    Shape only{0, 0, 0};
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) reps = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc)
            std::sscanf(argv[++i], "%zux%zux%zu", &only.m, &only.k, &only.n);
        else if (!std::strcmp(argv[i], "--class") && i + 1 < argc) {
            const char* c = argv[++i];
            forced_class = !std::strcmp(c, "small") ? 0 : !std::strcmp(c, "medium") ? 1 : 2;
        }
    }
    const DispatchTable* table = tazu_cpu_kernels_v3();
    const uint64_t l2 = cpu::detect().l2_bytes;
    const size_t cls = forced_class >= 0 ? size_t(forced_class) : size_t(cpu::pickQuant(table->matmul_q, l2));
    const QuantKernels& ks = table->matmul_q[cls];
    const char* names[] = {"small", "medium", "large"};
    std::printf("tier v3\nl2_bytes %llu\nclass %s\nkc %llu\nnc %llu\n", (unsigned long long)l2, names[cls],
                (unsigned long long)ks.tuning.kc, (unsigned long long)ks.tuning.nc);

    void* mem = nullptr;
    if (posix_memalign(&mem, 64, ks.scratch_bytes) != 0) return 1;
    uint8_t* scratch = static_cast<uint8_t*>(mem);
    for (int q4 = 0; q4 < 2; ++q4) {
        for (const Shape& s : kShapes) {
            if (only.m != 0 && (s.m != only.m || s.k != only.k || s.n != only.n)) continue;
            QGemm g = make(s, ks, q4 != 0);
            if (!run(g, ks, scratch, q4 != 0) || !spotCheck(g, s.m - 1, s.n / 3, q4 != 0) ||
                !spotCheck(g, s.m / 2, s.n - 1, q4 != 0)) {
                std::fprintf(stderr, "qgemm %zux%zux%zu failed or wrong\n", s.m, s.k, s.n);
                return 1;
            }
            const double flop = 2.0 * double(s.m) * double(s.k) * double(s.n);
            const int r = flop > 4e9 ? (reps + 1) / 2 : reps * 2;
            double best = 1e30;
            for (int it = 0; it < r; ++it) {
                const double t0 = nowSec();
                run(g, ks, scratch, q4 != 0);
                best = std::min(best, nowSec() - t0);
            }
            std::printf("%s_%zux%zux%zu %.3f\n", q4 ? "q4_0" : "q8_0", s.m, s.k, s.n, flop / best / 1e9);
        }
    }
    free(mem);
    return 0;
}
