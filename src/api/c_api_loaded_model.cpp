// C entry points of loaded models: signatures, binding, state, position,
// outputs and runs.
#include <cstring>
#include <string_view>

#include "api/c_api_common.h"
#include "api/loaded_model.h"
#include "api/tensor.h"
#include "tazu.h"

using tazu::Error;
using tazu::Model;
using tazu::capi::failWith;

namespace {

// The caller must have checked m for null, since it is dereferenced here. An index equal to the
// list size or beyond gives null, so with two inputs only 0 and 1 find an entry; the three helpers
// below turn that null into TAZU_INVALID_ARGUMENT.
const tazu::SignatureInfo* signatureAt(const TazuLoadedModel* m, size_t index, bool input) noexcept {
    const auto list = input ? m->model.signatures().inputs() : m->model.signatures().outputs();
    return index < list.size() ? &list[index] : nullptr;
}

// Takes no Entry and leaves the context's last error alone, so a failure shows in the returned
// status only. TAZU_OK means the entry exists; how a buffer shorter than the name is treated is up
// to copyStringToBuf.
TazuStatus nameOf(const TazuLoadedModel* m, size_t index, bool input, char* buf, size_t cap,
                  size_t* out_len) noexcept {
    if (!m) return TAZU_INVALID_ARGUMENT;
    const tazu::SignatureInfo* s = signatureAt(m, index, input);
    if (!s) return TAZU_INVALID_ARGUMENT;
    tazu::capi::copyStringToBuf(s->name, buf, cap, out_len);
    return TAZU_OK;
}

// Writes `*out` only on success, so after a bad index the caller's variable keeps its earlier
// value.
TazuStatus rankOf(const TazuLoadedModel* m, size_t index, bool input, size_t* out) noexcept {
    if (!m || !out) return TAZU_INVALID_ARGUMENT;
    const tazu::SignatureInfo* s = signatureAt(m, index, input);
    if (!s) return TAZU_INVALID_ARGUMENT;
    *out = s->rank;
    return TAZU_OK;
}

TazuStatus dtypeOf(const TazuLoadedModel* m, size_t index, bool input, TazuDType* out) noexcept {
    if (!m || !out) return TAZU_INVALID_ARGUMENT;
    const tazu::SignatureInfo* s = signatureAt(m, index, input);
    // The cast below copies the number unchanged, so TazuDType and the internal dtype must keep
    // the same numbering.
    if (!s) return TAZU_INVALID_ARGUMENT;
    *out = static_cast<TazuDType>(s->dtype);
    return TAZU_OK;
}

}  // namespace

