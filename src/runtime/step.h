// The steps of a compiled program: a tagged union of plain payload records,
// each naming the tensors it touches by storage-manager id, and the operand
// list of every kind (`tensorUses`) that passes, placement, liveness and
// validation walk. Records are trivially copyable and hold no pointers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/types.h"
#include "core/errors.h"
#include "core/attention_window.h"
#include "runtime/step_list.h"

namespace tazu {

// An optional tensor id (bias, residual, control operands, ...).
using OptId = std::optional<uint32_t>;

inline constexpr size_t MAX_RANK = 8;              // `starts` of a slice
inline constexpr size_t MAX_CONCAT_INPUTS = 16;    // inputs of one concatenation
inline constexpr size_t MAX_CONTROL_OUTPUTS = 16;  // outputs of an If
inline constexpr size_t MAX_LOOP_CARRIED = 16;     // carried values of a Loop
inline constexpr size_t MAX_TENSOR_USES = 64;

enum class ElementwiseBroadcastKind : uint8_t {
    identical = 0,
    scalar_a = 1,
    scalar_b = 2,
    contiguous_suffix_a = 3,
    contiguous_suffix_b = 4,
    generic = 5,
};

struct ElementwiseBroadcastPlan {
    ElementwiseBroadcastKind kind = ElementwiseBroadcastKind::identical;
    uint8_t output_rank = 0;
    uint8_t a_broadcast_axes = 0;  // bit k: a is broadcast along output axis k
    uint8_t b_broadcast_axes = 0;
};

// ---- payload records (fields in declaration order) ------------------------

// c = alpha·A·B + beta·c.
struct StepMatMulTiled {
    uint32_t c = 0, a = 0, b = 0;
    float alpha = 1.0f;
    float beta = 0.0f;
};

// `act` only matters for `gate`: out = act(a)·b.
struct StepElemwiseBinaryTiled {
    uint32_t out = 0, a = 0, b = 0;
    ElemwiseBinaryOp op = ElemwiseBinaryOp::add;
    UnaryOp act = UnaryOp::relu;
    ElementwiseBroadcastPlan broadcast;
};

struct StepUnaryTiled {
    uint32_t out = 0, a = 0;
    UnaryOp op = UnaryOp::relu;
};

struct StepSoftmaxTiled {
    uint32_t out = 0, a = 0;
    int32_t axis = -1;  // negative counts from the end
};

struct StepConv1DTiled {
    size_t stride = 1, dilation = 1, pad_left = 0, pad_right = 0, groups = 1;
    uint32_t out = 0, x = 0, w = 0;
    OptId bias;
    PadMode pad_mode = PadMode::zero;
};

struct StepConv2DTiled {
    size_t stride_h = 1, stride_w = 1, dilation_h = 1, dilation_w = 1;
    size_t pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
    size_t groups = 1;
    uint32_t out = 0, x = 0, w = 0;
    OptId bias;
    PadMode pad_mode = PadMode::zero;
};

struct StepLayerNormTiled {
    uint32_t out = 0, x = 0, gamma = 0, beta = 0;
    float eps = 1e-5f;
};

struct StepRMSNormTiled {
    uint32_t out = 0, x = 0, gamma = 0, beta = 0;
    float eps = 1e-5f;
    OptId residual;  // fused addition in front of the norm
};

struct StepAttentionTiled {
    uint32_t out = 0, q = 0, k = 0, v = 0;
    OptId query_positions;
    OptId kv_lengths;
    float scale = 1.0f;
    AttentionWindow window = AttentionWindow::full();
    float attn_logits_soft_cap = 0.0f;
};

struct StepRelPosMHATiled {
    size_t relative_zero_index = 0;
    uint32_t out = 0, q = 0, k = 0, v = 0, pos_emb = 0, pos_bias_u = 0, pos_bias_v = 0;
    OptId mask;
    float scale = 1.0f;
    AttentionWindow window = AttentionWindow::full();
    float attn_logits_soft_cap = 0.0f;
};

struct StepArgMax {
    size_t axis = 0;
    uint32_t out = 0, a = 0;
};

struct StepTopK {
    size_t k = 1;
    size_t axis = 0;
    uint32_t values = 0, indices = 0, a = 0;
    bool largest = true;
};

struct StepScatterRow {
    uint32_t buf = 0, idx = 0, src = 0;
};

struct StepReduceAll {
    uint32_t out = 0, a = 0;
    ReduceOp op = ReduceOp::sum;
};

struct StepReduceAxis {
    size_t axis = 0;
    uint32_t out = 0, a = 0;
    ReduceOp op = ReduceOp::sum;
};

struct StepConcatScalar {
    size_t axis = 0;
    uint32_t out = 0;
    uint32_t inputs[MAX_CONCAT_INPUTS] = {};
    uint8_t input_count = 0;

