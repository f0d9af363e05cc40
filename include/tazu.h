/*
 * tazu.h - C interface of the Tazu inference runtime, version 0.0.1.
 *
 * Every function returns a TazuStatus unless stated otherwise. Failures of
 * fallible calls leave a message "operation: ErrorName" in the context's
 * last-error buffer (tazu_context_last_error_message). Text is copied out into
 * caller buffers: at most cap-1 bytes and a NUL; the full length goes through
 * out_len when it is non-null. Create functions set *out to NULL first and
 * store the handle only on success; destroy functions accept NULL.
 */
#ifndef TAZU_H
#define TAZU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef TAZU_API
#define TAZU_API __attribute__((visibility("default")))
#endif

/* TAZU_CDEF_BEGIN */

typedef enum TazuStatus {
    TAZU_OK = 0,
    TAZU_INVALID_ARGUMENT = 1,
    TAZU_OUT_OF_MEMORY = 2,
    TAZU_UNSUPPORTED = 3,
    TAZU_INTERNAL_ERROR = 4
} TazuStatus;

/* Constant text of a status ("TAZU_OK", ...); "TAZU_UNKNOWN_STATUS" for other values. */
TAZU_API const char* tazu_status_string(TazuStatus status);

/* Library version 0.0.1. */
TAZU_API uint32_t tazu_version_major(void);
TAZU_API uint32_t tazu_version_minor(void);
TAZU_API uint32_t tazu_version_patch(void);

/* TAZU_CDEF_END */

#ifdef __cplusplus
}
#endif

#endif /* TAZU_H */
