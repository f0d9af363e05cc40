// Single-thread throughput of the f32 GEMM and the matrix-vector kernels,
// reached through the tier table this processor selects.
//
// GEMM: C = A*B on square shapes, issued the way the CPU executor issues them:
// A, B and C held as separate tiles (M whole, K cut at kc, N at nc), and for
// every (column tile, K tile) one pack_b_tile followed by one matmul_packed_b
// over all rows, beta 0 for the first K tile and 1 after. Packing is timed.
// Matrix-vector: y = x*W for 1 x 4096 x 4096 in f32 and f16, reported as GB/s
// of weights read, next to a plain streaming read of the same bytes.
//
// Output: one "key value" line per measurement (read by gemm_peer.py), then a
// short human summary. Options: --class small|medium|large, --tier v3|v3_vnni|v4
// (the processor must offer it), --reps N, --call M,N,K,LDC (only time one
// packed-A-and-B call of that shape, C += A*B with A's rows kc apart, over and
// over with its operands in cache: the micro-kernels' own rate on one shape).
#include <immintrin.h>
#include <sched.h>
#include <time.h>

#include <cpuid.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>

#include "backend/cpu/multiversion/dispatch_table.h"
#include "bench_util.h"

using namespace tazu;
using tazu::bench::nowSec;

namespace {

// Callers use the result without a null check, because a failed allocation ends the process here.
// The 64-byte alignment also meets the 32-byte alignment that the aligned loads in readOnce need.
// A request for zero bytes becomes 64, so the result does not depend on how the allocator treats
// size zero. The contents are uninitialised, and the block is released with free.
void* alignedAlloc(size_t bytes) {
    void* p = nullptr;
    if (posix_memalign(&p, 64, bytes ? bytes : 64) != 0) {
        std::fprintf(stderr, "out of memory\n");
        std::exit(1);
    }
    return p;
}

// Level-2 cache bytes from CPUID leaf 4 (largest level-2 entry), 0 if unknown.
uint64_t l2Bytes() {
    unsigned a, b, c, d;
    // Leaf 4 may only be queried once the processor reports it as available; otherwise the
    // registers could describe some other leaf.
    if (__get_cpuid_max(0, nullptr) < 4) return 0;
    uint64_t best = 0;
    for (unsigned sub = 0;; ++sub) {
        __cpuid_count(4, sub, a, b, c, d);
        // Type 0 marks the end of the cache list and is the loop's only way out. If the first
        // entry already has it, the result stays 0 and pickClass falls back to medium.
        if ((a & 31u) == 0) break;
        if (((a >> 5) & 7u) != 2) continue;
        // CPUID stores each of these fields as its value minus one. With 16 ways, 1 partition,
        // 64-byte lines and 2048 sets, the product is 16 * 1 * 64 * 2048 = 2097152 bytes. The set
        // count in c gets the same plus one on the next line, after widening to 64 bits.
        const uint64_t ways = (b >> 22) + 1, parts = ((b >> 12) & 0x3ffu) + 1, line = (b & 0xfffu) + 1;
        const uint64_t bytes = ways * parts * line * (uint64_t(c) + 1);
        if (bytes > best) best = bytes;
    }
    return best;
}

// The backend's rule: largest class whose B tile fits 3/4 of L2; medium when
// L2 is unknown or at least 1 MiB and nothing above small fits.
PackedVariantId pickClass(const DispatchTable& t, uint64_t l2) {
    if (l2 == 0) return PackedVariantId::medium;
    const uint64_t budget = 3 * l2 / 4;
    size_t best = 0;
    for (size_t i = 0; i < kPackedVariantCount; ++i) {
        // The factor 4 is the size of an f32, so this compares the bytes of one full kc x nc tile
        // with the budget. With 1 MiB of L2 the budget is 786432 bytes, and a 512 x 256 tile takes
        // 524288 and fits. A later index replaces an earlier one, so the result is the largest
        // fitting class only while the classes are listed in rising tile size.
        if (4 * t.matmul[i].tuning.kc * t.matmul[i].tuning.nc <= budget) best = i;
    }
    // The loop leaves best at 0 both when only the small class fits and when none does, so this
    // test covers both cases.
    if (l2 >= 1048576 && best == 0) best = 1;
    return PackedVariantId(best);
}

const char* className(PackedVariantId id) {
    return id == PackedVariantId::small ? "small" : id == PackedVariantId::medium ? "medium" : "large";
}

// ---- FMA peak -------------------------------------------------------------
// Twelve independent multiply-add chains kept in registers, enough to cover
// the latency of both FMA ports.
#define TZ_PEAK_BODY(FMA, T, SETV)                                                               \
    T a0 = SETV(1), a1 = SETV(2), a2 = SETV(3), a3 = SETV(4), a4 = SETV(5), a5 = SETV(6);      \
    T a6 = SETV(7), a7 = SETV(8), a8 = SETV(9), a9 = SETV(10), a10 = SETV(11), a11 = SETV(12); \
    const T x = SETV(0.999999f), y = SETV(1e-7f);                                            \
    const double t0 = nowSec();                                                              \
    for (long it = 0; it < iters; ++it) {                                                    \
        a0 = FMA(a0, x, y); a1 = FMA(a1, x, y); a2 = FMA(a2, x, y); a3 = FMA(a3, x, y);      \
        a4 = FMA(a4, x, y); a5 = FMA(a5, x, y); a6 = FMA(a6, x, y); a7 = FMA(a7, x, y);      \
        a8 = FMA(a8, x, y); a9 = FMA(a9, x, y); a10 = FMA(a10, x, y); a11 = FMA(a11, x, y);  \
        __asm__ volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3), "+v"(a4), "+v"(a5)); \
    }                                                                                        \
    const double dt = nowSec() - t0;                                                         \
    T s = a0 + a1 + a2 + a3 + a4 + a5 + a6 + a7 + a8 + a9 + a10 + a11;                       \
    float out[64];                                                                           \
    std::memcpy(out, &s, sizeof s);                                                          \
    if (out[0] == 12345.0f) std::puts("");

