// Conventions shared by every C entry point: the error-to-status mapping,
// the last-error message, copy-out of text into caller buffers, conversion of
// C enumerations, and handle allocation.
//
// Skeleton of a fallible entry on a handle:
//   1. null handle: TAZU_INVALID_ARGUMENT, no message touched;
//   1b. `capi::Entry entry(ctx, "operation"); if (!entry) return TAZU_INVALID_ARGUMENT;`
//      (another thread is inside the context: refused, nothing touched);
//   2. ctx.clearLastError();
//   3. argument refusals: TAZU_INVALID_ARGUMENT with the message left empty;
//   4. create functions: *out = nullptr once `out` is known to be non-null;
//   5. work; on an error `return capi::failWith(ctx, "operation", err);`
//   6. store results, TAZU_OK.
#pragma once
#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "api/c_enum.h"
#include "api/context.h"
#include "core/types.h"
#include "core/errors.h"
#include "tazu.h"

namespace tazu::capi {

// The in-use mark of a context, held for the length of one entry point: a
// context and everything made from it take one thread at a time. A second
// thread is refused (falsy Entry) without touching the context; its calling
// thread alone then reads the refusal as the context's message (see
// tazu_context_last_error_message). The thread already inside (a call made
// from within a call) passes without taking the mark again.
class Entry {
public:
    // Refuses at once when another thread holds the mark. `op` names the call
    // in the refusal message; null records no refusal.
    Entry(const TazuContext& ctx, const char* op) noexcept;
    // Waits for the mark instead: for the destroy functions, which cannot
    // report a refusal and must not leak what they free.
    struct Wait {};
    Entry(const TazuContext& ctx, Wait) noexcept;
    ~Entry() {
        if (taken_) ctx_->in_use.store(0, std::memory_order_release);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    explicit operator bool() const noexcept { return entered_; }

private:
    const TazuContext* ctx_;
    bool taken_ = false;    // this Entry set the mark and clears it
    bool entered_ = false;  // the calling thread may touch the context
};

// What follows "operation: " in the message of a refused call.
inline constexpr const char* kInUseRefusal =
    "InvalidArgument (context in use by another thread: a context and everything made from it "
    "take one thread at a time)";

// The operation of this thread's latest call refused on `ctx` because another
// thread was inside, or null when its latest call there got in.
const char* refusedOperation(const TazuContext& ctx) noexcept;

TazuStatus mapError(Error e) noexcept;

// Writes "op: ErrorName" into the context's message and returns mapError(e).
inline TazuStatus failWith(TazuContext& ctx, const char* op, Error e) noexcept {
    ctx.setLastError(op, e);
    return mapError(e);
}

// The refusal of compile or export of a builder with no marked output.
TazuStatus failNoOutput(TazuContext& ctx, const char* op) noexcept;

// Stores the full length through `out_len` (when non-null), then copies at
// most cap-1 bytes and a NUL into `buf` unless it is null or `cap` is 0.
void copyStringToBuf(std::string_view text, char* buf, size_t cap, size_t* out_len) noexcept;

// The DType of a C dtype argument; nothing outside 0..5. Taken by reference
// and read as bytes: a C caller may pass any int (see c_enum.h).
inline std::optional<DType> dtypeFromC(const TazuDType& d) noexcept { return dtypeOfC(d); }

// The device a C device kind and index name: CPU for TAZU_DEVICE_CPU, GPU
// `index` for TAZU_DEVICE_GPU, nothing for any other kind.
inline std::optional<DeviceSelector> deviceFromC(const TazuDeviceKind& kind, size_t index) noexcept {
    switch (cEnumValue(kind)) {
        case TAZU_DEVICE_CPU: return DeviceSelector::cpu();
        case TAZU_DEVICE_GPU: return DeviceSelector::gpu(index);
        default: return std::nullopt;
    }
}

// Handles come from their context's allocator and go back to it; a null
// result means the handle could not be allocated (OutOfMemory).
template <class H, class... A>
H* allocHandle(TazuContext& owner, A&&... args) noexcept {
    return owner.allocator->create<H>(std::forward<A>(args)...);
}
template <class H>
void freeHandle(H* handle) noexcept {
    if (handle) handle->owner->allocator->destroy(handle);
}

// Whether the tensor handle was made from `ctx` (its data is in ctx's store).
inline bool belongsTo(const TazuTensor& t, const TazuContext& ctx) noexcept {
    return t.owner == &ctx && t.tensor.store == &ctx.ctx.store;
}

}  // namespace tazu::capi
