/*
 * Copies environment values into page-backed owners and interprets them as flags or numbers.
 */
#include "core/env.h"

#include <cstdlib>
#include <cstring>

#include "core/allocator.h"

namespace tazu::env {

OwnedValue& OwnedValue::operator=(OwnedValue&& o) noexcept {
    if (this != &o) {
        // Frees the old value first; the self-move check keeps this from destroying the value
        // being moved.
        this->~OwnedValue();
        ptr_ = o.ptr_;
        len_ = o.len_;
        o.ptr_ = nullptr;
        o.len_ = 0;
    }
    return *this;
}

OwnedValue::~OwnedValue() {
    // Length and alignment must match getOwned's request, as the allocator stores neither.
    if (ptr_ && len_) pageAllocator().rawFree(ptr_, len_, 1);
    ptr_ = nullptr;
    len_ = 0;
}

std::optional<OwnedValue> getOwned(const char* name) noexcept {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    size_t n = std::strlen(v);
    // An empty value is present but owns no memory, which keeps it distinct from an unset
    // variable.
    if (n == 0) return OwnedValue{};
    char* p = static_cast<char*>(pageAllocator().rawAlloc(n, 1));
    if (!p) return std::nullopt;
    std::memcpy(p, v, n);
    return OwnedValue(p, n);
}

bool flagEnabled(const char* name) noexcept {
    auto v = getOwned(name);
    if (!v) return false;
    std::string_view s = v->view();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    // The comparison is case-sensitive, so "FALSE" counts as on.
    return !(s.empty() || s == "0" || s == "false");
}

std::optional<unsigned long long> parseUnsigned(std::string_view s) noexcept {
    if (s.empty()) return std::nullopt;
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Either step can overflow, and both are checked: "42" goes 0, 4, 42, while a value beyond
        // the type's range gives nullopt.
        if (__builtin_mul_overflow(v, 10ull, &v) || __builtin_add_overflow(v, (unsigned long long)(c - '0'), &v))
            return std::nullopt;
    }
    return v;
}

}  // namespace tazu::env
