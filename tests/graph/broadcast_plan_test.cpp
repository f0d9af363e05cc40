// Broadcast plans of binary element-wise steps: kind and per-axis masks.
#include <gtest/gtest.h>

#include <vector>

#include "graph/program/broadcast_plan.h"

namespace tazu::test {
namespace {

using K = ElementwiseBroadcastKind;
using Shape = std::vector<uint64_t>;

// Bit i of a mask stands for output axis i counted from the left, once the input shape is aligned
// to the output's right end. So {3} against {2, 3} lacks axis 0 and gives 0b01, while {2, 1}
// repeats along axis 1 and gives 0b10.
struct PlanCase {
    const char* name;
    Shape a, b, out;
    K kind;
    uint8_t a_mask, b_mask;
};

TEST(BroadcastPlan, KindsAndMasks) {
    // Where input and output are both 1, no bit is set, and equal shapes count as identical even
    // when they hold one element.
    const PlanCase cases[] = {
        {"same shapes", {2, 3}, {2, 3}, {2, 3}, K::identical, 0, 0},
        {"scalar a of rank 1", {1}, {2, 3}, {2, 3}, K::scalar_a, 0b11, 0},
        {"scalar b of full rank", {2, 3}, {1, 1}, {2, 3}, K::scalar_b, 0, 0b11},
        {"both equal a one-element output", {1}, {1}, {1}, K::identical, 0, 0},
        {"a repeats along a missing axis", {3}, {2, 3}, {2, 3}, K::contiguous_suffix_a, 0b01, 0},
        {"b repeats along a leading 1", {2, 3}, {1, 3}, {2, 3}, K::contiguous_suffix_b, 0, 0b01},
        {"a broadcast after a matching axis", {2, 1}, {2, 3}, {2, 3}, K::generic, 0b10, 0},
        {"a broadcast in the middle", {4, 1, 3}, {4, 5, 3}, {4, 5, 3}, K::generic, 0b010, 0},
        {"b fails the suffix walk on its last axis", {2, 3}, {2, 1}, {2, 3}, K::generic, 0, 0b10},
        {"empty shape counts as scalar", {}, {2, 3}, {2, 3}, K::scalar_a, 0b11, 0},
        {"output axes of extent 1 may hold 1 anywhere", {1, 3}, {4, 1, 3}, {4, 1, 3}, K::contiguous_suffix_a, 0b001,
         0},
        {"both sides broadcast", {4, 1}, {1, 5}, {4, 5}, K::generic, 0b10, 0b01},
        {"a scalar beside an equal a is identical", {1, 1}, {1, 1}, {1, 1}, K::identical, 0, 0},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = makeElementwiseBroadcastPlan(c.a, c.b, c.out);
        ASSERT_TRUE(p.has_value());
        // Cast to int so that a failure prints the kind as a number.
        EXPECT_EQ(int(p->kind), int(c.kind));
        EXPECT_EQ(p->output_rank, c.out.size());
        EXPECT_EQ(p->a_broadcast_axes, c.a_mask);
        EXPECT_EQ(p->b_broadcast_axes, c.b_mask);
    }
}

TEST(BroadcastPlan, RefusesBadRanksAndOverflow) {
    // Nine axes of extent 1 hold a single element, so the rank alone is at fault; an 8-bit mask
    // has no bit for a ninth axis.
    const Shape rank9(9, 1);
    // 2^40 times 2^40 is 2^80, too large for a 64-bit count.
    const Shape huge = {uint64_t(1) << 40, uint64_t(1) << 40};
    struct Bad {
        const char* name;
        Shape a, b, out;
    } cases[] = {
        {"output of rank 9", rank9, rank9, rank9},
        {"output of rank 0", {}, {}, {}},
        {"element count of a overflows", huge, {1}, {1}},
        {"element count of b overflows", {1}, huge, {1}},
        {"input of higher rank than the output", {2, 3}, {3}, {3}},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = makeElementwiseBroadcastPlan(c.a, c.b, c.out);
        // Stops this test on failure, because error() may be read only when there is no value.
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), Error::InvalidArgument);
    }
}

}  // namespace
}  // namespace tazu::test
