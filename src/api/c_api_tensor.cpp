// Tensor entry points. There is no element-type conversion at this boundary:
// packed reads and writes use the tensor's own dtype.
#include <cstdint>
#include <cstring>

#include "api/c_api_common.h"
#include "core/shape_text.h"
#include "core/error_note.h"
#include "core/utils.h"
#include "storage/storage_manager.h"

using namespace tazu;

namespace {

// The address must be a multiple of align, which must not be 0: address 4102 fails for align 4,
// since 4102 % 4 is 2, while 4104 passes.
bool aligned(const void* p, size_t align) noexcept { return reinterpret_cast<uintptr_t>(p) % align == 0; }

// The end of every create: wraps the stored tensor in a new handle, its first
// holder, and hands it out. The storage goes back when the last holder goes.
TazuStatus handOut(TazuContext& ctx, const Tensor& t, TazuTensor** out) noexcept {
    StorageManager& store = *t.store;
    // The mark is set while the tensor has no holder yet. It must not release anything by itself,
    // as the lines below still use the tensor by its id.
    store.releaseWhenUnheld(t.id);
    TazuTensor* h = capi::allocHandle<TazuTensor>(ctx, TazuTensor{&ctx, t});
    if (!h) {
        // Without a handle no later destroy call could release this tensor, so it is dropped here.
        store.dropTensor(t.id);
        return capi::failWith(ctx, "tensor_handle_alloc", Error::OutOfMemory);
    }
    // Taken after the allocation succeeded, and matched by the unhold in tazu_tensor_destroy.
    store.holdTensor(t.id);
    *out = h;
    return TAZU_OK;
}

std::span<const uint8_t> bytesOf(const void* p, size_t n) noexcept { return {static_cast<const uint8_t*>(p), n}; }

// Steps shared by write, read and read_scalar once the data pointer and the
// dtype are known to be present: the dtype must be the tensor's own, the
// count (elements) must be `want` (0: the element count), the type unquantized
// and the pointer aligned. On success `*bytes` is the byte length.
TazuStatus checkPacked(TazuContext& ctx, const Tensor& t, TazuDType dtype_c, const void* ptr, size_t count,
                       bool scalar, size_t* bytes) noexcept {
    const auto dtype = capi::dtypeFromC(dtype_c);
    // No conversion is offered, so a valid dtype that differs from the tensor's is refused just
    // like an unknown one.
    if (!dtype || *dtype != t.dtype) return TAZU_INVALID_ARGUMENT;
    auto n = elemCount(t.shape);
    if (!n) return capi::failWith(ctx, "tensor_elem_count", n.error());
    // In scalar mode `count` is ignored and the shape decides: {1, 1} is accepted, {2} is refused
    // with a note that shows the shape.
    if (scalar && *n != 1) {
        noteError(Error::InvalidArgument, "read_scalar reads a tensor of one element; this one is %s, %zu elements",
                  ShapeText(t.shape).c_str(), *n);
        // The operation name can be fixed because only tazu_tensor_read_scalar asks for scalar
        // mode.
        return capi::failWith(ctx, "tensor_read_scalar", Error::InvalidArgument);
    }
    if (!scalar && count != *n) return TAZU_INVALID_ARGUMENT;
    const DTypeInfo info = dtypeInfo(t.dtype);
    // Comes after the count test, so a quantized tensor with a wrong count reports
    // TAZU_INVALID_ARGUMENT and not TAZU_UNSUPPORTED.
    if (info.is_quantized) return TAZU_UNSUPPORTED;
    // For unquantized types block_bytes is the size of one element, and it serves as the required
    // alignment too.
    if (!aligned(ptr, info.block_bytes)) return TAZU_INVALID_ARGUMENT;
    // A {2, 3} tensor of 4-byte elements gives 24 bytes. The result goes straight into the
    // caller's variable, which is meaningful only when TAZU_OK is returned.
    if (__builtin_mul_overflow(*n, info.block_bytes, bytes)) return TAZU_INVALID_ARGUMENT;
    return TAZU_OK;
}

// Common body of read and read_scalar. `op` names both the entry and any recorded error, so each
// public function shows up under its own name.
TazuStatus readImpl(const TazuTensor* t_opt, TazuDType dtype_c, void* out, size_t out_len, bool scalar,
                    const char* op) noexcept {
    if (!t_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *t_opt->owner;
    const capi::Entry entry(ctx, op);
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    // Establishes what checkPacked expects: a data pointer that is present and a dtype number that
    // is known.
    if (!out || !capi::dtypeFromC(dtype_c)) return TAZU_INVALID_ARGUMENT;
    size_t bytes = 0;
    const Tensor& t = t_opt->tensor;
    if (TazuStatus s = checkPacked(ctx, t, dtype_c, out, out_len, scalar, &bytes); s != TAZU_OK) return s;
    if (Status r = t.read({static_cast<uint8_t*>(out), bytes}, ctx.ctx.copyWorkers()); !r)
        return capi::failWith(ctx, op, r.error());
    return TAZU_OK;
}

}  // namespace

extern "C" {

// Creates a tensor, either from packed values or, when values_len is 0, from dtype and shape
// alone. After `*out_tensor` is cleared, every failure leaves it null, because only handOut sets
// it, as its last step.
TAZU_API TazuStatus tazu_tensor_create(TazuContext* ctx_opt, TazuDType dtype_c, size_t rank, const size_t* shape_ptr,
                                       const void* values_ptr, size_t values_len, TazuTensor** out_tensor) {
    if (!ctx_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *ctx_opt;
    const capi::Entry entry(ctx, "tensor_create");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    if (!out_tensor) return TAZU_INVALID_ARGUMENT;
    *out_tensor = nullptr;
    const auto dtype = capi::dtypeFromC(dtype_c);
    if (!shape_ptr || !dtype) return TAZU_INVALID_ARGUMENT;
    // Null values are fine only with a length of 0; a null pointer with a length is a caller's
    // mistake.
    if (!values_ptr && values_len != 0) return TAZU_INVALID_ARGUMENT;
    const std::span<const size_t> shape(shape_ptr, rank);
    Result<Tensor> made;
    // The length picks this path, not the pointer: a non-null values_ptr with length 0 is never
    // read.
    if (values_len == 0) {
        made = ctx.ctx.tensor(*dtype, shape);
    } else {
        const DTypeInfo info = dtypeInfo(*dtype);
        // Packed blocks need a quantization axis, which this function has no parameter for, so the
        // note directs the caller to the two functions that take one.
        if (info.is_quantized) {
            noteError(Error::Unsupported, "%s values come as packed blocks through tazu_tensor_create_quant, or "
                      "as f32 values through tazu_tensor_quantize", dtypeName(*dtype));
            return capi::failWith(ctx, "tensor_create", Error::Unsupported);
        }
        size_t bytes;
        // values_len counts elements, so 3 values of 4 bytes become 12 bytes. Misaligned pointers
        // and overflowing products are refused before the values are touched.
        if (!aligned(values_ptr, info.block_bytes) || __builtin_mul_overflow(values_len, info.block_bytes, &bytes))
            return TAZU_INVALID_ARGUMENT;
        // Agreement between the shape and the number of values is not tested here;
        // fromPackedScalar gets both, and its error is reported below.
        made = ctx.ctx.fromPackedScalar(*dtype, shape, bytesOf(values_ptr, bytes));
    }
    if (!made) return capi::failWith(ctx, "tensor_create", made.error());
    return handOut(ctx, *made, out_tensor);
}

TAZU_API TazuStatus tazu_tensor_create_empty(TazuContext* ctx_opt, TazuDType dtype_c, size_t rank,
                                             const size_t* shape_ptr, TazuTensor** out_tensor) {
    if (!ctx_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *ctx_opt;
    const capi::Entry entry(ctx, "tensor_create_empty");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    if (!out_tensor) return TAZU_INVALID_ARGUMENT;
    *out_tensor = nullptr;
    const auto dtype = capi::dtypeFromC(dtype_c);
    if (!shape_ptr || !dtype) return TAZU_INVALID_ARGUMENT;
    // The same call that tazu_tensor_create makes for a length of 0; no values are supplied.
    auto made = ctx.ctx.tensor(*dtype, {shape_ptr, rank});
    if (!made) return capi::failWith(ctx, "tensor_create_empty", made.error());
    return handOut(ctx, *made, out_tensor);
}

// Like tazu_tensor_create_empty, but the caller chooses the tile shape. Both arrays must hold
// `rank` entries.
TAZU_API TazuStatus tazu_tensor_create_empty_tiled(TazuContext* ctx_opt, TazuDType dtype_c, size_t rank,
                                                   const size_t* shape_ptr, const size_t* tile_shape_ptr,
                                                   TazuTensor** out_tensor) {
    if (!ctx_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *ctx_opt;
    const capi::Entry entry(ctx, "tensor_create_empty_tiled");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    if (!out_tensor) return TAZU_INVALID_ARGUMENT;
    *out_tensor = nullptr;
    const auto dtype = capi::dtypeFromC(dtype_c);
    if (!shape_ptr || !tile_shape_ptr || !dtype) return TAZU_INVALID_ARGUMENT;
    constexpr const char* op = "tensor_create_empty_tiled";
    // The rank is checked before either array is read.
    if (rank < 1 || rank > 8) return capi::failWith(ctx, op, Error::InvalidArgument);
    StorageManager& store = ctx.ctx.store;
    // The alignment comes from the store's CPU policy; only the tile shape is the caller's choice.
    auto id = store.createTiledTensor(
        *dtype, {shape_ptr, rank}, {tile_shape_ptr, rank},
        TiledTensor::InitOptions{.tile_alignment = size_t(store.cpu_policy.tile_alignment), .quant_axis = 0});
    if (!id) return capi::failWith(ctx, op, id.error());
    auto t = Tensor::of(store, *id);
    if (!t) return capi::failWith(ctx, op, t.error());
    return handOut(ctx, *t, out_tensor);
}

TAZU_API TazuStatus tazu_tensor_write(TazuTensor* t_opt, TazuDType dtype_c, const void* values_ptr,
                                      size_t values_len) {
    if (!t_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *t_opt->owner;
    const capi::Entry entry(ctx, "tensor_write");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    if (!values_ptr || !capi::dtypeFromC(dtype_c)) return TAZU_INVALID_ARGUMENT;
    size_t bytes = 0;
    const Tensor& t = t_opt->tensor;
    // values_len must equal the element count exactly, so a partial write is refused before any
    // data moves.
    if (TazuStatus s = checkPacked(ctx, t, dtype_c, values_ptr, values_len, false, &bytes); s != TAZU_OK) return s;
    if (Status r = t.writePackedScalar(bytesOf(values_ptr, bytes), ctx.ctx.copyWorkers()); !r)
        return capi::failWith(ctx, "tensor_write", r.error());
    return TAZU_OK;
}

TAZU_API TazuStatus tazu_tensor_read(const TazuTensor* t_opt, TazuDType dtype_c, void* out_values, size_t out_len) {
    return readImpl(t_opt, dtype_c, out_values, out_len, false, "tensor_read");
}

TAZU_API TazuStatus tazu_tensor_read_scalar(const TazuTensor* t_opt, TazuDType dtype_c, void* out_value) {
    // The length 1 is only a placeholder, since scalar mode does not look at it.
    return readImpl(t_opt, dtype_c, out_value, 1, true, "tensor_read_scalar");
}

TAZU_API TazuStatus tazu_tensor_shape(const TazuTensor* t_opt, size_t* out_dims, size_t out_rank) {
    if (!t_opt) return TAZU_INVALID_ARGUMENT;
    const capi::Entry entry(*t_opt->owner, "tensor_shape");
    // out_rank must match the tensor's rank exactly, neither smaller nor larger, so callers ask
    // tazu_tensor_rank first. This differs from tazu_loaded_model_output_shape, which accepts a
    // larger capacity.
    if (!entry || !out_dims || out_rank != t_opt->tensor.shape.size()) return TAZU_INVALID_ARGUMENT;
    for (size_t i = 0; i < out_rank; ++i) out_dims[i] = t_opt->tensor.shape[i];
    return TAZU_OK;
}

TAZU_API size_t tazu_tensor_rank(const TazuTensor* t_opt) { return t_opt ? t_opt->tensor.shape.size() : 0; }

TAZU_API TazuDType tazu_tensor_dtype(const TazuTensor* t_opt) {
    // The return type has no room for a status, so a null handle answers TAZU_DTYPE_F32.
    return t_opt ? static_cast<TazuDType>(t_opt->tensor.dtype) : TAZU_DTYPE_F32;
}

TAZU_API TazuStatus tazu_tensor_device(const TazuTensor* t_opt, TazuDeviceKind* out_kind, uint32_t* out_index) {
    if (!t_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *t_opt->owner;
    const capi::Entry entry(ctx, "tensor_device");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    auto ref = t_opt->tensor.store->tensorDevice(t_opt->tensor.id);
    if (!ref) return capi::failWith(ctx, "tensor_device", ref.error());
    // The low byte of the reference tells host from GPU and the bits above it hold the index:
    // 0x0201 reads as GPU 2. Either out-pointer may be null if the caller does not need that half.
    if (out_kind) *out_kind = (*ref & 0xFF) != 0 ? TAZU_DEVICE_GPU : TAZU_DEVICE_CPU;
    if (out_index) *out_index = uint32_t(*ref >> 8);
    return TAZU_OK;
}

// Moves the tensor's storage to another device while the handle and the tensor id stay the same.
// Tiles are chosen anew from the destination's policy.
TAZU_API TazuStatus tazu_tensor_to(TazuTensor* t_opt, TazuDeviceKind kind, uint32_t index) {
    if (!t_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *t_opt->owner;
    const capi::Entry entry(ctx, "tensor_to");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    const auto sel = capi::deviceFromC(kind, index);
    if (!sel) return TAZU_INVALID_ARGUMENT;
    constexpr const char* op = "tensor_to";
    const bool to_gpu = sel->tag == DeviceSelector::Tag::gpu;
    // Must come before the cast to uint8_t below, where 256 would become 0 and silently select the
    // first GPU.
    if (to_gpu && index > 255) return capi::failWith(ctx, op, Error::InvalidArgument);
    const DeviceRef target = to_gpu ? deviceRefFor(uint8_t(index)) : kHostDevice;

    Tensor& t = t_opt->tensor;
    StorageManager& store = *t.store;
    auto rec = store.getConst(t.id);
    if (!rec) return capi::failWith(ctx, op, rec.error());
    auto here = store.tensorDevice(t.id);
    if (!here) return capi::failWith(ctx, op, here.error());
    // A tensor that is already in place returns before any tile shape is chosen, so its present
    // tiling is kept.
    if (*here == target) return TAZU_OK;

    // Starts out with the values for a move to the host: the CPU policy and no device memory. A
    // GPU target replaces both.
    TilePolicy policy = store.cpu_policy;
    std::optional<DeviceMemory> mem;
    if (to_gpu) {
        // The earlier limit of 255 only protects the cast; this one keeps the index within the
        // devices that were registered.
        if (index >= store.device_registry.size()) return capi::failWith(ctx, op, Error::InvalidArgument);
        policy = store.device_registry[index].policy;
        mem = store.device_registry[index].mem;
    }
    const TiledTensor& tt = **rec;
    // One slot per dimension, so the rank must not exceed 8, the limit that
    // tazu_tensor_create_empty_tiled also enforces.
    size_t tile[8];
    const size_t rank = tt.shape.size();
    if (Status s = chooseTileShapeForTensor(policy, tt.dtype, tt.shape, tt.quant_axis, {tile, rank}); !s)
        return capi::failWith(ctx, op, s.error());
    if (Status s = store.moveTensor(t.id, target, mem, {tile, rank}, size_t(policy.tile_alignment)); !s)
        return capi::failWith(ctx, op, s.error());
    // The handle holds a Tensor value obtained before the move, so it is fetched again by id and
    // replaced.
    auto fresh = Tensor::of(store, t.id);
    if (!fresh) return capi::failWith(ctx, op, fresh.error());
    t = *fresh;
    return TAZU_OK;
}

TAZU_API void tazu_tensor_destroy(TazuTensor* t_opt) {
    if (!t_opt) return;
    const capi::Entry entry(*t_opt->owner, capi::Entry::Wait{});
    // Must precede freeHandle, because the store and the id are read from the handle. The storage
    // may outlive this call if other handles still hold the tensor.
    t_opt->tensor.store->unholdTensor(t_opt->tensor.id);
    capi::freeHandle(t_opt);
}

TAZU_API TazuStatus tazu_tensor_create_quant(TazuContext* ctx_opt, TazuDType dtype_c, size_t rank,
                                             const size_t* shape_ptr, size_t quant_axis, const void* packed_ptr,
                                             size_t packed_len, TazuTensor** out_tensor) {
    if (!ctx_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *ctx_opt;
    const capi::Entry entry(ctx, "tensor_create_quant");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    if (!out_tensor) return TAZU_INVALID_ARGUMENT;
    *out_tensor = nullptr;
    if (!packed_ptr || !shape_ptr) return TAZU_INVALID_ARGUMENT;
    const auto dtype = capi::dtypeFromC(dtype_c);
    // An empty optional equals neither type, so this test also rejects unknown numbers and makes
    // the dereference below valid.
    if (dtype != DType::q4_0 && dtype != DType::q8_0) return TAZU_INVALID_ARGUMENT;
    // packed_len is already in bytes, so it needs no multiplication, unlike values_len in
    // tazu_tensor_create.
    auto made = ctx.ctx.fromPackedQuant(*dtype, {shape_ptr, rank}, quant_axis,
                                        bytesOf(packed_ptr, packed_len));
    if (!made) return capi::failWith(ctx, "tensor_create_quant", made.error());
    return handOut(ctx, *made, out_tensor);
}

TAZU_API TazuStatus tazu_tensor_quantize(TazuContext* ctx_opt, TazuDType dtype_c, size_t rank,
                                         const size_t* shape_ptr, size_t quant_axis, const float* values_ptr,
                                         size_t values_len, TazuTensor** out_tensor) {
    if (!ctx_opt) return TAZU_INVALID_ARGUMENT;
    TazuContext& ctx = *ctx_opt;
    const capi::Entry entry(ctx, "tensor_quantize");
    if (!entry) return TAZU_INVALID_ARGUMENT;
    ctx.clearLastError();
    if (!out_tensor) return TAZU_INVALID_ARGUMENT;
    *out_tensor = nullptr;
    const auto dtype = capi::dtypeFromC(dtype_c);
    if (!values_ptr || !shape_ptr || !dtype) return TAZU_INVALID_ARGUMENT;
    // values_len counts floats. Any known dtype gets this far; if fromF32Quantized cannot use it,
    // its error is reported below.
    auto made = ctx.ctx.fromF32Quantized(*dtype, {shape_ptr, rank}, quant_axis, {values_ptr, values_len});
    if (!made) return capi::failWith(ctx, "tensor_quantize", made.error());
    return handOut(ctx, *made, out_tensor);
}

}  // extern "C"
