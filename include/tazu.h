/*
 * tazu.h - C interface of the Tazu inference runtime, version 0.0.1.
 *
 * Conventions shared by every function:
 * - Functions return a TazuStatus unless stated otherwise.
 * - A null handle is refused with TAZU_INVALID_ARGUMENT before anything else
 *   and leaves the context's last-error message as it was.
 * - A fallible call on a handle first clears its context's last-error message;
 *   when its work fails it writes "operation: ErrorName" there (for example
 *   "loaded_model_run: ShapeMismatch"), read back with
 *   tazu_context_last_error_message. Refusals of null pointers, bad counts
 *   and out-of-range enumeration values made by the call itself leave the
 *   message empty. Accessors that only read stored values (counts, ranks,
 *   dtypes, shapes, names, positions) never touch the message.
 * - Text is copied out into a caller buffer `buf` of capacity `cap`: at most
 *   cap-1 bytes and a NUL. The full length is stored through `out_len` when it
 *   is non-null; a null `buf` or a `cap` of 0 only reports the length.
 * - Create functions refuse a null out-pointer, set *out to NULL first and
 *   store the handle only on success. Destroy functions accept NULL.
 * - A context and everything made from it (tensors, builders, loaded models)
 *   is used by one thread at a time; different contexts are independent.
 *   The library checks this: a call on a context while another thread is
 *   inside a call on it is refused with TAZU_INVALID_ARGUMENT and changes
 *   nothing; for the refused thread alone, the message then reads
 *   "operation: InvalidArgument (context in use by another thread: ...)"
 *   until its next call on the context gets in. The same call made after the
 *   other thread's call has returned works. Threads sharing a context take
 *   turns under a lock of their own; for throughput, give each thread its own
 *   context. tazu_context_last_error_message refuses while another thread is
 *   inside (so a message is never read half written), and destroy functions
 *   wait for that thread's call to return. Counts, ranks and dtypes of
 *   tensors and model signatures are fixed values, read without the check.
 *   Context creation has no context to hold a message: its failures are told
 *   by status alone.
 *   Handles made from a context are destroyed before the context.
 * - Shapes are arrays of `rank` extents (size_t), rank 1 to 8, row-major.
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

/* ------------------------------------------------------------------------ */
/* Status, version, last error                                              */
/* ------------------------------------------------------------------------ */

typedef enum TazuStatus {
    TAZU_OK = 0,
    TAZU_INVALID_ARGUMENT = 1, /* bad argument or malformed package file */
    TAZU_OUT_OF_MEMORY = 2,
    TAZU_UNSUPPORTED = 3,      /* unsupported feature, version or device */
    TAZU_INTERNAL_ERROR = 4    /* any other failure (graph, shape, I/O, execution) */
} TazuStatus;

/* Opaque handles. */
typedef struct TazuContext TazuContext;
typedef struct TazuTensor TazuTensor;
typedef struct TazuBuilder TazuBuilder;
typedef struct TazuLoadedModel TazuLoadedModel;

/* Constant text of a status ("TAZU_OK", ...); "TAZU_UNKNOWN_STATUS" for other values. */
TAZU_API const char* tazu_status_string(TazuStatus status);

/* Library version 0.0.1. */
TAZU_API uint32_t tazu_version_major(void);
TAZU_API uint32_t tazu_version_minor(void);
TAZU_API uint32_t tazu_version_patch(void);

/* Copies the context's last-error message out (empty after a successful
 * call). The message is not changed. NULL context, or another thread inside
 * a call on the context: TAZU_INVALID_ARGUMENT and nothing written. A thread
 * whose latest call on the context was refused for that reason reads that
 * refusal instead. */
TAZU_API TazuStatus tazu_context_last_error_message(const TazuContext* ctx_opt, char* buf, size_t cap,
                                                    size_t* out_len);

/* ------------------------------------------------------------------------ */
/* Contexts and devices                                                     */
/* ------------------------------------------------------------------------ */

typedef enum TazuDeviceKind {
    TAZU_DEVICE_CPU = 0,
    TAZU_DEVICE_GPU = 1
} TazuDeviceKind;

typedef enum TazuGpuPower {
    TAZU_GPU_POWER_DEFAULT = 0,
    TAZU_GPU_POWER_LOW = 1,
    TAZU_GPU_POWER_HIGH = 2
} TazuGpuPower;

typedef enum TazuGpuBackend {
    TAZU_GPU_BACKEND_ANY = 0,
    TAZU_GPU_BACKEND_VULKAN = 1,
    TAZU_GPU_BACKEND_D3D12 = 2,
    TAZU_GPU_BACKEND_METAL = 3,
    TAZU_GPU_BACKEND_GL = 4
} TazuGpuBackend;

/* One WebGPU device to open with the context. A negative adapter_index lets
 * the platform choose by power preference and backend; 0 or more picks that
 * adapter from the enumerated list. */
typedef struct TazuGpuOptions {
    TazuGpuPower power;
    TazuGpuBackend backend;
    int32_t adapter_index;
} TazuGpuOptions;

/* GPU devices need a WebGPU library (wgpu-native), loaded once per process
 * at the first context with GPU options: the file named by the environment
 * variable TAZU_WGPU_LIB, else "libwgpu_native.so" from the library search
 * path. TAZU_WGPU_LIB names code that runs inside this process: it is
 * trusted configuration, never to be taken from untrusted input. A failed
 * load is final for the process; with TAZU_TRACE on, the cause of a GPU
 * device that cannot be opened is written to standard error. */

