#include "package/tazu_file/input_roles.h"

namespace tazu::tazu_file {

bool inputRoleFits(const InputRole& role, const ValueRecord& value, bool aliased, size_t dim_symbol_count,
                   uint8_t& seen_kinds) noexcept {
    if (role.flags >= 4 || role.retained_history_tokens > kMaxAttrCount) return false;
    const bool axis_ok = role.axis != kNoAxis && role.axis < value.rank;
    switch (role.kind) {
        case InputRoleKind::cache_write_index:
        case InputRoleKind::cache_visible_end:
        case InputRoleKind::positions:
        case InputRoleKind::tokens: {
            const uint8_t bit = uint8_t(1u << uint8_t(role.kind));
            if (seen_kinds & bit) return false;
            seen_kinds |= bit;
            if (value.dtype != DType::i32) return false;
            if ((role.kind == InputRoleKind::positions || role.kind == InputRoleKind::tokens) && !axis_ok)
                return false;
            return role.capacity_symbol == kNone && role.retained_history_tokens == 0;
        }
        case InputRoleKind::state: return aliased;
        case InputRoleKind::sequence_cache:
            if (!aliased || !axis_ok) return false;
            // Without a capacity symbol there is no history to retain.
            if (role.capacity_symbol == kNone) return role.retained_history_tokens == 0;
            // A rolling cache keeps its capacity: it cannot also grow.
            return role.capacity_symbol < dim_symbol_count && role.axis < value.shape_terms.size() &&
                   value.shape_terms[role.axis].isExpr() &&
                   (role.retained_history_tokens == 0 || !(role.flags & kRoleAllowGrowable));
    }
    return false;
}

}  // namespace tazu::tazu_file
