// Symbolic shapes of a package and of a loaded model's graph template: a
// shape term is a constant or names a dimension expression, and expressions
// combine dimension symbols (sizes bound only when the model runs) with
// add, sub, mul, floor_div and max.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "core/types.h"
#include "core/errors.h"
#include "core/vec.h"

namespace tazu {

struct ShapeTerm {
    enum class Kind : uint8_t { constant = 0, expr = 1 };
    Kind kind = Kind::constant;
    uint64_t value = 0;  // the size, or the expression index (32 bits)

    static constexpr ShapeTerm constant(uint64_t v) noexcept { return {Kind::constant, v}; }
    static constexpr ShapeTerm expr(uint32_t index) noexcept { return {Kind::expr, index}; }
    constexpr bool isExpr() const noexcept { return kind == Kind::expr; }
    constexpr uint32_t exprIndex() const noexcept { return uint32_t(value); }
};

struct BinaryDimExpr {
    ShapeTerm lhs;
    ShapeTerm rhs;
};

struct DimExpr {
    enum class Kind : uint8_t { symbol = 0, add = 1, sub = 2, mul = 3, floor_div = 4, max = 5 };
    Kind kind = Kind::symbol;
    uint32_t symbol = 0;  // symbol only
    BinaryDimExpr bin;    // every other kind

    static constexpr DimExpr sym(uint32_t s) noexcept { return {Kind::symbol, s, {}}; }
    static constexpr DimExpr binary(Kind k, ShapeTerm lhs, ShapeTerm rhs) noexcept { return {k, 0, {lhs, rhs}}; }
};

enum class ValueSource : uint8_t { public_input = 0, initializer = 1, produced = 2 };

// One value of a package or template.
struct ValueRecord {
    std::span<const ShapeTerm> shape_terms;
    std::optional<uint32_t> initializer_index;
    DType dtype = DType::f32;
    uint8_t rank = 0;
    ValueSource source = ValueSource::produced;
};

// Working memory of evaluations over one expression table with one set of
// symbol values: per expression a state (clear, on the current path, done)
// and the value of a finished one, plus the explicit evaluation stack. Values
// found once are reused, so an expression shared by many others costs one
// evaluation, and nothing recurses on the machine stack.
class ExprScratch {
public:
    explicit ExprScratch(Allocator& a) noexcept : alloc_(&a) {}
    ExprScratch(const ExprScratch&) = delete;
    ExprScratch& operator=(const ExprScratch&) = delete;
    ~ExprScratch() { release(); }

    // Room for a table of `n` expressions, everything clear. OutOfMemory leaves
    // the scratch empty.
    Status init(size_t n) noexcept;
    // Forgets every finished value (keeps the memory).
    void clear() noexcept;
    size_t size() const noexcept { return n_; }

private:
    friend Result<uint64_t> evaluateExpr(std::span<const DimExpr>, uint32_t,
                                         std::span<const std::optional<uint64_t>>, ExprScratch&) noexcept;
    struct Frame {
        uint64_t lhs;
        uint32_t expr;
        uint8_t phase;  // 0: lhs next, 1: rhs next
    };
    void release() noexcept;

    Allocator* alloc_;
    size_t n_ = 0;
    uint8_t* state_ = nullptr;
    uint64_t* memo_ = nullptr;
    Frame* stack_ = nullptr;
};

// The value of expression `expr_idx`. An index beyond the table, a symbol
// index beyond `symbols`, an unbound symbol or one bound to 0, add/mul
// overflow, a sub whose result would not be at least 1 and division by zero
// are InvalidArgument; an expression that reaches itself is InvalidFormat.
// `scratch` must have been set up for this table (InvalidArgument otherwise);
// on return no expression is left on the path, and finished values stay
// cached for later calls with the same symbols.
Result<uint64_t> evaluateExpr(std::span<const DimExpr> exprs, uint32_t expr_idx,
                              std::span<const std::optional<uint64_t>> symbols, ExprScratch& scratch) noexcept;

// A constant's value, or evaluateExpr of its index.
Result<uint64_t> evaluateShapeTerm(std::span<const DimExpr> exprs, ShapeTerm term,
                                   std::span<const std::optional<uint64_t>> symbols, ExprScratch& scratch) noexcept;

// One size per term, owned by the caller (allocated from `a`); errors as
// evaluateExpr, OutOfMemory when memory runs out. Nothing stays allocated on failure.
Result<Vec<uint64_t>> resolveShapeTermsExprs(Allocator& a, std::span<const DimExpr> exprs,
                                             std::span<const ShapeTerm> terms,
                                             std::span<const std::optional<uint64_t>> symbols) noexcept;

// A value's fixed shape: its terms with every symbol unbound (initializers).
Result<Vec<uint64_t>> resolveShapeTerms(Allocator& a, std::span<const DimExpr> exprs,
                                        const ValueRecord& value) noexcept;

}  // namespace tazu