/* Creates a context with a CPU pool of min(thread_count, usable CPUs) threads
 * (the caller counted as one) and one GPU device per record of gpus_ptr,
 * numbered from 0 in record order. thread_count 0, gpu_count above 16, a
 * NULL gpus_ptr with gpu_count > 0, or a power or backend outside its
 * enumeration: TAZU_INVALID_ARGUMENT; a GPU device that
 * cannot be opened: TAZU_UNSUPPORTED (TAZU_OUT_OF_MEMORY when memory ran out).
 * Failures are reported by status only; *out_ctx stays NULL. */
TAZU_API TazuStatus tazu_context_create(size_t thread_count, const TazuGpuOptions* gpus_ptr, size_t gpu_count,
                                        TazuContext** out_ctx);

/* tazu_context_create without GPU devices. */
TAZU_API TazuStatus tazu_context_create_cpu(size_t thread_count, TazuContext** out_ctx);

/* Destroys the context and every tensor stored in it. NULL does nothing. */
TAZU_API void tazu_context_destroy(TazuContext* ctx_opt);

/* ------------------------------------------------------------------------ */
/* Tensors                                                                  */
/* ------------------------------------------------------------------------ */

/* Element types. q4_0 and q8_0 are blocks of 32 elements (18 and 34 bytes:
 * a half-precision scale, then 4-bit or 8-bit values). Any other number is
 * refused with TAZU_INVALID_ARGUMENT wherever a dtype is taken. */
typedef enum TazuDType {
    TAZU_DTYPE_F32 = 0,
    TAZU_DTYPE_F16 = 1,
    TAZU_DTYPE_I8 = 2,
    TAZU_DTYPE_Q4_0 = 3,
    TAZU_DTYPE_Q8_0 = 4,
    TAZU_DTYPE_I32 = 5
} TazuDType;

/* A host tensor tiled by the default rule, filled from values_ptr
 * (values_len elements of dtype_c, packed row-major, aligned to the element
 * size; values beyond the element count are ignored, fewer fail) or
 * zero-filled when values_ptr is NULL (then values_len must be 0) or
 * values_len is 0. Values for q4_0/q8_0: TAZU_UNSUPPORTED (see
 * tazu_tensor_create_quant). Message: "tensor_create". */
TAZU_API TazuStatus tazu_tensor_create(TazuContext* ctx_opt, TazuDType dtype_c, size_t rank, const size_t* shape_ptr,
                                       const void* values_ptr, size_t values_len, TazuTensor** out_tensor);

/* A zero-filled host tensor with the default tiling. Message: "tensor_create_empty". */
TAZU_API TazuStatus tazu_tensor_create_empty(TazuContext* ctx_opt, TazuDType dtype_c, size_t rank,
                                             const size_t* shape_ptr, TazuTensor** out_tensor);

/* A zero-filled host tensor with the caller's tile shape (rank extents).
 * Message: "tensor_create_empty_tiled". */
TAZU_API TazuStatus tazu_tensor_create_empty_tiled(TazuContext* ctx_opt, TazuDType dtype_c, size_t rank,
                                                   const size_t* shape_ptr, const size_t* tile_shape_ptr,
                                                   TazuTensor** out_tensor);

/* Overwrites every element from packed row-major values. dtype_c must be the
 * tensor's own dtype (no conversion) and values_len its element count exactly;
 * quantized tensors: TAZU_UNSUPPORTED. A tensor on a GPU is refused
 * ("tensor_write: InvalidArgument"). */
TAZU_API TazuStatus tazu_tensor_write(TazuTensor* t_opt, TazuDType dtype_c, const void* values_ptr, size_t values_len);

/* Copies every element out in packed row-major order; the same rules as
 * tazu_tensor_write, with out_len the element count. Message: "tensor_read". */
TAZU_API TazuStatus tazu_tensor_read(const TazuTensor* t_opt, TazuDType dtype_c, void* out_values, size_t out_len);

/* Copies the element of a one-element tensor (any rank, all extents 1).
 * Message: "tensor_read_scalar". */
TAZU_API TazuStatus tazu_tensor_read_scalar(const TazuTensor* t_opt, TazuDType dtype_c, void* out_value);

/* Copies the extents; out_rank must equal the tensor's rank. Message untouched. */
TAZU_API TazuStatus tazu_tensor_shape(const TazuTensor* t_opt, size_t* out_dims, size_t out_rank);

/* The rank; 0 for NULL. Message untouched. */
TAZU_API size_t tazu_tensor_rank(const TazuTensor* t_opt);

/* The dtype; TAZU_DTYPE_F32 (0) for NULL. Message untouched. */
TAZU_API TazuDType tazu_tensor_dtype(const TazuTensor* t_opt);

/* Where the data lives: TAZU_DEVICE_CPU with index 0, or TAZU_DEVICE_GPU and
 * the GPU device index. Either out-pointer may be NULL. Message: "tensor_device". */
TAZU_API TazuStatus tazu_tensor_device(const TazuTensor* t_opt, TazuDeviceKind* out_kind, uint32_t* out_index);

/* Moves the tensor to host memory (kind TAZU_DEVICE_CPU) or to GPU device
 * `index` of its context (kind TAZU_DEVICE_GPU), keeping its identity and
 * re-tiling it for the target; already there: nothing changes. Another kind:
 * TAZU_INVALID_ARGUMENT. An index that names no device of the context:
 * "tensor_to: InvalidArgument". */
TAZU_API TazuStatus tazu_tensor_to(TazuTensor* t_opt, TazuDeviceKind kind, uint32_t index);

/* Frees the handle. A tensor made by the create functions above gives its
 * memory back once no handle, builder parameter, input binding or model
 * refers to it any more; a builder or model that took the tensor keeps it
 * alive and working after its handles are gone. NULL does nothing. */
TAZU_API void tazu_tensor_destroy(TazuTensor* t_opt);

