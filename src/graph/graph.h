// The model graph: values (tensors known by shape and element type), nodes
// (one operation each), graph outputs and regions (bodies of If and Loop).
// Everything refers to everything else by 32-bit index, never by pointer, so
// indices stay valid while the lists grow.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/allocator.h"
#include "core/attention_window.h"
#include "core/types.h"
#include "core/errors.h"
#include "graph/arena.h"
#include "graph/op_list.h"
#include "core/vec.h"

namespace tazu {

enum class OpTag : uint8_t {
#define TAZU_X(name, num, member, payload, inputs, file, c) name = num,
    TAZU_OP_LIST(TAZU_X)
#undef TAZU_X
};

#define TAZU_X(name, num, member, payload, inputs, file, c) +1
inline constexpr size_t kOpTagCount = 0 TAZU_OP_LIST(TAZU_X);
#undef TAZU_X

// A new row changes the count: the tests and tables keyed by tag number
// (package samples, round trips) need the new operation too.
static_assert(kOpTagCount == 33, "the operation count changed");

// Repeated tags or file codes already fail as repeated case labels below and
// in the package reader; C numbers are checked here, -1 (none) aside.
namespace op_list_detail {
#define TAZU_X(name, num, member, payload, inputs, file, c) c,
inline constexpr int kCNumbers[] = {TAZU_OP_LIST(TAZU_X)};
#undef TAZU_X
constexpr bool cNumbersDistinct() noexcept {
    for (size_t i = 0; i < kOpTagCount; ++i)
        for (size_t j = i + 1; j < kOpTagCount; ++j)
            if (kCNumbers[i] >= 0 && kCNumbers[i] == kCNumbers[j]) return false;
    return true;
}
}  // namespace op_list_detail
static_assert(op_list_detail::cNumbersDistinct(), "two operations share a C number");

// True for the numbers that name an operation.
constexpr bool isValidOpTag(uint32_t v) noexcept {
    switch (v) {
#define TAZU_X(name, num, member, payload, inputs, file, c) case num:
        TAZU_OP_LIST(TAZU_X)
#undef TAZU_X
        return true;
    }
    return false;
}
const char* opTagName(OpTag t) noexcept;

// An optional dimension-symbol name; the bytes are shared, never copied per value.
using OptName = std::optional<std::string_view>;
// One optional symbol or expression index per size entry of a payload array.
using FreeDims = std::span<std::optional<uint32_t>>;

// Operation payloads. Operations with identical fields share a record type;
// each operation still has its own member in `Op`.
struct MatMulAttrs {  // MatMul, MatMulNT: C = alpha*A*B + beta*C
    float alpha = 1.0f;
    float beta = 0.0f;
};
struct ElemwiseBinaryAttrs {
    ElemwiseBinaryOp op = ElemwiseBinaryOp::add;
};
struct UnaryAttrs {
    UnaryOp op = UnaryOp::relu;
};
struct AxisAttrs {  // Softmax, Concat, ViewUnsqueeze, ArgMax, Dim, Iota
    int32_t axis = 0;
};
struct Conv1DAttrs {
    uint64_t stride = 1;
    uint64_t dilation = 1;
    uint64_t pad_left = 0;
    uint64_t pad_right = 0;
    uint64_t groups = 1;
    PadMode pad_mode = PadMode::zero;
};
struct Conv2DAttrs {
    uint64_t stride_h = 1;
    uint64_t stride_w = 1;
    uint64_t dilation_h = 1;
    uint64_t dilation_w = 1;
    uint64_t pad_top = 0;
    uint64_t pad_bottom = 0;
    uint64_t pad_left = 0;
    uint64_t pad_right = 0;
    uint64_t groups = 1;
    PadMode pad_mode = PadMode::zero;
};
struct NormAttrs {  // LayerNorm, RMSNorm
    std::span<const uint64_t> normalized_shape;
    FreeDims free_dims;
    float eps = 1e-5f;
};
struct ReduceAttrs {
    std::optional<int32_t> axis;  // absent: over all elements
    ReduceOp op = ReduceOp::sum;
};
struct LSTMCellAttrs {
    bool has_bias = false;
};
struct ViewReshapeAttrs {
    std::span<const uint64_t> new_shape;
    FreeDims free_dims;
};
struct ViewSqueezeAttrs {
    std::optional<int32_t> axis;  // absent: every extent-1 axis
};
struct ViewSliceNDAttrs {
    std::span<const uint64_t> starts;
    std::span<const uint64_t> lens;
    FreeDims free_dims;  // one entry per axis of lens, or empty
};
struct RoPE1DAttrs {
    float base_frequency = 10000.0f;
    float scale_factor = 1.0f;
    float rope_proportion = 1.0f;
};
struct AttentionAttrs {
    float scale = 1.0f;
    AttentionWindow window = AttentionWindow::full();
    float attn_logits_soft_cap = 0.0f;
    bool has_query_positions = false;
    bool has_kv_lengths = false;
};
struct CastAttrs {
    DType to_dtype = DType::f32;
};
struct IfAttrs {
    uint32_t then_region = 0;
    uint32_t else_region = 0;
};
struct LoopAttrs {
    uint64_t static_max_trip_count = 1;
    std::optional<uint64_t> cond_carry;
    uint32_t body_region = 0;
    bool check_before = false;
};
struct STFTAttrs {
    uint64_t n_fft = 0;
    uint64_t hop_length = 0;
    bool center = false;
};
struct RelPosMHAAttrs {
    uint64_t relative_zero_index = 0;
    float scale = 1.0f;
    AttentionWindow window = AttentionWindow::full();
    float attn_logits_soft_cap = 0.0f;
    bool has_mask = false;
};
struct GatherAttrs {
    uint64_t batch_dims = 0;
    int32_t axis = 0;
};
struct TopKAttrs {
    uint64_t k = 1;
    int32_t axis = -1;
    bool largest = true;
};
struct NoAttrs {};  // Copy, ViewTranspose2D, SequenceAppend, RFFT, ScatterRow

// Tagged union over OpTag; read the member that matches `tag`.
struct Op {
    OpTag tag;
    union {
#define TAZU_X(name, num, member, payload, inputs, file, c) payload member;
        TAZU_OP_LIST(TAZU_X)
#undef TAZU_X
    };

