// Builder entry points: lifetime, values, parameters, constants, names,
// scopes, dimension symbols, metadata, regions, If/Loop, outputs, aliases and
// input roles. Operations are in c_api_builder_ops.cpp, compilation in
// c_api_builder_compile.cpp, export in c_api_builder_export.cpp.
#include <cstring>
#include <span>
#include <string_view>

#include "api/builder_handle.h"
#include "api/c_api_common.h"
#include "api/c_enum.h"
#include "core/error_note.h"

using namespace tazu;

namespace {

// Both entries that take a caller's id list, end_region and loop, test the count against this
// before they read through the pointer. A list of 16 passes; 0 or 17 entries are refused with a
// bare status.
constexpr size_t kMaxListed = 16;  // region outputs, loop carries

// The view borrows the caller's bytes up to the terminating zero and copies nothing. `s` must not
// be null, since strlen reads it, so the entries test their text first. Text that has to outlive
// the call must be copied, as keepText does.
std::string_view textOf(const char* s) noexcept { return {s, std::strlen(s)}; }

// A value of the builder's graph, or null for an id at or beyond the count.
const Value* valueAt(const TazuBuilder& b, TazuValueId id) noexcept {
    const Graph& g = b.builder.graph;
    // Ids are indexes into the graph's values: with 5 values, ids 0 to 4 resolve and 5 gives null.
    // Callers read through the pointer within the same call and do not keep it, as it points into
    // the graph's own storage.
    return id < g.values.size() ? &g.values[id] : nullptr;
}

// A value with no producer that is no parameter: one of the model's inputs.
bool isGraphInput(const TazuBuilder& b, TazuValueId id) noexcept {
    const Value* v = valueAt(b, id);
    // An id out of range gives false, the same answer as for a produced value or a parameter. A
    // caller that must tell these apart has to test the range first, as mark_output does.
    return v && !v->producer && !v->external;
}

// Turns a builder result into a status. The builder call has already run by the time this is
// entered, as `r` is its finished result; `op` only labels the failure. `out` must not be null,
// which the entries test beforehand.
template <class T>
TazuStatus storeOr(TazuContext& ctx, const char* op, Result<T> r, T* out) noexcept {
    // On failure `out` is not written, so the caller's variable keeps the value it had before the
    // call.
    if (!r) return capi::failWith(ctx, op, r.error());
    *out = *r;
    return TAZU_OK;
}

// The counterpart of storeOr for builder calls and list appends that yield no value: success gives
// TAZU_OK, and an error goes through failWith under the name `op`.
TazuStatus statusOr(TazuContext& ctx, const char* op, Status s) noexcept {
    if (!s) return capi::failWith(ctx, op, s.error());
    return TAZU_OK;
}

// Shared body of the two parameter entries; `name` is absent for param().
TazuStatus addParam(TazuBuilder& b, const TazuTensor* t, std::optional<std::string_view> name, TazuValueId* out,
                    const char* op) noexcept {
    TazuContext& ctx = *b.owner;
    // A tensor of another context names an id of another storage manager.
    if (!capi::belongsTo(*t, ctx)) return TAZU_INVALID_ARGUMENT;
    // The graph is given the handle, while the hold further down goes by the tensor's id.
    const TensorHandle h = t->tensor.handle();
    // Room for the hold first, so a value is never added without it.
    if (!b.held.reserveMore(1)) return capi::failWith(ctx, op, Error::OutOfMemory);
    // Only one of the two builder calls runs, chosen by whether a name was passed. An absent name
    // differs from an empty one: the empty text still goes to paramNamed.
    const TazuStatus s = storeOr(ctx, op, name ? b.builder.paramNamed(h, *name) : b.builder.param(h), out);
    // A hold is taken only for a parameter that was really added, so a refused call changes
    // neither `held` nor the store. The push result is dropped because the room was reserved
    // above. The list entry and the store's hold must stay paired: two successful calls with the
    // same tensor record it twice and hold it twice.
    if (s == TAZU_OK) {
        (void)b.held.push(t->tensor.id);
        ctx.ctx.store.holdTensor(t->tensor.id);
    }
    return s;
}

}  // namespace

