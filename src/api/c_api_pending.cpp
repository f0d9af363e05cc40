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

// ---- builder ---------------------------------------------------------------

TAZU_API TazuStatus tazu_builder_create(TazuContext*, TazuBuilder** out_builder) { return pendingCreate(out_builder); }
TAZU_API void tazu_builder_destroy(TazuBuilder*) {}
TAZU_API TazuStatus tazu_builder_input(TazuBuilder*, TazuDType, size_t, const size_t*, TazuValueId*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_param(TazuBuilder*, const TazuTensor*, TazuValueId*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_param_named(TazuBuilder*, const TazuTensor*, const char*, TazuValueId*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_has_param_named(const TazuBuilder*, const char*, uint8_t*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_param_kind(const TazuBuilder*, TazuValueId, uint32_t*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_constant(TazuBuilder*, float, TazuValueId*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_filled_vec(TazuBuilder*, size_t, float, TazuValueId*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_name(TazuBuilder*, TazuValueId, const char*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_begin_scope(TazuBuilder*, const char*, size_t*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_begin_auto_scope(TazuBuilder*, const char*, size_t*, char*, size_t, size_t*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_end_scope(TazuBuilder*, size_t) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_scope_path(const TazuBuilder*, char*, size_t, size_t*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_value_dtype(const TazuBuilder*, TazuValueId, TazuDType*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_value_rank(const TazuBuilder*, TazuValueId, size_t*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_value_shape(const TazuBuilder*, TazuValueId, size_t*, size_t) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_value_name(const TazuBuilder*, TazuValueId, char*, size_t, size_t*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_value_dim_symbol(const TazuBuilder*, TazuValueId, size_t, char*, size_t, size_t*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_symbol_size(const TazuBuilder*, const char*, size_t*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_add_metadata(TazuBuilder*, const char*, const char*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_add_dim_symbol(TazuBuilder*, TazuValueId, size_t, const char*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_op(TazuBuilder*, const TazuOpSpec*, TazuValueId*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_topk(TazuBuilder*, TazuValueId, size_t, int32_t, uint8_t, TazuValueId*,
                                      TazuValueId*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_begin_region(TazuBuilder*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_end_region(TazuBuilder*, const TazuValueId*, size_t, TazuRegionId*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_if(TazuBuilder*, TazuValueId, TazuRegionId, TazuRegionId, TazuValueId*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_loop(TazuBuilder*, const TazuValueId*, size_t, TazuRegionId, size_t, size_t, uint8_t,
                                      uint8_t, TazuValueId*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_mark_output(TazuBuilder*, TazuValueId, const char*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_clear_outputs(TazuBuilder*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_add_output_alias(TazuBuilder*, TazuValueId, TazuValueId) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_add_input_role(TazuBuilder*, TazuValueId, TazuInputRoleKind, uint32_t, uint8_t,
                                                const char*, uint8_t, uint8_t, uint32_t) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_builder_compile(TazuBuilder*, TazuDeviceKind, uint32_t, TazuLoadedModel** out_model) {
    return pendingCreate(out_model);
}
TAZU_API TazuStatus tazu_builder_export_path(TazuBuilder*, const char*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_builder_export_path_absolute(TazuBuilder*, const char*) { return TAZU_UNSUPPORTED; }

// ---- loaded models ---------------------------------------------------------

TAZU_API TazuStatus tazu_loaded_model_load_path(TazuContext*, const char*, const TazuLoadModelOptions*,
                                                TazuLoadedModel** out) {
    return pendingCreate(out);
}
TAZU_API TazuStatus tazu_loaded_model_load_path_absolute(TazuContext*, const char*, const TazuLoadModelOptions*,
                                                         TazuLoadedModel** out) {
    return pendingCreate(out);
}
TAZU_API void tazu_loaded_model_destroy(TazuLoadedModel*) {}
TAZU_API size_t tazu_loaded_model_input_count(const TazuLoadedModel*) { return 0; }
TAZU_API size_t tazu_loaded_model_output_count(const TazuLoadedModel*) { return 0; }
TAZU_API TazuStatus tazu_loaded_model_input_name(const TazuLoadedModel*, size_t, char*, size_t, size_t*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_loaded_model_output_name(const TazuLoadedModel*, size_t, char*, size_t, size_t*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_loaded_model_input_rank(const TazuLoadedModel*, size_t, size_t*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_loaded_model_output_rank(const TazuLoadedModel*, size_t, size_t*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_loaded_model_input_dtype(const TazuLoadedModel*, size_t, TazuDType*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_loaded_model_output_dtype(const TazuLoadedModel*, size_t, TazuDType*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_loaded_model_bind_input(TazuLoadedModel*, const char*, const TazuTensor*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_loaded_model_set_state_input_policy(TazuLoadedModel*, const char*, uint32_t, uint64_t,
                                                             uint64_t, uint64_t, uint64_t, uint64_t) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_loaded_model_reset_state(TazuLoadedModel*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_loaded_model_output_is_state(const TazuLoadedModel*, size_t, uint8_t*) {
    return TAZU_UNSUPPORTED;
}
TAZU_API TazuStatus tazu_loaded_model_set_position(TazuLoadedModel*, uint64_t) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_loaded_model_position(const TazuLoadedModel*, uint64_t*) { return TAZU_UNSUPPORTED; }
TAZU_API TazuStatus tazu_loaded_model_output_tensor(TazuLoadedModel*, const char*, TazuTensor** out_tensor) {
    return pendingCreate(out_tensor);
}
TAZU_API TazuStatus tazu_loaded_model_run(TazuLoadedModel*) { return TAZU_UNSUPPORTED; }

}  // extern "C"
