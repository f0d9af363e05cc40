// C enumeration arguments as the numbers the caller passed. A C caller may
// pass any int where a TazuXxx enum is declared; in C++ a load of an enum
// object holding a number outside the enum's range is undefined, so these
// numbers are read from the object's bytes and compared as integers.
#pragma once
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

#include "core/types.h"

namespace tazu::capi {

template <class E>
inline uint32_t cEnumValue(const E& e) noexcept {
    static_assert(std::is_enum_v<E> && sizeof(E) == sizeof(uint32_t));
    uint32_t v;
    std::memcpy(&v, &e, sizeof v);
    return v;
}

// The DType of a C dtype argument; nothing outside 0..5.
template <class E>
inline std::optional<DType> dtypeOfC(const E& d) noexcept {
    const uint32_t v = cEnumValue(d);
    if (!isValidDType(v)) return std::nullopt;
    return static_cast<DType>(v);
}

}  // namespace tazu::capi
