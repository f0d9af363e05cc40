// Signatures and aliases of a loaded model.
#include "api/loaded_model/signatures.h"

#include "api/loaded_model/internal.h"

namespace tazu {

namespace {

// Builds the input and output lists of a model and links those that carry state from one run to
// the next. Both lists keep the owner's order, so a position in them is the index that aliases and
// roles refer to. init must build them before the aliases, whose checks compare the dtype and rank
// recorded there.
Status buildSignatures(Allocator& a, const TemplateViews& v, std::span<const tazu_file::NamedValue> named,
                       Vec<SignatureInfo>& out) noexcept {
    out = Vec<SignatureInfo>(a);
    TZ_TRY(out.reserve(named.size()));
    for (const tazu_file::NamedValue& n : named) {
        TZ_ENSURE(n.value < v.values.size(), Error::InvalidArgument);
        const ValueRecord& rec = v.values[n.value];
        TZ_TRY(out.push(SignatureInfo{n.name, n.value, rec.dtype, rec.rank}));
    }
    return ok();
}

}  // namespace

Status Signatures::init(Allocator& a, const TemplateViews& v) noexcept {
    TZ_TRY(buildSignatures(a, v, v.inputs, inputs_));
    TZ_TRY(buildSignatures(a, v, v.outputs, outputs_));
    const size_t n_in = inputs_.size();
    const size_t n_out = outputs_.size();

    // Mismatched aliases are dropped, clashing kept ones refused.
    auto accepted = [&](const tazu_file::IoAlias& al) {
        // The range checks come first because the comparisons after them index both lists.
        return al.input < n_in && al.output < n_out && inputs_[al.input].dtype == outputs_[al.output].dtype &&
               inputs_[al.input].rank == outputs_[al.output].rank;
    };
    size_t n_alias = 0;
    // Counted beforehand with the same test, so that the reserve fits exactly the aliases kept
    // below.
    for (const tazu_file::IoAlias& al : v.io_aliases) n_alias += accepted(al) ? 1 : 0;
    aliases_ = Vec<IoAliasInfo>(a);
    TZ_TRY(aliases_.reserve(n_alias));
    TZ_TRY(fillVec(input_alias_output_, a, n_in, kNone));
    TZ_TRY(fillVec(output_alias_input_, a, n_out, kNone));
    for (const tazu_file::IoAlias& al : v.io_aliases) {
        if (!accepted(al)) continue;
        // Each side may be linked once. Aliases 0 to 1 and 0 to 2 clash on input 0 and fail the
        // whole init, even if they agree in type.
        TZ_ENSURE(input_alias_output_[al.input] == kNone && output_alias_input_[al.output] == kNone,
                  Error::InvalidArgument);
        input_alias_output_[al.input] = al.output;
        output_alias_input_[al.output] = al.input;
        TZ_TRY(aliases_.push(IoAliasInfo{inputs_[al.input].name, outputs_[al.output].name, al.input, al.output}));
    }
    return ok();
}

void Signatures::deinit() noexcept {
    inputs_.reset();
    outputs_.reset();
    aliases_.reset();
    input_alias_output_.reset();
    output_alias_input_.reset();
}

namespace {

std::optional<size_t> findByName(const Vec<SignatureInfo>& list, std::string_view name) noexcept {
    // A linear search in list order; of two equal names the first is found.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) return i;
    return std::nullopt;
}

}  // namespace

std::optional<size_t> Signatures::findInput(std::string_view name) const noexcept { return findByName(inputs_, name); }

std::optional<size_t> Signatures::findOutput(std::string_view name) const noexcept {
    return findByName(outputs_, name);
}

}  // namespace tazu
