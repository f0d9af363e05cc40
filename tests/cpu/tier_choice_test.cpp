// Processor probe, kernel tier and GEMM size classes on invented processors.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <utility>

#include "backend/cpu/tuning/cpu_probe.h"
#include "backend/cpu/tuning/tier_choice.h"

using namespace tazu;
using namespace tazu::cpu;

namespace {

// A processor described leaf by leaf; unlisted leaves read as zeros.
struct FakeCpu {
    // Keyed by leaf and subleaf, which are the EAX and ECX inputs of CPUID.
    std::map<std::pair<uint32_t, uint32_t>, CpuidRegs> leaves;
    uint64_t xcr0 = 0;
    // Counts XGETBV reads, so a test can prove that the probe did not issue one.
    int xgetbv_calls = 0;
    // Log of all CPUID queries in order. It is not cleared between probes, so a second detectWith
    // on the same object adds to it.
    std::vector<std::pair<uint32_t, uint32_t>> reads;

    // The callbacks capture nothing and reach their state through the context pointer. The source
    // therefore refers to this object, which must stay alive and in place while the source is
    // used.
    CpuidSource source() {
        return {this,
                [](void* c, uint32_t leaf, uint32_t sub) {
                    auto* f = static_cast<FakeCpu*>(c);
                    // Logged before the lookup, so a query for an unlisted leaf is recorded too.
                    f->reads.push_back({leaf, sub});
                    auto it = f->leaves.find({leaf, sub});
                    return it == f->leaves.end() ? CpuidRegs{} : it->second;
                },
                [](void* c) {
                    auto* f = static_cast<FakeCpu*>(c);
                    ++f->xgetbv_calls;
                    return f->xcr0;
                }};
    }
    bool read(uint32_t leaf, uint32_t sub) const {
        for (auto& r : reads)
            if (r == std::make_pair(leaf, sub)) return true;
        return false;
    }
};

constexpr uint32_t b(unsigned n) { return 1u << n; }

// Leaf-4 descriptor: cache type 1..3, level, and geometry.
CpuidRegs cacheLeaf(uint32_t type, uint32_t level, uint32_t ways, uint32_t partitions, uint32_t line, uint32_t sets) {
    // CPUID stores ways, partitions, line size and sets each reduced by one, and the size is the
    // product of the four. The 48 KiB entry below is 12 * 1 * 64 * 64 = 49152 bytes, stored as 11,
    // 0, 63 and 63.
    return {type | (level << 5), ((ways - 1) << 22) | ((partitions - 1) << 12) | (line - 1), sets - 1, 0};
}

// Leaf 1 and leaf 7 of a modern processor with AVX-512 and both VNNI forms,
// an OS saving all vector state, and a 2 MiB L2 (plus L1 and L3 entries).
FakeCpu fullCpu() {
    FakeCpu f;
    // The highest basic leaf is 0x1f, and the vendor registers are zero, so this processor is
    // neither Intel nor AMD unless a test sets leaf 0.
    f.leaves[{0, 0}] = {0x1f, 0, 0, 0};
    // ECX bits of leaf 1: FMA (12), OSXSAVE (27), AVX (28) and F16C (29).
    f.leaves[{1, 0}] = {0, 0, b(12) | b(27) | b(28) | b(29), 0};
    // EAX = 1 announces subleaf 1. EBX has AVX2 (5) and AVX-512 F (16), DQ (17), CD (28), BW (30)
    // and VL (31); ECX bit 11 is AVX-512 VNNI.
    f.leaves[{7, 0}] = {1, b(5) | b(16) | b(17) | b(28) | b(30) | b(31), b(11), 0};
    // AVX-VNNI is bit 4 of EAX in subleaf 1, apart from the AVX-512 form.
    f.leaves[{7, 1}] = {b(4), 0, 0, 0};
    // Subleaf 4 is left unlisted and reads as type 0, which ends the cache list after these four
    // entries.
    f.leaves[{4, 0}] = cacheLeaf(1, 1, 12, 1, 64, 64);      // 48 KiB L1d
    f.leaves[{4, 1}] = cacheLeaf(2, 1, 8, 1, 64, 64);       // 32 KiB L1i
    f.leaves[{4, 2}] = cacheLeaf(3, 2, 16, 1, 64, 2048);    // 2 MiB L2
    f.leaves[{4, 3}] = cacheLeaf(3, 3, 12, 1, 64, 49152);   // 36 MiB L3
    // Bits 0 to 2 are x87, SSE and YMM state, bits 5 to 7 the opmask and the two parts of ZMM
    // state.
    f.xcr0 = 0xe7;
    return f;
}

}  // namespace

