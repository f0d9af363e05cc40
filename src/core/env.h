// Environment settings, looked up anew on every call.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace tazu::env {

// An owned copy of a variable's value, taken from the page allocator.
class OwnedValue {
public:
    OwnedValue() = default;
    OwnedValue(char* p, size_t n) : ptr_(p), len_(n) {}
    OwnedValue(OwnedValue&& o) noexcept : ptr_(o.ptr_), len_(o.len_) { o.ptr_ = nullptr; o.len_ = 0; }
    OwnedValue& operator=(OwnedValue&& o) noexcept;
    OwnedValue(const OwnedValue&) = delete;
    ~OwnedValue();
    std::string_view view() const noexcept { return {ptr_ ? ptr_ : "", len_}; }

private:
    char* ptr_ = nullptr;
    size_t len_ = 0;
};

// Absent when the variable is unset or the copy cannot be allocated.
std::optional<OwnedValue> getOwned(const char* name) noexcept;

// On when set and, trimmed of blanks at both ends, neither "", "0" nor "false".
bool flagEnabled(const char* name) noexcept;

// Unsigned decimal parse of the exact text (no trimming); nullopt when it does not parse.
std::optional<unsigned long long> parseUnsigned(std::string_view s) noexcept;

}  // namespace tazu::env
