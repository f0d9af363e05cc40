/*
 * Gives each element type a fixed name, and "?" for a value outside the enumeration, so callers
 * never get null.
 */
#include "core/types.h"

namespace tazu {

const char* dtypeName(DType t) noexcept {
    switch (t) {
        case DType::f32: return "f32";
        case DType::f16: return "f16";
        case DType::i8: return "i8";
        case DType::q4_0: return "q4_0";
        case DType::q8_0: return "q8_0";
        case DType::i32: return "i32";
    }
    return "?";
}

}  // namespace tazu
