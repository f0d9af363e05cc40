// Entry points whose families are not built yet. Each keeps the conventions
// a caller can already rely on (null out-pointers cleared, counts 0, destroy
// of anything a no-op) and reports TAZU_UNSUPPORTED; a family's file replaces
// its entries here as it lands.
#include "tazu.h"

namespace {

template <class T>
TazuStatus pendingCreate(T** out) {
    if (out != nullptr) *out = nullptr;
    return TAZU_UNSUPPORTED;
}

}  // namespace

extern "C" {

}  // extern "C"
