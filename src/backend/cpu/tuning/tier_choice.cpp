#include "backend/cpu/tuning/tier_choice.h"

namespace tazu::cpu {

namespace {

uint64_t f32Footprint(const F32Kernels& k) noexcept {
    uint64_t v;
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
    for (size_t i = 0; i < kPackedVariantCount; ++i)
        if (footprint(classes[i]) <= budget) chosen = i;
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

Result<KernelTier> selectTier(const CpuFeatures& f) noexcept {
    const bool v3 = f.avx && f.avx2 && f.fma && f.f16c && f.os_avx_state;
    if (!v3) return fail(Error::Unsupported);
    if (f.avx512f && f.avx512cd && f.avx512bw && f.avx512dq && f.avx512vl && f.avx512_vnni && f.os_avx512_state)
        return KernelTier::v4;
    if (f.avx_vnni) return KernelTier::v3_vnni;
    return KernelTier::v3;
}

const DispatchTable* tierTable(KernelTier tier) noexcept {
    switch (tier) {
        case KernelTier::v4: return tazu_cpu_kernels_v4();
        case KernelTier::v3_vnni: return tazu_cpu_kernels_v3_vnni();
        case KernelTier::v3: break;
    }
    return tazu_cpu_kernels_v3();
}

uint64_t l2Budget75(uint64_t l2_bytes) noexcept { return (l2_bytes / 4) * 3 + (l2_bytes % 4) * 3 / 4; }

PackedVariantId pickMatmul(std::span<const F32Kernels, kPackedVariantCount> classes, uint64_t l2_bytes) noexcept {
    return pickClass(classes, l2_bytes, f32Footprint);
}

PackedVariantId pickQuant(std::span<const QuantKernels, kPackedVariantCount> classes, uint64_t l2_bytes) noexcept {
    return pickClass(classes, l2_bytes, quantFootprint);
}

}  // namespace tazu::cpu
