// The loop nest of broadcast element-wise tiles: axes merged where every
// tensor steps evenly across them, so that a tile of any grid is walked in
// runs of vectors (the work of a step follows its elements), and the reach of
// every tile checked before a byte is read.
#include <gtest/gtest.h>

#include <vector>

#include "backend/cpu/exec/broadcast_walk.h"

namespace tazu::cpu_test {
namespace {

using cpu::BroadcastWalk;
using cpu::broadcastWalk;
using Sizes = std::vector<size_t>;

// Packed tiles over one zeroed buffer large enough for every case.
template <class Ref, class Span>
Ref packed(const Sizes& shape, Span bytes, size_t elem = 4) {
    Ref t;
    t.rank = uint8_t(shape.size());
    int64_t s = int64_t(elem);
    for (size_t d = shape.size(); d-- > 0;) {
        t.shape_mem[d] = shape[d];
        t.strides_mem[d] = s;
        s *= int64_t(shape[d]);
    }
    t.bytes = bytes.first(size_t(s));
    return t;
}

uint8_t maskOf(const Sizes& x, const Sizes& out) {
    uint8_t m = 0;
    for (size_t k = 0; k < out.size(); ++k) {
        const size_t lead = out.size() - x.size();
        if ((k < lead || x[k - lead] == 1) && out[k] != 1) m |= uint8_t(1u << k);
    }
    return m;
}

class BroadcastWalkTest : public testing::Test {
protected:
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 24);
    std::vector<uint8_t> obuf = std::vector<uint8_t>(1 << 24);