extern "C" {

// ---- lifetime ---------------------------------------------------------------

TAZU_API TazuStatus tazu_builder_create(TazuContext* ctx_opt, TazuBuilder** out_builder) {
    // The context is where a failure message would go, so without one there is only the bare
    // status. The test has to precede the reference made from the pointer.
    if (!ctx_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *ctx_opt;
    // The guard lives until the function returns and so covers all the work below. It is tested
    // before clearLastError, so a call that is not let in returns without clearing the message of
    // an earlier failure.
    const capi::Entry entry(ctx, "builder_create");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    if (!out_builder) return TAZU_INVALID_ARGUMENT;
    *out_builder = nullptr;
    TazuBuilder* b = capi::allocHandle<TazuBuilder>(ctx, ctx);
    // The caller's pointer was set to null before the allocation, so after a failure here it reads
    // null and not a stale handle.
    if (!b) return capi::failWith(ctx, "builder_alloc", Error::OutOfMemory);
    *out_builder = b;
    return TAZU_OK;
}

// Null is accepted and does nothing, so a caller may destroy unconditionally after a failed
// create.
TAZU_API void tazu_builder_destroy(TazuBuilder* b_opt) {
    if (!b_opt) return;
    // This entry returns nothing and could not report a refusal, so it uses the waiting form of
    // the guard and does not test it. The guard is made on the context, not on the builder: it is
    // released after freeHandle has run, when the builder is already gone.
    const capi::Entry entry(*b_opt->owner, capi::Entry::Wait{});
    capi::freeHandle(b_opt);
}

// ---- values -------------------------------------------------------------------

TAZU_API TazuStatus tazu_builder_input(TazuBuilder* b_opt, TazuDType dtype_c, size_t rank, const size_t* shape_ptr,
                                       TazuValueId* out_value) {
    // The owning context is reached through the builder, so the null test must come before the
    // guard. The other builder entries follow the same order: null builder, guard, clearing of the
    // last error where the entry does that, then the remaining arguments.
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_input");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    const auto dtype = capi::dtypeOfC(dtype_c);
    // A missing pointer or an unknown dtype number returns the bare status, while the rank and
    // extent checks below go through failWith. `*dtype` may be read only after this test.
    if (!out_value || !shape_ptr || !dtype) return TAZU_INVALID_ARGUMENT;
    // Checked before the value is appended, so a refused call leaves no
    // shapeless value behind for compilation to trip over.
    if (rank < 1 || rank > Graph::MAX_RANK) return capi::failWith(ctx, "builder_input", Error::InvalidArgument);
    // Compilation refuses an empty extent; a symbolic axis takes a build-time
    // extent of 1 or more like any other.
    for (size_t i = 0; i < rank; ++i) {
        // The first zero extent ends the call: shape {8, 0, 4} is refused with a note naming axis
        // 1, and no value is added.
        if (shape_ptr[i] != 0) continue;
        noteError(Error::InvalidArgument, "axis %zu has extent 0; every extent is at least 1", i);
        return capi::failWith(ctx, "builder_input", Error::InvalidArgument);
    }
    // The span covers exactly `rank` extents, which is why the pointer and the rank had to be
    // checked before this point.
    return storeOr(ctx, "builder_input", b_opt->builder.input(*dtype, {shape_ptr, rank}), out_value);
}

TAZU_API TazuStatus tazu_builder_param(TazuBuilder* b_opt, const TazuTensor* t_opt, TazuValueId* out_value) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_param");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    b_opt->owner->clearLastError();
    if (!t_opt || !out_value) return TAZU_INVALID_ARGUMENT;
    // The absent name selects the unnamed form in addParam, which also checks that the tensor
    // belongs to this context and takes the hold on it.
    return addParam(*b_opt, t_opt, std::nullopt, out_value, "builder_param");
}

TAZU_API TazuStatus tazu_builder_param_named(TazuBuilder* b_opt, const TazuTensor* tensor, const char* name,
                                             TazuValueId* out_value) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_param_named");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    b_opt->owner->clearLastError();
    if (!tensor || !name || !out_value) return TAZU_INVALID_ARGUMENT;
    return addParam(*b_opt, tensor, textOf(name), out_value, "builder_param_named");
}