/* A q4_0 or q8_0 tensor from packed blocks. quant_axis is the axis along
 * which runs of 32 elements form a block (its extent a multiple of 32).
 * Blocks follow one another in row-major order of the block grid (the shape
 * with extent[quant_axis] / 32); packed_len counts bytes and must be at least
 * (elements / 32) * block bytes. Another dtype: TAZU_INVALID_ARGUMENT.
 * Message: "tensor_create_quant". */
TAZU_API TazuStatus tazu_tensor_create_quant(TazuContext* ctx_opt, TazuDType dtype_c, size_t rank,
                                             const size_t* shape_ptr, size_t quant_axis, const void* packed_ptr,
                                             size_t packed_len, TazuTensor** out_tensor);

/* Quantizes values_len f32 values (the element count, packed row-major) into
 * a q8_0 tensor with blocks along quant_axis. TAZU_DTYPE_Q4_0 is
 * TAZU_UNSUPPORTED; other dtypes TAZU_INVALID_ARGUMENT. Message: "tensor_quantize". */
TAZU_API TazuStatus tazu_tensor_quantize(TazuContext* ctx_opt, TazuDType dtype_c, size_t rank,
                                         const size_t* shape_ptr, size_t quant_axis, const float* values_ptr,
                                         size_t values_len, TazuTensor** out_tensor);

/* ------------------------------------------------------------------------ */
/* Graph builder: values, parameters, constants, scopes                     */
/* ------------------------------------------------------------------------ */

/* Value ids number every value of a builder from 0 in creation order; region
 * ids number closed regions from 0 in closing order. */
typedef uint32_t TazuValueId;
typedef uint32_t TazuRegionId;

/* Creates an empty builder bound to the context. Message: "builder_alloc". */
TAZU_API TazuStatus tazu_builder_create(TazuContext* ctx_opt, TazuBuilder** out_builder);

/* Frees the builder with the constants it made for itself (a model compiled
 * from it keeps those it uses); the caller's tensors taken as parameters are
 * let go. NULL does nothing. */
TAZU_API void tazu_builder_destroy(TazuBuilder* b_opt);

/* Adds a graph input of the given dtype and shape (rank 1 to 8).
 * Message: "builder_input". */
TAZU_API TazuStatus tazu_builder_input(TazuBuilder* b_opt, TazuDType dtype_c, size_t rank, const size_t* shape_ptr,
                                       TazuValueId* out_value);

/* Adds a parameter referring to the tensor (its shape, dtype and identity;
 * the data is read when the model runs or is exported), named "param@<id>"
 * under the current scope. Message: "builder_param". */
TAZU_API TazuStatus tazu_builder_param(TazuBuilder* b_opt, const TazuTensor* t_opt, TazuValueId* out_value);

/* As tazu_builder_param, named "<scope path>/<name>" (name alone at the root);
 * an empty name is refused. Message: "builder_param_named". */
TAZU_API TazuStatus tazu_builder_param_named(TazuBuilder* b_opt, const TazuTensor* tensor, const char* name,
                                             TazuValueId* out_value);

/* *out_found = 1 when a parameter (user or constant) carries exactly this
 * full name, else 0. Message untouched. */
TAZU_API TazuStatus tazu_builder_has_param_named(const TazuBuilder* b_opt, const char* name, uint8_t* out_found);

/* *out_kind = 1 for a user parameter, 2 for a constant or filled vector made
 * by the builder, 0 for any other id. Message untouched. */
TAZU_API TazuStatus tazu_builder_param_kind(const TazuBuilder* b_opt, TazuValueId value, uint32_t* out_kind);

/* The f32 scalar constant of shape [1]; equal bit patterns share one value,
 * named "const.scalar.<hex bits>". Message: "builder_constant". */
TAZU_API TazuStatus tazu_builder_constant(TazuBuilder* b_opt, float value, TazuValueId* out_value);

/* The f32 vector of length dim (non-zero) filled with 0.0 or 1.0 (other fills
 * refused), named "const.zeros.<dim>" or "const.ones.<dim>"; shared per length.
 * Message: "builder_filled_vec". */
TAZU_API TazuStatus tazu_builder_filled_vec(TazuBuilder* b_opt, size_t dim, float fill, TazuValueId* out_value);

/* Names a value exactly as given, replacing any earlier name; an id not yet
 * made is accepted and the value later made under it keeps the name.
 * Message: "builder_name". */
TAZU_API TazuStatus tazu_builder_name(TazuBuilder* b_opt, TazuValueId value, const char* name);

/* Enters the naming scope `name`; *out_depth (may be NULL) receives the
 * depth before entering, to hand to tazu_builder_end_scope.
 * Message: "builder_begin_scope". */
TAZU_API TazuStatus tazu_builder_begin_scope(TazuBuilder* b_opt, const char* name, size_t* out_depth);

/* Enters the scope "<base>#<n>", n counting the automatic scopes made from
 * base under the current path, and copies that scope name out.
 * Message: "builder_begin_auto_scope". */
TAZU_API TazuStatus tazu_builder_begin_auto_scope(TazuBuilder* b_opt, const char* base, size_t* out_depth, char* buf,
                                                  size_t cap, size_t* out_len);

/* Leaves scopes back to `depth`; a depth not below the current one changes nothing. */
TAZU_API TazuStatus tazu_builder_end_scope(TazuBuilder* b_opt, size_t depth);

/* Copies the current scope path ("a/b"; empty at the root) out. */
TAZU_API TazuStatus tazu_builder_scope_path(const TazuBuilder* b_opt, char* buf, size_t cap, size_t* out_len);