TEST(CpuProbe, DecodesEveryFeatureBitAndTheLargestL2) {
    FakeCpu f = fullCpu();
    f.leaves[{4, 4}] = cacheLeaf(3, 2, 16, 1, 64, 4096);  // a second, larger L2: the largest counts
    f.leaves[{4, 6}] = cacheLeaf(3, 2, 16, 1, 64, 65536); // past the terminator at subleaf 5: ignored
    CpuInfo info = detectWith(f.source());
    const CpuFeatures& x = info.features;
    EXPECT_TRUE(x.avx && x.fma && x.f16c && x.osxsave && x.avx2 && x.avx_vnni);
    EXPECT_TRUE(x.avx512f && x.avx512dq && x.avx512cd && x.avx512bw && x.avx512vl && x.avx512_vnni);
    EXPECT_TRUE(x.os_avx_state && x.os_avx512_state);
    EXPECT_EQ(info.l2_bytes, 16u * 64 * 4096);
    EXPECT_EQ(info.l3_bytes, 12u * 64 * 49152);
    // The log shows that the walk stopped at the terminator. A correct size alone would not tell
    // whether later entries were read and dropped.
    EXPECT_FALSE(f.read(4, 6));
}

// AMD lists its caches in leaf 0x8000001D (leaf 4's format) when the
// extended leaves reach it; its leaf 4 is not read for the L3.
TEST(CpuProbe, AmdLevelThreeCacheFromItsOwnLeaf) {
    FakeCpu f = fullCpu();
    // The vendor string is spread over EBX, EDX, ECX in that order, while the fields here are
    // listed as EBX, ECX, EDX.
    f.leaves[{0, 0}] = {0x10, 0x68747541, 0x444d4163, 0x69746e65};  // "AuthenticAMD"
    f.leaves[{0x8000001d, 0}] = cacheLeaf(1, 1, 8, 1, 64, 64);
    f.leaves[{0x8000001d, 1}] = cacheLeaf(3, 3, 16, 1, 64, 8192);  // 8 MiB L3
    // The highest extended leaf, 0x8000001f, lies above 0x8000001d, so the cache leaf may be read.
    f.leaves[{0x80000000, 0}] = {0x8000001f, 0, 0, 0};
    EXPECT_EQ(detectWith(f.source()).l3_bytes, 16u * 64 * 8192);
    // The cache entries stay in the map and leaf 4 still lists a 36 MiB L3, yet the result must be
    // 0: the limit alone decides, and there is no fall-back to leaf 4.
    f.leaves[{0x80000000, 0}] = {0x80000008, 0, 0, 0};  // no leaf 0x8000001D
    EXPECT_EQ(detectWith(f.source()).l3_bytes, 0u);
}

// Only the announced limits change here, while the leaf contents stay in place. On real processors
// a leaf above the limit may return data of another leaf, so reading it would yield invented
// features.
TEST(CpuProbe, LeafLimitsAndSubleafOneGate) {
    struct Case {
        const char* name;
        uint32_t max_leaf;
        uint32_t leaf7_eax;
        bool avx2, avx_vnni;
        uint64_t l2;
    } cases[] = {
        {"all leaves", 0x1f, 1, true, true, 2u << 20},
        {"leaf 7 lists no subleaf 1", 0x1f, 0, true, false, 2u << 20},
        {"highest leaf 6: no leaf-7 features, L2 still read", 6, 1, false, false, 2u << 20},
        {"highest leaf 3: no L2", 3, 1, false, false, 0},
    };
    for (const Case& c : cases) {
        FakeCpu f = fullCpu();
        f.leaves[{0, 0}].eax = c.max_leaf;
        f.leaves[{7, 0}].eax = c.leaf7_eax;
        CpuInfo info = detectWith(f.source());
        EXPECT_EQ(info.features.avx2, c.avx2) << c.name;
        EXPECT_EQ(info.features.avx_vnni, c.avx_vnni) << c.name;
        // AVX512F sits in the same leaf 7 register as AVX2, so both appear and vanish together
        // with that leaf.
        EXPECT_EQ(info.features.avx512f, c.avx2) << c.name;
        EXPECT_EQ(info.l2_bytes, c.l2) << c.name;
        // Subleaf 1 may be queried only if leaf 7 exists and its EAX announces it. The log checks
        // the query itself, not just the feature it would give.
        EXPECT_EQ(f.read(7, 1), c.max_leaf >= 7 && c.leaf7_eax != 0) << c.name;
        EXPECT_EQ(f.read(4, 0), c.max_leaf >= 4) << c.name;
    }
}

