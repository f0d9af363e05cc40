/*
 * Checks the evaluation of dimension expressions and the turning of shape terms into sizes.
 * Expressions sit in a table and refer to each other by index; a term is either a constant or such
 * an index, and symbols take their values from a separate list. evaluateExpr() works with a
 * scratch that has to be initialized to the table's size first and can be reused across calls. Bad
 * values and indices give InvalidArgument, while a cycle gives InvalidFormat.
 * resolveShapeTermsExprs() applies this to a list of terms and allocates the result, so its
 * failures are also checked for leaked blocks.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "graph/shape_expr.h"
#include "support/failing_allocator.h"

namespace tazu {
namespace {

using K = DimExpr::Kind;
using Syms = std::vector<std::optional<uint64_t>>;

// Short names keep the tables below readable: C is a literal value, E refers to the expression at
// that index of the table.
constexpr ShapeTerm C(uint64_t v) { return ShapeTerm::constant(v); }
constexpr ShapeTerm E(uint32_t i) { return ShapeTerm::expr(i); }

// Uses a fresh scratch on every call, so cases cannot affect each other. A failed init is returned
// as the result.
Result<uint64_t> eval1(const std::vector<DimExpr>& exprs, uint32_t idx, const Syms& syms) {
    ExprScratch s(pageAllocator());
    TZ_TRY(s.init(exprs.size()));
    return evaluateExpr(exprs, idx, syms, s);
}

struct Case {
    const char* name;
    std::vector<DimExpr> exprs;
    Syms syms;
    std::optional<uint64_t> want;  // absent: fails with `err`
    // Most failing cases expect this error, so only the cycle cases and the one on error order
    // spell it out.
    Error err = Error::InvalidArgument;
};

// Symbols and differences must be at least 1, so 5 - 5 fails, yet floor_div may give 0, as in 3 /
// 4. Overflow is an error and does not wrap: 2^32 * 2^32 is 2^64, one past the largest value. In
// the diamond, the symbol 5 becomes 15, and 15 + 15 is 30; reaching an expression twice is fine as
// long as it is not still being evaluated. In the error order case the left operand divides by
// zero and the right one refers to itself, so the division's InvalidArgument is returned.
TEST(EvaluateExpr, KindsAndFailures) {
    const uint64_t max = UINT64_MAX;
    const std::vector<Case> cases = {
        {"symbol", {DimExpr::sym(0)}, {7}, 7},
        {"symbol bound to 0", {DimExpr::sym(0)}, {0}, std::nullopt},
        {"symbol unbound", {DimExpr::sym(0)}, {std::nullopt}, std::nullopt},
        {"symbol index beyond list", {DimExpr::sym(3)}, {7}, std::nullopt},
        {"add", {DimExpr::binary(K::add, C(2), C(3))}, {}, 5},
        {"add overflow", {DimExpr::binary(K::add, C(max), C(1))}, {}, std::nullopt},
        {"add reaching the top", {DimExpr::binary(K::add, C(max - 1), C(1))}, {}, max},
        {"sub to zero", {DimExpr::binary(K::sub, C(5), C(5))}, {}, std::nullopt},
        {"sub below zero", {DimExpr::binary(K::sub, C(4), C(5))}, {}, std::nullopt},
        {"sub to one", {DimExpr::binary(K::sub, C(6), C(5))}, {}, 1},
        {"mul", {DimExpr::binary(K::mul, C(6), C(7))}, {}, 42},
        {"mul overflow", {DimExpr::binary(K::mul, C(1ull << 32), C(1ull << 32))}, {}, std::nullopt},
        {"floor_div to zero", {DimExpr::binary(K::floor_div, C(3), C(4))}, {}, 0},
        {"floor_div", {DimExpr::binary(K::floor_div, C(9), C(4))}, {}, 2},
        {"floor_div by zero", {DimExpr::binary(K::floor_div, C(9), C(0))}, {}, std::nullopt},
        {"max with symbol", {DimExpr::binary(K::max, C(3), E(1)), DimExpr::sym(0)}, {9}, 9},
        {"operand index beyond table", {DimExpr::binary(K::add, C(1), E(5))}, {}, std::nullopt},
        {"operand error passes through", {DimExpr::binary(K::add, E(1), C(1)), DimExpr::sym(0)}, {0}, std::nullopt},
        {"two-expression cycle",
         {DimExpr::binary(K::add, E(1), C(1)), DimExpr::binary(K::add, E(0), C(1))},
         {},
         std::nullopt,
         Error::InvalidFormat},
        {"self reference", {DimExpr::binary(K::mul, C(2), E(0))}, {}, std::nullopt, Error::InvalidFormat},
        {"diamond is no cycle",
         {DimExpr::binary(K::add, E(1), E(1)), DimExpr::binary(K::mul, E(2), C(3)), DimExpr::sym(0)},
         {5},
         30},
        // The left operand's failure wins over the right one's.
        {"first error returned",
         {DimExpr::binary(K::add, E(1), E(2)), DimExpr::binary(K::floor_div, C(1), C(0)),
          DimExpr::binary(K::add, E(2), C(0))},
         {},
         std::nullopt,
         Error::InvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<uint64_t> r = eval1(c.exprs, 0, c.syms);
        if (c.want) {
            ASSERT_TRUE(r.has_value()) << errorName(r.error());
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_EQ(r.error(), c.err);
        }
    }
    // The index asked for can itself lie outside the table: index 1 in a table of one entry.
    EXPECT_EQ(eval1({DimExpr::sym(0)}, 1, {7}).error(), Error::InvalidArgument);
}

TEST(EvaluateExpr, FailureLeavesNothingOnThePath) {
    // A failure two levels down: the expressions that were on the path must
    // not read as a cycle when the same scratch evaluates them again.
    const std::vector<DimExpr> exprs = {
        DimExpr::binary(K::add, E(1), C(1)),
        DimExpr::binary(K::sub, E(2), E(2)),
        DimExpr::sym(0),
        DimExpr::binary(K::add, E(2), C(5)),
    };
    // With the symbol at 5, expression 1 is 5 - 5, which is refused as zero, and expression 0
    // fails through it. Expression 3 avoids both and gives 5 + 5 = 10.
    const Syms syms = {5};
    ExprScratch s(pageAllocator());
    ASSERT_TRUE(s.init(exprs.size()).has_value());
    EXPECT_EQ(evaluateExpr(exprs, 0, syms, s).error(), Error::InvalidArgument);
    // The repeat is deliberate. If the first failure left expressions 0 or 1 marked as in
    // progress, this call would report InvalidFormat.
    EXPECT_EQ(evaluateExpr(exprs, 0, syms, s).error(), Error::InvalidArgument);
    EXPECT_EQ(evaluateExpr(exprs, 1, syms, s).error(), Error::InvalidArgument);
    // A valid expression still evaluates on the scratch that has seen three failures.
    Result<uint64_t> r = evaluateExpr(exprs, 3, syms, s);
    ASSERT_TRUE(r.has_value()) << errorName(r.error());
    EXPECT_EQ(*r, 10u);
    // A scratch sized for another table is refused rather than overrun.
    ExprScratch small(pageAllocator());
    // Room for one expression, while the table has four.
    ASSERT_TRUE(small.init(1).has_value());
    EXPECT_EQ(evaluateExpr(exprs, 0, syms, small).error(), Error::InvalidArgument);
}

TEST(EvaluateExpr, LongAndDoublingChainsStayCheap) {
    // Expression i (i ≥ 1) = expr(i-1) + expr(i-1): without reuse of finished
    // values this costs 2^n evaluations; a deep chain must not recurse on the
    // machine stack either.
    const size_t n = 200000;
    std::vector<DimExpr> exprs;
    exprs.push_back(DimExpr::sym(0));
    for (size_t i = 1; i < n; ++i) {
        const ShapeTerm prev = E(uint32_t(i - 1));
        // Doubling stops after index 39, since 64 doublings would overflow. From there max(prev,
        // prev) passes the value on unchanged, so the chain is long but ends at 39 doublings of 1,
        // which is 2^39.
        exprs.push_back(i < 40 ? DimExpr::binary(K::add, prev, prev) : DimExpr::binary(K::max, prev, prev));
    }
    Result<uint64_t> r = eval1(exprs, uint32_t(n - 1), {1});
    ASSERT_TRUE(r.has_value()) << errorName(r.error());
    EXPECT_EQ(*r, 1ull << 39);

    // A long chain that closes into a cycle at the far end.
    std::vector<DimExpr> ring;
    // Entry i refers to entry i + 1 and the last one back to entry 0, so the cycle closes only
    // when all 200000 entries are on the path.
    for (size_t i = 0; i < n; ++i) ring.push_back(DimExpr::binary(K::add, E(uint32_t((i + 1) % n)), C(1)));
    EXPECT_EQ(eval1(ring, 0, {}).error(), Error::InvalidFormat);
}

TEST(ResolveShapeTerms, TermsToSizes) {
    const std::vector<DimExpr> exprs = {DimExpr::sym(0), DimExpr::binary(K::mul, E(0), C(2))};
    // The constant stays 4; the other term is symbol 0 times 2, which is 7 * 2 = 14.
    Result<Vec<uint64_t>> r = resolveShapeTermsExprs(pageAllocator(), exprs, std::vector{C(4), E(1)}, Syms{7});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], 4u);
    EXPECT_EQ((*r)[1], 14u);

    // A constant term of 0 is allowed, unlike a symbol bound to 0. No symbols are needed either,
    // because no term refers to an expression.
    r = resolveShapeTermsExprs(pageAllocator(), exprs, std::vector{C(0)}, Syms{});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0], 0u);
    r = resolveShapeTermsExprs(pageAllocator(), exprs, std::vector<ShapeTerm>{}, Syms{});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 0u);

    // Initializer shapes resolve with every symbol unbound.
    const std::vector<ShapeTerm> fixed = {C(3), C(5)};
    const std::vector<ShapeTerm> symbolic = {C(3), E(0)};
    ValueRecord v;
    v.shape_terms = fixed;
    r = resolveShapeTerms(pageAllocator(), exprs, v);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[1], 5u);
    v.shape_terms = symbolic;
    // The second term leads to symbol 0, which has no value here, so a symbolic shape is an error
    // on this path.
    EXPECT_EQ(resolveShapeTerms(pageAllocator(), exprs, v).error(), Error::InvalidArgument);
}

TEST(ResolveShapeTerms, FailuresFreeEverything) {
    const std::vector<DimExpr> exprs = {DimExpr::sym(0), DimExpr::binary(K::add, E(0), C(1))};
    const std::vector<ShapeTerm> terms = {C(1), E(1), E(1)};
    test::FailingAllocator fa(pageAllocator());
    // The first term resolves before the unbound symbol is met, so the failure comes partway
    // through the list.
    EXPECT_EQ(resolveShapeTermsExprs(fa, exprs, terms, Syms{std::nullopt}).error(), Error::InvalidArgument);
    EXPECT_EQ(fa.liveBlocks(), 0);
    // Each budget must give either OutOfMemory or the full, correct result, where the last term is
    // 2 + 1 = 3. Which budget is the first to succeed is left open.
    for (long k = 0; k < 4; ++k) {
        fa.failAfter(k);
        Result<Vec<uint64_t>> r = resolveShapeTermsExprs(fa, exprs, terms, Syms{2});
        if (!r) EXPECT_EQ(r.error(), Error::OutOfMemory);
        else EXPECT_EQ((*r)[2], 3u);
    }
    fa.failAfter(-1);
    // Each result went out of scope at the end of its round, so any block still alive would have
    // been leaked by a failed attempt or a result.
    EXPECT_EQ(fa.liveBlocks(), 0);
}

}  // namespace
}  // namespace tazu
