// The graph builder behind the C builder interface: adds one value or node per
// call to its Graph, infers each new node at once, names every value it
// makes (scope path, operation word, "#", a per-scope counter), registers
// weight tensors as parameters, turns scalar and filled-vector constants into
// deduplicated stored tensors, and records dimension symbols so that the
// graph can later be stored with symbolic sizes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/allocator.h"
#include "core/types.h"
#include "core/errors.h"
#include "graph/graph.h"
#include "graph/tensor_handle.h"
#include "core/vec.h"

namespace tazu {

class StorageManager;

struct TensorRef {
    uint32_t value = 0;
};

struct NamedTensorRef {
    std::string_view name;
    TensorRef tensor;
};

struct DimSymbol {
    uint64_t axis = 0;
    std::string_view name;
    TensorRef tensor;
};

class Builder {
public:
    enum class ParamKind : uint8_t { user = 0, synthesized = 1 };

    struct Scope {
        std::string_view name;
        size_t path_len = 0;  // length of the scope path before entering
        size_t depth = 0;     // open scopes before entering
    };
    struct TopK {
        TensorRef values;
        TensorRef indices;
    };
    struct Dim {
        enum class Kind : uint8_t { size, symbol };
        Kind kind = Kind::size;
        uint64_t size = 0;
        std::string_view symbol;
    };

    // Constant tensors go to `storage`, tiled by its CPU policy.
    Builder(Allocator& a, StorageManager& storage) noexcept;
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder() { deinit(); }
    // Frees the tables, then the graph; stored tensors stay. Safe to repeat.
    void deinit() noexcept;

    // ---- values and names ---------------------------------------------------
    // A graph input; the caller names it.
    Result<uint32_t> input(DType dtype, std::span<const uint64_t> shape) noexcept;
    // Sets (or replaces) a value's name; the id need not exist yet.
    Status name(uint32_t value, std::string_view name) noexcept;
    OptName valueName(uint32_t value) const noexcept;
    std::optional<std::span<const uint64_t>> knownShape(uint32_t value) const noexcept;
    std::optional<DType> dtypeOf(uint32_t value) const noexcept;
    Status ensureNameSlot(uint32_t value) noexcept;
    // Infers the last node added, then names `value` from `op_word` unless it
    // already has a name.
    Status autoNameIfUnnamed(uint32_t value, std::string_view op_word) noexcept;

    // ---- scopes -------------------------------------------------------------
    Result<Scope> beginScope(std::string_view name) noexcept;
    // `name` must already live as long as the graph.
    Result<Scope> pushScope(std::string_view name) noexcept;
    // Enters "base#n", n counting the automatic scopes of that base under the
    // current path for the builder's whole life; Scope.name is the new name.
    Result<Scope> beginAutoScope(std::string_view base) noexcept;
    // Leaves scopes down to `depth` open ones; a depth at or above the current
    // one changes nothing.
    void endScopeAtDepth(size_t depth) noexcept;
    std::string_view scopePath() const noexcept { return {scope_path.data(), scope_path.size()}; }
    size_t scopeDepth() const noexcept { return scope_counters.size(); }

    // ---- parameters and constants -------------------------------------------
    Result<uint32_t> param(const TensorHandle& tensor) noexcept;
    Result<uint32_t> paramNamed(const TensorHandle& tensor, std::string_view name) noexcept;
    Result<uint32_t> paramInner(const TensorHandle& tensor, std::optional<std::string_view> name,
                                ParamKind kind) noexcept;
    std::optional<ParamKind> paramKind(uint32_t value) const noexcept;
    bool hasParamNamed(std::string_view name) const noexcept;
    Result<uint32_t> constant(float x) noexcept;
    Result<uint32_t> zeros(uint64_t length) noexcept { return filledVec(length, 0.0f); }
    Result<uint32_t> ones(uint64_t length) noexcept { return filledVec(length, 1.0f); }
    Result<uint32_t> filledVec(uint64_t length, float fill) noexcept;
    Result<uint32_t> bindConstant(const TensorHandle& tensor, std::string_view name) noexcept;