    Op() noexcept : tag(OpTag::Copy), copy{} {}
    // An operation of `tag` with that operation's default payload.
    static Op make(OpTag tag) noexcept;
};

// The size array of a node that may carry symbolic sizes, with its free_dims.
struct SymbolicAttr {
    std::span<const uint64_t> sizes;
    FreeDims free_dims;
};
// The payload fields behind a SymbolicAttr, for writing them in place.
struct SymbolicFields {
    std::span<const uint64_t>* sizes;
    FreeDims* free_dims;
};
// normalized_shape (LayerNorm, RMSNorm), new_shape (ViewReshape), lens
// (ViewSliceND); absent for every other operation. Inline: the package
// reader uses it too.
inline std::optional<SymbolicFields> symbolicFields(Op& op) noexcept {
    switch (op.tag) {
        case OpTag::LayerNorm: return SymbolicFields{&op.layer_norm.normalized_shape, &op.layer_norm.free_dims};
        case OpTag::RMSNorm: return SymbolicFields{&op.rms_norm.normalized_shape, &op.rms_norm.free_dims};
        case OpTag::ViewReshape: return SymbolicFields{&op.view_reshape.new_shape, &op.view_reshape.free_dims};
        case OpTag::ViewSliceND: return SymbolicFields{&op.view_slice_nd.lens, &op.view_slice_nd.free_dims};
        case OpTag::MatMul:
        case OpTag::ElemwiseBinary:
        case OpTag::Unary:
        case OpTag::Softmax:
        case OpTag::Conv1D:
        case OpTag::Conv2D:
        case OpTag::Reduce:
        case OpTag::Concat:
        case OpTag::LSTMCell:
        case OpTag::Copy:
        case OpTag::ViewSqueeze:
        case OpTag::ViewUnsqueeze:
        case OpTag::ViewTranspose2D:
        case OpTag::RoPE1D:
        case OpTag::SequenceAppend:
        case OpTag::Attention:
        case OpTag::Cast:
        case OpTag::MatMulNT:
        case OpTag::If:
        case OpTag::Loop:
        case OpTag::RFFT:
        case OpTag::STFT:
        case OpTag::RelPosMHA:
        case OpTag::ArgMax:
        case OpTag::ScatterRow:
        case OpTag::Gather:
        case OpTag::Dim:
        case OpTag::Iota:
        case OpTag::TopK: return std::nullopt;
    }
    return std::nullopt;
}
inline std::optional<SymbolicAttr> symbolicAttr(const Op& op) noexcept {
    // Only reads through the pointers.
    const std::optional<SymbolicFields> f = symbolicFields(const_cast<Op&>(op));
    if (!f) return std::nullopt;
    return SymbolicAttr{*f->sizes, *f->free_dims};
}

struct InputArity {
    enum class Kind : uint8_t { exact, range, at_least };
    Kind kind = Kind::exact;
    uint32_t min = 0;  // exact and at_least: the count
    uint32_t max = 0;  // range only (inclusive)

