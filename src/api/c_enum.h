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
#include "graph/graph.h"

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

// The TazuOp number of an operation, -1 when the C interface has none.
constexpr int cOpNumber(OpTag t) noexcept {
    switch (t) {
#define TAZU_X(name, num, member, payload, inputs, file, c) \
    case OpTag::name: return c;
        TAZU_OP_LIST(TAZU_X)
#undef TAZU_X
    }
    return -1;
}

// The operation a C operation number names; nothing for a number without one.
inline std::optional<OpTag> opTagOfC(uint32_t v) noexcept {
    static constexpr OpTag kTags[] = {
#define TAZU_X(name, num, member, payload, inputs, file, c) OpTag::name,
        TAZU_OP_LIST(TAZU_X)
#undef TAZU_X
    };
    for (OpTag t : kTags)
        if (cOpNumber(t) >= 0 && uint32_t(cOpNumber(t)) == v) return t;
    return std::nullopt;
}

}  // namespace tazu::capi