// The target attribute allows AVX-512 instructions in this function alone, so the rest of the
// program does not come to depend on them. Call it only on a processor that has them; main does so
// when the chosen table reports 16 lanes.
__attribute__((target("avx512f"))) double peakAvx512(long iters) {
    // Each step multiplies by just under 1 and adds 1e-7, which draws every chain towards about
    // 0.1, so the values neither overflow nor sink into slow denormals. One iteration counts as 12
    // chains * 16 lanes * 2 operations = 384 flops. The final sum is compared with a number it
    // does not reach, so that the work has a visible use.
    TZ_PEAK_BODY(_mm512_fmadd_ps, __m512, _mm512_set1_ps)
    return double(iters) * 12 * 16 * 2 / dt / 1e9;
}

// Same loop with 8 lanes, so one iteration counts as 12 * 8 * 2 = 192 flops.
double peakAvx2(long iters) {
    TZ_PEAK_BODY(_mm256_fmadd_ps, __m256, _mm256_set1_ps)
    return double(iters) * 12 * 8 * 2 / dt / 1e9;
}
#undef TZ_PEAK_BODY

// ---- streaming read bandwidth ---------------------------------------------
// Sum of a buffer, with software prefetch `dist` bytes ahead (0: none). The
// best over a few distances is the read bandwidth one core can reach here.
double readOnce(const float* p, size_t n, size_t dist, float* sink) {
    const double t0 = nowSec();
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    const char* base = reinterpret_cast<const char*>(p);
    for (size_t i = 0; i + 32 <= n; i += 32) {
        if (dist) {
            // One iteration reads 32 floats, which is 128 bytes or two cache lines, hence two
            // prefetches. Near the end of the buffer the address runs past it, which is harmless
            // because a prefetch is only a hint and does not fault.
            _mm_prefetch(base + i * 4 + dist, _MM_HINT_T0);
            _mm_prefetch(base + i * 4 + dist + 64, _MM_HINT_T0);
        }
        s0 = _mm256_add_ps(s0, _mm256_load_ps(p + i));
        s1 = _mm256_add_ps(s1, _mm256_load_ps(p + i + 8));
        s2 = _mm256_add_ps(s2, _mm256_load_ps(p + i + 16));
        s3 = _mm256_add_ps(s3, _mm256_load_ps(p + i + 24));
    }
    const double dt = nowSec() - t0;
    float tmp[8];
    _mm256_storeu_ps(tmp, _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    *sink += tmp[0];
    return dt;
}

// Keeps the shortest time over all distances and repetitions, so a distance that does not suit
// this machine cannot lower the result.
double readBandwidth(const float* p, size_t n, int reps) {
    double best = 1e30;
    float sink = 0;
    const size_t dists[] = {0, 1024, 4096, 16384, 65536};
    for (size_t d : dists) {
        for (int r = 0; r < reps; ++r) {
            const double dt = readOnce(p, n, d, &sink);
            if (dt < best) best = dt;
        }
    }
    if (sink == 12345.0f) std::puts("");
    return double(n) * 4 / best / 1e9;
}

void fillRandom(float* p, size_t n, uint32_t seed) {
    uint32_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        // A linear congruential step modulo 2^32, so the same seed gives the same data on each
        // run. The low 8 bits are dropped because they repeat with short periods. The cast to
        // signed comes before subtracting 1000, since an unsigned difference would wrap; the
        // values run from -1 to 1 in steps of 0.001.
        s = s * 1664525u + 1013904223u;
        p[i] = float(int32_t(s >> 8) % 2001 - 1000) * 1e-3f;
    }
}