    // Refuses more than MAX_CONCAT_INPUTS inputs (InvalidArgument) before
    // anything is written.
    static Result<StepConcatScalar> make(size_t axis, uint32_t out, std::span<const uint32_t> inputs) noexcept;
};

struct StepCopyTiled {
    uint32_t dst = 0, src = 0;
};

struct StepGatherRowsTiled {
    uint32_t out = 0, table = 0, indices = 0;
};

struct StepGatherTiled {
    uint32_t out = 0, data = 0, indices = 0;
    uint8_t axis = 1;
    uint8_t batch_dims = 1;
};

struct StepRoPE1DTiled {
    uint32_t out = 0, x = 0, positions = 0;
    float base_frequency = 10000.0f;
    float scale_factor = 1.0f;
    float rope_proportion = 1.0f;
};

struct StepSequenceAppendTiled {
    uint32_t cache = 0, new_kv = 0, end_index = 0;
};

struct StepLSTMCellFused {
    uint32_t out_state = 0, x = 0, h_prev = 0, c_prev = 0, w_ih = 0, w_hh = 0;
    OptId b_ih;
    OptId b_hh;
};

// Output i takes then_outputs[i] or else_outputs[i] by the branch taken.
struct StepIf {
    uint32_t cond = 0;
    uint32_t then_block = 0;  // index into ExecutableProgram::blocks
    uint32_t else_block = 0;
    uint32_t outputs[MAX_CONTROL_OUTPUTS] = {};
    uint32_t then_outputs[MAX_CONTROL_OUTPUTS] = {};
    uint32_t else_outputs[MAX_CONTROL_OUTPUTS] = {};
    uint8_t output_count = 0;

    // The three lists must have one length of at most MAX_CONTROL_OUTPUTS,
    // else InvalidArgument before anything is written.
    static Result<StepIf> make(uint32_t cond, uint32_t then_block, uint32_t else_block,
                               std::span<const uint32_t> outputs, std::span<const uint32_t> then_outputs,
                               std::span<const uint32_t> else_outputs) noexcept;
};

// After each iteration body_carried_outputs[i] is copied back into carried[i].
struct StepLoop {
    size_t static_max_trip_count = 0;
    OptId trip_count;
    OptId cond;
    uint32_t body_block = 0;  // index into ExecutableProgram::blocks
    uint32_t carried[MAX_LOOP_CARRIED] = {};
    uint32_t body_carried_outputs[MAX_LOOP_CARRIED] = {};
    bool check_before = false;
    uint8_t carried_count = 0;

    // Both lists must have one length of at most MAX_LOOP_CARRIED, else
    // InvalidArgument before anything is written.
    static Result<StepLoop> make(size_t static_max_trip_count, OptId trip_count, OptId cond, uint32_t body_block,
                                 std::span<const uint32_t> carried, std::span<const uint32_t> body_carried_outputs,
                                 bool check_before) noexcept;
};

struct StepRFFT {
    size_t n_fft = 0;
    uint32_t out = 0, x = 0;
};

struct StepSTFT {
    size_t n_fft = 0, hop_length = 0, num_frames = 0;
    uint32_t out = 0, signal = 0, window = 0;
    bool center = false;
};

struct StepReTileCopyScalar {
    uint32_t dst = 0, src = 0;
};

struct StepReshapeScalar {
    uint32_t dst = 0, src = 0;
};

struct StepTranspose2DScalar {
    uint32_t dst = 0, src = 0;
};

struct StepSliceNDScalar {
    size_t starts[MAX_RANK] = {};
    uint32_t dst = 0, src = 0;
    uint8_t rank = 0;

