/*
 * Tests one input role against its input's template value and returns the first broken rule as a
 * fixed text, or null. The limits on flags and retained history come first and hold for every
 * kind; the switch then applies the rules of the kind at hand. A call sees a single role, so the
 * caller has to pass the same seen_kinds, starting at 0, for all roles of one model.
 */
#include "package/tazu_file/input_roles.h"

namespace tazu::tazu_file {

const char* inputRoleFault(const InputRole& role, const ValueRecord& value, bool aliased, size_t dim_symbol_count,
                           uint8_t& seen_kinds) noexcept {
    if (role.flags >= 4) return "unknown flags";
    if (role.retained_history_tokens > kMaxAttrCount) return "a retained history past the 16777216 a package may hold";
    const bool axis_ok = role.axis != kNoAxis && role.axis < value.rank;
    switch (role.kind) {
        case InputRoleKind::cache_write_index:
        case InputRoleKind::cache_visible_end:
        case InputRoleKind::positions:
        case InputRoleKind::tokens: {
            // Kinds 2 to 5 give the bits 4, 8, 16 and 32, so the set fits in one byte; a kind
            // numbered 8 or more would not.
            const uint8_t bit = uint8_t(1u << uint8_t(role.kind));
            if (seen_kinds & bit) return "a second input of a role a model has once";
            seen_kinds |= bit;
            if (value.dtype != DType::i32) return "the role takes an i32 input";
            if ((role.kind == InputRoleKind::positions || role.kind == InputRoleKind::tokens) && !axis_ok)
                return "its axis is not an axis of the input";
            if (role.capacity_symbol != kNone || role.retained_history_tokens != 0)
                return "a capacity or a retained history on a role that has none";
            return nullptr;
        }
        case InputRoleKind::state: return aliased ? nullptr : "a state input that no output feeds";
        case InputRoleKind::sequence_cache:
            if (!aliased) return "a sequence cache that no output feeds";
            if (!axis_ok) return "its axis is not an axis of the input";
            // Without a capacity symbol there is no history to retain.
            if (role.capacity_symbol == kNone)
                return role.retained_history_tokens == 0 ? nullptr : "a retained history without a capacity symbol";
            if (role.capacity_symbol >= dim_symbol_count) return "its capacity symbol is not in the package";
            // The list of terms is measured separately from the rank, so its size is tested before
            // it is indexed.
            if (role.axis >= value.shape_terms.size() || !value.shape_terms[role.axis].isExpr())
                return "its capacity axis is not a size symbol of the input";
            // A rolling cache keeps its capacity: it cannot also grow.
            if (role.retained_history_tokens != 0 && (role.flags & kRoleAllowGrowable))
                return "a rolling cache that may also grow";
            return nullptr;
    }
    // Reached when the kind matches no enumerator, as a value cast from a number can.
    return "an unknown role";
}

}  // namespace tazu::tazu_file