struct TiledGemm {
    size_t M, N, K, kc, nc, kt, nt;
    float** a_tiles;  // [kt]      M x kw
    float** b_tiles;  // [kt][nt]  kw x nw
    float** c_tiles;  // [nt]      M x nw
    // All tiles but the last are kc wide, and the last takes what remains. For K = 1024 and kc =
    // 384 there are 3 tiles of widths 384, 384 and 256. nw does the same for columns.
    size_t kw(size_t tk) const { return tk + 1 < kt ? kc : K - tk * kc; }
    size_t nw(size_t tn) const { return tn + 1 < nt ? nc : N - tn * nc; }
};

TiledGemm makeGemm(size_t S, const F32Kernels& ks) {
    TiledGemm g{S, S, S, ks.tuning.kc, ks.tuning.nc, 0, 0, nullptr, nullptr, nullptr};
    // Rounds up, so that a partial tile at the edge gets its own entry; kw and nw rely on this
    // count to recognise the last tile.
    g.kt = (S + g.kc - 1) / g.kc;
    g.nt = (S + g.nc - 1) / g.nc;
    g.a_tiles = static_cast<float**>(alignedAlloc(g.kt * sizeof(float*)));
    g.b_tiles = static_cast<float**>(alignedAlloc(g.kt * g.nt * sizeof(float*)));
    g.c_tiles = static_cast<float**>(alignedAlloc(g.nt * sizeof(float*)));
    for (size_t tk = 0; tk < g.kt; ++tk) {
        g.a_tiles[tk] = static_cast<float*>(alignedAlloc(g.M * g.kw(tk) * 4));
        fillRandom(g.a_tiles[tk], g.M * g.kw(tk), uint32_t(11 + tk));
        for (size_t tn = 0; tn < g.nt; ++tn) {
            // A reference into the pointer table, so the allocation below is stored there
            // directly. Tiles are ordered by K tile first, then by column tile, and runGemm and
            // spotCheck use the same index.
            float*& b = g.b_tiles[tk * g.nt + tn];
            b = static_cast<float*>(alignedAlloc(g.kw(tk) * g.nw(tn) * 4));
            fillRandom(b, g.kw(tk) * g.nw(tn), uint32_t(101 + tk * 7 + tn));
        }
    }
    for (size_t tn = 0; tn < g.nt; ++tn) {
        g.c_tiles[tn] = static_cast<float*>(alignedAlloc(g.M * g.nw(tn) * 4));
        std::memset(g.c_tiles[tn], 0, g.M * g.nw(tn) * 4);
    }
    return g;
}

