// The one-time load of the WebGPU library. TAZU_WGPU_LIB names a library that
// is loaded and run in this process: it is trusted configuration, like the
// library search path itself.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "backend/gpu/load_note.h"
#include "backend/gpu/wgpu_api.h"
#include "core/diag.h"
#include "core/env.h"

namespace tazu::wgpu {

// loadOnce fills this table slot by slot, so call through it only after ensureLoaded has returned
// true.
Procs procs;

// Built from a single macro list so that name i belongs to slot i of procs; loadOnce relies on the
// two having the same order.
const char* const kProcNames[kProcCount] = {
#define TAZU_WGPU_NAME(name, ret, params) #name,
    TAZU_WGPU_PROCS(TAZU_WGPU_NAME)
#undef TAZU_WGPU_NAME
};

namespace {

constexpr const char* kDefaultLib = "libwgpu_native.so";
constexpr size_t kPathCap = 4096;

LoadState g_state = LoadState::unattempted;
std::once_flag g_once;
char g_note[1024];  // what the load tried, for the device-creation trace

bool traceOn() noexcept { return env::flagEnabled("TAZU_TRACE") || env::flagEnabled("TAZU_GPU_TRACE"); }

// Appends at the current end of g_note and cuts what does not fit; once 1023 characters are used,
// further text is dropped.
void appendNote(const char* fmt, const char* a, const char* b) noexcept {
    const size_t used = strnlen(g_note, sizeof g_note);
    if (used + 1 >= sizeof g_note) return;
    snprintf(g_note + used, sizeof g_note - used, fmt, a, b);
}

const char* dlReason() noexcept {
    const char* e = dlerror();
    return e ? e : "unknown reason";
}

// dlopen of the configured path; the default name only when that fails, and
// never without saying so when tracing.
void* openLibrary(char (&opened)[kPathCap]) noexcept {
    auto value = env::getOwned("TAZU_WGPU_LIB");
    if (value) {
        const std::string_view v = value->view();
        if (!v.empty() && v.size() < kPathCap) {
            char path[kPathCap];
            memcpy(path, v.data(), v.size());
            // The view carries no terminator and dlopen needs one; the size check above leaves
            // room for it.
            path[v.size()] = '\0';
            if (void* h = dlopen(path, RTLD_NOW)) {
                memcpy(opened, path, v.size() + 1);
                return h;
            }
            // dlerror forgets its message once read, so it is read once here for both the note and
            // the trace.
            const char* why = dlReason();
            // The precision limits cap this entry at 1007 of the note's 1023 characters, so a long
            // path cannot push out the reason.
            appendNote("\"%.900s\" (%.100s); ", path, why);
            if (traceOn())
                diag::printf("[gpu] TAZU_WGPU_LIB \"%s\" could not be opened (%s); falling back to %s\n", path, why,
                             kDefaultLib);
        } else if (!v.empty()) {
            appendNote("TAZU_WGPU_LIB%s%s (4096 bytes or longer, ignored); ", "", "");
            if (traceOn()) diag::printf("[gpu] TAZU_WGPU_LIB is too long; falling back to %s\n", kDefaultLib);
        }
    }
    if (void* h = dlopen(kDefaultLib, RTLD_NOW)) {
        snprintf(opened, kPathCap, "%s", kDefaultLib);
        return h;
    }
    appendNote("\"%s\" (%s)", kDefaultLib, dlReason());
    return nullptr;
}

void loadOnce() noexcept {
    // Set first, so that each early return below leaves the state at failed.
    g_state = LoadState::failed;
    static char opened[kPathCap];
    void* lib = openLibrary(opened);
    if (!lib) return;
    static_assert(sizeof(Procs) == kProcCount * sizeof(void*));
    auto* slots = reinterpret_cast<unsigned char*>(&procs);
    for (size_t i = 0; i < kProcCount; ++i) {
        void* sym = dlsym(lib, kProcNames[i]);
        if (!sym) {
            appendNote("\"%.900s\", which lacks %s", opened, kProcNames[i]);
            dlclose(lib);
            return;
        }
        // Copies the pointer's bytes, since the slots have differing function types; the assertion
        // above ensures that the slots exactly cover the struct.
        memcpy(slots + i * sizeof(void*), &sym, sizeof sym);
    }
    // The library stays open from here on, because procs now points into it.
    g_state = LoadState::ok;
}

}  // namespace

// The first call does the load while concurrent callers wait; later calls repeat its result, so a
// failure is not retried.
bool ensureLoaded() noexcept {
    std::call_once(g_once, loadOnce);
    return g_state == LoadState::ok;
}

LoadState loadState() noexcept { return g_state; }

const char* loadNote() noexcept { return g_note; }

}  // namespace tazu::wgpu
