// The batch form of the rows kernel (LSTM gates) of every tier table and
// every candidate of the library's own build, against the chain the contract
// states: C first, then each segment's steps in order. The shapes cross the
// kernel's stretches of steps, its groups of rows and its panels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernels/gemm_test_util.h"

using namespace tazu;
using namespace gemmtest;

namespace {

// Checks `lstm_gates` bit for bit against a plain scalar chain of FMAs. `makeProblem` draws random
// operands, packs the weights with the set's own `pack_b_tile` and describes them to the kernel as
// views, while `chain` reads the unpacked copies of the same weights. The first test compares the
// two over a range of shapes, and the second spoils one argument at a time and expects an error
// with C untouched.
struct NamedSet {
    std::string name;
    F32Kernels ks;
};

// Every set this processor runs; tiers it cannot run are reported.
std::vector<NamedSet> runnableSets() {
    std::vector<NamedSet> v;
    for (const Tier& t : tiertest::runnableTierTables())
        for (size_t c = 0; c < kPackedVariantCount; ++c)
            v.push_back({std::string(t.name) + " class " + std::to_string(c), t.table()->matmul[c]});
    for (size_t i = 0; i < kCandidateCount; ++i)
        v.push_back({"lib candidate " + std::to_string(i), matmulCandidates()[i].kernels});
    return v;
}

// Packed weights of one segment and the rows it multiplies.
struct Segment {
    // `b` keeps the weights in plain row order for `chain`; the kernel sees only `packed`.
    std::vector<float> a, b;
    Buf packed;
};

// The views point into the storage of `segs`, so a copied Problem would still refer to the
// original's buffers. `width` also counts the panels skipped in front: with NR 16, two panels and
// `first_panel` 1, `n` is 32 and `width` is 48.
struct Problem {
    size_t m, n, ldc, first_panel, width, NR, KC;
    std::vector<Segment> segs;
    std::vector<RowsSegment> views;
    std::vector<float> c0;
};

Problem makeProblem(const F32Kernels& ks, size_t m, size_t panels, size_t first_panel, size_t lda_extra,
                    size_t ldc_extra, const std::vector<size_t>& steps, Rng& rng) {
    const size_t NR = ks.tuning.nr, KC = ks.tuning.kc;
    Problem p{m, panels * NR, panels * NR + ldc_extra, first_panel, (first_panel + panels) * NR, NR, KC, {}, {}, {}};
    for (size_t k : steps) {
        // The extra float keeps both vectors non-empty when a segment has no steps.
        Segment s{rng.vec(m * (std::min(k, KC) + lda_extra) + 1), rng.vec(std::min(k, KC) * p.width + 1), Buf(0)};
        const size_t kk = std::min(k, KC);
        Buf scratch(ks.scratch_bytes), bb = Buf::floats(s.b);
        EXPECT_EQ(ks.pack_b_tile(scratch.data(), scratch.size(), kk, p.width, bb.data(), bb.size()), kOk);
        // The whole `width * KC` floats are copied even for a shallow segment, because panels lie
        // a full KC depth apart whatever `kk` is.
        s.packed = Buf::floats(std::vector<float>(scratch.f(), scratch.f() + p.width * KC));
        p.segs.push_back(std::move(s));
    }
    // Views are built in a second loop, once `segs` has stopped growing, so that no later
    // `push_back` can move a segment they point into.
    for (size_t i = 0; i < steps.size(); ++i) {
        // A panel takes NR * KC floats, so with NR 16, KC 256 and `first_panel` 1 the view starts
        // at float 4096 and its length shrinks by as much.
        const size_t kk = std::min(steps[i], KC), off = first_panel * NR * KC;
        p.views.push_back(RowsSegment{p.segs[i].a.data(), kk + lda_extra, p.segs[i].a.size(), kk,
                                      p.segs[i].packed.f() + off, p.width * KC - off});
    }
    p.c0 = rng.vec(m * p.ldc, -2.0f, 2.0f);
    return p;
}

std::vector<float> chain(const Problem& p) {
    std::vector<float> want = p.c0;
    for (size_t i = 0; i < p.m; ++i)
        for (size_t j = 0; j < p.n; ++j) {
            // The chain starts from C and runs on through the segments without a break. Summing a
            // segment apart and adding it to C afterwards would round differently and fail the bit
            // comparison.
            float acc = p.c0[i * p.ldc + j];
            for (size_t s = 0; s < p.views.size(); ++s)
                for (size_t k = 0; k < p.views[s].k; ++k)
                    acc = std::fmaf(p.segs[s].a[i * p.views[s].lda + k],
                                    p.segs[s].b[k * p.width + p.first_panel * p.NR + j], acc);
            want[i * p.ldc + j] = acc;
        }
    return want;
}

TEST(LstmGates, EveryElementIsOneChain) {
    struct Case {
        const char* what;
        size_t m, panels, first_panel, lda_extra, ldc_extra;
        std::vector<size_t> steps;  // per segment, capped at the set's depth
    };
    const size_t kDeep = 1 << 20;  // the set's whole depth
    const Case cases[] = {
        {"one row, deep segments", 1, 2, 0, 0, 0, {kDeep, 5}},
        {"one full group, a later panel", 8, 1, 1, 3, 1, {kDeep - 1}},
        {"two groups of a batch of 16", 16, 3, 0, 0, 0, {kDeep, 131, kDeep}},
        {"uneven groups, an empty segment", 21, 2, 1, 1, 2, {9, 0, 300}},
        {"many groups", 64, 1, 0, 0, 0, {200, 7}},
        {"no segment leaves C", 12, 2, 0, 0, 0, {}},
        {"only empty segments", 9, 1, 0, 0, 0, {0, 0}},
    };
    // One generator serves all sets and cases, so adding or reordering a case changes the data of
    // those after it.
    Rng rng;
    for (const NamedSet& set : runnableSets()) {
        SCOPED_TRACE(set.name);
        ASSERT_NE(set.ks.lstm_gates, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const Problem p = makeProblem(set.ks, c.m, c.panels, c.first_panel, c.lda_extra, c.ldc_extra, c.steps, rng);
            std::vector<float> got = p.c0;
            ASSERT_EQ(set.ks.lstm_gates(p.views.data(), p.views.size(), p.m, p.n, got.data(), p.ldc, got.size()),
                      kOk);
            // The comparison covers the gap columns between `n` and `ldc` too, where `chain` keeps
            // the old C, so a stray write there fails.
            EXPECT_TRUE(sameBits(got, chain(p)));
        }
    }
}

TEST(LstmGates, RefusalsWriteNothing) {
    Rng rng;
    for (const NamedSet& set : runnableSets()) {
        SCOPED_TRACE(set.name);
        const F32Kernels& ks = set.ks;
        const Problem p = makeProblem(ks, 10, 2, 0, 0, 0, {7, 3}, rng);
        // Holds only if the call returns `kInvalid` and a fresh copy of C keeps its bits.
        auto refused = [&](std::vector<RowsSegment> segs, size_t n, size_t ldc, size_t c_len) {
            std::vector<float> c = p.c0;
            const ErrCode e = ks.lstm_gates(segs.data(), segs.size(), p.m, n, c.data(), ldc, c_len);
            return e == kInvalid && sameBits(c, p.c0);
        };
        // Edits the second segment only. The first stays valid, so a kernel that checked each
        // segment just before running it would already have changed C.
        auto with = [&](auto edit) {
            std::vector<RowsSegment> s = p.views;
            edit(s[1]);
            return s;
        };
        EXPECT_TRUE(refused(p.views, p.n - 1, p.ldc, p.c0.size())) << "part of a panel";
        EXPECT_TRUE(refused(p.views, p.n, p.ldc, p.c0.size() - 1)) << "short C";
        EXPECT_TRUE(refused(p.views, p.n, p.n - 1, p.c0.size())) << "rows of C overlap";
        EXPECT_TRUE(refused(with([&](RowsSegment& s) { s.k = p.KC + 1; }), p.n, p.ldc, p.c0.size())) << "too deep";
        EXPECT_TRUE(refused(with([](RowsSegment& s) { s.packed_b_len -= 1; }), p.n, p.ldc, p.c0.size()))
            << "short packed tile";
        EXPECT_TRUE(refused(with([](RowsSegment& s) { s.packed_b += 1; }), p.n, p.ldc, p.c0.size()))
            << "unaligned packed tile";
        // Ten rows with `lda` and `k` both 3 span 9 * 3 + 3 = 30 floats, and the length given is
        // 29.
        EXPECT_TRUE(refused(with([&](RowsSegment& s) { s.a_len = (p.m - 1) * s.lda + s.k - 1; }), p.n, p.ldc,
                            p.c0.size()))
            << "short rows";
        EXPECT_TRUE(refused(with([](RowsSegment& s) { s.lda = s.k - 1; }), p.n, p.ldc, p.c0.size()))
            << "rows overlap";
    }
}

}  // namespace
