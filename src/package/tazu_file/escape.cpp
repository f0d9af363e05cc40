#include "package/tazu_file/escape.h"

#include <cstdint>
#include <cstring>

namespace tazu::tazu_file {

namespace {

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes
// there are no valid sequence (overlong forms and surrogates included).
size_t utf8Length(std::string_view s, size_t i) noexcept {
    const auto at = [&](size_t k) { return uint8_t(s[k]); };
    const uint8_t b = at(i);
    if (b < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const uint8_t c = at(i + k);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    if (cp >= 0x80 && cp <= 0x9F) return 0;  // C1 controls
    return n;
}

}  // namespace

size_t escapeName(std::string_view name, std::span<char> out) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t len = 0;
    bool room = true;
    auto emit = [&](const char* p, size_t n) {
        if (room && len + n <= out.size()) std::memcpy(out.data() + len, p, n);
        else room = false;
        len += n;
    };
    size_t i = 0;
    while (i < name.size()) {
        const uint8_t b = uint8_t(name[i]);
        const size_t n = (b < 0x20 || b == 0x7F || b == '\\') ? 0 : utf8Length(name, i);
        if (n == 0) {
            // Only the first byte of a bad sequence is escaped; the rest is
            // looked at again on its own.
            const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
            emit(esc, 4);
            i += 1;
        } else {
            emit(name.data() + i, n);
            i += n;
        }
    }
    return len;
}

}  // namespace tazu::tazu_file
