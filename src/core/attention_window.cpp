/*
 * Turns a window's reaches and chunk size into clamped key ranges and row counts.
 */
#include "core/attention_window.h"

namespace tazu {

namespace {
uint64_t satAdd(uint64_t a, uint64_t b) noexcept {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
}  // namespace

// With chunk 4, left 2 and right 1, query 6 has base 4 and sees keys 2 up to but excluding 9.
KeyRange AttentionWindow::keys(uint64_t query, uint64_t key_count) const noexcept {
    uint64_t base = chunk > 0 ? query - query % chunk : query;
    uint64_t span = chunk > 0 ? chunk : 1;
    uint64_t lo = left > base ? 0 : base - left;
    uint64_t hi = satAdd(satAdd(base, span), right);
    if (hi > key_count) hi = key_count;
    return {lo, hi};
}

uint64_t AttentionWindow::maxKeys(uint64_t key_count) const noexcept {
    // Widened to 64 bits first, so three 32-bit terms cannot overflow.
    uint64_t n = uint64_t(left) + uint64_t(right) + uint64_t(chunk > 0 ? chunk : 1);
    return n < key_count ? n : key_count;
}

uint64_t AttentionWindow::sharedRows(uint64_t row_count) const noexcept {
    if (chunk > 0) return chunk < row_count ? chunk : row_count;
    // Without chunks, rows share one range only when both reaches are unbounded.
    if (left == unbounded && right == unbounded) return row_count;
    return row_count < 1 ? row_count : 1;
}

}  // namespace tazu
