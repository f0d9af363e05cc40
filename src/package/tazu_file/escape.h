// Names read from a package are raw bytes. Before one goes into a diagnostic
// line, control bytes are escaped so that a file cannot forge or garble
// lines on the terminal.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>

namespace tazu::tazu_file {

// Writes `name` into `out` with C0 controls, DEL, bytes that are not part of
// valid UTF-8, UTF-8-encoded C1 controls and '\' written as \xNN (a
// backslash as \x5c); other text, multi-byte UTF-8 included, is copied.
// Returns the full escaped length; when `out` is shorter, it holds the
// longest prefix of whole characters and escapes that fits. No terminator.
size_t escapeName(std::string_view name, std::span<char> out) noexcept;

}  // namespace tazu::tazu_file
