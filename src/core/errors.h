// One program-wide error vocabulary. Failures travel as values (std::expected);
// nothing in the library throws.
#pragma once
#include <cstdint>
#include <expected>
#include <utility>

namespace tazu {

enum class Error : uint8_t {
    InvalidArgument = 1,
    InvalidFormat,
    UnsupportedVersion,
    UnsupportedFeature,
    OutOfMemory,
    IoFailure,
    Unsupported,
    ExecutionFailed,
    NotPowerOfTwo,
    SizeTooSmall,
    InvalidGraph,
    RankMismatch,
    ShapeMismatch,
    DTypeMismatch,
    BackendUnavailable,
    OutOfDeviceMemory,
    CacheLimitExceeded,
    OutOfMemoryRam,
    InvalidProgram,
    MissingPlacement,
    PlacementMismatch,
    MissingTransfer,
    Overflow,
    NotFound,
    Cancelled,
    DeviceLost,
    SystemResources,
    Unexpected,
};

// The error's name exactly as messages spell it ("ShapeMismatch").
const char* errorName(Error e) noexcept;

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) noexcept { return std::unexpected<Error>(e); }
inline Status ok() noexcept { return {}; }

// Plain status word for kernel tables and other C-style entry points, where
// templates must not cross tier objects: 0 is success, otherwise an Error value.
using ErrCode = uint8_t;
inline constexpr ErrCode kOk = 0;
constexpr ErrCode code(Error e) noexcept { return static_cast<ErrCode>(e); }
inline Status fromCode(ErrCode c) noexcept {
    if (c == kOk) return {};
    return std::unexpected<Error>(static_cast<Error>(c));
}

namespace detail {
template <class T>
inline T take(std::expected<T, Error>&& r) { return std::move(*r); }
inline void take(std::expected<void, Error>&&) {}
template <class T>
inline T take(std::expected<T, Error>& r) { return std::move(*r); }
inline void take(std::expected<void, Error>&) {}
}  // namespace detail

}  // namespace tazu

// Propagate an error out of the enclosing function returning Result/Status;
// evaluates to the success value (or void).
#define TZ_TRY(expr)                                                   \
    ({                                                                 \
        auto _tz_r = (expr);                                           \
        if (!_tz_r) [[unlikely]] return ::std::unexpected(_tz_r.error()); \
        ::tazu::detail::take(std::move(_tz_r));                        \
    })

// Fail with `err` when the condition does not hold.
#define TZ_ENSURE(cond, err)                                    \
    do {                                                        \
        if (!(cond)) [[unlikely]] return ::tazu::fail(err);     \
    } while (0)
