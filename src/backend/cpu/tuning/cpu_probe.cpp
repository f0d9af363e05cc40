#include "backend/cpu/tuning/cpu_probe.h"

#include <cpuid.h>
#include <sched.h>

namespace tazu::cpu {

namespace {

bool bit(uint32_t v, unsigned n) noexcept { return ((v >> n) & 1u) != 0; }

CpuidRegs hostCpuidFn(void*, uint32_t leaf, uint32_t subleaf) {
    CpuidRegs r;
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

uint64_t hostXgetbv0(void*) {
    uint32_t lo = 0, hi = 0;
    // xgetbv with ECX = 0; encoded by hand so no -mxsave is needed.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

constexpr uint64_t kXcr0Avx = (1u << 1) | (1u << 2);                            // SSE, YMM upper halves
constexpr uint64_t kXcr0Avx512 = kXcr0Avx | (1u << 5) | (1u << 6) | (1u << 7);  // + opmask, ZMM

// A real processor ends the leaf-4 list long before this; the bound only
// keeps a broken (virtual) CPUID from spinning forever.
constexpr uint32_t kMaxCacheSubleaves = 256;

// Leaf 0 spells the vendor in EBX, EDX, ECX.
CpuVendor vendorOf(const CpuidRegs& l0) noexcept {
    const auto is = [&l0](uint32_t b, uint32_t d, uint32_t c) { return l0.ebx == b && l0.edx == d && l0.ecx == c; };
    if (is(0x756e6547, 0x49656e69, 0x6c65746e)) return CpuVendor::intel;  // "GenuineIntel"
    if (is(0x68747541, 0x69746e65, 0x444d4163)) return CpuVendor::amd;    // "AuthenticAMD"
    return CpuVendor::other;
}

}  // namespace

namespace {

// The largest cache of `level` that a deterministic cache leaf (Intel's 4,
// AMD's 0x8000001D, of one format) describes: ways × partitions × line size
// × sets; 0 when it lists none.
uint64_t cacheBytes(const CpuidSource& src, uint32_t leaf, uint32_t level) noexcept {
    uint64_t best = 0;
    for (uint32_t sub = 0; sub < kMaxCacheSubleaves; ++sub) {
        CpuidRegs r = src.cpuid(src.ctx, leaf, sub);
        if ((r.eax & 0x1f) == 0) break;
        if (((r.eax >> 5) & 0x7) != level) continue;
        uint64_t ways = (uint64_t(r.ebx) >> 22) + 1;
        uint64_t partitions = ((uint64_t(r.ebx) >> 12) & 0x3ff) + 1;
        uint64_t line = (uint64_t(r.ebx) & 0xfff) + 1;
        uint64_t sets = uint64_t(r.ecx) + 1;
        uint64_t bytes = ways * partitions * line * sets;
        if (bytes > best) best = bytes;
    }
    return best;
}

constexpr uint32_t kAmdCacheLeaf = 0x8000001d;

}  // namespace

uint64_t detectL2Bytes(const CpuidSource& src, uint32_t max_leaf) noexcept {
    return max_leaf < 4 ? 0 : cacheBytes(src, 4, 2);
}

uint64_t detectL3Bytes(const CpuidSource& src, uint32_t max_leaf, CpuVendor vendor) noexcept {
    if (vendor == CpuVendor::amd) {
        const uint32_t max_ext = src.cpuid(src.ctx, 0x80000000, 0).eax;
        return max_ext >= kAmdCacheLeaf ? cacheBytes(src, kAmdCacheLeaf, 3) : 0;
    }
    return max_leaf < 4 ? 0 : cacheBytes(src, 4, 3);
}

CpuInfo detectWith(const CpuidSource& src) noexcept {
    CpuInfo info;
    CpuFeatures& f = info.features;
    const CpuidRegs l0 = src.cpuid(src.ctx, 0, 0);
    const uint32_t max_leaf = l0.eax;
    info.vendor = vendorOf(l0);
    if (max_leaf >= 1) {
        CpuidRegs l1 = src.cpuid(src.ctx, 1, 0);
        // The extended family counts only past 15, the extended model only
        // in families 6 and 15 (and past them).
        const uint32_t base_family = (l1.eax >> 8) & 0xf, base_model = (l1.eax >> 4) & 0xf;
        info.family = base_family == 0xf ? base_family + ((l1.eax >> 20) & 0xff) : base_family;
        info.model = base_family == 0x6 || base_family == 0xf ? base_model | ((l1.eax >> 12) & 0xf0) : base_model;
        f.fma = bit(l1.ecx, 12);
        f.osxsave = bit(l1.ecx, 27);
        f.avx = bit(l1.ecx, 28);
        f.f16c = bit(l1.ecx, 29);
    }
    if (max_leaf >= 7) {
        CpuidRegs l7 = src.cpuid(src.ctx, 7, 0);
        f.avx2 = bit(l7.ebx, 5);
        f.avx512f = bit(l7.ebx, 16);
        f.avx512dq = bit(l7.ebx, 17);
        f.avx512cd = bit(l7.ebx, 28);
        f.avx512bw = bit(l7.ebx, 30);
        f.avx512vl = bit(l7.ebx, 31);
        f.avx512_vnni = bit(l7.ecx, 11);
        if (l7.eax != 0) f.avx_vnni = bit(src.cpuid(src.ctx, 7, 1).eax, 4);
    }
    // XGETBV faults unless the OS has turned XSAVE on.
    if (f.osxsave && src.xgetbv0) {
        uint64_t xcr0 = src.xgetbv0(src.ctx);
        f.os_avx_state = (xcr0 & kXcr0Avx) == kXcr0Avx;
        f.os_avx512_state = (xcr0 & kXcr0Avx512) == kXcr0Avx512;
    }
    info.l2_bytes = detectL2Bytes(src, max_leaf);
    info.l3_bytes = detectL3Bytes(src, max_leaf, info.vendor);
    return info;
}

CpuidSource hostCpuid() noexcept { return {nullptr, hostCpuidFn, hostXgetbv0}; }

CpuInfo detect() noexcept { return detectWith(hostCpuid()); }

std::optional<size_t> usableCpuCount() noexcept {
    // Room for 8192 CPUs on the stack; a larger kernel mask makes the call fail.
    constexpr size_t kWords = 128;
    unsigned long mask[kWords] = {};
    if (sched_getaffinity(0, sizeof mask, reinterpret_cast<cpu_set_t*>(mask)) != 0) return std::nullopt;
    size_t n = size_t(CPU_COUNT_S(sizeof mask, reinterpret_cast<cpu_set_t*>(mask)));
    if (n == 0) return std::nullopt;
    return n;
}

}  // namespace tazu::cpu