    // Refuses a rank of 0 or above MAX_RANK (InvalidArgument) before anything
    // is written.
    static Result<StepSliceNDScalar> make(uint32_t dst, uint32_t src, std::span<const size_t> starts) noexcept;
};

struct StepCastTiled {
    uint32_t out = 0, x = 0;
    DType to_dtype = DType::f32;
};

// c = alpha·A·Bᵀ + beta·c, B stored N×K.
struct StepMatMulNTTiled {
    uint32_t c = 0, a = 0, b = 0;
    float alpha = 1.0f;
    float beta = 0.0f;
};

// Copies `src`, held at `source`, into `dst` at `destination`.
struct StepTransfer {
    uint32_t dst = 0, src = 0;
    Placement source;
    Placement destination;
};

// ---- the union ------------------------------------------------------------

enum class StepTag : uint8_t {
#define TAZU_X(name, num, member, record, operands) name = num,
    TAZU_STEP_LIST(TAZU_X)
#undef TAZU_X
};
#define TAZU_X(name, num, member, record, operands) +1
inline constexpr uint8_t kStepTagCount = 0 TAZU_STEP_LIST(TAZU_X);
#undef TAZU_X
// Dense numbering: the name table and the per-kind arrays of tests and
// passes index by the number.
#define TAZU_X(name, num, member, record, operands) &&num < kStepTagCount
static_assert(kStepTagCount == 33 TAZU_STEP_LIST(TAZU_X), "step kinds are numbered 0..count-1");
#undef TAZU_X

// The kind's name as trace lines print it ("MatMulTiled"); "?" for a number
// that names no kind.
const char* stepTagName(StepTag t) noexcept;

// Tagged union over StepTag; read the member that matches `tag`. A step is
// made from its payload: `Step s = StepCopyTiled{.dst = 3, .src = 1};`.
struct Step {
    StepTag tag;
    union {
#define TAZU_X(name, num, member, record, operands) record member;
        TAZU_STEP_LIST(TAZU_X)
#undef TAZU_X
    };

    Step() noexcept : tag(StepTag::CopyTiled), copy_tiled{} {}
#define TAZU_X(name, num, member, record, operands) \
    Step(const record& p) noexcept : tag(StepTag::name), member(p) {}
    TAZU_STEP_LIST(TAZU_X)
#undef TAZU_X
};

// ---- operand lists ----------------------------------------------------------

enum class Access : uint8_t { read = 0, write = 1, read_write = 2 };

// One operand of a step: the id field inside the step record itself (so a
// pass can rewrite it in place) and how the step uses it. `Id` is uint32_t
// for a mutable step and const uint32_t for a read-only one.
template <class Id>
struct BasicTensorUse {
    Id* id = nullptr;
    Access access = Access::read;
};

template <class Id>
struct BasicTensorUses {
    BasicTensorUse<Id> items[MAX_TENSOR_USES];
    size_t len = 0;

    // Beyond MAX_TENSOR_USES a use is dropped; no step kind lists that many.
    void add(Id& id, Access access) noexcept {
        if (len < MAX_TENSOR_USES) items[len++] = {&id, access};
    }
    template <class Opt>
    void addOptional(Opt& opt, Access access) noexcept {
        if (opt) add(*opt, access);
    }
    std::span<const BasicTensorUse<Id>> slice() const noexcept { return {items, len}; }
    const BasicTensorUse<Id>* begin() const noexcept { return items; }
    const BasicTensorUse<Id>* end() const noexcept { return items + len; }
    size_t size() const noexcept { return len; }
    const BasicTensorUse<Id>& operator[](size_t i) const noexcept { return items[i]; }
};

using TensorUse = BasicTensorUse<uint32_t>;
using ConstTensorUse = BasicTensorUse<const uint32_t>;
using TensorUses = BasicTensorUses<uint32_t>;
using ConstTensorUses = BasicTensorUses<const uint32_t>;

// The step's operands in the kind's fixed order; the position is the bit
// number in PlacedStep::host_operands. The references point into `step` and
// stay valid while it is neither moved nor freed. Counts of the fixed arrays
// (concat inputs, If outputs, Loop carried values) are capped at the array
// size, so a corrupt count never reaches past the record.
TensorUses tensorUses(Step& step) noexcept;
ConstTensorUses tensorUses(const Step& step) noexcept;

// The single bit of the position at which `field` occurs in `uses`, 0 when it
// does not occur (or sits at position 64 or beyond).
template <class Id>
uint64_t operandMask(const BasicTensorUses<Id>& uses, const uint32_t* field) noexcept {
    for (size_t i = 0; i < uses.len && i < 64; ++i)
        if (uses.items[i].id == field) return uint64_t(1) << i;
    return 0;
}

// Host-operand bits control flow needs: an If's `cond` (bit 0); a Loop's
// `trip_count` and `cond` when present; 0 for every other kind.
uint64_t controlHostOperands(const Step& step) noexcept;

// Steps that run other steps or move tensors between devices: a search for
// products to run together stops at them.
inline bool isControlStep(StepTag t) noexcept {
    return t == StepTag::If || t == StepTag::Loop || t == StepTag::Transfer;
}

}  // namespace tazu