// Returns false at the first kernel call that reports a nonzero code. The scratch area must hold
// at least a full packed tile of kc * nc floats, and its contents are overwritten for each tile
// pair.
bool runGemm(const TiledGemm& g, const F32Kernels& ks, uint8_t* scratch, size_t scratch_len) {
    for (size_t tn = 0; tn < g.nt; ++tn) {
        for (size_t tk = 0; tk < g.kt; ++tk) {
            const size_t k = g.kw(tk), n = g.nw(tn);
            // The packed tile goes to the start of scratch, and the product below reads it from
            // that same address. Each pack must therefore be followed by its product before the
            // next tile is packed.
            if (ks.pack_b_tile(scratch, scratch_len, k, n,
                               reinterpret_cast<const uint8_t*>(g.b_tiles[tk * g.nt + tn]),
                               k * n * 4) != 0)
                return false;
            MatMulParams p;
            p.m = g.M;
            p.n = n;
            p.k = k;
            // Rows of a C tile lie directly behind one another, n floats apart, and 0 is passed
            // for that layout. spotCheck reads C with the same spacing.
            p.ldc = 0;
            p.alpha = 1.0f;
            // The K tiles of one column tile add into the same C tile, so tile 0 has to come
            // first. Its beta of 0 discards the result of the previous run, which lets the timed
            // loop repeat the product without clearing C.
            p.beta = tk == 0 ? 0.0f : 1.0f;
            if (ks.matmul_packed_b(scratch, scratch_len, reinterpret_cast<const float*>(scratch),
                                   g.kc * g.nc, p, reinterpret_cast<uint8_t*>(g.c_tiles[tn]),
                                   g.M * n * 4,
                                   reinterpret_cast<const uint8_t*>(g.a_tiles[tk]),
                                   g.M * k * 4) != 0)
                return false;
        }
    }
    return true;
}

// Spot check of one output element against a double-precision dot product.
bool spotCheck(const TiledGemm& g, size_t i, size_t j) {
    // Finds the tile that holds column j and the column inside it: with nc = 256, column 700 is
    // column 188 of tile 2.
    const size_t tn = j / g.nc, jj = j % g.nc;
    double ref = 0;
    for (size_t tk = 0; tk < g.kt; ++tk) {
        const size_t k = g.kw(tk), n = g.nw(tn);
        for (size_t r = 0; r < k; ++r)
            ref += double(g.a_tiles[tk][i * k + r]) * double(g.b_tiles[tk * g.nt + tn][r * n + jj]);
    }
    const double got = g.c_tiles[tn][i * g.nw(tn) + jj];
    // The 1 added to the reference keeps an absolute margin when the exact value is near zero: a
    // reference of 0 allows 0.001 and one of 100 allows 0.101. A NaN in the output fails the
    // comparison and is reported as wrong.
    return std::fabs(got - ref) <= 1e-3 * (1.0 + std::fabs(ref));
}