// A query, which does not clear the last error. It can be called between a failed call and the
// reading of that call's message. The same goes for the parameter kind, the scope path, the value
// accessors and the symbol size.
TAZU_API TazuStatus tazu_builder_has_param_named(const TazuBuilder* b_opt, const char* name, uint8_t* out_found) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_has_param_named");
    if (!entry || !name || !out_found) return TAZU_INVALID_ARGUMENT;
    *out_found = b_opt->builder.hasParamNamed(textOf(name)) ? 1 : 0;
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_builder_param_kind(const TazuBuilder* b_opt, TazuValueId value, uint32_t* out_kind) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_param_kind");
    if (!entry || !out_kind) return TAZU_INVALID_ARGUMENT;
    // The kind may be absent, and that is an answer rather than a failure: absent gives 0, a user
    // parameter 1, and any other kind 2, each with TAZU_OK.
    const auto kind = b_opt->builder.paramKind(value);
    *out_kind = !kind ? 0 : *kind == Builder::ParamKind::user ? 1 : 2;
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_builder_constant(TazuBuilder* b_opt, float value, TazuValueId* out_value) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_constant");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!out_value) return TAZU_INVALID_ARGUMENT;
    return storeOr(ctx, "builder_constant", b_opt->builder.constant(value), out_value);
}

TAZU_API TazuStatus tazu_builder_filled_vec(TazuBuilder* b_opt, size_t dim, float fill, TazuValueId* out_value) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_filled_vec");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!out_value) return TAZU_INVALID_ARGUMENT;
    return storeOr(ctx, "builder_filled_vec", b_opt->builder.filledVec(dim, fill), out_value);
}

TAZU_API TazuStatus tazu_builder_name(TazuBuilder* b_opt, TazuValueId value, const char* name) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_name");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!name) return TAZU_INVALID_ARGUMENT;
    // The id is passed on as given; if the builder refuses it or the name, its error comes back
    // through statusOr.
    return statusOr(ctx, "builder_name", b_opt->builder.name(value, textOf(name)));
}

// ---- scopes -------------------------------------------------------------------

TAZU_API TazuStatus tazu_builder_begin_scope(TazuBuilder* b_opt, const char* name, size_t* out_depth) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_begin_scope");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!name) return TAZU_INVALID_ARGUMENT;
    auto scope = b_opt->builder.beginScope(textOf(name));
    if (!scope) return capi::failWith(ctx, "builder_begin_scope", scope.error());
    // The depth is what end_scope takes to close this scope. A null `out_depth` only skips the
    // report: the scope is open either way.
    if (out_depth) *out_depth = scope->depth;
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_builder_begin_auto_scope(TazuBuilder* b_opt, const char* base, size_t* out_depth, char* buf,
                                                  size_t cap, size_t* out_len) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_begin_auto_scope");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!base) return TAZU_INVALID_ARGUMENT;
    auto scope = b_opt->builder.beginAutoScope(textOf(base));
    if (!scope) return capi::failWith(ctx, "builder_begin_auto_scope", scope.error());
    if (out_depth) *out_depth = scope->depth;
    // The caller passes only a base, so the name the builder settled on is reported back here. The
    // scope is already open at this point, and the copy does not affect the status: a buffer that
    // is too small does not close the scope again.
    capi::copyStringToBuf(scope->name, buf, cap, out_len);
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_builder_end_scope(TazuBuilder* b_opt, size_t depth) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_end_scope");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    // No result is taken from the builder here, so TAZU_OK means only that the call was let in. It
    // does not tell whether a scope was open at that depth.
    b_opt->builder.endScopeAtDepth(depth);
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_builder_scope_path(const TazuBuilder* b_opt, char* buf, size_t cap, size_t* out_len) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_scope_path");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    capi::copyStringToBuf(b_opt->builder.scopePath(), buf, cap, out_len);
    return TAZU_OK;
}