/* The value's dtype; refused for an unknown id or a value whose type is not set. */
TAZU_API TazuStatus tazu_builder_value_dtype(const TazuBuilder* b_opt, TazuValueId value, TazuDType* out_dtype);

/* The value's rank; refused for an unknown id or a value without shape. */
TAZU_API TazuStatus tazu_builder_value_rank(const TazuBuilder* b_opt, TazuValueId value, size_t* out_rank);

/* Copies the value's extents; out_rank must equal its rank. */
TAZU_API TazuStatus tazu_builder_value_shape(const TazuBuilder* b_opt, TazuValueId value, size_t* out_dims,
                                             size_t out_rank);

/* Copies the value's name out; empty for an unnamed or unknown value. */
TAZU_API TazuStatus tazu_builder_value_name(const TazuBuilder* b_opt, TazuValueId value, char* buf, size_t cap,
                                            size_t* out_len);

/* Copies the dimension-symbol name of the value's axis out (empty when none). */
TAZU_API TazuStatus tazu_builder_value_dim_symbol(const TazuBuilder* b_opt, TazuValueId value, size_t axis, char* buf,
                                                  size_t cap, size_t* out_len);

/* The build-time size of the first valid registration of the symbol;
 * TAZU_INVALID_ARGUMENT when none carries it. */
TAZU_API TazuStatus tazu_builder_symbol_size(const TazuBuilder* b_opt, const char* name, size_t* out_size);

/* Appends a metadata pair (duplicates kept) written into exported packages.
 * Message: "add_metadata". */
TAZU_API TazuStatus tazu_builder_add_metadata(TazuBuilder* b_opt, const char* key, const char* value);

/* Declares that axis `axis` of graph input `value` is the dimension symbol
 * `name`, so compiled models follow the bound size. Message: "add_dim_symbol". */
TAZU_API TazuStatus tazu_builder_add_dim_symbol(TazuBuilder* b_opt, TazuValueId value, size_t axis, const char* name);

/* ------------------------------------------------------------------------ */
/* Graph builder: operations                                                */
/* ------------------------------------------------------------------------ */

/* Operation numbers of TazuOpSpec.op (27 is unused). */
typedef enum TazuOp {
    TAZU_OP_MATMUL = 0,          /* a, b: alpha*a@b (a gets leading axes to b's rank); attr.matmul */
    TAZU_OP_MATMUL_NT = 1,       /* a, b: alpha*a@b^T; attr.matmul */
    TAZU_OP_ELEMWISE = 2,        /* a, b (broadcast); attr.elemwise */
    TAZU_OP_UNARY = 3,           /* a; attr.unary */
    TAZU_OP_SOFTMAX = 4,         /* a; attr.softmax */
    TAZU_OP_LAYERNORM = 5,       /* x, gamma, beta; attr.norm */
    TAZU_OP_RMSNORM = 6,         /* x, gamma, beta; attr.norm */
    TAZU_OP_ATTENTION = 7,       /* q, k, v [, query positions] [, kv lengths]; attr.attention */
    TAZU_OP_RELPOS_MHA = 8,      /* six inputs [, mask]; attr.relpos_mha */
    TAZU_OP_CONV1D = 9,          /* x, w [, bias]; attr.conv1d */
    TAZU_OP_CONV2D = 10,         /* x, w [, bias]; attr.conv2d */
    TAZU_OP_COPY = 11,           /* a */
    TAZU_OP_ROPE1D = 12,         /* two inputs; attr.rope1d */
    TAZU_OP_SEQUENCE_APPEND = 13,/* cache, width, start positions */
    TAZU_OP_REDUCE = 14,         /* a; attr.reduce */
    TAZU_OP_CONCAT = 15,         /* 1 to 16 inputs; attr.concat */
    TAZU_OP_RESHAPE = 16,        /* a; attr.reshape */
    TAZU_OP_SQUEEZE = 17,        /* a; attr.squeeze */
    TAZU_OP_UNSQUEEZE = 18,      /* a; attr.unsqueeze */
    TAZU_OP_TRANSPOSE2D = 19,    /* a */
    TAZU_OP_SLICE = 20,          /* a; attr.slice */
    TAZU_OP_LSTM_CELL = 21,      /* five inputs [, two biases] */
    TAZU_OP_RFFT = 22,           /* x */
    TAZU_OP_STFT = 23,           /* two inputs; attr.stft */
    TAZU_OP_CAST = 24,           /* x; attr.cast */
    TAZU_OP_ARGMAX = 25,         /* x; attr.argmax (the first NaN, else the first largest) */
    TAZU_OP_SCATTER_ROW = 26,    /* three inputs */
    TAZU_OP_GATHER = 28,         /* two inputs; attr.gather */
    TAZU_OP_DIM = 29,            /* a: the size of one axis; the int32 axis at the start of attr */
    TAZU_OP_IOTA = 30            /* a: an index range along one axis; the int32 axis at the start of attr */
} TazuOp;

typedef enum TazuBinaryOp {
    TAZU_BINARY_ADD = 0,
    TAZU_BINARY_SUB = 1,
    TAZU_BINARY_MUL = 2,
    TAZU_BINARY_DIV = 3,
    TAZU_BINARY_EQ = 4,
    TAZU_BINARY_NE = 5,
    TAZU_BINARY_LT = 6,
    TAZU_BINARY_GT = 7,
    TAZU_BINARY_LE = 8,
    TAZU_BINARY_GE = 9
} TazuBinaryOp;

typedef enum TazuUnaryOp {
    TAZU_UNARY_RELU = 0,
    TAZU_UNARY_GELU = 1,
    TAZU_UNARY_SILU = 2,
    TAZU_UNARY_SIGMOID = 3,
    TAZU_UNARY_TANH = 4,
    TAZU_UNARY_SQRT = 5,
    TAZU_UNARY_LOG = 6
} TazuUnaryOp;