extern "C" {

TAZU_API void tazu_loaded_model_destroy(TazuLoadedModel* m_opt) {
    if (!m_opt) return;
    // The waiting form of Entry is not tested afterwards: destroy returns nothing, so it has no
    // status with which to refuse.
    const tazu::capi::Entry entry(*m_opt->owner, tazu::capi::Entry::Wait{});
    // The entry was made from the owner context and not from the handle, so the handle can be
    // freed while the entry is still in scope. The context itself must still be alive at this
    // point.
    tazu::capi::freeHandle(m_opt);
}

// A null handle counts as having no inputs, so a caller's loop over the count does nothing.
TAZU_API size_t tazu_loaded_model_input_count(const TazuLoadedModel* m_opt) {
    return m_opt ? m_opt->model.signatures().inputs().size() : 0;
}

TAZU_API size_t tazu_loaded_model_output_count(const TazuLoadedModel* m_opt) {
    return m_opt ? m_opt->model.signatures().outputs().size() : 0;
}

TAZU_API TazuStatus tazu_loaded_model_input_name(const TazuLoadedModel* m_opt, size_t index, char* buf, size_t cap,
                                                 size_t* out_len) {
    return nameOf(m_opt, index, true, buf, cap, out_len);
}

TAZU_API TazuStatus tazu_loaded_model_output_name(const TazuLoadedModel* m_opt, size_t index, char* buf, size_t cap,
                                                  size_t* out_len) {
    return nameOf(m_opt, index, false, buf, cap, out_len);
}

TAZU_API TazuStatus tazu_loaded_model_input_rank(const TazuLoadedModel* m_opt, size_t index, size_t* out_rank) {
    return rankOf(m_opt, index, true, out_rank);
}

TAZU_API TazuStatus tazu_loaded_model_output_rank(const TazuLoadedModel* m_opt, size_t index, size_t* out_rank) {
    return rankOf(m_opt, index, false, out_rank);
}

TAZU_API TazuStatus tazu_loaded_model_input_dtype(const TazuLoadedModel* m_opt, size_t index, TazuDType* out_dtype) {
    return dtypeOf(m_opt, index, true, out_dtype);
}

TAZU_API TazuStatus tazu_loaded_model_output_dtype(const TazuLoadedModel* m_opt, size_t index,
                                                   TazuDType* out_dtype) {
    return dtypeOf(m_opt, index, false, out_dtype);
}

TAZU_API TazuStatus tazu_loaded_model_bind_input(TazuLoadedModel* m_opt, const char* name, const TazuTensor* t_opt) {
    if (!m_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *m_opt->owner;
    const tazu::capi::Entry entry(ctx, "bind_input");
    // A refused entry returns before clearLastError, so the error text already in the context
    // stays as it was.
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    // Bad arguments are answered by status alone; failWith is kept for errors that come from the
    // model.
    if (!name || !t_opt) return TAZU_INVALID_ARGUMENT;
    if (auto s = m_opt->model.bindInput(name, t_opt->tensor); !s) return failWith(ctx, "bind_input", s.error());
    return TAZU_OK;
}

// Replaces the cache policy of the state input called `name`. Kind 1 reads the four capacity and
// growth numbers, kind 2 reads only retained_history_tokens; the numbers that belong to the other
// kind are ignored.
TAZU_API TazuStatus tazu_loaded_model_set_state_input_policy(TazuLoadedModel* m_opt, const char* name, uint32_t kind,
                                                             uint64_t initial_capacity_tokens,
                                                             uint64_t growth_numerator, uint64_t growth_denominator,
                                                             uint64_t max_capacity_tokens,
                                                             uint64_t retained_history_tokens) {
    if (!m_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *m_opt->owner;
    const tazu::capi::Entry entry(ctx, "set_state_input_policy");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    if (!name) return TAZU_INVALID_ARGUMENT;
    tazu::SequenceCachePolicy policy;
    if (kind == 1) {
        policy = tazu::SequenceCachePolicy::makeGrowable(tazu::GrowablePolicy{
            initial_capacity_tokens, growth_numerator, growth_denominator, max_capacity_tokens});
    } else if (kind == 2) {
        policy = tazu::SequenceCachePolicy::makeRolling(tazu::RollingPolicy{retained_history_tokens});
    }
    // The reason for a refusal is not passed on: a failure here is reported as InvalidArgument
    // whatever caused it.
    if (!m_opt->model.setStateInputPolicy(name, policy))
        return failWith(ctx, "set_state_input_policy", Error::InvalidArgument);
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_loaded_model_reset_state(TazuLoadedModel* m_opt) {
    if (!m_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *m_opt->owner;
    const tazu::capi::Entry entry(ctx, "loaded_model_reset_state");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    // As with the policy call, a failed reset is reported as InvalidArgument.
    if (!m_opt->model.resetState()) return failWith(ctx, "loaded_model_reset_state", Error::InvalidArgument);
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_loaded_model_output_is_state(const TazuLoadedModel* m_opt, size_t index, uint8_t* out) {
    // The order of the tests matters: the handle is known to be non-null before its signatures are
    // read, and the index is in range before the model is asked about it.
    if (!m_opt || !out || index >= m_opt->model.signatures().outputs().size()) return TAZU_INVALID_ARGUMENT;
    *out = m_opt->model.outputIsAliasedState(index) ? 1 : 0;
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_loaded_model_input_is_state(const TazuLoadedModel* m_opt, size_t index, uint8_t* out) {
    // Same guards as for outputs, but the answer comes from the signatures, while the output form
    // asks the model itself.
    if (!m_opt || !out || index >= m_opt->model.signatures().inputs().size()) return TAZU_INVALID_ARGUMENT;
    *out = m_opt->model.signatures().inputIsAliased(index) ? 1 : 0;
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_loaded_model_set_position(TazuLoadedModel* m_opt, uint64_t position) {
    if (!m_opt) return TAZU_INVALID_ARGUMENT;
    const tazu::capi::Entry entry(*m_opt->owner, "loaded_model_set_position");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    // No result is checked here, so the call fails only for a null handle or a refused entry. It
    // does not clear the last error either.
    m_opt->model.setPosition(position);
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_loaded_model_position(const TazuLoadedModel* m_opt, uint64_t* out_position) {
    if (!m_opt) return TAZU_INVALID_ARGUMENT;
    const tazu::capi::Entry entry(*m_opt->owner, "loaded_model_position");
    // A null out_position is noticed only after the entry is taken, and gives the same status as a
    // refused entry.
    if (!entry || !out_position) return TAZU_INVALID_ARGUMENT;
    *out_position = m_opt->model.position();
    return TAZU_OK;
}

// Gives the caller a new handle to the tensor behind a named output. `*out_tensor` is cleared
// before the name is looked at, so each failure after that point leaves it null.
TAZU_API TazuStatus tazu_loaded_model_output_tensor(TazuLoadedModel* m_opt, const char* name,
                                                    TazuTensor** out_tensor) {
    if (!m_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *m_opt->owner;
    const tazu::capi::Entry entry(ctx, "output_tensor");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    if (!out_tensor) return TAZU_INVALID_ARGUMENT;
    *out_tensor = nullptr;
    if (!name) return TAZU_INVALID_ARGUMENT;
    Model& m = m_opt->model;
    auto tid = m.outputTensor(name);
    if (!tid) return failWith(ctx, "output_tensor", tid.error());
    auto t = tazu::Tensor::of(m.store(), *tid);
    if (!t) return failWith(ctx, "output_tensor", t.error());
    TazuTensor* h = tazu::capi::allocHandle<TazuTensor>(ctx, TazuTensor{&ctx, *t});
    if (!h) return failWith(ctx, "tensor_handle_alloc", Error::OutOfMemory);
    // The hold is taken only once the handle exists, so a failed allocation leaves nothing to
    // undo. tazu_tensor_destroy gives it back. Unlike handOut in the tensor entry points, nothing
    // here marks the tensor for release when unheld.
    m.store().holdTensor(*tid);
    *out_tensor = h;
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_loaded_model_output_shape(TazuLoadedModel* m_opt, size_t index, size_t* out_dims, size_t cap,
                                                   size_t* out_rank) {
    if (!m_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *m_opt->owner;
    const tazu::capi::Entry entry(ctx, "output_shape");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    // out_dims may be null when cap is 0, which lets a caller ask for the rank first and size its
    // array afterwards.
    if (!out_rank || (cap && !out_dims)) return TAZU_INVALID_ARGUMENT;
    auto shape = m_opt->model.lastRunOutputShape(index);
    if (!shape) return failWith(ctx, "output_shape", shape.error());
    *out_rank = shape->size();
    // Dimensions are written all together or not at all. For shape {2, 3, 4}, cap 3 writes 2, 3,
    // 4; cap 2 writes none, yet out_rank is 3 and the status is TAZU_OK, so the caller must
    // compare out_rank with cap.
    if (cap >= shape->size())
        for (size_t i = 0; i < shape->size(); ++i) out_dims[i] = (*shape)[i];
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_loaded_model_output_read(TazuLoadedModel* m_opt, size_t index, TazuDType dtype_c,
                                                  void* out_values, size_t out_len) {
    if (!m_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *m_opt->owner;
    const tazu::capi::Entry entry(ctx, "output_read");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    const auto dtype = tazu::capi::dtypeFromC(dtype_c);
    // A null buffer is accepted only together with a length of 0.
    if (!dtype || (!out_values && out_len)) return TAZU_INVALID_ARGUMENT;
    size_t bytes = 0;
    // out_len counts units of block_bytes, not bytes: 6 units of 4 bytes make 24. An overflowing
    // product is refused, because a wrapped value would describe a buffer of the wrong size.
    if (__builtin_mul_overflow(out_len, tazu::dtypeInfo(*dtype).block_bytes, &bytes)) return TAZU_INVALID_ARGUMENT;
    // The model receives the byte length along with the dtype and index, and any disagreement it
    // reports goes through failWith below.
    tazu::Status r = m_opt->model.readLastRunOutput(index, *dtype, {static_cast<uint8_t*>(out_values), bytes},
                                                    ctx.ctx.copyWorkers());
    if (!r) return failWith(ctx, "output_read", r.error());
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_loaded_model_run(TazuLoadedModel* m_opt) {
    if (!m_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *m_opt->owner;
    const tazu::capi::Entry entry(ctx, "loaded_model_run");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    // Runs the model with what has been bound so far; an error from the model is recorded in the
    // context under this operation's name.
    if (auto s = m_opt->model.run(); !s) return failWith(ctx, "loaded_model_run", s.error());
    return TAZU_OK;
}

}  // extern "C"
