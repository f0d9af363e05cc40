// Helpers shared by the loaded model's source files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "api/loaded_model.h"
#include "core/errors.h"
#include "core/vec.h"

namespace tazu {

// A Vec of `n` copies of `value` on `a`; OutOfMemory.
template <class T>
Status fillVec(Vec<T>& v, Allocator& a, size_t n, const T& value) noexcept {
    v = Vec<T>(a);
    TZ_TRY(v.reserve(n));
    for (size_t i = 0; i < n; ++i) TZ_TRY(v.push(value));
    return ok();
}

template <class T>
Status copyVec(Vec<T>& v, Allocator& a, std::span<const T> items) noexcept {
    v = Vec<T>(a);
    return v.appendSlice(items.data(), items.size());
}

// Extent `d` of the plan key of an input bound with `shape` whose capacity
// shape (Model::capacityShape) is `capacity`.
inline size_t planDim(std::span<const size_t> shape, std::span<const size_t> capacity, size_t d) noexcept {
    return d == 1 && !capacity.empty() ? capacity[1] : shape[d];
}

inline std::span<const size_t> asSizes(std::span<const uint64_t> s) noexcept { return {s.data(), s.size()}; }

template <class T>
bool contains(std::span<const T> list, const T& x) noexcept {
    for (const T& y : list)
        if (y == x) return true;
    return false;
}

namespace signatures {
// One shape term against one concrete dimension: a constant must equal it;
// an expression must be a bare symbol, which takes the dimension or must
// already hold it. Every violation is InvalidArgument.
Status bindInputDimExprs(std::span<const DimExpr> exprs, ShapeTerm term, size_t dim,
                         std::span<std::optional<uint64_t>> bindings) noexcept;
}  // namespace signatures

namespace sequence_cache {
// Index of the model input whose template value is `value`, or 0xFFFFFFFF.
uint32_t publicInputIndex(const TemplateViews& v, std::span<const uint32_t> inputs, uint32_t value) noexcept;
// The sites of the template's SequenceAppend nodes whose cache is an input.
Status collect(const TemplateViews& v, std::span<const uint32_t> inputs, Vec<Site>& out) noexcept;
// The first site of input `input` when it can be settled: it has a start
// input, and a width input or the model has a tokens role.
std::optional<Site> settleableSite(std::span<const Site> sites, size_t input, bool has_tokens_role) noexcept;
}  // namespace sequence_cache

namespace retarget {
// Every operand of every step (top level and blocks) naming `old_id` names
// `new_id`, as do the outputs and the placements (sorted again).
void retargetProgramTensorIds(ExecutableProgram& program, uint32_t old_id, uint32_t new_id) noexcept;
void retargetStepTensorIds(Step& step, uint32_t old_id, uint32_t new_id) noexcept;
inline void retargetTensorId(uint32_t& id, uint32_t old_id, uint32_t new_id) noexcept {
    if (id == old_id) id = new_id;
}
}  // namespace retarget

// ---- run trace (every line whole under the standard-error lock) -------------

// Builds one diagnostic line through a small buffer that is written out
// whenever it fills; the standard-error lock is held from construction to
// end(). A failed write silently drops the rest of the line.
class TraceLine {
public:
    TraceLine() noexcept;
    ~TraceLine();
    TraceLine(const TraceLine&) = delete;
    TraceLine& operator=(const TraceLine&) = delete;

    TraceLine& text(std::string_view s) noexcept;
    TraceLine& num(uint64_t v) noexcept;
    TraceLine& list(std::span<const size_t> xs) noexcept;
    TraceLine& flag(bool b) noexcept { return text(b ? "true" : "false"); }
    TraceLine& err(Error e) noexcept { return text(errorName(e)); }
    TraceLine& dtype(DType d) noexcept { return text(dtypeName(d)); }
    // Line feed, flush, unlock.
    void end() noexcept;

private:
    void flush() noexcept;
    char buf_[64];
    size_t len_ = 0;
    bool failed_ = false;
    bool ended_ = false;
};

// A whole line made of one text.
void traceText(std::string_view s) noexcept;

}  // namespace tazu