    Result<BroadcastWalk> walk(const Sizes& o, const Sizes& a, const Sizes& b) {
        const std::span<uint8_t> ob(obuf);
        const std::span<const uint8_t> ib(buf);
        return broadcastWalk(packed<TileRefMut>(o, ob), packed<TileRefConst>(a, ib), maskOf(a, o),
                             packed<TileRefConst>(b, ib), maskOf(b, o), 4);
    }
};

TEST_F(BroadcastWalkTest, AxesMergeWhereEveryTensorStepsEvenly) {
    struct Case {
        const char* what;
        Sizes o, a, b;
        Sizes ext;  // merged axes, outermost first
    } cases[] = {
        // A convolution's output tile over its batch, less the mean over its
        // length: b moves along the batch and the channels only.
        {"batch tile, middle axis repeats", {4, 3199, 64}, {4, 3199, 64}, {4, 1, 64}, {4, 3199, 64}},
        {"one batch row", {1, 3199, 64}, {1, 3199, 64}, {1, 1, 64}, {3199, 64}},
        {"same shape", {4, 3199, 64}, {4, 3199, 64}, {4, 3199, 64}, {4 * 3199 * 64}},
        {"row of a lower rank", {4, 50, 64}, {64}, {4, 50, 64}, {200, 64}},
        {"column", {4, 50, 64}, {4, 50, 64}, {4, 50, 1}, {200, 64}},
        {"scalar", {4, 50, 64}, {1}, {4, 50, 64}, {4 * 50 * 64}},
        {"extent-1 axes vanish", {1, 7, 1, 9}, {1, 7, 1, 9}, {1, 1, 1, 9}, {7, 9}},
        {"one element", {1, 1}, {1}, {1, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto w = walk(c.o, c.a, c.b);
        ASSERT_TRUE(w.has_value());
        ASSERT_EQ(w->rank, c.ext.size());
        EXPECT_EQ(Sizes(w->ext, w->ext + w->rank), c.ext);
        EXPECT_TRUE(w->vectorRuns());
        size_t count = 1;
        for (size_t e : c.o) count *= e;
        EXPECT_EQ(w->count, count);
        EXPECT_EQ(w->runs() * w->inner(), count);
    }
}

TEST_F(BroadcastWalkTest, RunsAreWalkedInAnyCutWithTheirOwnSteps) {
    // out [3, 5, 4] = a [3, 5, 4] - b [3, 1, 4]: every cut of the 15 runs
    // must call the kernel on runs of 4 with b's row for that batch.
    const auto w = walk({3, 5, 4}, {3, 5, 4}, {3, 1, 4});
    ASSERT_TRUE(w.has_value());
    struct Call {
        size_t o, a, b, a_outer, b_outer, outer, inner;
    };
    static std::vector<Call> calls;
    static const uint8_t* base_o;
    static const uint8_t* base_a;
    const auto record = [](ElemwiseBinaryOp, uint8_t* o, const uint8_t* a, size_t ao, size_t ai, const uint8_t* b,
                           size_t bo, size_t bi, size_t outer, size_t inner, bool) -> ErrCode {
        EXPECT_EQ(ai, 1u);
        EXPECT_EQ(bi, 1u);
        calls.push_back({size_t(o - base_o) / 4, size_t(a - base_a) / 4, size_t(b - base_a) / 4, ao, bo, outer, inner});
        return kOk;
    };
    base_o = obuf.data();
    base_a = buf.data();
    for (size_t first = 0; first <= 15; ++first)
        for (size_t end = first; end <= 15; ++end) {
            calls.clear();
            ASSERT_EQ(cpu::runWalk(*w, record, ElemwiseBinaryOp::sub, 4, obuf.data(), buf.data(), buf.data(), first,
                                   end, false),
                      kOk);
            size_t run = first;
            for (const Call& c : calls) {
                ASSERT_EQ(c.o, run * 4);
                ASSERT_EQ(c.a, run * 4);
                ASSERT_EQ(c.b, run / 5 * 4);  // b's row of this batch
                ASSERT_EQ(c.a_outer, 4u);
                ASSERT_EQ(c.b_outer, 0u);
                ASSERT_EQ(c.inner, 4u);
                ASSERT_LE(run % 5 + c.outer, 5u);  // never past a batch
                run += c.outer;
            }
            ASSERT_EQ(run, end);
            ASSERT_LE(calls.size(), end - first == 0 ? 0 : (end - first) / 5 + 2);
        }
    EXPECT_EQ(cpu::runWalk(*w, record, ElemwiseBinaryOp::sub, 4, obuf.data(), buf.data(), buf.data(), 0, 16, false),
              ErrCode(Error::InvalidArgument));
}

TEST_F(BroadcastWalkTest, RefusesTilesThatDoNotFitTheOutput) {
    const std::span<uint8_t> ob(obuf);
    const std::span<const uint8_t> ib(buf);
    const TileRefMut o = packed<TileRefMut>({4, 8, 16}, ob);
    const TileRefConst a = packed<TileRefConst>({4, 8, 16}, ib);
    TileRefConst narrow = packed<TileRefConst>({4, 8, 8}, ib);  // moves along an axis it is too short on
    TileRefConst short_bytes = a;
    short_bytes.bytes = short_bytes.bytes.first(4 * 8 * 16 * 4 - 1);
    TileRefConst negative = a;
    negative.strides_mem[1] = -64;
    TileRefConst half_elem = a;
    half_elem.strides_mem[0] = 2;
    for (const TileRefConst* bad : {&narrow, &short_bytes, &negative, &half_elem}) {
        EXPECT_FALSE(broadcastWalk(o, a, 0, *bad, 0, 4).has_value());
        EXPECT_FALSE(broadcastWalk(o, *bad, 0, a, 0, 4).has_value());
    }
    TileRefMut short_out = o;
    short_out.bytes = short_out.bytes.first(100);
    EXPECT_FALSE(broadcastWalk(short_out, a, 0, a, 0, 4).has_value());
    // A strided operand is walked, but not in vector runs.
    TileRefConst strided = packed<TileRefConst>({4, 8, 16}, ib);
    strided.strides_mem[2] = 8;
    strided.strides_mem[1] = 8 * 16;
    strided.strides_mem[0] = 8 * 16 * 8;
    strided.bytes = ib;
    const auto w = broadcastWalk(o, a, 0, strided, 0, 4);
    ASSERT_TRUE(w.has_value());
    EXPECT_FALSE(w->vectorRuns());
}

}  // namespace
}  // namespace tazu::cpu_test
