/*
 * Turns what the processor probe found into the kernels to use. tierCapFromEnv gives the cap,
 * selectTier walks down from it with tierRuns, and tierTable maps the result to a table.
 * pickMatmul and pickQuant share one rule, pickClass, and differ only in how they count a class's
 * panel bytes. No state is kept here, and tierCapFromEnv alone reads the environment.
 */
#include "backend/cpu/tuning/tier_choice.h"

#include "core/diag.h"
#include "core/env.h"

namespace tazu::cpu {

namespace {

uint64_t f32Footprint(const F32Kernels& k) noexcept {
    uint64_t v;
    // On overflow the size saturates; a budget is at most three quarters of the 64-bit range, so
    // such a class never fits.
    if (__builtin_mul_overflow(k.tuning.kc, k.tuning.nc, &v) || __builtin_mul_overflow(v, uint64_t(4), &v))
        return UINT64_MAX;
    return v;
}

uint64_t quantFootprint(const QuantKernels& k) noexcept { return k.packed_b_bytes; }

template <class K, class Footprint>
PackedVariantId pickClass(std::span<const K, kPackedVariantCount> classes, uint64_t l2_bytes,
                          Footprint footprint) noexcept {
    if (l2_bytes == 0) return PackedVariantId::medium;
    const uint64_t budget = l2Budget75(l2_bytes);
    size_t chosen = size_t(PackedVariantId::small);
    // The last class that fits wins, so the array must run from the smallest panel to the largest
    // for this to find the largest.
    for (size_t i = 0; i < kPackedVariantCount; ++i)
        if (footprint(classes[i]) <= budget) chosen = i;
    // Compares footprints, not indices, so a later class with a panel as big as small's is raised
    // too. With 1 MiB of L2 the budget is 786432 bytes, and medium is taken here even when its own
    // panel exceeds that.
    if (l2_bytes >= L2_MIN_FOR_MEDIUM &&
        footprint(classes[chosen]) == footprint(classes[size_t(PackedVariantId::small)]))
        chosen = size_t(PackedVariantId::medium);
    return PackedVariantId(chosen);
}

}  // namespace

size_t effectiveThreadCount(size_t requested, std::optional<size_t> usable_cpus) noexcept {
    if (!usable_cpus || *usable_cpus == 0) return requested;
    return requested < *usable_cpus ? requested : *usable_cpus;
}

bool tierRuns(KernelTier tier, const CpuFeatures& f) noexcept {
    const bool v3 = f.avx && f.avx2 && f.fma && f.f16c && f.os_avx_state;
    const bool avx512 =
        v3 && f.avx512f && f.avx512cd && f.avx512bw && f.avx512dq && f.avx512vl && f.os_avx512_state;
    switch (tier) {
        case KernelTier::v3: return v3;
        case KernelTier::v3_vnni: return v3 && f.avx_vnni;
        case KernelTier::v4_novnni: return avx512;
        case KernelTier::v4: return avx512 && f.avx512_vnni;
    }
    return false;
}

Result<KernelTier> selectTier(const CpuFeatures& f, KernelTier cap) noexcept {
    // The counter is a signed int so that it can pass 0 and end the loop. With cap v4 on a
    // processor that runs v3 and has AVX-VNNI but no AVX-512, 3 and 2 fail and 1 gives v3_vnni.
    for (int t = int(cap); t >= 0; --t)
        if (tierRuns(KernelTier(t), f)) return KernelTier(t);
    return fail(Error::Unsupported);
}

std::optional<KernelTier> parseTierName(std::string_view name) noexcept {
    if (name == "v3") return KernelTier::v3;
    if (name == "v3_vnni") return KernelTier::v3_vnni;
    if (name == "v4_novnni") return KernelTier::v4_novnni;
    if (name == "v4") return KernelTier::v4;
    return std::nullopt;
}

KernelTier tierCapFromEnv() noexcept {
    std::optional<env::OwnedValue> v = env::getOwned("TAZU_CPU_TIER");
    if (!v || v->view().empty()) return KernelTier::v4;
    if (std::optional<KernelTier> t = parseTierName(v->view())) return *t;
    const std::string_view s = v->view();
    diag::printf("tazu: TAZU_CPU_TIER=\"%.*s\" is not a tier (v3, v3_vnni, v4_novnni, v4); the tier is not capped\n",
                 int(s.size() > 64 ? 64 : s.size()), s.data());
    return KernelTier::v4;
}

// A tier a checked build left out gives way to one that runs wherever it
// would (the library has them all).
const DispatchTable* tierTable(KernelTier tier) noexcept {
    switch (tier) {
        case KernelTier::v4:
            if (const DispatchTable* t = tazu_cpu_kernels_v4()) return t;
            [[fallthrough]];
        case KernelTier::v4_novnni:
            if (const DispatchTable* t = tazu_cpu_kernels_v4_novnni()) return t;
            // Goes on to v3, not v3_vnni: tierRuns admits the v4 tiers without asking for
            // AVX-VNNI.
            break;
        case KernelTier::v3_vnni:
            if (const DispatchTable* t = tazu_cpu_kernels_v3_vnni()) return t;
            break;
        case KernelTier::v3: break;
    }
    return tazu_cpu_kernels_v3();
}

// Splitting l2 into 4q + r keeps the product in range and the floor exact: 7 gives 1 × 3 + 9 / 4 =
// 3 + 2 = 5, the floor of 5.25.
uint64_t l2Budget75(uint64_t l2_bytes) noexcept { return (l2_bytes / 4) * 3 + (l2_bytes % 4) * 3 / 4; }

PackedVariantId pickMatmul(std::span<const F32Kernels, kPackedVariantCount> classes, uint64_t l2_bytes) noexcept {
    return pickClass(classes, l2_bytes, f32Footprint);
}

PackedVariantId pickQuant(std::span<const QuantKernels, kPackedVariantCount> classes, uint64_t l2_bytes) noexcept {
    return pickClass(classes, l2_bytes, quantFootprint);
}

bool matvecReadsInOrder(const CpuInfo& cpu) noexcept { return cpu.vendor == CpuVendor::amd && cpu.family >= 0x17; }

const MatvecKernels& pickMatvec(const DispatchTable& table, const CpuInfo& cpu) noexcept {
    return matvecReadsInOrder(cpu) ? table.matvec_in_order : table.matvec;
}

}  // namespace tazu::cpu
