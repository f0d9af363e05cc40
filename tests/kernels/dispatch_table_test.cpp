// The three tier tables, their accessors, the main build's candidate tables,
// and refusals that reach the caller as the same named error from every tier.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernels/gemm_test_util.h"

using namespace tazu;
using namespace gemmtest;

namespace {

// One row of expectations per table. It carries the values that vary between tables; those common
// to all are literals or the shared arrays below. The rows fill it by position, so the field order
// matters.
struct Expect {
    const char* name;
    // A null result means the tier is not part of the build, and HoldsTheTierValues then skips it.
    const DispatchTable* (*table)();
    uint32_t lanes;
    uint64_t q_mr, q_nr, q_lanes;
    // Indexed by size class, in the order of kKc: 128, 256, 512.
    uint64_t q_mc[3], q_scratch[3], q_packed[3];
    uint64_t att_mr, att_nr, att_vec;
    bool unroll;
    uint64_t fft_align;
    // Tells whether the machine can run the tier. It is needed only where a kernel is called, not
    // where table fields are merely read.
    bool (*supported)();
};

// GoogleTest finds this overload by argument type and prints the name for a failing parameter
// instead of its raw bytes.
void PrintTo(const Expect& e, std::ostream* os) { *os << e.name; }

const Expect kExpect[] = {
    {"v3", &tazu_cpu_kernels_v3, 8, 4, 8, 8, {0, 0, 0}, {21056, 83072, 329984}, {20480, 81920, 327680},
     8, 16, 8, true, 32, &hasV3},
    {"v3_vnni", &tazu_cpu_kernels_v3_vnni, 8, 4, 8, 8, {0, 0, 0}, {21056, 83072, 329984}, {20480, 81920, 327680},
     8, 16, 8, true, 32, &hasV3Vnni},
    {"v4", &tazu_cpu_kernels_v4, 16, 4, 8, 8, {0, 0, 0}, {21056, 83072, 329984}, {20480, 81920, 327680},
     8, 32, 16, true, 64, &hasV4},
    {"v4_novnni", &tazu_cpu_kernels_v4_novnni, 16, 4, 8, 8, {0, 0, 0}, {21056, 83072, 329984},
     {20480, 81920, 327680}, 8, 32, 16, true, 64, &hasV4Novnni},
    // The library's own sets: the CPU backend's initial values.
    {"lib", &mainBuildSets, 4, 6, 8, 4, {144, 144, 240}, {92160, 221184, 786432}, {18432, 73728, 294912},
     6, 16, 4, false, 32, &hasV3},
};

// Holds for the f32 and the quantized sets alike and doubles as the expected nc, which equals kc
// in every class.
const uint64_t kKc[3] = {128, 256, 512};
// For the f32 sets only; the quantized ones have their own mc in q_mc, which is zero in the tier
// rows.
const uint64_t kMc[3] = {144, 144, 288};
const uint64_t kScratch[3] = {139264, 409600, 1638400};

class Table : public ::testing::TestWithParam<Expect> {};

// Compares fields and checks that entry points are set, but calls no kernel. A tier in the build
// is therefore checked even on a machine that could not run it.
TEST_P(Table, HoldsTheTierValues) {
    const Expect& e = GetParam();
    if (!e.table()) GTEST_SKIP() << "tier " << e.name << " skipped: not in this build";
    const DispatchTable& t = *e.table();
    EXPECT_EQ(t.abi_version, 6u);
    EXPECT_EQ(t.lanes, e.lanes);
    for (size_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        const MatmulTuning& mt = t.matmul[c].tuning;
        EXPECT_EQ(mt.mr, 6u);
        // The f32 panel is two vectors wide, so 8 lanes give nr 16 and 16 lanes give 32. The
        // quantized sets do not follow the tier's lanes and take their values from the row.
        EXPECT_EQ(mt.nr, 2u * e.lanes);
        EXPECT_EQ(mt.lanes, e.lanes);
        EXPECT_EQ(mt.kc, kKc[c]);
        EXPECT_EQ(mt.mc, kMc[c]);
        EXPECT_EQ(mt.nc, kKc[c]);
        EXPECT_EQ(t.matmul[c].scratch_bytes, kScratch[c]);
        EXPECT_EQ(t.matmul[c].scratch_alignment, 32u);
        EXPECT_TRUE(t.matmul[c].pack_b_tile && t.matmul[c].pack_a_tile && t.matmul[c].pack_b_tile_f16_to_packed_f32 &&
                    t.matmul[c].pack_a_tile_f16_to_packed_f32 && t.matmul[c].matmul_packed_b &&
                    t.matmul[c].matmul_packed_ab);

        const QuantKernels& q = t.matmul_q[c];
        EXPECT_EQ(q.tuning.mr, e.q_mr);
        EXPECT_EQ(q.tuning.nr, e.q_nr);
        EXPECT_EQ(q.tuning.lanes, e.q_lanes);
        EXPECT_EQ(q.tuning.kc, kKc[c]);
        EXPECT_EQ(q.tuning.mc, e.q_mc[c]);
        EXPECT_EQ(q.tuning.nc, kKc[c]);
        EXPECT_EQ(q.scratch_bytes, e.q_scratch[c]);
        EXPECT_EQ(q.scratch_alignment, 32u);
        EXPECT_EQ(q.packed_b_bytes, e.q_packed[c]);
        EXPECT_LE(q.scratch_bytes, 2228224u) << "fits the per-worker GEMM buffer";
        EXPECT_LE(t.matmul[c].scratch_bytes, 2228224u);
    }
    // Only the library row has 4 lanes and gets nc 128; both 8 and 16 lanes expect 256.
    const uint64_t mv_lanes = e.lanes, mv_nc = e.lanes == 4 ? 128 : 256;
    EXPECT_EQ(t.matmul_nt.tuning.lanes, mv_lanes);
    EXPECT_EQ(t.matmul_nt.tuning.nr, 2 * mv_lanes);
    EXPECT_EQ(t.matvec.tuning.nr, 2 * mv_lanes);
    EXPECT_EQ(t.matvec.tuning.lanes, mv_lanes);
    EXPECT_EQ(t.matvec.tuning.nc, mv_nc);
    EXPECT_EQ(t.matvec.tuning.prefetch_k_dist, 4u);

    const AttentionTuning& at = t.attention.tuning;
    EXPECT_EQ(at.mr, e.att_mr);
    EXPECT_EQ(at.nr, e.att_nr);
    EXPECT_EQ(at.mr_acc, 8u);
    EXPECT_EQ(at.vec_lanes, e.att_vec);
    EXPECT_EQ(at.row_block, 32u);
    EXPECT_EQ(at.key_block, 256u);
    EXPECT_EQ(at.min_segment_keys, 256u);
    EXPECT_EQ(at.relpos_panel, 64u);
    // Compares the raw bytes of the whole struct, so changing an entry point or tuning value in
    // just one of the two sets fails here.
    EXPECT_EQ(std::memcmp(&t.relpos_mha, &t.attention, sizeof t.attention), 0) << "relpos_mha copies attention";
    EXPECT_EQ(t.conv1d.tuning.lanes, e.att_vec);
    EXPECT_EQ(t.conv1d.tuning.unroll_k3, e.unroll);
    EXPECT_EQ(t.conv2d.tuning.lanes, e.att_vec);
    EXPECT_EQ(t.conv2d.tuning.unroll_3x3, e.unroll);
    // The FFT width does not go below 8: the library row has 4 lanes elsewhere but still expects 8
    // here.
    EXPECT_EQ(t.fft.lanes, e.lanes == 16 ? 16u : 8u);
    EXPECT_EQ(t.fft.scratch_alignment, e.fft_align);
}

INSTANTIATE_TEST_SUITE_P(Tiers, Table, ::testing::ValuesIn(kExpect),
                         [](const ::testing::TestParamInfo<Expect>& i) { return std::string(i.param.name); });

TEST(TierAccessors, StableAndDistinct) {
    const DispatchTable* a = tazu_cpu_kernels_v3();
    const DispatchTable* b = tazu_cpu_kernels_v3_vnni();
    const DispatchTable* c = tazu_cpu_kernels_v4();
    const DispatchTable* d = tazu_cpu_kernels_v4_novnni();
    // Must come before the comparisons, since two absent tiers would both be null and compare
    // equal.
    if (!b || !c || !d) GTEST_SKIP() << "a tier is not in this build";
    EXPECT_EQ(a, tazu_cpu_kernels_v3());
    EXPECT_EQ(b, tazu_cpu_kernels_v3_vnni());
    EXPECT_EQ(c, tazu_cpu_kernels_v4());
    EXPECT_EQ(d, tazu_cpu_kernels_v4_novnni());
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    EXPECT_NE(c, d);
    // Each tier's entry points are its own build's code.
    EXPECT_NE(a->matmul[0].matmul_packed_b, b->matmul[0].matmul_packed_b);
    // Compares function addresses: two tiers sharing one would mean that one of them runs code
    // built for the other.
    EXPECT_NE(a->matvec.matvec_f32, c->matvec.matvec_f32);
    EXPECT_NE(c->matvec.matvec_f32, d->matvec.matvec_f32);
    EXPECT_NE(c->matmul_q[0].matmul_packed_b, d->matmul_q[0].matmul_packed_b);
}

TEST(Candidates, NineSetsPerTableInWidthAndClassOrder) {
    const F32Candidate* f = matmulCandidates();
    const QuantCandidate* q = matmulQCandidates();
    const uint64_t widths[3] = {4, 8, 16};
    const uint64_t q_mc[3] = {144, 144, 240}, q_scratch[3] = {92160, 221184, 786432},
                   q_packed[3] = {18432, 73728, 294912};
    for (size_t i = 0; i < kCandidateCount; ++i) {
        SCOPED_TRACE(i);
        // The index holds width and class together: entry 5 has width index 1, which is 8 lanes,
        // and class 2, the largest.
        const size_t c = i % 3;
        EXPECT_EQ(f[i].id, PackedVariantId(c));
        EXPECT_EQ(f[i].kernels.tuning.lanes, widths[i / 3]);
        EXPECT_EQ(f[i].kernels.tuning.nr, 2 * widths[i / 3]);
        EXPECT_EQ(f[i].kernels.tuning.mr, 6u);
        EXPECT_EQ(f[i].kernels.tuning.kc, kKc[c]);
        EXPECT_EQ(f[i].kernels.tuning.mc, kMc[c]);
        EXPECT_EQ(f[i].kernels.tuning.nc, kKc[c]);
        EXPECT_EQ(f[i].kernels.scratch_bytes, kScratch[c]);
        EXPECT_EQ(f[i].kernels.scratch_alignment, 32u);
        EXPECT_EQ(q[i].id, PackedVariantId(c));
        EXPECT_EQ(q[i].kernels.tuning.lanes, widths[i / 3]);
        EXPECT_EQ(q[i].kernels.tuning.nr, 2 * widths[i / 3]);
        EXPECT_EQ(q[i].kernels.tuning.mr, 6u);
        // The expected quantized mc, scratch and packed sizes depend on the class alone and stay
        // the same across the three widths.
        EXPECT_EQ(q[i].kernels.tuning.mc, q_mc[c]);
        EXPECT_EQ(q[i].kernels.scratch_bytes, q_scratch[c]);
        EXPECT_EQ(q[i].kernels.packed_b_bytes, q_packed[c]);
    }
    // The first covering class of a width: k 200, n 100 on width 8 is medium.
    auto first = [&](uint64_t lanes, uint64_t k, uint64_t n) -> int {
        for (size_t i = 0; i < kCandidateCount; ++i)
            if (f[i].kernels.tuning.lanes == lanes && f[i].kernels.tuning.kc >= k && f[i].kernels.tuning.nc >= n)
                return int(i % 3);
        return -1;
    };
    // 200 exceeds the smallest kc of 128 but fits 256. The cases after it show that the limits are
    // inclusive, that 513 is one past the largest class, and that an unknown width finds nothing.
    EXPECT_EQ(first(8, 200, 100), 1);
    EXPECT_EQ(first(8, 128, 128), 0);
    EXPECT_EQ(first(8, 513, 10), -1);
    EXPECT_EQ(first(5, 10, 10), -1);
}

// A failure of a tier build's entry point reaches the caller as the same
// named error.
TEST(TierErrors, TooDeepTileIsInvalidArgumentInEveryRunnableTier) {
    std::vector<std::string> skipped;
    for (const Tier& b : kTiers) {
        // The loop calls into tier code, so a tier the machine cannot run is passed over and its
        // reason is printed at the end.
        if (!b.supported()) {
            skipped.push_back(skipReason(b));
            continue;
        }
        const F32Kernels& ks = b.table()->matmul[0];
        // The tile is one entry deeper than kc, 129 in class 0, and its buffer is sized for that
        // depth, so the refusal comes from the depth and not from a short buffer.
        Buf scratch(ks.scratch_bytes), bt((ks.tuning.kc + 1) * 4);
        const Status s = fromCode(ks.pack_b_tile(scratch.data(), scratch.size(), ks.tuning.kc + 1, 1, bt.data(),
                                                 bt.size()));
        // Stops here if the call succeeded, because error() can be read only from a status without
        // a value.
        ASSERT_FALSE(s.has_value()) << b.name;
        EXPECT_EQ(s.error(), Error::InvalidArgument) << b.name;
    }
    for (const std::string& s : skipped) std::printf("%s\n", s.c_str());
}

// Every quantized GEMM entry of every table is built: a depth that is not a
// whole number of blocks is refused as InvalidArgument, not Unsupported.
TEST(TierErrors, QuantizedEntriesRefuseAPartialBlockDepth) {
    for (const Expect& e : kExpect) {
        if (!e.supported()) continue;
        const DispatchTable& t = *e.table();
        for (const QuantKernels& q : t.matmul_q) {
            // A q4_0 or q8_0 block covers 32 values, so a depth of 48 is one and a half blocks.
            Buf scratch(q.scratch_bytes), b(48 * 34), c(4), a(48 * 4);
            EXPECT_EQ(q.pack_b_tile_q4_0(scratch.data(), scratch.size(), 48, 1, b.data(), b.size()), kInvalid)
                << e.name;
            EXPECT_EQ(q.pack_b_tile_q8_0(scratch.data(), scratch.size(), 48, 1, b.data(), b.size()), kInvalid)
                << e.name;
            // The scratch buffer also serves as the packed B argument without having been packed.
            // That is enough here because the call has to be refused for its depth.
            EXPECT_EQ(q.matmul_packed_b(scratch.data(), scratch.size(), scratch.data(), q.packed_b_bytes,
                                        params(1, 1, 48), c.data(), c.size(), a.data(), a.size()),
                      kInvalid)
                << e.name;
        }
    }
}

}  // namespace
