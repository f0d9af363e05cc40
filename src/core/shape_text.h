// A shape as refusal notes print it: "[2, 3, 4]".
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

namespace tazu {

// Writes the extents into a buffer held by the object itself, so the pointer from c_str() lasts
// only as long as the object.
class ShapeText {
public:
    template <class T>
    explicit ShapeText(std::span<const T> shape) noexcept {
        size_t at = 0;
        text_[at++] = '[';
        for (size_t i = 0; i < shape.size() && at < sizeof text_; ++i) {
            const int n = std::snprintf(text_ + at, sizeof text_ - at, i ? ", %llu" : "%llu",
                                        static_cast<unsigned long long>(shape[i]));
            // snprintf returns the length it wanted, so a cut-off extent pushes `at` to the buffer
            // size or past it, which ends the loop and skips the closing bracket.
            at += n > 0 ? size_t(n) : 0;
        }
        if (at < sizeof text_ - 1) {
            text_[at++] = ']';
            text_[at] = '\0';
        } else {
            text_[sizeof text_ - 1] = '\0';
        }
    }
    const char* c_str() const noexcept { return text_; }

private:
    char text_[200];  // eight extents of 20 digits with their separators
};

}  // namespace tazu
