// Graph rewrites run before lowering. `pointwise_conv` turns 1-D convolutions
// with a one-tap kernel into matrix products; `horizontal_matmul` merges
// products of one input with several block-quantized weights into one product
// against a column-concatenated weight (a derived tensor of the storage
// manager), followed by one slice per original product.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "graph/graph.h"
#include "graph/program/id_table.h"
#include "graph/tile_policy.h"
#include "core/vec.h"

namespace tazu {

class StorageManager;

namespace opt {

// Context of the graph passes.
struct Ctx {
    Allocator* gpa = nullptr;
    StorageManager* mgr = nullptr;
    Target target;
};

// Rebuilds node lists one at a time (0: the top-level nodes, k: region k − 1),
// adds values, and finally sends every use of a replaced value to its
// replacement and infers the graph again.
class Rewriter {
public:
    Rewriter(Allocator& gpa, Graph& g) noexcept;
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;
    ~Rewriter() { deinit(); }

    std::span<const Node> input() const noexcept;
    Status add(const Node& node) noexcept;
    void keepAll() noexcept { kept = true; }
    // A new value of that type and a copy of the shape (rank 1 to 8, else
    // InvalidArgument), with no symbols, producer or external tensor.
    Result<uint32_t> value(DType dtype, std::span<const uint64_t> shape) noexcept;
    Result<std::span<uint32_t>> ids(std::span<const uint32_t> items) noexcept;
    Result<std::span<const uint64_t>> dims(std::span<const uint64_t> items) noexcept;
    Status redirect(uint32_t old_id, uint32_t new_id) noexcept;
    // Replaces the current list by the nodes added, when any were.
    Status install() noexcept;
    Status finish() noexcept;
    void deinit() noexcept;

    Allocator* gpa;
    Graph* g;
    IdMap remap;
    size_t at = 0;
    Vec<Node> out;
    bool emitted = false;
    bool kept = false;
};

// The passes whose bits are set in the target's pass set, in order.
Status graphPasses(Ctx& ctx, Graph& g) noexcept;
Status pointwiseConv(Ctx& ctx, Graph& g) noexcept;
Status horizontalMatmul(Ctx& ctx, Graph& g) noexcept;

}  // namespace opt
}  // namespace tazu
