/*
 * Turns status numbers into constant names and reports the library version as 0.0.1. The names are
 * string literals, so callers never free them, and a number outside the list yields
 * TAZU_UNKNOWN_STATUS instead of null.
 */
#include "api/c_enum.h"
#include "tazu.h"

extern "C" {

TAZU_API const char* tazu_status_string(TazuStatus status) {
    // A C caller may pass any int: compared as the number passed.
    switch (tazu::capi::cEnumValue(status)) {
        case TAZU_OK: return "TAZU_OK";
        case TAZU_INVALID_ARGUMENT: return "TAZU_INVALID_ARGUMENT";
        case TAZU_OUT_OF_MEMORY: return "TAZU_OUT_OF_MEMORY";
        case TAZU_UNSUPPORTED: return "TAZU_UNSUPPORTED";
        case TAZU_INTERNAL_ERROR: return "TAZU_INTERNAL_ERROR";
    }
    return "TAZU_UNKNOWN_STATUS";
}

TAZU_API uint32_t tazu_version_major(void) { return 0; }
TAZU_API uint32_t tazu_version_minor(void) { return 0; }
TAZU_API uint32_t tazu_version_patch(void) { return 1; }

}
