// Run trace lines on standard error and the bound-inputs dump.
#include <unistd.h>

#include <cerrno>

#include "api/loaded_model.h"
#include "api/loaded_model/internal.h"
#include "core/diag.h"

namespace tazu {

// Composes trace lines in a fixed buffer and writes them to standard error, holding the stderr
// lock from construction until end() so that a line sent in several pieces stays together. The
// destructor ends a line left open, so the lock is released on early exits too. Model's dump
// writes one such line for each input.
TraceLine::TraceLine() noexcept { diag::lockStderr(); }

TraceLine::~TraceLine() {
    if (!ended_) end();
}

void TraceLine::flush() noexcept {
    const char* p = buf_;
    size_t n = len_;
    // Emptied before writing, so that text() has room again even when the write fails and the
    // content is dropped.
    len_ = 0;
    while (n && !failed_) {
        const ssize_t w = ::write(2, p, n);
        if (w < 0) {
            // An interrupted write sent nothing and is tried again; any other error silences the
            // rest of this line.
            if (errno == EINTR) continue;
            failed_ = true;
            return;
        }
        // A write may take only part of the bytes, so the loop goes on with the remainder.
        p += w;
        n -= size_t(w);
    }
}

TraceLine& TraceLine::text(std::string_view s) noexcept {
    for (char c : s) {
        if (len_ == sizeof buf_) flush();
        buf_[len_++] = c;
    }
    return *this;
}

TraceLine& TraceLine::num(uint64_t v) noexcept {
    // Twenty digits hold the largest 64-bit value. They come out lowest first and are reversed
    // below; 0 still yields one digit.
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    char out[20];
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return text({out, n});
}

TraceLine& TraceLine::list(std::span<const size_t> xs) noexcept {
    text("{ ");
    for (size_t i = 0; i < xs.size(); ++i) {
        if (i) text(", ");
        num(xs[i]);
    }
    return text(" }");
}

void TraceLine::end() noexcept {
    // A second call must not release the lock again.
    if (ended_) return;
    text("\n");
    flush();
    ended_ = true;
    diag::unlockStderr();
}

void traceText(std::string_view s) noexcept { TraceLine().text(s).end(); }

void Model::debugDumpBoundInputs(bool enabled) const noexcept {
    if (!enabled) return;
    traceText("[tazu][run] bound inputs (name -> dtype/shape/tile):");
    for (size_t i = 0; i < signatures_.inputs().size(); ++i) {
        TraceLine line;
        line.text("  - ").text(signatures_.inputs()[i].name);
        if (!bindings_[i]) {
            line.text(": <unbound>").end();
            continue;
        }
        // The state slot is shown in preference to the bound tensor, whose shape can differ once
        // the slot has grown.
        const uint32_t id = state_.slot(i) != kNone ? state_.slot(i) : bindings_[i]->id;
        const auto t = store_->getConst(id);
        if (!t) {
            line.text(": <invalid tensor id ").num(id).text(">").end();
            continue;
        }
        const TiledTensor& x = **t;
        line.text(": id=").num(id).text(" dtype=").dtype(x.dtype).text(" rank=").num(x.rank).text(" shape=");
        line.list(x.shape).text(" tile_shape=").list(x.tile_shape).text(" tile_counts=").list(x.tile_counts);
        line.text(" quant_axis=").num(x.quant_axis).text(" aliased_input=").flag(signatures_.inputIsAliased(i)).end();
    }
}

}  // namespace tazu