TEST(CpuProbe, VectorStateComesFromXcr0OnlyWhenTheOsEnabledXsave) {
    // AVX needs XCR0 bits 1 and 2; AVX-512 needs bits 5 to 7 on top of them. 0xc7 lacks bit 5, the
    // opmask, and so loses AVX-512 only, while 0xe3 lacks bit 2, the YMM state, and so loses both.
    struct Case {
        const char* name;
        bool osxsave;
        uint64_t xcr0;
        bool avx_state, avx512_state;
        int xgetbv_calls;
    } cases[] = {
        {"no OSXSAVE: XGETBV would fault, so it is not run", false, 0xe7, false, false, 0},
        {"SSE+YMM saved", true, 0x7, true, false, 1},
        {"YMM, opmask and ZMM saved", true, 0xe7, true, true, 1},
        {"ZMM without opmask", true, 0xc7, true, false, 1},
        {"ZMM state without YMM", true, 0xe3, false, false, 1},
    };
    for (const Case& c : cases) {
        FakeCpu f = fullCpu();
        // Clears OSXSAVE alone; the AVX bits stay set, so only the operating system's part is
        // missing.
        if (!c.osxsave) f.leaves[{1, 0}].ecx &= ~b(27);
        f.xcr0 = c.xcr0;
        CpuInfo info = detectWith(f.source());
        EXPECT_EQ(info.features.os_avx_state, c.avx_state) << c.name;
        EXPECT_EQ(info.features.os_avx512_state, c.avx512_state) << c.name;
        EXPECT_EQ(f.xgetbv_calls, c.xgetbv_calls) << c.name;
    }
}

// Leaf 0's vendor string and leaf 1's family and model, the extended
// fields counted only where the vendors define them.
TEST(CpuProbe, VendorFamilyAndModel) {
    const CpuidRegs intel{0x1f, 0x756e6547, 0x6c65746e, 0x49656e69};  // "Genu" "ntel" "ineI"
    const CpuidRegs amd{0x10, 0x68747541, 0x444d4163, 0x69746e65};    // "Auth" "cAMD" "enti"
    const CpuidRegs other{0x10, 0x6f677948, 0x656e6975, 0x6e65476e};  // "HygonGenuine"
    struct Case {
        const char* name;
        CpuidRegs leaf0;
        uint32_t leaf1_eax;
        CpuVendor vendor;
        uint32_t family, model;
    } cases[] = {
        {"EPYC Zen 3: family 15 + 10, model 0 | 0 << 4", amd, 0x00a00f11, CpuVendor::amd, 0x19, 0x01},
        {"EPYC Zen 2: family 15 + 8, model 1 | 3 << 4", amd, 0x00830f10, CpuVendor::amd, 0x17, 0x31},
        {"Opteron: family 15 + 6, model 2 | 0 << 4", amd, 0x00600f20, CpuVendor::amd, 0x15, 0x02},
        {"Xeon: family 6, model 15 | 8 << 4", intel, 0x000806f8, CpuVendor::intel, 0x06, 0x8f},
        {"family 5: no extended model", intel, 0x000f0543, CpuVendor::intel, 0x05, 0x04},
        {"another vendor", other, 0x00900f22, CpuVendor::other, 0x18, 0x02},
    };
    for (const Case& c : cases) {
        FakeCpu f = fullCpu();
        f.leaves[{0, 0}] = c.leaf0;
        // Bits 4 to 7 hold the model, 8 to 11 the family, 16 to 19 the extended model and 20 to 27
        // the extended family. 0x00830f10 gives family 15 + 8 = 0x17 and model 1 | 3 << 4 = 0x31.
        f.leaves[{1, 0}].eax = c.leaf1_eax;
        CpuInfo info = detectWith(f.source());
        EXPECT_EQ(info.vendor, c.vendor) << c.name;
        EXPECT_EQ(info.family, c.family) << c.name;
        EXPECT_EQ(info.model, c.model) << c.name;
    }
    FakeCpu none = fullCpu();
    // Leaf 0 is also the highest leaf here. The vendor comes from leaf 0 itself and is still
    // known, while family stays 0.
    none.leaves[{0, 0}] = CpuidRegs{0, amd.ebx, amd.ecx, amd.edx};
    CpuInfo info = detectWith(none.source());
    EXPECT_EQ(info.vendor, CpuVendor::amd);
    EXPECT_EQ(info.family, 0u) << "no leaf 1";
}