/* Numerics the kernels fix (README, "Numerics"):
 * - Softmax weighs every element at least e^-20 (about 2.06e-9) times the
 *   row maximum before normalising, -inf included: a probability 25 logits
 *   below the top comes out about 148 times too large. Attention on the CPU
 *   is exact down to about e^-80 within a block of keys, but scales earlier
 *   blocks by no less than e^-20 when the running maximum rises, and floors
 *   every weight at e^-20 over a rolling cache; on a GPU it floors at e^-80.
 * - The fast exponential behind sigmoid, SiLU, tanh, GELU, softmax,
 *   attention and the LSTM cell has a relative error up to 5.9e-5; tanh and
 *   GELU (2 sigmoid(2x) - 1) are within 2.72e-5 and 7.5e-6 absolute.
 * - NaN (CPU): element-wise arithmetic, f32 matrix products, sums, SiLU,
 *   GELU, sqrt, log and layer norm carry it. Softmax and attention leave it
 *   out of the row maximum and give it a weight (not NaN) that depends on
 *   its position; sigmoid gives 1.8e-35 or 1 and tanh -1 or +1 by position,
 *   relu 0; RMS norm fails the run (TAZU_INVALID_ARGUMENT) on a row holding
 *   one; q8_0 quantization stores 0. */

/* Any non-zero value means mean. */
typedef enum TazuReduceOp {
    TAZU_REDUCE_SUM = 0,
    TAZU_REDUCE_MEAN = 1
} TazuReduceOp;

/* Any non-zero value means reflect. */
typedef enum TazuPadMode {
    TAZU_PAD_ZERO = 0,
    TAZU_PAD_REFLECT = 1
} TazuPadMode;

/* Attention window in positions. left: keys before the query position (or
 * before the start of its chunk); right: keys after it (or after the end of
 * its chunk); chunk: 0 for none, else queries are grouped in blocks of chunk
 * positions that share one key range. TAZU_WINDOW_UNBOUNDED in left or right
 * means no limit on that side: {UNBOUNDED, UNBOUNDED, 0} is full attention,
 * {UNBOUNDED, 0, 0} causal. A zeroed window lets each query see only the key
 * at its own position. A window other than full without query positions
 * needs as many queries as keys. */
#define TAZU_WINDOW_UNBOUNDED 0xFFFFFFFFu
typedef struct TazuAttentionWindow {
    uint32_t left;
    uint32_t right;
    uint32_t chunk;
} TazuAttentionWindow;

/* Attributes of an operation; only the member of the operation is read.
 * uint8_t flags are set when non-zero. Arrays are copied by the call. */
typedef union TazuOpAttr {
    struct { float alpha; float beta; } matmul;
    struct { TazuBinaryOp op; } elemwise;
    struct { TazuUnaryOp op; } unary;
    struct { int32_t axis; } softmax;
    /* normalized_shape: 1 to 8 trailing extents. */
    struct { float eps; const size_t* normalized_shape; size_t normalized_shape_len; } norm;
    struct {
        float scale;
        TazuAttentionWindow window;
        float attn_logits_soft_cap;
        uint8_t has_query_positions;
        uint8_t has_kv_lengths;
    } attention;
    /* Relative-position attention. Inputs, all f32: q [B, Tq, H, D], k and v
     * [B, Tk, H, D] with Tq <= Tk, the position table pos_emb [H, P, D],
     * pos_bias_u and pos_bias_v [H, D], then an optional mask [Tq, Tk];
     * output [B, Tq, H, D]. Query i sits at position p = i + Tk - Tq. Its
     * logit for key j of head h is
     *   (dot(q_i + u_h, k_j) + dot(q_i + v_h, pos_emb[h][j - p + relative_zero_index])) * scale,
     * then c * tanh(logit / c) when attn_logits_soft_cap c > 0, then plus
     * mask[i][j]; the output row is the softmax of the logits over the keys
     * the window shows, applied to those keys' v. Table row
     * relative_zero_index (below P) belongs to distance 0, the key at the
     * query's own position; row relative_zero_index + d to the key d
     * positions later (d < 0: earlier). A key whose row falls outside
     * [0, P) gets no position term (0), only the content term. u_h
     * (pos_bias_u) is added to the query for its products with the keys, v_h
     * (pos_bias_v) for those with the table's rows. A row whose keys are all
     * masked to -inf is zeros. */
    struct {
        float scale;
        TazuAttentionWindow window;
        size_t relative_zero_index;
        float attn_logits_soft_cap;
    } relpos_mha;
    struct {
        size_t stride;
        size_t dilation;
        size_t pad_left;
        size_t pad_right;
        size_t groups;
        TazuPadMode pad_mode;
    } conv1d;
    struct {
        size_t stride_h;
        size_t stride_w;
        size_t dilation_h;
        size_t dilation_w;
        size_t pad_top;
        size_t pad_bottom;
        size_t pad_left;
        size_t pad_right;
        size_t groups;
        TazuPadMode pad_mode;
    } conv2d;
    /* Rotary embedding of x [B, S, H, D] at i32 positions [B, S]: element i
     * of a head pairs with element i + D/2 (D/2 rounded down), and the pair
     * (a, b) becomes (a cos t - b sin t, a sin t + b cos t), t = position *
     * scale_factor * base_frequency^(-2i/D). Only the first
     * floor(D/2 * rope_proportion) pairs turn (rope_proportion in [0, 1]);
     * the others, and the last element of an odd D, are copied. The
     * frequencies follow D even when not every pair turns; scale_factor
     * multiplies every position (0.25: linear position interpolation over a
     * four times longer context). base_frequency and scale_factor must be
     * positive and finite. */
    struct { float base_frequency; float scale_factor; float rope_proportion; } rope1d;
    /* axis used only when has_axis is non-zero (else the whole tensor). */
    struct { TazuReduceOp op; int32_t axis; uint8_t has_axis; } reduce;
    struct { int32_t axis; } concat;
    /* shape: 1 to 8 extents; shape_symbols, when non-NULL, holds one symbol
     * name (or NULL for a fixed size) per axis, each registered with
     * tazu_builder_add_dim_symbol. */
    struct { const size_t* shape; size_t shape_len; const char* const* shape_symbols; } reshape;
    struct { int32_t axis; uint8_t has_axis; } squeeze;
    struct { int32_t axis; } unsqueeze;
    /* starts and lens: len (1 to 8) entries; len_symbols as for reshape. */
    struct { const size_t* starts; const size_t* lens; size_t len; const char* const* len_symbols; } slice;
    struct { size_t n_fft; size_t hop_length; uint8_t center; } stft;
    struct { TazuDType to_dtype; } cast;
    struct { int32_t axis; } argmax;
    struct { int32_t axis; size_t batch_dims; } gather;
} TazuOpAttr;