    // ---- dimension symbols --------------------------------------------------
    Status symbolicDim(uint32_t value, uint64_t axis, std::string_view name) noexcept;
    Result<uint32_t> internSymbol(std::string_view name) noexcept;
    std::optional<uint32_t> symbolIndex(std::string_view name) const noexcept;
    Status setValueDimSymbol(uint32_t value, uint64_t axis, std::string_view name) noexcept;
    // The current size of the first usable binding of the symbol.
    Result<uint64_t> symbolSize(std::string_view name) const noexcept;
    Result<Dim> dimAt(uint32_t value, uint64_t axis) noexcept;
    // Symbol indices of the named entries; binds the value's axes to them.
    Status attrSymbols(uint32_t value, std::span<const OptName> names,
                       std::span<std::optional<uint32_t>> indices) noexcept;
    Status setViewFreeDims(uint32_t value, std::span<const std::optional<uint32_t>> indices) noexcept;

    // ---- operations ---------------------------------------------------------
    Result<uint32_t> matmul(uint32_t a, uint32_t b, float alpha, float beta) noexcept;
    Result<uint32_t> matmulNT(uint32_t a, uint32_t b, float alpha, float beta) noexcept;
    Result<uint32_t> elemwiseBinary(ElemwiseBinaryOp op, uint32_t a, uint32_t b) noexcept;
    Result<uint32_t> unary(UnaryOp op, uint32_t x) noexcept;
    Result<uint32_t> softmax(uint32_t x, int32_t axis) noexcept;
    Result<uint32_t> layernorm(uint32_t x, uint32_t gamma, uint32_t beta, std::span<const uint64_t> normalized_shape,
                               float eps) noexcept;
    Result<uint32_t> rmsnorm(uint32_t x, uint32_t gamma, uint32_t beta, std::span<const uint64_t> normalized_shape,
                             float eps) noexcept;
    Result<uint32_t> attention(uint32_t q, uint32_t k, uint32_t v, std::optional<uint32_t> query_positions,
                               float scale, float soft_cap, std::optional<uint32_t> kv_lengths,
                               AttentionWindow window) noexcept;
    // Scale, window, soft cap and relative zero index come from `attrs`.
    Result<uint32_t> relPosMHA(uint32_t q, uint32_t k, uint32_t v, uint32_t pos_emb, uint32_t pos_bias_u,
                               uint32_t pos_bias_v, std::optional<uint32_t> mask, const RelPosMHAAttrs& attrs) noexcept;
    Result<uint32_t> conv1dPadMode(uint32_t x, uint32_t w, std::optional<uint32_t> bias,
                                   const Conv1DAttrs& attrs) noexcept;
    Result<uint32_t> conv2dPadMode(uint32_t x, uint32_t w, std::optional<uint32_t> bias,
                                   const Conv2DAttrs& attrs) noexcept;
    Result<uint32_t> copy(uint32_t x) noexcept;
    Result<uint32_t> rope1d(uint32_t x, uint32_t positions, float base_frequency, float scale_factor,
                            float rope_proportion) noexcept;
    Result<uint32_t> sequenceAppend(uint32_t cache, uint32_t new_rows, uint32_t end_index) noexcept;
    Result<uint32_t> reduce(ReduceOp op, uint32_t x) noexcept;
    Result<uint32_t> reduceAxis(ReduceOp op, uint32_t x, int32_t axis) noexcept;
    Result<uint32_t> concat(std::span<const uint32_t> inputs, int32_t axis) noexcept;
    Result<uint32_t> reshape(uint32_t x, std::span<const uint64_t> new_shape) noexcept;
    // One optional registered symbol name per size.
    Result<uint32_t> reshapeSym(uint32_t x, std::span<const uint64_t> new_shape,
                                std::span<const OptName> symbols) noexcept;
    Result<uint32_t> squeeze(uint32_t x, std::optional<int32_t> axis) noexcept;
    Result<uint32_t> unsqueeze(uint32_t x, int32_t axis) noexcept;
    Result<uint32_t> transpose2d(uint32_t x) noexcept;
    Result<uint32_t> slice(uint32_t x, std::span<const uint64_t> starts, std::span<const uint64_t> lens) noexcept;
    Result<uint32_t> sliceSym(uint32_t x, std::span<const uint64_t> starts, std::span<const uint64_t> lens,
                              std::span<const OptName> symbols) noexcept;
    Result<uint32_t> lstmCell(uint32_t x, uint32_t h_prev, uint32_t c_prev, uint32_t w_ih, uint32_t w_hh,
                              std::optional<uint32_t> b_ih, std::optional<uint32_t> b_hh) noexcept;
    Result<uint32_t> rfft(uint32_t x) noexcept;
    Result<uint32_t> stft(uint32_t signal, uint32_t window, uint64_t n_fft, uint64_t hop_length, bool center) noexcept;
    Result<uint32_t> cast(uint32_t x, DType dtype) noexcept;
    Result<uint32_t> argmax(uint32_t x, int32_t axis) noexcept;
    Result<uint32_t> scatterRow(uint32_t buffer, uint32_t row_index, uint32_t source) noexcept;
    Result<uint32_t> gather(uint32_t data, uint32_t indices, int32_t axis, uint64_t batch_dims) noexcept;
    Result<uint32_t> dimSize(uint32_t x, int32_t axis) noexcept;
    Result<uint32_t> iota(uint32_t x, int32_t axis) noexcept;
    Result<TopK> topk(uint32_t x, uint64_t k, int32_t axis, bool largest) noexcept;
    Result<uint32_t> ifThenElse(uint32_t cond, uint32_t then_region, uint32_t else_region) noexcept;
    // One output per carried value (1 to 16), in order.
    Result<std::span<const uint32_t>> loopMulti(std::span<const uint32_t> carried, uint32_t body_region,
                                                uint64_t trip_count, std::optional<uint64_t> cond_carry,
                                                bool check_before) noexcept;