// The in-order matrix-vector set goes to AMD's Zen families only; the
// choice takes the table's field of that name.
TEST(TierChoice, MatvecInOrderOnZenOnly) {
    struct Case {
        const char* name;
        CpuVendor vendor;
        uint32_t family;
        bool in_order;
    } cases[] = {
        {"Zen 3", CpuVendor::amd, 0x19, true},   {"Zen 2", CpuVendor::amd, 0x17, true},
        {"Zen 5", CpuVendor::amd, 0x1a, true},   {"before Zen", CpuVendor::amd, 0x16, false},
        {"Intel", CpuVendor::intel, 0x06, false}, {"other vendor, Zen's family", CpuVendor::other, 0x18, false},
    };
    const DispatchTable& v3 = *tazu_cpu_kernels_v3();
    for (const Case& c : cases) {
        // Only vendor and family are filled in. The last case shows that both count: another
        // vendor with family 0x18 keeps the default set.
        CpuInfo cpu;
        cpu.vendor = c.vendor;
        cpu.family = c.family;
        EXPECT_EQ(matvecReadsInOrder(cpu), c.in_order) << c.name;
        // Addresses are compared, not contents, so the check holds even if a table has the same
        // kernels in both fields.
        EXPECT_EQ(&pickMatvec(v3, cpu), c.in_order ? &v3.matvec_in_order : &v3.matvec) << c.name;
    }
}

// Unlike the other probe tests this one reads the real processor, so it fails on a machine below
// the baseline.
TEST(CpuProbe, HostHasTheBaseline) {
    // The library and these tests are built for x86-64-v3.
    CpuInfo info = detect();
    EXPECT_TRUE(selectTier(info.features).has_value());
    std::optional<size_t> cpus = usableCpuCount();
    ASSERT_TRUE(cpus.has_value());
    EXPECT_GE(*cpus, 1u);
}