// One matmul_packed_ab call of m x n x k (C rows ldc apart, beta 1) repeated
// with A, B and C warm: best GFLOP/s over `reps` batches of calls.
double callRate(const F32Kernels& ks, size_t m, size_t n, size_t k, size_t ldc, int reps) {
    const size_t kc = ks.tuning.kc, nr = ks.tuning.nr;
    // B is sized in whole panels of nr columns, so n = 50 with nr = 32 takes 64 columns of kc
    // floats. The last row of C needs only n floats: m = 6, ldc = 64 and n = 48 give 5 * 64 + 48 =
    // 368. m must be at least 1, or m - 1 would wrap.
    const size_t a_len = (m + 6) * kc, b_len = (n + nr - 1) / nr * nr * kc, c_len = (m - 1) * ldc + n;
    float* a = static_cast<float*>(alignedAlloc(a_len * 4));
    float* b = static_cast<float*>(alignedAlloc(b_len * 4));
    float* c = static_cast<float*>(alignedAlloc(c_len * 4));
    fillRandom(a, a_len, 3);
    fillRandom(b, b_len, 5);
    std::memset(c, 0, c_len * 4);
    const MatMulParams p{m, n, k, ldc, 1.0f, 1.0f};
    // One batch holds about 2e7 multiply-adds, long enough for the clock to resolve. A 6 x 64 x
    // 256 call has 98304 of them, so a batch makes 203 calls; a shape above 2e7 is still called
    // once.
    const size_t calls = std::max<size_t>(1, size_t(2e7 / (double(m) * n * k)));
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        const double t0 = nowSec();
        for (size_t i = 0; i < calls; ++i) {
            if (ks.matmul_packed_ab(a, a_len, b, b_len, p, reinterpret_cast<uint8_t*>(c), c_len * 4) != 0) {
                std::fprintf(stderr, "call failed\n");
                std::exit(1);
            }
        }
        best = std::min(best, nowSec() - t0);
    }
    std::free(a);
    std::free(b);
    std::free(c);
    return 2.0 * double(m) * n * k * calls / best / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    int forced_class = -1;
    size_t call[4] = {0, 0, 0, 0};
    const char* forced_tier = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--tier") && i + 1 < argc) forced_tier = argv[++i];
        if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) reps = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--call") && i + 1 < argc) {
            // All four numbers must be read, otherwise the program stops instead of timing a
            // half-filled shape.
            if (std::sscanf(argv[++i], "%zu,%zu,%zu,%zu", &call[0], &call[1], &call[2], &call[3]) != 4) {
                std::fprintf(stderr, "--call wants M,N,K,LDC\n");
                return 1;
            }
        }
        else if (!std::strcmp(argv[i], "--class") && i + 1 < argc) {
            const char* c = argv[++i];
            // The number is used directly as a PackedVariantId and as an index into the matmul
            // table. Any word other than small or medium selects large.
            forced_class = !std::strcmp(c, "small") ? 0 : !std::strcmp(c, "medium") ? 1 : 2;
        }
    }

    const DispatchTable* table;
    const char* tier;
    if (forced_tier) {
        tier = forced_tier;
        // Any name other than v4 and v3_vnni takes the v3 table.
        table = !std::strcmp(tier, "v4")        ? tazu_cpu_kernels_v4()
                : !std::strcmp(tier, "v3_vnni") ? tazu_cpu_kernels_v3_vnni()
                                                : tazu_cpu_kernels_v3();
    } else if (__builtin_cpu_supports("avx512f") || __builtin_cpu_supports("avx512vnni")) {
        table = tazu_cpu_kernels_v4();
        tier = "v4";
    } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni")) {
        table = tazu_cpu_kernels_v3_vnni();
        tier = "v3_vnni";
    } else {
        table = tazu_cpu_kernels_v3();
        tier = "v3";
    }
    const uint64_t l2 = l2Bytes();
    const PackedVariantId cls = forced_class >= 0 ? PackedVariantId(forced_class) : pickClass(*table, l2);
    const F32Kernels& ks = table->matmul[size_t(cls)];

    // The peak is measured at the vector width of the chosen table, not at the widest this
    // processor has. The fractions printed later therefore compare a kernel with what its own
    // width can reach.
    const double peak = table->lanes == 16 ? peakAvx512(200000000 / 12) : peakAvx2(200000000 / 12);
    std::printf("tier %s\nlanes %u\nl2_bytes %llu\nclass %s\nkc %llu\nnc %llu\npeak_gflops %.2f\n", tier,
                table->lanes, (unsigned long long)l2, className(cls), (unsigned long long)ks.tuning.kc,
                (unsigned long long)ks.tuning.nc, peak);

    if (call[0] != 0) {
        // callRate spaces A's rows kc apart and sizes B for kc by the rounded-up n, so a larger k
        // would run from one row of A into the next. An ldc below n would make rows of C overlap.
        if (call[2] > ks.tuning.kc || call[1] > ks.tuning.nc || call[3] < call[1]) {
            std::fprintf(stderr, "--call: k <= kc, n <= nc and ldc >= n\n");
            return 1;
        }
        const double gf = callRate(ks, call[0], call[1], call[2], call[3], reps * 20);
        std::printf("call_gflops %.2f\ncall_peak_frac %.3f\n", gf, gf / peak);
        return 0;
    }

    // The scratch size comes from the kernel class and not from the matrix size, so one buffer
    // serves all the sizes below.
    const size_t scratch_len = ks.scratch_bytes;
    uint8_t* scratch = static_cast<uint8_t*>(alignedAlloc(scratch_len));

    const size_t sizes[] = {256, 512, 1024, 2048};
    for (size_t S : sizes) {
        TiledGemm g = makeGemm(S, ks);
        // This untimed run brings code and data into use before the clock starts, and fills C for
        // the spot checks.
        if (!runGemm(g, ks, scratch, scratch_len)) {
            std::fprintf(stderr, "gemm %zu failed\n", S);
            return 1;
        }
        // The two elements lie in the last column and in the last row, so the check reaches the
        // edge of the tiling. For S = 1024 they are (341, 1023) and (1023, 512).
        if (!spotCheck(g, S / 3, S - 1) || !spotCheck(g, S - 1, S / 2)) {
            std::fprintf(stderr, "gemm %zu wrong result\n", S);
            return 1;
        }
        // Small products finish quickly and get more repetitions. With reps at 5, sizes 256 and
        // 512 run 40 times, 1024 runs 5 times and 2048 runs 3 times.
        const int r = S >= 2048 ? (reps + 1) / 2 : reps * (S <= 512 ? 8 : 1);
        double best = 1e30;
        for (int it = 0; it < r; ++it) {
            const double t0 = nowSec();
            runGemm(g, ks, scratch, scratch_len);
            const double dt = nowSec() - t0;
            if (dt < best) best = dt;
        }
        const double gf = 2.0 * double(S) * S * S / best / 1e9;
        std::printf("gemm_f32_%zu %.2f\ngemm_f32_%zu_peak_frac %.3f\n", S, gf, S, gf / peak);
    }

    // Matrix-vector, 1 x 4096 x 4096.
    const size_t K = 4096, N = 4096;
    float* w = static_cast<float*>(alignedAlloc(K * N * 4));
    uint16_t* wh = static_cast<uint16_t*>(alignedAlloc(K * N * 2));
    float* x = static_cast<float*>(alignedAlloc(K * 4));
    uint16_t* xh = static_cast<uint16_t*>(alignedAlloc(K * 2));
    float* y = static_cast<float*>(alignedAlloc(N * 4));
    uint16_t* yh = static_cast<uint16_t*>(alignedAlloc(N * 2));
    fillRandom(w, K * N, 7);
    fillRandom(x, K, 9);
    // Rounding mode 0 is round to nearest. The inputs lie between -1 and 1, so none can overflow
    // the f16 range.
    for (size_t i = 0; i < K * N; ++i) wh[i] = _cvtss_sh(w[i], 0);
    for (size_t i = 0; i < K; ++i) xh[i] = _cvtss_sh(x[i], 0);
    MatMulParams mp;
    mp.m = 1;
    mp.n = N;
    mp.k = K;
    const int mv_reps = reps * 4;
    double bw_f32 = 0, bw_f16 = 0;
    // Pass 0 times the f32 kernel and pass 1 the f16 one. The rates count only the bytes of W; x
    // and y have 4096 elements each against 16777216 in W.
    for (int half = 0; half < 2; ++half) {
        double best = 1e30;
        for (int it = 0; it < mv_reps + 1; ++it) {
            const double t0 = nowSec();
            const ErrCode e =
                half ? table->matvec.matvec_f16(mp, reinterpret_cast<uint8_t*>(yh), N * 2,
                                                reinterpret_cast<const uint8_t*>(xh), K * 2,
                                                reinterpret_cast<const uint8_t*>(wh), K * N * 2)
                     : table->matvec.matvec_f32(mp, reinterpret_cast<uint8_t*>(y), N * 4,
                                                reinterpret_cast<const uint8_t*>(x), K * 4,
                                                reinterpret_cast<const uint8_t*>(w), K * N * 4);
            const double dt = nowSec() - t0;
            if (e != 0) {
                std::fprintf(stderr, "matvec failed\n");
                return 1;
            }
            // Run 0 serves as warm-up and is left out, which is why the loop makes one run more
            // than mv_reps.
            if (it > 0 && dt < best) best = dt;
        }
        (half ? bw_f16 : bw_f32) = double(K * N * (half ? 2 : 4)) / best / 1e9;
    }
    // f16 x and W into an f32 y: the matrix-vector kernel, and the packed
    // route such products took before it (per 512 x 256 tile of W, the tile
    // widened into panels, then the packed product; the same bytes of W).
    double bw_f16_f32c = 0, bw_f16_packed = 0;
    {
        // The large class is used here whatever class was chosen for the GEMM runs, so this figure
        // does not change with --class.
        const F32Kernels& big = table->matmul[size_t(PackedVariantId::large)];
        float* wide = static_cast<float*>(alignedAlloc(big.scratch_bytes));
        const size_t kc = big.tuning.kc, nc = big.tuning.nc, tk = 512, tn = 256;
        // One allocation serves both operands: the first kc * nc floats hold the packed tile of W,
        // and the rest holds the packed slice of x. scratch_bytes must exceed the first part, or
        // the length computed next would wrap.
        float* pa = wide + kc * nc;
        const size_t pa_len = big.scratch_bytes / 4 - kc * nc;
        for (int packed = 0; packed < 2; ++packed) {
            double best = 1e30;
            for (int it = 0; it < mv_reps + 1; ++it) {
                const double t0 = nowSec();
                ErrCode e = 0;
                if (!packed) {
                    e = table->matvec.matvec_f16_f32c(mp, reinterpret_cast<uint8_t*>(y), N * 4,
                                                      reinterpret_cast<const uint8_t*>(xh), K * 2,
                                                      reinterpret_cast<const uint8_t*>(wh), K * N * 2);
                }
                // The condition begins with packed, so the pass that times the matrix-vector
                // kernel skips this loop. An error code ends both loops and is reported after the
                // clock is read.
                for (size_t k0 = 0; packed && e == 0 && k0 < K; k0 += tk) {
                    for (size_t n0 = 0; e == 0 && n0 < N; n0 += tn) {
                        // Treats W as tiles stored one after another: k0 * N elements for the
                        // complete bands above, then n0 * tk for the earlier tiles of this band.
                        // For k0 = 512 and n0 = 256 that is 2097152 + 131072 = 2228224 elements,
                        // or 4456448 bytes.
                        const uint8_t* tile = reinterpret_cast<const uint8_t*>(wh) + (k0 * N + n0 * tk) * 2;
                        // Eight bands of 512 rows add into the same stretch of y, so only the
                        // first one starts it afresh.
                        const MatMulParams tp{1, tn, tk, 0, 1.0f, k0 == 0 ? 0.0f : 1.0f};
                        e = big.pack_b_tile_f16_to_packed_f32(wide, kc * nc, tk, tn, tile, tk * tn * 2, 0);
                        // The slice of x is packed again for each tile of the band, and that cost
                        // is part of the time measured for this route.
                        if (e == 0)
                            e = big.pack_a_tile_f16_to_packed_f32(pa, pa_len, 1, tk,
                                                                  reinterpret_cast<const uint8_t*>(xh + k0), tk * 2);
                        if (e == 0)
                            e = big.matmul_packed_ab(pa, pa_len, wide, kc * nc, tp,
                                                     reinterpret_cast<uint8_t*>(y + n0), tn * 4);
                    }
                }
                const double dt = nowSec() - t0;
                if (e != 0) {
                    std::fprintf(stderr, "f16 into f32 product failed\n");
                    return 1;
                }
                if (it > 0 && dt < best) best = dt;
            }
            (packed ? bw_f16_packed : bw_f16_f32c) = double(K * N * 2) / best / 1e9;
        }
        // This releases the packed x slice as well, since pa points into the same block.
        std::free(wide);
    }
    const double read_f32 = readBandwidth(w, K * N, mv_reps);
    // Each float covers two f16 values, so half the count spans the same 32 MiB. The sum of such
    // floats has no meaning; only the time of the read is used.
    const double read_f16 = readBandwidth(reinterpret_cast<const float*>(wh), K * N / 2, mv_reps);
    std::printf("matvec_f32_gbs %.2f\nmatvec_f16_gbs %.2f\nmatvec_f16_f32c_gbs %.2f\nf16_f32c_packed_route_gbs %.2f\n"
                "read_gbs_64mib %.2f\nread_gbs_32mib %.2f\n",
                bw_f32, bw_f16, bw_f16_f32c, bw_f16_packed, read_f32, read_f16);

    return 0;
}