/* One operation: its number, its input value ids and its attributes. */
typedef struct TazuOpSpec {
    TazuOp op;
    const TazuValueId* inputs;
    size_t inputs_len;
    TazuOpAttr attr;
} TazuOpSpec;

/* Adds one operation; its output's shape and dtype are inferred at once and
 * it is named "<scope path>/<operation>#<n>" unless already named.
 * Message: "builder_op". */
TAZU_API TazuStatus tazu_builder_op(TazuBuilder* b_opt, const TazuOpSpec* spec_opt, TazuValueId* out_value);

/* Adds a top-k (k > 0) over `axis` of x (largest non-zero: the largest
 * values); the values and their indices are two consecutive ids. As in
 * numpy's sorts (and for TAZU_OP_ARGMAX, numpy's argmax), a NaN ranks above
 * every number wherever it stands: NaNs come first when the largest are
 * taken and last when the smallest are; ties, NaNs among themselves
 * included, go to the lower index. Message: "builder_topk". */
TAZU_API TazuStatus tazu_builder_topk(TazuBuilder* b_opt, TazuValueId x, size_t k, int32_t axis, uint8_t largest,
                                      TazuValueId* out_values, TazuValueId* out_indices);

/* ------------------------------------------------------------------------ */
/* Graph builder: regions, outputs, roles, compile and export               */
/* ------------------------------------------------------------------------ */

/* A growable key/value cache in a compiled model takes four things together:
 * 1. the cache input [batch, capacity, heads, head size] with a dimension
 *    symbol on axis 1 (tazu_builder_add_dim_symbol), appended to with
 *    TAZU_OP_SEQUENCE_APPEND (cache, new rows [batch, tokens, heads, head
 *    size], start positions: an i32 [batch] graph input, usually the one with
 *    the TAZU_ROLE_CACHE_WRITE_INDEX role);
 * 2. the append's result marked as an output and aliased to the cache input
 *    (tazu_builder_add_output_alias), so each run's rows are kept;
 * 3. a TAZU_ROLE_TOKENS input whose role axis is the token axis, which tells
 *    how many rows a run appends (positions, write index and visible end then
 *    follow automatically from the position counter);
 * 4. after tazu_builder_compile, tazu_loaded_model_set_state_input_policy
 *    (kind 1: growable) on the cache input. For an exported package, a
 *    TAZU_ROLE_SEQUENCE_CACHE role on the cache input with the axis-1 symbol
 *    as capacity_symbol and allow_growable set, loaded with cache_growable
 *    and a cache_capacity_tokens maximum, does the same.
 * The cache then starts at its initial capacity and grows while keeping
 * every token; attention over it takes the visible end (TAZU_ROLE_CACHE_
 * VISIBLE_END) as key lengths. */

/* Kinds of tazu_builder_add_input_role. */
typedef enum TazuInputRoleKind {
    TAZU_ROLE_SEQUENCE_CACHE = 1,
    TAZU_ROLE_CACHE_WRITE_INDEX = 2,
    TAZU_ROLE_CACHE_VISIBLE_END = 3,
    TAZU_ROLE_POSITIONS = 4,
    TAZU_ROLE_TOKENS = 5,
    TAZU_ROLE_STATE = 6
} TazuInputRoleKind;

/* Opens a region (the body of an If branch or a Loop); operations added
 * while it is open go into it. One region at a time. Message: "begin_region". */
TAZU_API TazuStatus tazu_builder_begin_region(TazuBuilder* b_opt);

/* Closes the open region with 1 to 16 output values and stores its id.
 * Message: "end_region". */
TAZU_API TazuStatus tazu_builder_end_region(TazuBuilder* b_opt, const TazuValueId* outputs_ptr, size_t outputs_len,
                                            TazuRegionId* out_region);

/* Adds cond ? then : else over two closed one-output regions. Message: "builder_if". */
TAZU_API TazuStatus tazu_builder_if(TazuBuilder* b_opt, TazuValueId cond, TazuRegionId then_region,
                                    TazuRegionId else_region, TazuValueId* out_value);

/* Adds a loop of at most `trip` (> 0) iterations over 1 to 16 carried values;
 * the body region has one output per carried value. With has_cond_carry
 * non-zero, carried value cond_carry is the continue condition, tested before
 * each iteration when check_before is non-zero. Stores carried_len output ids.
 * Message: "builder_loop". */