// Starts from complete feature sets and removes or adds one or two flags at a time. Losing any one
// AVX-512 flag of the set leads back to a v3 tier, while losing a baseline flag leaves no tier at
// all.
TEST(TierChoice, OnlyCodeTheProcessorAndOsCanRun) {
    CpuFeatures v3;
    v3.avx = v3.avx2 = v3.fma = v3.f16c = v3.osxsave = v3.os_avx_state = true;
    // Has AVX-512 VNNI but not AVX-VNNI, which is a separate flag and is added only by the cases
    // that need it.
    CpuFeatures v4 = v3;
    v4.avx512f = v4.avx512cd = v4.avx512bw = v4.avx512dq = v4.avx512vl = v4.avx512_vnni = true;
    v4.os_avx512_state = true;
    // Takes the features by value, so the edit changes a copy and the base sets stay whole for the
    // next case.
    auto with = [](CpuFeatures f, auto edit) {
        edit(f);
        return f;
    };
    // An empty tier means that the choice must fail with Unsupported.
    const std::optional<KernelTier> none;
    struct Case {
        const char* name;
        CpuFeatures f;
        std::optional<KernelTier> tier;
    } cases[] = {
        {"x86-64-v3", v3, KernelTier::v3},
        {"v3 with AVX-VNNI", with(v3, [](CpuFeatures& f) { f.avx_vnni = true; }), KernelTier::v3_vnni},
        {"full AVX-512 with VNNI", v4, KernelTier::v4},
        {"AVX-512 and AVX-VNNI", with(v4, [](CpuFeatures& f) { f.avx_vnni = true; }), KernelTier::v4},
        {"AVX-512 VNNI without AVX512F", with(v3, [](CpuFeatures& f) { f.avx512_vnni = true; }), KernelTier::v3},
        {"AVX512F alone", with(v3, [](CpuFeatures& f) { f.avx512f = true; }), KernelTier::v3},
        {"AVX-512 without VNNI", with(v4, [](CpuFeatures& f) { f.avx512_vnni = false; }), KernelTier::v4_novnni},
        {"AVX-512 without VNNI, with AVX-VNNI",
         with(v4, [](CpuFeatures& f) { f.avx512_vnni = false; f.avx_vnni = true; }), KernelTier::v4_novnni},
        {"AVX-512 without BW", with(v4, [](CpuFeatures& f) { f.avx512bw = false; }), KernelTier::v3},
        {"AVX-512 without DQ", with(v4, [](CpuFeatures& f) { f.avx512dq = false; }), KernelTier::v3},
        {"AVX-512 without VL", with(v4, [](CpuFeatures& f) { f.avx512vl = false; }), KernelTier::v3},
        {"AVX-512 without CD", with(v4, [](CpuFeatures& f) { f.avx512cd = false; }), KernelTier::v3},
        {"AVX-512 the OS does not save, AVX-VNNI present",
         with(v4, [](CpuFeatures& f) { f.os_avx512_state = false; f.avx_vnni = true; }), KernelTier::v3_vnni},
        {"AVX-VNNI without AVX2", with(v3, [](CpuFeatures& f) { f.avx2 = false; f.avx_vnni = true; }), none},
        {"no FMA", with(v3, [](CpuFeatures& f) { f.fma = false; }), none},
        {"no F16C", with(v3, [](CpuFeatures& f) { f.f16c = false; }), none},
        {"no AVX", with(v3, [](CpuFeatures& f) { f.avx = false; }), none},
        {"YMM state not saved by the OS", with(v4, [](CpuFeatures& f) { f.os_avx_state = false; }), none},
        {"nothing", CpuFeatures{}, none},
    };
    for (const Case& c : cases) {
        Result<KernelTier> t = selectTier(c.f);
        if (c.tier) {
            // Must be fatal, because the next line dereferences the result.
            ASSERT_TRUE(t.has_value()) << c.name;
            EXPECT_EQ(*t, *c.tier) << c.name;
        } else {
            ASSERT_FALSE(t.has_value()) << c.name;
            EXPECT_EQ(t.error(), Error::Unsupported) << c.name;
        }
    }
    // A tier a checked build left out gives way to one that runs wherever it would.
    const auto orElse = [](const DispatchTable* t, const DispatchTable* other) { return t ? t : other; };
    const DispatchTable* v3t = tazu_cpu_kernels_v3();
    // The fall-backs chain: v4 gives way to v4_novnni and that to v3. v4 does not go to v3_vnni,
    // since a processor with AVX-512 VNNI need not have AVX-VNNI.
    const DispatchTable* v4n = orElse(tazu_cpu_kernels_v4_novnni(), v3t);
    EXPECT_EQ(tierTable(KernelTier::v3), v3t);
    EXPECT_EQ(tierTable(KernelTier::v3_vnni), orElse(tazu_cpu_kernels_v3_vnni(), v3t));
    EXPECT_EQ(tierTable(KernelTier::v4), orElse(tazu_cpu_kernels_v4(), v4n));
    EXPECT_EQ(tierTable(KernelTier::v4_novnni), v4n);
}

