#include "api/c_api_common.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/error_note.h"

namespace tazu::capi {

namespace {

// The latest refusal of this thread: the context by serial, and the call.
struct ThreadMark {
    uint64_t refused_serial = 0;
    const char* refused_op = nullptr;
};
thread_local ThreadMark t_mark;

// A thread's token in a context's mark: its thread pointer, unique among
// running threads and read without a call.
uintptr_t threadToken() noexcept { return reinterpret_cast<uintptr_t>(__builtin_thread_pointer()); }

// Takes the mark, or finds this thread already holding it.
bool tryTake(const TazuContext& ctx, uintptr_t token, bool* taken) noexcept {
    uintptr_t held = 0;
    if (ctx.in_use.compare_exchange_strong(held, token, std::memory_order_acquire, std::memory_order_relaxed)) {
        *taken = true;
        return true;
    }
    return held == token;
}

}  // namespace

Entry::Entry(const TazuContext& ctx, const char* op) noexcept : ctx_(&ctx) {
    if (!tryTake(ctx, threadToken(), &taken_)) {
        if (op) {
            ThreadMark& me = t_mark;
            me.refused_serial = ctx.serial;
            me.refused_op = op;
            ctx.had_refusal.store(true, std::memory_order_relaxed);
        }
        return;
    }
    entered_ = true;
    // Refusals are rare: only a context that has had one looks at its note.
    if (ctx.had_refusal.load(std::memory_order_relaxed)) {
        ThreadMark& me = t_mark;
        if (me.refused_serial == ctx.serial) me.refused_serial = 0;
    }
}

Entry::Entry(const TazuContext& ctx, Wait) noexcept : ctx_(&ctx) {
    const uintptr_t token = threadToken();
    // Another thread's call lasts a run at most: spin briefly, then yield,
    // then sleep, so a long run is not waited for on a busy core.
    for (unsigned spins = 0; !tryTake(ctx, token, &taken_); ++spins) {
        if (spins < 64) {
            __builtin_ia32_pause();
        } else if (spins < 1024) {
            sched_yield();
        } else {
            const timespec nap{0, 100 * 1000};
            nanosleep(&nap, nullptr);
        }
    }
    entered_ = true;
}

const char* refusedOperation(const TazuContext& ctx) noexcept {
    const ThreadMark& me = t_mark;
    return me.refused_serial == ctx.serial ? me.refused_op : nullptr;
}

TazuStatus mapError(Error e) noexcept {
    switch (e) {
        case Error::InvalidArgument:
        case Error::InvalidFormat: return TAZU_INVALID_ARGUMENT;
        case Error::OutOfMemory: return TAZU_OUT_OF_MEMORY;
        case Error::UnsupportedVersion:
        case Error::UnsupportedFeature:
        case Error::Unsupported:
        case Error::BackendUnavailable: return TAZU_UNSUPPORTED;
        default: return TAZU_INTERNAL_ERROR;
    }
}

TazuStatus failNoOutput(TazuContext& ctx, const char* op) noexcept {
    noteError(Error::InvalidArgument, "no output is marked: mark one with tazu_builder_mark_output");
    return failWith(ctx, op, Error::InvalidArgument);
}

void copyStringToBuf(std::string_view text, char* buf, size_t cap, size_t* out_len) noexcept {
    if (out_len) *out_len = text.size();
    if (!buf || cap == 0) return;
    const size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
    if (n) std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

}  // namespace tazu::capi

void TazuContext::setLastError(const char* op, tazu::Error err) noexcept {
    const char* name = tazu::errorName(err);
    const size_t op_len = std::strlen(op);
    const size_t name_len = std::strlen(name);
    size_t len = 0;
    if (op_len + 2 + name_len <= kLastErrorCap) {
        std::memcpy(last_err_buf, op, op_len);
        std::memcpy(last_err_buf + op_len, ": ", 2);
        std::memcpy(last_err_buf + op_len + 2, name, name_len);
        len = op_len + 2 + name_len;
    } else if (op_len <= kLastErrorCap) {
        std::memcpy(last_err_buf, op, op_len);
        len = op_len;
    }
    if (const char* note = tazu::errorNote(err); note && len == op_len + 2 + name_len) {
        const size_t note_len = std::strlen(note);
        if (len + note_len + 3 <= kLastErrorCap) {
            std::memcpy(last_err_buf + len, " (", 2);
            std::memcpy(last_err_buf + len + 2, note, note_len);
            last_err_buf[len + 2 + note_len] = ')';
            len += note_len + 3;
        }
    }
    last_err_len = len;
    if (len < kLastErrorCap) last_err_buf[len] = '\0';
}

uint64_t TazuContext::nextSerial() noexcept {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

extern "C" {

// A call of this thread refused on the context reads as that call's message
// (the context's own buffer belongs to the thread inside). Otherwise the
// buffer is read under the mark, so it is never read while being written;
// with another thread inside, the read is refused.
TAZU_API TazuStatus tazu_context_last_error_message(const TazuContext* ctx_opt, char* buf, size_t cap,
                                                    size_t* out_len) {
    if (!ctx_opt) return TAZU_INVALID_ARGUMENT;
    if (const char* op = tazu::capi::refusedOperation(*ctx_opt)) {
        char text[TazuContext::kLastErrorCap];
        const int n = std::snprintf(text, sizeof text, "%s: %s", op, tazu::capi::kInUseRefusal);
        tazu::capi::copyStringToBuf({text, n > 0 ? std::min(size_t(n), sizeof text - 1) : 0}, buf, cap, out_len);
        return TAZU_OK;
    }
    const tazu::capi::Entry entry(*ctx_opt, nullptr);
    if (!entry) return TAZU_INVALID_ARGUMENT;
    tazu::capi::copyStringToBuf({ctx_opt->last_err_buf, ctx_opt->last_err_len}, buf, cap, out_len);
    return TAZU_OK;
}

}  // extern "C"