    static constexpr InputArity exact(uint32_t n) noexcept { return {Kind::exact, n, n}; }
    static constexpr InputArity range(uint32_t lo, uint32_t hi) noexcept { return {Kind::range, lo, hi}; }
    static constexpr InputArity atLeast(uint32_t n) noexcept { return {Kind::at_least, n, 0}; }
    bool allows(size_t n) const noexcept {
        switch (kind) {
            case Kind::exact: return n == min;
            case Kind::range: return n >= min && n <= max;
            case Kind::at_least: return n >= min;
        }
        return false;
    }
};

// Inline: the package reader checks input counts by the same rule and does
// not link the graph library.
inline InputArity opInputArity(const Op& op) noexcept {
    using A = InputArity;
    switch (op.tag) {
#define TAZU_X(name, num, member, payload, inputs, file, c) \
    case OpTag::name: return A::inputs;
        TAZU_OP_LIST(TAZU_X)
#undef TAZU_X
    }
    // A tag outside the operation set admits no input count.
    return InputArity::range(1, 0);
}

struct Value {
    std::span<const uint64_t> shape;  // empty while unknown
    std::span<OptName> dim_symbols;   // empty, or one entry per axis
    std::optional<uint32_t> producer;  // 0xFFFFFFFF: made by a node inside a region
    std::optional<uint32_t> external;  // stored tensor backing the value
    std::optional<DType> dtype;
    // The external tensor is a weight: no run writes it, so whatever is
    // derived from it (another tiling) can be kept across runs and plans.
    bool constant = false;
};

struct Node {
    Op op;
    std::span<uint32_t> inputs;
    std::span<uint32_t> extra_outputs;  // TopK and Loop only
    uint32_t output = 0;
};

bool opInputCountValid(const Node& node) noexcept;

// Body of an If branch or a Loop; both arrays are owned (graph allocator).
struct Region {
    std::span<Node> nodes;
    std::span<uint32_t> outputs;
    // Inference pass (Graph::infer_pass) in which this region was last
    // inferred successfully; a shared region is inferred once per pass.
    uint64_t inferred_pass = 0;
};

struct Graph {
    static constexpr uint32_t MAX_RANK = 8;
    // Producer of a value made by a node inside a region.
    static constexpr uint32_t REGION_PRODUCER = 0xFFFFFFFFu;

    ArenaAllocator arena;
    Allocator* allocator = nullptr;
    Vec<Value> values;
    Vec<Node> nodes;
    Vec<uint32_t> outputs;
    Vec<Region> regions;
    Vec<Node> active_region_nodes;
    bool active_region = false;
    // Counts inference entry calls; see Region::inferred_pass.
    uint64_t infer_pass = 0;

    Graph() noexcept = default;
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
    Graph(Graph&& o) noexcept;
    Graph& operator=(Graph&& o) noexcept;
    ~Graph() { deinit(); }

    static Graph init(Allocator& a) noexcept;
    // Frees the lists, every region's arrays and the arena; safe to call twice.
    void deinit() noexcept;

    Result<uint32_t> addValue() noexcept;
    Result<uint32_t> addInput(DType dtype, std::span<const uint64_t> shape) noexcept;
    Status bindExternal(uint32_t value, uint32_t tensor_id) noexcept;
    // bindExternal for a weight (see Value::constant).
    Status bindConstant(uint32_t value, uint32_t tensor_id) noexcept;

    Result<std::span<const uint64_t>> dupeShape(std::span<const uint64_t> shape) noexcept;
    Result<FreeDims> dupeFreeDims(std::span<const std::optional<uint32_t>> dims) noexcept;
    Result<void*> arenaAlloc(size_t bytes, size_t align) noexcept;

    Result<uint32_t> addNodeInternal(const Op& op, std::span<const uint32_t> inputs) noexcept;
    // All output ids in order; the node's extra_outputs view the tail of this array.
    Result<std::span<const uint32_t>> addNodeMulti(const Op& op, std::span<const uint32_t> inputs,
                                                   uint32_t n_outputs) noexcept;
    // Appends a node whose output values already exist (template instantiation).
    Status appendNode(const Node& node) noexcept;

    Status beginRegion() noexcept;
    Result<uint32_t> endRegion(std::span<const uint32_t> outputs) noexcept;

    // Pointers stay valid only until the next node is added.
    Node* lastNode() noexcept;
    Node* mutableNodeFor(uint32_t value) noexcept;

    Status setOutputs(std::span<const uint32_t> ids) noexcept;