// TAZU_CPU_TIER caps the choice: the best tier at or below the cap that the
// processor runs, never one above what it runs.
TEST(TierChoice, CapOnlyLowersTheChoice) {
    CpuFeatures v3;
    v3.avx = v3.avx2 = v3.fma = v3.f16c = v3.osxsave = v3.os_avx_state = true;
    CpuFeatures v3_vnni = v3;
    v3_vnni.avx_vnni = true;
    CpuFeatures avx512 = v3;  // AVX-512 without any VNNI
    avx512.avx512f = avx512.avx512cd = avx512.avx512bw = avx512.avx512dq = avx512.avx512vl = true;
    avx512.os_avx512_state = true;
    CpuFeatures full = avx512;
    full.avx512_vnni = full.avx_vnni = true;
    CpuFeatures server = full;  // AVX-512 VNNI but no AVX-VNNI
    server.avx_vnni = false;
    using T = KernelTier;
    // The order from low to high is v3, v3_vnni, v4_novnni, v4. A tier below the cap still needs
    // its own features: with cap v3_vnni and no AVX-VNNI the choice drops to v3, even on a
    // processor with AVX-512 VNNI.
    struct Case {
        const char* name;
        CpuFeatures f;
        T cap, want;
    } cases[] = {
        {"full, cap v4", full, T::v4, T::v4},
        {"full, cap v4_novnni", full, T::v4_novnni, T::v4_novnni},
        {"full, cap v3_vnni", full, T::v3_vnni, T::v3_vnni},
        {"full, cap v3", full, T::v3, T::v3},
        {"AVX-512 without VNNI, cap v4", avx512, T::v4, T::v4_novnni},
        {"AVX-512 without VNNI, cap v3_vnni: no AVX-VNNI", avx512, T::v3_vnni, T::v3},
        {"AVX-512 VNNI without AVX-VNNI, cap v3_vnni", server, T::v3_vnni, T::v3},
        {"v3 with AVX-VNNI, cap v4", v3_vnni, T::v4, T::v3_vnni},
        {"v3 with AVX-VNNI, cap v4_novnni", v3_vnni, T::v4_novnni, T::v3_vnni},
        {"v3, cap v4", v3, T::v4, T::v3},
    };
    for (const Case& c : cases) {
        Result<KernelTier> t = selectTier(c.f, c.cap);
        ASSERT_TRUE(t.has_value()) << c.name;
        EXPECT_EQ(*t, c.want) << c.name;
    }
    // A cap cannot make up for a missing baseline; the choice still fails.
    EXPECT_FALSE(selectTier(CpuFeatures{}, T::v3).has_value());

    EXPECT_EQ(parseTierName("v3"), T::v3);
    EXPECT_EQ(parseTierName("v3_vnni"), T::v3_vnni);
    EXPECT_EQ(parseTierName("v4_novnni"), T::v4_novnni);
    EXPECT_EQ(parseTierName("v4"), T::v4);
    // Names must match in full and in lower case, so a trailing space or an extra character is
    // refused.
    for (const char* bad : {"", "V3", "v5", "v4 ", "avx2", "v3_vnni2"}) EXPECT_FALSE(parseTierName(bad)) << bad;
}

// The rows come in pairs around each switch. Three quarters of the L2, rounded down, is the
// budget: 349525 gives 262143 and f32 stays small, 349526 gives 262144 and it becomes medium. For
// the quantised kernels the same step lies at 109227, where the budget reaches 81920.
TEST(TierChoice, SizeClassesOfTheTierTablesByL2) {
    using P = PackedVariantId;
    const P S = P::small, M = P::medium, L = P::large;
    struct Case {
        // An L2 of 0 means unknown and gives medium, while an L2 of 1 byte is a known size that
        // holds nothing and gives small.
        uint64_t l2;
        P f32, quant;
    } cases[] = {
        {0, M, M},  // unknown L2
        {1, S, S},
        {98303, S, S},
        {98304, S, S},
        {109226, S, S},
        {109227, S, M},
        {262144, S, M},
        {349525, S, M},
        {349526, M, M},
        {393215, M, M},
        {393216, M, M},
        {436906, M, M},
        {436907, M, L},
        {524288, M, L},
        {1398101, M, L},
        {1398102, L, L},
        {2097152, L, L},
    };
    for (const Case& c : cases) {
        // The expected classes are the same for each tier, so changing the blocking of one table
        // can break this test even if the choice itself is untouched.
        for (const DispatchTable* t : {tazu_cpu_kernels_v3(), tazu_cpu_kernels_v3_vnni(), tazu_cpu_kernels_v4(),
                                       tazu_cpu_kernels_v4_novnni()}) {
            if (!t) continue;  // not in this build
            EXPECT_EQ(pickMatmul(t->matmul, c.l2), c.f32) << "L2 " << c.l2;
            EXPECT_EQ(pickQuant(t->matmul_q, c.l2), c.quant) << "L2 " << c.l2;
        }
    }
}