TAZU_API TazuStatus tazu_builder_loop(TazuBuilder* b_opt, const TazuValueId* carried_ptr, size_t carried_len,
                                      TazuRegionId body_region, size_t trip, size_t cond_carry, uint8_t has_cond_carry,
                                      uint8_t check_before, TazuValueId* out_values);

/* Names the value `name` and appends it to the model outputs. A graph input
 * keeps its own name: the output is called `name`, the input as before.
 * Message: "mark_output". */
TAZU_API TazuStatus tazu_builder_mark_output(TazuBuilder* b_opt, TazuValueId value, const char* name);

/* Empties the output list (the values keep their names). */
TAZU_API TazuStatus tazu_builder_clear_outputs(TazuBuilder* b_opt);

/* Declares that output_value is state carried into input_value after every
 * run. Message: "add_output_alias". */
TAZU_API TazuStatus tazu_builder_add_output_alias(TazuBuilder* b_opt, TazuValueId input_value,
                                                  TazuValueId output_value);

/* Declares the role of a graph input for stateful decoding. axis is used when
 * has_axis is non-zero; capacity_symbol may be NULL (export only accepts a
 * symbol; compile refuses it). Message: "add_input_role" (out of memory only). */
TAZU_API TazuStatus tazu_builder_add_input_role(TazuBuilder* b_opt, TazuValueId value, TazuInputRoleKind kind,
                                                uint32_t axis, uint8_t has_axis, const char* capacity_symbol,
                                                uint8_t zero_init, uint8_t allow_growable,
                                                uint32_t retained_history_tokens);

/* Compiles the graph into a loaded model on the CPU (TAZU_DEVICE_CPU) or GPU
 * device device_index (TAZU_DEVICE_GPU; other kinds are refused), with
 * default load options. Needs at least one marked output. A GPU model reads
 * its own copy of each weight that lies on the host, taken here: the caller's
 * tensors stay where they are.
 * Message: "builder_compile". */
TAZU_API TazuStatus tazu_builder_compile(TazuBuilder* b_opt, TazuDeviceKind device_kind, uint32_t device_index,
                                         TazuLoadedModel** out_model);

/* Writes the graph with its parameter data as a model package file at path
 * (relative to the working directory unless absolute). Needs at least one
 * marked output. Message: "builder_export". */
TAZU_API TazuStatus tazu_builder_export_path(TazuBuilder* b_opt, const char* path);
TAZU_API TazuStatus tazu_builder_export_path_absolute(TazuBuilder* b_opt, const char* path);

/* ------------------------------------------------------------------------ */
/* Loaded models                                                            */
/* ------------------------------------------------------------------------ */

/* Load options (64 bytes). A NULL options pointer means: CPU, both automatic
 * settings on, no sequence cache, a 256 MiB plan-cache budget. */
typedef struct TazuLoadModelOptions {
    uint32_t device_kind;     /* TAZU_DEVICE_CPU or TAZU_DEVICE_GPU; others refused */
    uint32_t device_index;    /* GPU device index of the context */
    uint8_t auto_init_inputs; /* unbound inputs are zero-filled at run time */
    uint8_t auto_positions;   /* positions, write index and visible end come from the tokens input */
    uint8_t _pad[6];
    uint64_t cache_capacity_tokens; /* sequence-cache capacity; 0: none */
    uint8_t cache_growable;         /* growable caches allowed (with a non-zero capacity) */
    uint8_t _pad1[7];
    uint64_t cache_initial_capacity_tokens; /* 0 means 8 */
    uint64_t cache_growth_numerator;        /* ratio numerator/denominator; 3/2 unless both are non-zero */
    uint64_t cache_growth_denominator;
    uint64_t plan_cache_budget_bytes; /* 0 means 268435456 */
} TazuLoadModelOptions;

/* A package file is refused with TAZU_INVALID_ARGUMENT, before anything is
 * allocated for its weights, when it is malformed: among others when a
 * padding, stride, dilation, group count, k, FFT size or hop, relative index
 * or retained history count in it exceeds the count below, when a value
 * shape stored in it differs from the one its operations give, or when its
 * graph cannot be inferred (with dimension symbols: at none of a few probe
 * sizes, each symbol from 1 to 2^24). Its header and directory are checked
 * against the file's length before the rest is read. A loop's trip
 * count may be any positive count: a package's loops run as long as their
 * condition says, and a run cannot be cancelled. */
#define TAZU_PACKAGE_MAX_ATTRIBUTE_COUNT 16777216

/* A plan (what a model compiles for one set of input shapes) of any size is
 * compiled and admitted to the plan cache, also past the cache's budget,
 * unless one value it makes or its whole workspace is larger than this
 * process can hold: the machine's physical memory, or the address-space or
 * data limit (RLIMIT_AS, RLIMIT_DATA) when one is set and smaller. Such a
 * plan fails the run with TAZU_OUT_OF_MEMORY before any of its memory is
 * reserved, and the last-error message gives the bytes asked and the limit:
 * "loaded_model_run: OutOfMemory (one value of the plan takes N bytes, past
 * the M bytes of physical memory)". */

/* Loads a model package file (relative to the working directory unless
 * absolute). opts may be NULL. Message: "load_model_path" (a missing file:
 * TAZU_INTERNAL_ERROR with "load_model_path: IoFailure"; a device kind other
 * than CPU or GPU: TAZU_INVALID_ARGUMENT with "load_model_path: InvalidArgument"). */
TAZU_API TazuStatus tazu_loaded_model_load_path(TazuContext* ctx, const char* path, const TazuLoadModelOptions* opts,
                                                TazuLoadedModel** out);

