/*
 * Computes sizes from symbolic expressions with an explicit stack and a cache in place of
 * recursion. The resolve functions set up one ExprScratch for the table and send each term through
 * evaluateShapeTerm, which answers constants directly and passes expression indices to
 * evaluateExpr. That walks operands depth first, leaves the checked arithmetic to combine and
 * stores finished values in the scratch. Cached values hold for one table and one set of symbol
 * values: new symbol values need clear first, another table needs init.
 */
#include "graph/shape_expr.h"

namespace tazu {

namespace {

constexpr uint8_t kClear = 0;
constexpr uint8_t kOnPath = 1;
constexpr uint8_t kDone = 2;

// Unsigned 64-bit arithmetic that reports an error instead of wrapping. sub needs lhs > rhs, so 5
// - 5 is refused while 5 - 4 gives 1; floor_div may give 0, as in 3 / 4.
Result<uint64_t> combine(DimExpr::Kind kind, uint64_t lhs, uint64_t rhs) noexcept {
    uint64_t r = 0;
    switch (kind) {
        case DimExpr::Kind::add:
            TZ_ENSURE(!__builtin_add_overflow(lhs, rhs, &r), Error::InvalidArgument);
            return r;
        case DimExpr::Kind::sub:
            TZ_ENSURE(lhs > rhs, Error::InvalidArgument);
            return lhs - rhs;
        case DimExpr::Kind::mul:
            TZ_ENSURE(!__builtin_mul_overflow(lhs, rhs, &r), Error::InvalidArgument);
            return r;
        case DimExpr::Kind::floor_div:
            TZ_ENSURE(rhs != 0, Error::InvalidArgument);
            return lhs / rhs;
        case DimExpr::Kind::max: return lhs > rhs ? lhs : rhs;
        case DimExpr::Kind::symbol: break;
    }
    return fail(Error::InvalidArgument);
}

}  // namespace

Status ExprScratch::init(size_t n) noexcept {
    release();
    if (n == 0) return ok();
    state_ = alloc_->alloc<uint8_t>(n);
    memo_ = alloc_->alloc<uint64_t>(n);
    stack_ = alloc_->alloc<Frame>(n);
    if (!state_ || !memo_ || !stack_) {
        // release passes n_ to free, so the count has to be set before the blocks that were
        // allocated are handed back.
        n_ = n;
        release();
        return fail(Error::OutOfMemory);
    }
    n_ = n;
    clear();
    return ok();
}

void ExprScratch::clear() noexcept {
    for (size_t i = 0; i < n_; ++i) state_[i] = kClear;
}

void ExprScratch::release() noexcept {
    alloc_->free(state_, n_);
    alloc_->free(memo_, n_);
    alloc_->free(stack_, n_);
    state_ = nullptr;
    memo_ = nullptr;
    stack_ = nullptr;
    n_ = 0;
}

Result<uint64_t> evaluateExpr(std::span<const DimExpr> exprs, uint32_t expr_idx,
                              std::span<const std::optional<uint64_t>> symbols, ExprScratch& s) noexcept {
    TZ_ENSURE(expr_idx < exprs.size(), Error::InvalidArgument);
    TZ_ENSURE(s.n_ == exprs.size(), Error::InvalidArgument);
    if (s.state_[expr_idx] == kDone) return s.memo_[expr_idx];
    TZ_ENSURE(s.state_[expr_idx] != kOnPath, Error::InvalidFormat);

    // Each frame's expression is on the path, so the stack never holds an
    // expression twice and n frames always suffice.
    size_t depth = 0;
    // The frames still on the stack are the expressions this call marked kOnPath. Clearing them
    // lets a later call try them again instead of taking them for a cycle; finished operands stay
    // kDone.
    auto unwind = [&](Error e) {
        for (size_t i = 0; i < depth; ++i) s.state_[s.stack_[i].expr] = kClear;
        return fail(e);
    };
    s.state_[expr_idx] = kOnPath;
    s.stack_[depth++] = {0, expr_idx, 0};

    // With exprs {symbol 0, add(expr 0, constant 2)} and symbol 0 bound to 5, asking for index 1
    // pushes a frame for 0, which caches 5 and pops. Frame 1 then repeats phase 0, finds the 5,
    // keeps it as lhs, and in phase 1 adds 2 to return 7.
    for (;;) {
        ExprScratch::Frame& f = s.stack_[depth - 1];
        const DimExpr& e = exprs[f.expr];
        uint64_t value = 0;
        if (e.kind == DimExpr::Kind::symbol) {
            if (e.symbol >= symbols.size() || !symbols[e.symbol] || *symbols[e.symbol] == 0)
                return unwind(Error::InvalidArgument);
            value = *symbols[e.symbol];
        } else {
            const ShapeTerm& t = f.phase == 0 ? e.bin.lhs : e.bin.rhs;
            uint64_t operand = t.value;
            if (t.isExpr()) {
                const uint64_t j = t.value;
                // Compared as 64 bits before the cast below, which would turn 2^32 + 1 into index
                // 1.
                if (j >= exprs.size()) return unwind(Error::InvalidArgument);
                if (s.state_[j] == kOnPath) return unwind(Error::InvalidFormat);
                if (s.state_[j] != kDone) {
                    s.state_[j] = kOnPath;
                    s.stack_[depth++] = {0, uint32_t(j), 0};
                    continue;
                }
                operand = s.memo_[j];
            }
            if (f.phase == 0) {
                f.lhs = operand;
                f.phase = 1;
                continue;
            }
            Result<uint64_t> r = combine(e.kind, f.lhs, operand);
            if (!r) return unwind(r.error());
            value = *r;
        }
        // Frame finished: cache it and hand the value to its parent, which
        // takes it as the operand it asked for (re-reading it from the cache).
        s.state_[f.expr] = kDone;
        s.memo_[f.expr] = value;
        --depth;
        if (depth == 0) return value;
    }
}

Result<uint64_t> evaluateShapeTerm(std::span<const DimExpr> exprs, ShapeTerm term,
                                   std::span<const std::optional<uint64_t>> symbols, ExprScratch& scratch) noexcept {
    if (!term.isExpr()) return term.value;
    TZ_ENSURE(term.value <= UINT32_MAX, Error::InvalidArgument);
    return evaluateExpr(exprs, term.exprIndex(), symbols, scratch);
}

Result<Vec<uint64_t>> resolveShapeTermsExprs(Allocator& a, std::span<const DimExpr> exprs,
                                             std::span<const ShapeTerm> terms,
                                             std::span<const std::optional<uint64_t>> symbols) noexcept {
    ExprScratch scratch(a);
    TZ_TRY(scratch.init(exprs.size()));
    Vec<uint64_t> out(a);
    TZ_TRY(out.reserve(terms.size()));
    for (const ShapeTerm& t : terms) {
        const uint64_t v = TZ_TRY(evaluateShapeTerm(exprs, t, symbols, scratch));
        TZ_TRY(out.push(v));
    }
    return out;
}

Result<Vec<uint64_t>> resolveShapeTerms(Allocator& a, std::span<const DimExpr> exprs,
                                        const ValueRecord& value) noexcept {
    // With no symbols given, reaching a symbol expression is InvalidArgument, so only shapes built
    // from constants resolve.
    return resolveShapeTermsExprs(a, exprs, value.shape_terms, {});
}

}  // namespace tazu
