#include "api/c_api_common.h"

#include <cstring>

namespace tazu::capi {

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
    last_err_len = len;
    if (len < kLastErrorCap) last_err_buf[len] = '\0';
}

extern "C" {

TAZU_API TazuStatus tazu_context_last_error_message(const TazuContext* ctx_opt, char* buf, size_t cap,
                                                    size_t* out_len) {
    if (!ctx_opt) return TAZU_INVALID_ARGUMENT;
    tazu::capi::copyStringToBuf({ctx_opt->last_err_buf, ctx_opt->last_err_len}, buf, cap, out_len);
    return TAZU_OK;
}

}  // extern "C"
