// The indenting text builder the GEMM generator writes its kernels with, and
// the arena that owns every text it makes. The builder knows nothing of WGSL:
// it keeps the nesting depth (two spaces per level), formats lines with "{d}"
// (an unsigned number in decimal) and "{s}" (a text) and balances nothing.
// When memory runs out the builder stops writing and finish() says so.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/allocator.h"

namespace tazu::gpu_exec {

// Bump allocation from chunks of the parent; nothing is freed before
// release(), which returns every chunk at once.
class TextArena final : public Allocator {
public:
    TextArena() = default;
    explicit TextArena(Allocator& parent) noexcept : parent_(&parent) {}
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;
    ~TextArena() { release(); }

    void* rawAlloc(size_t len, size_t align) noexcept override;
    void rawFree(void*, size_t, size_t) noexcept override {}
    // Frees every chunk; later allocations come from `parent`.
    void release() noexcept;
    void reset(Allocator& parent) noexcept {
        release();
        parent_ = &parent;
    }

private:
    struct Chunk {
        Chunk* next;
        size_t size;
    };
    Allocator* parent_ = nullptr;
    Chunk* head_ = nullptr;
    size_t used_ = 0;  // bytes used of the head chunk, header included
};

// One "{d}" or "{s}" argument.
struct WgslArg {
    WgslArg(uint64_t v) noexcept : num(v), is_num(true) {}
    WgslArg(uint32_t v) noexcept : num(v), is_num(true) {}
    WgslArg(int v) noexcept : num(uint64_t(v)), is_num(true) {}
    WgslArg(const char* s) noexcept : text(s) {}
    WgslArg(std::string_view s) noexcept : text(s) {}
    uint64_t num = 0;
    std::string_view text;
    bool is_num = false;
};
using WgslArgs = std::initializer_list<WgslArg>;

class Wgsl {
public:
    explicit Wgsl(Allocator& a) noexcept : a_(&a) {}

    void indent() noexcept;
    void lit(std::string_view text) noexcept;
    // A new NUL-terminated text from the allocator (never freed one by one).
    std::string_view fmt(std::string_view format, WgslArgs args = {}) noexcept;
    void appendFmt(std::string_view format, WgslArgs args = {}) noexcept;
    void line(std::string_view format, WgslArgs args = {}) noexcept;
    void open(std::string_view format, WgslArgs args = {}) noexcept;
    void openBlock() noexcept;
    void otherwise() noexcept;
    void close() noexcept;
    void blank() noexcept;
    // The text so far, NUL-terminated (the NUL not counted); the builder is
    // left empty at the same depth. Nothing when an allocation failed.
    std::optional<std::string_view> finish() noexcept;

    size_t depth() const noexcept { return depth_; }

private:
    void append(std::string_view s) noexcept;
    char* grab(size_t n) noexcept;

    Allocator* a_;
    char* buf_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    size_t depth_ = 0;
    bool failed_ = false;
};

}  // namespace tazu::gpu_exec