TEST(TierChoice, SmallRaisedToMediumFromOneMebibyte) {
    // Invented classes whose medium and large never fit: only the raise rule
    // moves the choice off `small`.
    F32Kernels f32[3] = {};
    // The f32 footprint is 4 * kc * nc bytes, here 4 * 128 * 128 = 65536. The medium class needs
    // 256 MiB and the large one 1 GiB, far beyond the budgets used below.
    f32[0].tuning.kc = f32[0].tuning.nc = 128;  // 64 KiB
    f32[1].tuning.kc = f32[1].tuning.nc = 8192;
    f32[2].tuning.kc = f32[2].tuning.nc = 16384;
    QuantKernels q[3] = {};
    q[0].packed_b_bytes = 1000;
    q[1].packed_b_bytes = q[2].packed_b_bytes = uint64_t(1) << 40;
    // One byte below 1 MiB the fitting class is kept. From exactly 1 MiB small is replaced by
    // medium, although medium does not fit.
    EXPECT_EQ(pickMatmul(f32, 1048575), PackedVariantId::small);
    EXPECT_EQ(pickMatmul(f32, 1048576), PackedVariantId::medium);
    EXPECT_EQ(pickQuant(q, 1048575), PackedVariantId::small);
    EXPECT_EQ(pickQuant(q, 1048576), PackedVariantId::medium);

    // All three of one footprint: the largest fitting class has small's
    // footprint, so it becomes medium too.
    QuantKernels same[3] = {};
    same[0].packed_b_bytes = same[1].packed_b_bytes = same[2].packed_b_bytes = 4096;
    EXPECT_EQ(pickQuant(same, 1048576), PackedVariantId::medium);
    // Below 1 MiB the raise rule does not apply, so among equal footprints the largest class wins.
    EXPECT_EQ(pickQuant(same, 65536), PackedVariantId::large);

    // A footprint that overflows 64 bits (4·2^80 would wrap to 0) never fits.
    f32[2].tuning.kc = f32[2].tuning.nc = uint64_t(1) << 40;
    // With the largest possible L2, medium's 256 MiB now fits and is chosen. If the product were
    // allowed to wrap to 0, large would seem to fit and be picked instead.
    EXPECT_EQ(pickMatmul(f32, UINT64_MAX), PackedVariantId::medium);
}

TEST(TierChoice, BudgetAndThreadCount) {
    EXPECT_EQ(l2Budget75(0), 0u);
    // Rounded down after multiplying: 3 * 3 / 4 = 2.25 gives 2, and 5 * 3 / 4 = 3.75 gives 3.
    EXPECT_EQ(l2Budget75(3), 2u);
    EXPECT_EQ(l2Budget75(5), 3u);
    EXPECT_EQ(l2Budget75(1048576), 786432u);
    // The exact result is 3 * 2^62 - 1. Computing 3 * L2 first in 64 bits would wrap and give a
    // much smaller budget.
    EXPECT_EQ(l2Budget75(UINT64_MAX), 13835058055282163711u);  // no overflow of 3·L2

    // The request is limited by the usable processors but not raised to them: 64 on 8 gives 8, and
    // 4 on 8 stays 4.
    EXPECT_EQ(effectiveThreadCount(64, 8), 8u);
    EXPECT_EQ(effectiveThreadCount(4, 8), 4u);
    EXPECT_EQ(effectiveThreadCount(4, std::nullopt), 4u);  // count unreadable: the request
    // A count of zero is treated like an unreadable one, so the result does not drop to zero
    // threads.
    EXPECT_EQ(effectiveThreadCount(4, 0), 4u);
}