/* As tazu_loaded_model_load_path. Message: "load_model_path_absolute". */
TAZU_API TazuStatus tazu_loaded_model_load_path_absolute(TazuContext* ctx, const char* path,
                                                         const TazuLoadModelOptions* opts, TazuLoadedModel** out);

/* Frees the model with its compiled plans and gives back every tensor made
 * for it (the weights a package load made, the tensors of its plans, its
 * state, automatic inputs and output copies) that nothing else holds. What
 * stays: the caller's own tensors bound to it or taken by its builder, a
 * weight another model or builder still holds, and an output tensor whose
 * handle the caller has not destroyed (it stays readable until then).
 * NULL does nothing. */
TAZU_API void tazu_loaded_model_destroy(TazuLoadedModel* m_opt);

/* Number of input / output signatures; 0 for NULL. */
TAZU_API size_t tazu_loaded_model_input_count(const TazuLoadedModel* m_opt);
TAZU_API size_t tazu_loaded_model_output_count(const TazuLoadedModel* m_opt);

/* Copies the name of input / output `index` out. */
TAZU_API TazuStatus tazu_loaded_model_input_name(const TazuLoadedModel* m_opt, size_t index, char* buf, size_t cap,
                                                 size_t* out_len);
TAZU_API TazuStatus tazu_loaded_model_output_name(const TazuLoadedModel* m_opt, size_t index, char* buf, size_t cap,
                                                  size_t* out_len);

/* Rank of input / output `index`. */
TAZU_API TazuStatus tazu_loaded_model_input_rank(const TazuLoadedModel* m_opt, size_t index, size_t* out_rank);
TAZU_API TazuStatus tazu_loaded_model_output_rank(const TazuLoadedModel* m_opt, size_t index, size_t* out_rank);

/* Dtype of input / output `index`. */
TAZU_API TazuStatus tazu_loaded_model_input_dtype(const TazuLoadedModel* m_opt, size_t index, TazuDType* out_dtype);
TAZU_API TazuStatus tazu_loaded_model_output_dtype(const TazuLoadedModel* m_opt, size_t index,
                                                   TazuDType* out_dtype);

/* Binds a tensor of the model's context to the input called `name` (same
 * dtype and rank); the tensor is read at every run until rebound.
 * Message: "bind_input". */
TAZU_API TazuStatus tazu_loaded_model_bind_input(TazuLoadedModel* m_opt, const char* name, const TazuTensor* t_opt);

/* Sets the sequence-cache policy of a state input: kind 1 growable (initial
 * capacity, growth numerator/denominator, maximum capacity), 2 rolling
 * (retained history), anything else none. Message: "set_state_input_policy". */
TAZU_API TazuStatus tazu_loaded_model_set_state_input_policy(TazuLoadedModel* m_opt, const char* name, uint32_t kind,
                                                             uint64_t initial_capacity_tokens,
                                                             uint64_t growth_numerator, uint64_t growth_denominator,
                                                             uint64_t max_capacity_tokens,
                                                             uint64_t retained_history_tokens);

/* Zeroes the model's state and sets the position counter to 0.
 * Message: "loaded_model_reset_state". */
TAZU_API TazuStatus tazu_loaded_model_reset_state(TazuLoadedModel* m_opt);

/* *out = 1 when output `index` is state carried into an input, else 0. */
TAZU_API TazuStatus tazu_loaded_model_output_is_state(const TazuLoadedModel* m_opt, size_t index, uint8_t* out);

/* *out = 1 when input `index` is state an output is carried into (binding
 * it seeds the state once), else 0. */
TAZU_API TazuStatus tazu_loaded_model_input_is_state(const TazuLoadedModel* m_opt, size_t index, uint8_t* out);

/* Sets the position counter (tokens consumed by earlier runs). */
TAZU_API TazuStatus tazu_loaded_model_set_position(TazuLoadedModel* m_opt, uint64_t position);

/* Reads the position counter. */
TAZU_API TazuStatus tazu_loaded_model_position(const TazuLoadedModel* m_opt, uint64_t* out_position);

/* A new handle on output `name` of the last successful run; its data is
 * valid until the model runs again. Message: "output_tensor". */
TAZU_API TazuStatus tazu_loaded_model_output_tensor(TazuLoadedModel* m_opt, const char* name,
                                                    TazuTensor** out_tensor);

/* The rank (through out_rank) and, when cap is at least the rank, the
 * extents (into out_dims) of output `index` of the last successful run.
 * out_dims may be NULL when cap is 0. Message: "output_shape". */
TAZU_API TazuStatus tazu_loaded_model_output_shape(TazuLoadedModel* m_opt, size_t index, size_t* out_dims, size_t cap,
                                                   size_t* out_rank);

/* Copies output `index` of the last successful run out in packed row-major
 * order, as tazu_tensor_read does (dtype_c its own dtype, out_len its element
 * count), without a handle or a host copy of the output: one copy in all.
 * Message: "output_read". */
TAZU_API TazuStatus tazu_loaded_model_output_read(TazuLoadedModel* m_opt, size_t index, TazuDType dtype_c,
                                                  void* out_values, size_t out_len);

/* Runs the model once with the bound inputs. Input shapes the model's graph
 * cannot be inferred for: TAZU_INVALID_ARGUMENT, the message naming the
 * inference error ("loaded_model_run: InvalidArgument (the model cannot be
 * inferred for these input shapes: ShapeMismatch)"); a plan too large for
 * this process: TAZU_OUT_OF_MEMORY (above). A run cannot be cancelled: a
 * loop runs as long as its condition says. Message: "loaded_model_run". */
TAZU_API TazuStatus tazu_loaded_model_run(TazuLoadedModel* m_opt);

/* TAZU_CDEF_END */

#ifdef __cplusplus
}
#endif

#endif /* TAZU_H */