    // One constructor per operation; inputs in the operation's fixed order.
    Result<uint32_t> addMatMul(uint32_t a, uint32_t b, float alpha, float beta) noexcept;
    Result<uint32_t> addMatMulNT(uint32_t a, uint32_t b, float alpha, float beta) noexcept;
    Result<uint32_t> addElemwiseBinary(ElemwiseBinaryOp op, uint32_t a, uint32_t b) noexcept;
    Result<uint32_t> addUnary(UnaryOp op, uint32_t x) noexcept;
    Result<uint32_t> addSoftmax(uint32_t x, int32_t axis) noexcept;
    Result<uint32_t> addConv1DWithPadMode(uint32_t x, uint32_t w, std::optional<uint32_t> bias,
                                          const Conv1DAttrs& attrs) noexcept;
    Result<uint32_t> addConv2DWithPadMode(uint32_t x, uint32_t w, std::optional<uint32_t> bias,
                                          const Conv2DAttrs& attrs) noexcept;
    Result<uint32_t> addLayerNorm(uint32_t x, uint32_t gamma, uint32_t beta, std::span<const uint64_t> normalized_shape,
                                  float eps) noexcept;
    Result<uint32_t> addRMSNorm(uint32_t x, uint32_t gamma, uint32_t beta, std::span<const uint64_t> normalized_shape,
                                float eps) noexcept;
    Result<uint32_t> addReduce(ReduceOp op, uint32_t x) noexcept;
    Result<uint32_t> addReduceAxis(ReduceOp op, uint32_t x, int32_t axis) noexcept;
    Result<uint32_t> addConcat(std::span<const uint32_t> inputs, int32_t axis) noexcept;
    Result<uint32_t> addLSTMCell(uint32_t x, uint32_t h_prev, uint32_t c_prev, uint32_t w_ih, uint32_t w_hh,
                                 std::optional<uint32_t> b_ih, std::optional<uint32_t> b_hh) noexcept;
    Result<uint32_t> addCopy(uint32_t x) noexcept;
    Result<uint32_t> addViewReshape(uint32_t x, std::span<const uint64_t> new_shape) noexcept;
    // Same, with one absent free_dims entry per size, for the builder to fill.
    Result<uint32_t> addViewReshapeSym(uint32_t x, std::span<const uint64_t> new_shape) noexcept;
    Result<uint32_t> addViewSqueeze(uint32_t x, std::optional<int32_t> axis) noexcept;
    Result<uint32_t> addViewUnsqueeze(uint32_t x, int32_t axis) noexcept;
    Result<uint32_t> addViewTranspose2D(uint32_t x) noexcept;
    Result<uint32_t> addViewSliceND(uint32_t x, std::span<const uint64_t> starts,
                                    std::span<const uint64_t> lens) noexcept;
    Result<uint32_t> addViewSliceNDSym(uint32_t x, std::span<const uint64_t> starts,
                                       std::span<const uint64_t> lens) noexcept;
    Result<uint32_t> addRoPE1D(uint32_t x, uint32_t positions, float base_frequency, float scale_factor,
                               float rope_proportion) noexcept;
    Result<uint32_t> addSequenceAppend(uint32_t cache, uint32_t new_rows, uint32_t end_index) noexcept;
    // Flags follow the optional inputs given; scale, window and soft cap come from `attrs`.
    Result<uint32_t> addAttention(uint32_t q, uint32_t k, uint32_t v, std::optional<uint32_t> query_positions,
                                  std::optional<uint32_t> kv_lengths, const AttentionAttrs& attrs) noexcept;
    Result<uint32_t> addCast(uint32_t x, DType to_dtype) noexcept;
    Result<uint32_t> addRFFT(uint32_t x) noexcept;
    Result<uint32_t> addSTFT(uint32_t signal, uint32_t window, uint64_t n_fft, uint64_t hop_length,
                             bool center) noexcept;
    Result<uint32_t> addRelPosMHA(uint32_t q, uint32_t k, uint32_t v, uint32_t pos_emb, uint32_t pos_bias_u,
                                  uint32_t pos_bias_v, std::optional<uint32_t> mask,
                                  const RelPosMHAAttrs& attrs) noexcept;
    Result<uint32_t> addArgMax(uint32_t x, int32_t axis) noexcept;
    Result<uint32_t> addScatterRow(uint32_t buffer, uint32_t row_index, uint32_t source) noexcept;
    Result<uint32_t> addGather(uint32_t data, uint32_t indices, int32_t axis, uint64_t batch_dims) noexcept;
    Result<uint32_t> addDim(uint32_t x, int32_t axis) noexcept;
    Result<uint32_t> addIota(uint32_t x, int32_t axis) noexcept;
    Result<uint32_t> addIf(uint32_t cond, uint32_t then_region, uint32_t else_region) noexcept;
    Result<std::span<const uint32_t>> addLoopMulti(std::span<const uint32_t> carried, uint32_t body_region,
                                                   uint64_t trip_count, std::optional<uint64_t> cond_carry,
                                                   bool check_before) noexcept;
    // Two outputs: values, then indices.
    Result<std::span<const uint32_t>> addTopK(uint32_t x, uint64_t k, int32_t axis, bool largest) noexcept;

private:
    Result<std::span<uint32_t>> dupeIds(std::span<const uint32_t> ids) noexcept;
    Status pushNode(const Node& node) noexcept;
};

}  // namespace tazu
