// What the processor and the operating system offer the CPU kernels: vector
// features from CPUID, the vector state the OS saves (XCR0), the level-2
// cache size, and the CPUs this process may run on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tazu::cpu {

struct CpuidRegs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Where the probe reads CPUID and XCR0 from; tests supply a fake processor.
struct CpuidSource {
    void* ctx = nullptr;
    CpuidRegs (*cpuid)(void* ctx, uint32_t leaf, uint32_t subleaf) = nullptr;
    // XCR0; only called when CPUID reports OSXSAVE.
    uint64_t (*xgetbv0)(void* ctx) = nullptr;
};

struct CpuFeatures {
    // Leaf 1.
    bool avx = false;
    bool fma = false;
    bool f16c = false;
    bool osxsave = false;
    // Leaf 7 subleaf 0 (and 1 for AVX-VNNI).
    bool avx2 = false;
    bool avx_vnni = false;
    bool avx512f = false;
    bool avx512dq = false;
    bool avx512cd = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512_vnni = false;
    // The OS saves and restores the YMM state (XCR0 bits 1 and 2) and, for
    // AVX-512, the opmask and ZMM state as well (bits 5 to 7).
    bool os_avx_state = false;
    bool os_avx512_state = false;
};

enum class CpuVendor : uint8_t { other, intel, amd };

struct CpuInfo {
    CpuFeatures features;
    uint64_t l2_bytes = 0;  // 0 when unknown
    uint64_t l3_bytes = 0;  // the level-3 cache a core is part of; 0 when unknown
    // Leaf 0's vendor string; leaf 1's family and model with their extended
    // fields folded in as the vendors define them (0 when leaf 1 is absent).
    CpuVendor vendor = CpuVendor::other;
    uint32_t family = 0, model = 0;
};

// Probes through `src`: leaf 0 for the highest standard leaf, leaf 1, leaf 7
// subleaves 0 and 1, and leaf 4 (AMD: 0x8000001D) for the caches.
CpuInfo detectWith(const CpuidSource& src) noexcept;

// The largest level-2 cache that leaf 4 describes (ways × partitions × line
// size × sets), 0 when there is none or the highest leaf is below 4.
uint64_t detectL2Bytes(const CpuidSource& src, uint32_t max_leaf) noexcept;

// The largest level-3 cache that leaf 4 (AMD: leaf 0x8000001D, when the
// extended leaves reach it) describes; 0 when there is none.
uint64_t detectL3Bytes(const CpuidSource& src, uint32_t max_leaf, CpuVendor vendor) noexcept;

// The processor this code runs on.
CpuidSource hostCpuid() noexcept;
CpuInfo detect() noexcept;

// CPUs in this thread's affinity mask; absent when it cannot be read or reads 0.
std::optional<size_t> usableCpuCount() noexcept;

}  // namespace tazu::cpu