// ---- value accessors (read only) ----------------------------------------------

TAZU_API TazuStatus tazu_builder_value_dtype(const TazuBuilder* b_opt, TazuValueId value, TazuDType* out_dtype) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_value_dtype");
    if (!entry || !out_dtype) return TAZU_INVALID_ARGUMENT;
    const Value* v = valueAt(*b_opt, value);
    // The dtype is optional on a value. While it is not set there is nothing to report, and the
    // answer is the same bare status as for an id the graph does not hold.
    if (!v || !v->dtype) return TAZU_INVALID_ARGUMENT;
    *out_dtype = static_cast<TazuDType>(*v->dtype);
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_builder_value_rank(const TazuBuilder* b_opt, TazuValueId value, size_t* out_rank) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_value_rank");
    if (!entry || !out_rank) return TAZU_INVALID_ARGUMENT;
    const Value* v = valueAt(*b_opt, value);
    // An empty shape is treated as no shape, not as rank 0, so a successful call reports a rank of
    // at least 1.
    if (!v || v->shape.empty()) return TAZU_INVALID_ARGUMENT;
    *out_rank = v->shape.size();
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_builder_value_shape(const TazuBuilder* b_opt, TazuValueId value, size_t* out_dims,
                                             size_t out_rank) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_value_shape");
    if (!entry || !out_dims) return TAZU_INVALID_ARGUMENT;
    const Value* v = valueAt(*b_opt, value);
    // The caller's count must equal the rank exactly, so the usual order is to ask for the rank
    // first. For a value of shape {2, 3}, `out_rank` 2 writes 2 and 3; with 1 or 3 the call is
    // refused and `out_dims` stays untouched.
    if (!v || v->shape.empty() || v->shape.size() != out_rank) return TAZU_INVALID_ARGUMENT;
    for (size_t i = 0; i < out_rank; ++i) out_dims[i] = v->shape[i];
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_builder_value_name(const TazuBuilder* b_opt, TazuValueId value, char* buf, size_t cap,
                                            size_t* out_len) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_value_name");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    // A value without a name is reported as empty text with TAZU_OK, unlike a missing dtype or
    // shape, which is refused.
    capi::copyStringToBuf(b_opt->builder.valueName(value).value_or(std::string_view()), buf, cap, out_len);
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_builder_value_dim_symbol(const TazuBuilder* b_opt, TazuValueId value, size_t axis, char* buf,
                                                  size_t cap, size_t* out_len) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_value_dim_symbol");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    const Value* v = valueAt(*b_opt, value);
    // The axis is checked against the shape and not against the symbol list, which may be shorter.
    // A value with no shape has size 0 and so refuses every axis.
    if (!v || axis >= v->shape.size()) return TAZU_INVALID_ARGUMENT;
    std::string_view sym;
    // The symbol list need not reach every axis, and an entry within it may be absent. For a rank
    // 3 value with a single entry, axis 2 is valid but has no symbol; both cases leave `sym`
    // empty, and the call succeeds.
    if (axis < v->dim_symbols.size() && v->dim_symbols[axis]) sym = *v->dim_symbols[axis];
    capi::copyStringToBuf(sym, buf, cap, out_len);
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_builder_symbol_size(const TazuBuilder* b_opt, const char* name, size_t* out_size) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_symbol_size");
    if (!entry || !name || !out_size) return TAZU_INVALID_ARGUMENT;
    auto size = b_opt->builder.symbolSize(textOf(name));
    // A name for which the builder has no size gives the bare status, and `out_size` is not
    // written.
    if (!size) return TAZU_INVALID_ARGUMENT;
    *out_size = *size;
    return TAZU_OK;
}

// ---- metadata and dimension symbols -------------------------------------------