    // ---- regions ------------------------------------------------------------
    Status beginRegion() noexcept;
    // 1 to 16 outputs.
    Result<uint32_t> endRegion(std::span<const uint32_t> outputs) noexcept;

    // ---- state (fields in order) ------------------------------------------
    struct AutoScopeCount {
        std::string_view key;  // scope path, NUL, base (graph arena)
        uint64_t count = 0;
    };
    struct ParamEntry {
        uint32_t value = 0;
        ParamKind kind = ParamKind::user;
    };
    struct VecEntry {
        uint64_t length = 0;
        uint32_t value = 0;
    };
    struct ScalarEntry {
        uint32_t bits = 0;
        uint32_t value = 0;
    };

    Allocator* allocator;
    StorageManager* storage;
    Graph graph;
    Vec<OptName> value_names;
    Vec<char> scope_path;
    Vec<uint64_t> scope_counters;
    // Length of the scope path before each open scope was entered; leaving
    // cuts back to these, so names holding "/" or empty names cut correctly.
    Vec<size_t> scope_path_lens;
    uint64_t root_counter = 0;
    Vec<AutoScopeCount> auto_scope_counts;
    Vec<DimSymbol> dim_symbols;
    Vec<ParamEntry> params;  // ascending value ids
    Vec<VecEntry> zero_vecs;
    Vec<VecEntry> one_vecs;
    Vec<ScalarEntry> scalars;
    Vec<std::string_view> symbol_names;

private:
    Result<std::string_view> arenaText(std::initializer_list<std::string_view> parts) noexcept;
    uint64_t nextOpIndex() noexcept;
    // Names an unnamed value from the word, with no inference.
    Status nameFromWord(uint32_t value, std::string_view op_word) noexcept;
    Result<uint32_t> named(Result<uint32_t> added, std::string_view op_word) noexcept;
    Result<uint32_t> padAToB(uint32_t a, uint32_t b) noexcept;
    Status checkWeightBlocks(uint32_t b, bool transposed) const noexcept;
    Result<uint32_t> normOp(OpTag tag, uint32_t x, uint32_t gamma, uint32_t beta,
                            std::span<const uint64_t> normalized_shape, float eps) noexcept;
    Result<uint32_t> bindViewSymbols(uint32_t out, std::span<const OptName> symbols) noexcept;
};

}  // namespace tazu
