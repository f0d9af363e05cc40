/*
 * Text collects in one buffer that append() grows, and memory comes through grab(), whose failed_
 * flag stays set until finish(). After the first failure appends do nothing, so a caller can write
 * a whole kernel and check one result at the end. Formatted lines are first made by fmt() as texts
 * of their own, then copied into the buffer. TextArena can supply both from chunks linked newest
 * first.
 */
#include "backend/gpu/exec/wgsl_builder.h"

#include <cstring>

namespace tazu::gpu_exec {

namespace {

constexpr size_t kChunkBytes = 65536;

size_t alignTo(size_t v, size_t a) noexcept { return (v + a - 1) / a * a; }

// Collects the lowest digit first and then reverses: 405 is gathered as 5, 0, 4 and written as
// 405. The do loop makes 0 print one digit, and 20 places hold the largest uint64_t. No NUL is
// written.
size_t digits(uint64_t v, char out[20]) noexcept {
    char tmp[20];
    size_t n = 0;
    do {
        tmp[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

}  // namespace

void* TextArena::rawAlloc(size_t len, size_t align) noexcept {
    if (align == 0) align = 1;
    size_t at = head_ ? alignTo(used_, align) : 0;
    // A request that does not fit gives up the tail of the current head. One of 70000 bytes
    // exceeds kChunkBytes, so it gets a chunk of its own size, rounded up to kPageSize. head_ and
    // used_ change only once the parent delivers.
    if (!head_ || at + len > head_->size) {
        const size_t want = alignTo(sizeof(Chunk), align) + len;
        const size_t size = want > kChunkBytes ? alignTo(want, kPageSize) : kChunkBytes;
        auto* c = static_cast<Chunk*>(parent_ ? parent_->rawAlloc(size, alignof(Chunk) > align ? alignof(Chunk) : align)
                                              : nullptr);
        if (!c) return nullptr;
        c->next = head_;
        c->size = size;
        head_ = c;
        at = alignTo(sizeof(Chunk), align);
    }
    used_ = at + len;
    return reinterpret_cast<char*>(head_) + at;
}

void TextArena::release() noexcept {
    while (head_) {
        // The link lies inside the chunk, so it is read before the chunk goes back.
        Chunk* next = head_->next;
        parent_->rawFree(head_, head_->size, alignof(Chunk));
        head_ = next;
    }
    used_ = 0;
}

char* Wgsl::grab(size_t n) noexcept {
    char* p = failed_ ? nullptr : a_->alloc<char>(n);
    failed_ = p == nullptr;
    return p;
}

void Wgsl::append(std::string_view s) noexcept {
    if (failed_) return;
    if (len_ + s.size() > cap_) {
        // With cap_ 1024, 1000 bytes held and 2000 more to come, cap goes from 2048 to 4096, the
        // first that holds 3000.
        size_t cap = cap_ < 1024 ? 1024 : cap_ * 2;
        while (cap < len_ + s.size()) cap *= 2;
        char* nb = grab(cap);
        if (!nb) return;
        if (len_) memcpy(nb, buf_, len_);
        a_->free(buf_, cap_);
        buf_ = nb;
        cap_ = cap;
    }
    if (!s.empty()) memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
}

void Wgsl::indent() noexcept {
    static constexpr char kSpaces[] = "                                ";
    for (size_t n = 2 * depth_; n > 0;) {
        const size_t k = n < sizeof kSpaces - 1 ? n : sizeof kSpaces - 1;
        append({kSpaces, k});
        n -= k;
    }
}

std::string_view Wgsl::fmt(std::string_view format, WgslArgs args) noexcept {
    size_t len = 0;
    auto next = args.begin();
    char num[20];
    // First the length, then the text; both walks take the arguments in order.
    for (int pass = 0; pass < 2; ++pass) {
        char* out = nullptr;
        if (pass == 1) {
            out = grab(len + 1);
            if (!out) return {};
        }
        size_t at = 0;
        next = args.begin();
        for (size_t i = 0; i < format.size(); ++i) {
            // The argument's own type picks the rendering, not the letter. Holes left after the
            // last argument are copied as plain text. For "x{d}" with 12, the first pass counts 3
            // and the second grabs 4, NUL included.
            const bool hole = format[i] == '{' && i + 2 < format.size() && format[i + 2] == '}' &&
                              (format[i + 1] == 'd' || format[i + 1] == 's') && next != args.end();
            std::string_view piece = format.substr(i, 1);
            if (hole) {
                piece = next->is_num ? std::string_view(num, digits(next->num, num)) : next->text;
                ++next;
                i += 2;
            }
            if (out) memcpy(out + at, piece.data(), piece.size());
            at += piece.size();
        }
        if (out) {
            out[at] = '\0';
            return {out, at};
        }
        len = at;
    }
    return {};
}

void Wgsl::lit(std::string_view text) noexcept {
    indent();
    append(text);
    append("\n");
}

void Wgsl::appendFmt(std::string_view format, WgslArgs args) noexcept { append(fmt(format, args)); }

void Wgsl::line(std::string_view format, WgslArgs args) noexcept {
    indent();
    appendFmt(format, args);
    append("\n");
}

void Wgsl::open(std::string_view format, WgslArgs args) noexcept {
    indent();
    appendFmt(format, args);
    append(" {\n");
    ++depth_;
}

void Wgsl::openBlock() noexcept {
    lit("{");
    ++depth_;
}

void Wgsl::otherwise() noexcept {
    // The depth drops before the brace is written, so that it lines up with its opening line; this
    // needs a level to be open.
    --depth_;
    lit("} else {");
    ++depth_;
}

void Wgsl::close() noexcept {
    --depth_;
    lit("}");
}

void Wgsl::blank() noexcept { append("\n"); }

std::optional<std::string_view> Wgsl::finish() noexcept {
    // This append can fail too, so failed_ is read after it. The explicit length keeps the NUL,
    // which a plain C string would lose.
    append(std::string_view("\0", 1));
    const bool failed = failed_;
    const std::string_view text(buf_, failed ? 0 : len_ - 1);
    buf_ = nullptr;
    len_ = cap_ = 0;
    failed_ = false;
    if (failed) return std::nullopt;
    return text;
}

}  // namespace tazu::gpu_exec