TAZU_API TazuStatus tazu_builder_add_metadata(TazuBuilder* b_opt, const char* key, const char* value) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "add_metadata");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!key || !value) return TAZU_INVALID_ARGUMENT;
    // Running out while copying the texts reports by status alone; only the
    // append writes the message.
    auto k = b_opt->keepText(textOf(key));
    if (!k) return capi::mapError(k.error());
    auto v = b_opt->keepText(textOf(value));
    if (!v) return capi::mapError(v.error());
    // Both texts are copied before the pair is appended, so the list never holds a key without its
    // value. Keys are not compared here: the same key given twice is appended twice.
    return statusOr(ctx, "add_metadata", b_opt->metadata.push(Metadata{*k, *v}));
}

TAZU_API TazuStatus tazu_builder_add_dim_symbol(TazuBuilder* b_opt, TazuValueId value, size_t axis, const char* name) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "add_dim_symbol");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!name) return TAZU_INVALID_ARGUMENT;
    // Value and axis are not tested here; a refusal comes from the builder and is reported under
    // this entry's name.
    return statusOr(ctx, "add_dim_symbol", b_opt->builder.symbolicDim(value, axis, textOf(name)));
}

// ---- regions and control flow -------------------------------------------------

TAZU_API TazuStatus tazu_builder_begin_region(TazuBuilder* b_opt) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "begin_region");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    // No id is handed out yet. The region's id comes from end_region, so an If or Loop can name a
    // region only once it has been closed.
    return statusOr(ctx, "begin_region", b_opt->builder.beginRegion());
}

TAZU_API TazuStatus tazu_builder_end_region(TazuBuilder* b_opt, const TazuValueId* outputs_ptr, size_t outputs_len,
                                            TazuRegionId* out_region) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "end_region");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    // The count is tested before the span is formed, so an overlong list is refused without being
    // read. A region has to give at least one output.
    if (!out_region || !outputs_ptr || outputs_len < 1 || outputs_len > kMaxListed) return TAZU_INVALID_ARGUMENT;
    return storeOr(ctx, "end_region", b_opt->builder.endRegion({outputs_ptr, outputs_len}), out_region);
}

TAZU_API TazuStatus tazu_builder_if(TazuBuilder* b_opt, TazuValueId cond, TazuRegionId then_region,
                                    TazuRegionId else_region, TazuValueId* out_value) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_if");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!out_value) return TAZU_INVALID_ARGUMENT;
    return storeOr(ctx, "builder_if", b_opt->builder.ifThenElse(cond, then_region, else_region), out_value);
}

TAZU_API TazuStatus tazu_builder_loop(TazuBuilder* b_opt, const TazuValueId* carried_ptr, size_t carried_len,
                                      TazuRegionId body_region, size_t trip, size_t cond_carry, uint8_t has_cond_carry,
                                      uint8_t check_before, TazuValueId* out_values) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_loop");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!carried_ptr || !out_values || carried_len < 1 || carried_len > kMaxListed) return TAZU_INVALID_ARGUMENT;
    // The flag is needed because 0 is a usable position: `cond_carry` 0 with the flag set means
    // the first carried value, while 0 without it means the loop has no condition carry. Without
    // the flag `cond_carry` is ignored.
    const std::optional<uint64_t> cond = has_cond_carry ? std::optional<uint64_t>(cond_carry) : std::nullopt;
    auto outs = b_opt->builder.loopMulti({carried_ptr, carried_len}, body_region, trip, cond, check_before != 0);
    if (!outs) return capi::failWith(ctx, "builder_loop", outs.error());
    // Ids are written only once the whole loop was accepted. Their number is taken from the
    // builder's result, so `out_values` needs room for every value the loop returns.
    for (size_t i = 0; i < outs->size(); ++i) out_values[i] = (*outs)[i];
    return TAZU_OK;
}

// ---- model interface ----------------------------------------------------------

