// A loaded model's named inputs and outputs and the aliases by which outputs
// carry state back into inputs. Fixed once built: an input and an output take
// part in one alias at most, and both sides agree in dtype and rank.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/allocator.h"
#include "core/errors.h"
#include "core/types.h"
#include "core/vec.h"
#include "graph/shape_expr.h"
#include "graph/graph.h"
#include "package/tazu_file/format.h"

namespace tazu {

namespace test {
struct ModelInternals;
}

// One named input or output; the name points into the template owner.
struct SignatureInfo {
    std::string_view name;
    uint32_t value = 0;  // template value id
    DType dtype = DType::f32;
    uint8_t rank = 0;
};

// One state output feeding an input (signature indices).
struct IoAliasInfo {
    std::string_view input_name;
    std::string_view output_name;
    size_t input_index = 0;
    size_t output_index = 0;
};

// Read-only views of the tables a template owner holds.
struct TemplateViews {
    std::span<const ValueRecord> values;
    std::span<const Node> nodes;
    std::span<const Region> regions;
    std::span<const tazu_file::NamedValue> inputs;
    std::span<const tazu_file::NamedValue> outputs;
    size_t dim_symbol_count = 0;
    std::span<const DimExpr> dim_exprs;
    std::span<const tazu_file::IoAlias> io_aliases;
    std::span<const tazu_file::InputRole> input_roles;
};

class Signatures {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    // From the owner's named values and aliases. An alias whose sides are out
    // of range or disagree in dtype or rank is dropped; InvalidArgument for a
    // named value beyond the values and for two kept aliases sharing a side;
    // OutOfMemory.
    Status init(Allocator& a, const TemplateViews& v) noexcept;
    void deinit() noexcept;

    std::span<const SignatureInfo> inputs() const noexcept { return {inputs_.data(), inputs_.size()}; }
    std::span<const SignatureInfo> outputs() const noexcept { return {outputs_.data(), outputs_.size()}; }
    std::span<const IoAliasInfo> aliases() const noexcept { return {aliases_.data(), aliases_.size()}; }
    std::optional<size_t> findInput(std::string_view name) const noexcept;
    std::optional<size_t> findOutput(std::string_view name) const noexcept;
    bool inputIsAliased(size_t input) const noexcept { return input_alias_output_[input] != kNone; }
    bool outputIsAliased(size_t output) const noexcept { return output_alias_input_[output] != kNone; }

private:
    friend struct test::ModelInternals;
    Vec<SignatureInfo> inputs_;
    Vec<SignatureInfo> outputs_;
    Vec<IoAliasInfo> aliases_;
    Vec<uint32_t> input_alias_output_;  // per input: the output feeding it
    Vec<uint32_t> output_alias_input_;  // per output: the input it feeds
};

}  // namespace tazu