TAZU_API TazuStatus tazu_builder_mark_output(TazuBuilder* b_opt, TazuValueId value, const char* name) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "mark_output");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    if (!name) return TAZU_INVALID_ARGUMENT;
    constexpr const char* op = "mark_output";
    // Refused here rather than by a bare compile or export later.
    if (const size_t made = b_opt->builder.graph.values.size(); value >= made) {
        // With 5 values made, ids 0 to 4 pass and 5 is refused. The branch below relies on this,
        // because isGraphInput answers false for an unknown id and would send it on to be renamed.
        noteError(Error::InvalidArgument, "value %u does not exist: the builder has made %zu values", value, made);
        return capi::failWith(ctx, op, Error::InvalidArgument);
    }
    std::string_view kept;
    if (isGraphInput(*b_opt, value)) {
        // A graph input keeps its name (the model's inputs are known by it);
        // the output's name is kept beside it.
        auto copy = b_opt->keepText(textOf(name));
        if (!copy) return capi::failWith(ctx, op, copy.error());
        kept = *copy;
    } else {
        // Produced values and parameters both come here, as neither is a graph input. Marking one
        // as an output therefore sets the name of the value itself.
        if (Status s = b_opt->builder.name(value, textOf(name)); !s) return capi::failWith(ctx, op, s.error());
        // The output keeps the arena copy just stored as the value's name.
        kept = b_opt->builder.valueName(value).value_or(std::string_view());
    }
    // The append comes last, so a failed copy or a refused name leaves the list of outputs as it
    // was.
    return statusOr(ctx, op, b_opt->outputs.push(NamedTensorRef{kept, TensorRef{value}}));
}

TAZU_API TazuStatus tazu_builder_clear_outputs(TazuBuilder* b_opt) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "builder_clear_outputs");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    b_opt->owner->clearLastError();
    // Only the list of outputs is emptied. Aliases, roles, metadata and the names that mark_output
    // gave to values stay, and an alias that is kept needs its output marked again before a
    // compile accepts it.
    b_opt->outputs.clear();
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_builder_add_output_alias(TazuBuilder* b_opt, TazuValueId input_value,
                                                  TazuValueId output_value) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "add_output_alias");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    // The ids are stored unchecked, so an alias may be declared before its output is marked.
    // Compilation looks both up among the model's inputs and marked outputs and refuses there a
    // pair that does not fit.
    return statusOr(ctx, "add_output_alias",
                    b_opt->aliases.push(OutputAlias{TensorRef{input_value}, TensorRef{output_value}}));
}

TAZU_API TazuStatus tazu_builder_add_input_role(TazuBuilder* b_opt, TazuValueId value, TazuInputRoleKind kind,
                                                uint32_t axis, uint8_t has_axis, const char* capacity_symbol,
                                                uint8_t zero_init, uint8_t allow_growable,
                                                uint32_t retained_history_tokens) {
    if (!b_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*b_opt->owner, "add_input_role");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *b_opt->owner;
    ctx.clearLastError();
    // Only the six kinds exist; a wider number would otherwise be cut to a
    // byte that names some other kind, or none.
    const uint32_t k = capi::cEnumValue(kind);
    // The range test relies on the kinds being numbered without gaps from the first to the last. A
    // kind added outside these two ends would be refused here until the test is widened.
    if (k < TAZU_ROLE_SEQUENCE_CACHE || k > TAZU_ROLE_STATE) return TAZU_INVALID_ARGUMENT;
    constexpr const char* op = "add_input_role";
    InputRoleDecl role;
    // Null leaves the role without a capacity symbol. Any other pointer sets one, even for an
    // empty text, and a role with a symbol can be exported but is refused by compile.
    if (capacity_symbol) {
        auto kept = b_opt->keepText(textOf(capacity_symbol));
        if (!kept) return capi::failWith(ctx, op, kept.error());
        // The role outlives the call, so it refers to the builder's kept copy and not to the
        // caller's string.
        role.capacity_symbol = *kept;
    }
    role.input = TensorRef{value};
    role.retained_history_tokens = retained_history_tokens;
    role.kind = static_cast<tazu_file::InputRoleKind>(k);
    if (has_axis) role.axis = static_cast<uint8_t>(axis);
    role.zero_init = zero_init != 0;
    role.allow_growable = allow_growable != 0;
    // Neither the value nor an earlier role for it is looked at here. Compilation refuses a role
    // on a value that is no input, and a second role on the same input.
    return statusOr(ctx, op, b_opt->roles.push(role));
}

}  // extern "C"
