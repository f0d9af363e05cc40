// Step passes over a placed program: `add_norm` folds an RMS norm into the
// addition that alone reads it (one norm step with a residual), `gate` folds a
// unary step into the multiplication that alone reads it (out = act(x)·y),
// and `alias_views` drops re-tiling copies and reshapes whose two tensors have
// byte-identical layouts (on the host also when their tiles differ but lie
// packed in row-major order), recording that the destination shares the
// source's storage. Only tensors the compilation created may be fused away or aliased.
// `sibling_products` moves a product up beside an earlier product of the same
// A when no step between meets it: run as one job on the CPU, the two need
// outputs of their own, which a product placed after a step reading the
// first one's output (gate, its SiLU, up) would not get from the workspace.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "graph/program/id_table.h"
#include "graph/tile_policy.h"
#include "runtime/executable_program.h"
#include "storage/tiled_tensor.h"
#include "core/vec.h"

namespace tazu {

class StorageManager;

namespace opt {

// How one tensor is used across the program; `list` is absent once the
// tensor has been seen in two step lists (then the rest stays frozen).
struct Use {
    size_t writes = 0;
    size_t reads = 0;
    size_t first_touch = 0;
    size_t last_touch = 0;
    size_t last_write = 0;
    std::optional<size_t> list;
};

// Edits one step list (0: the top-level steps, k: block k − 1) with a use
// summary of the whole program taken when the editor is made.
class Editor {
public:
    Editor(Allocator& gpa, StorageManager& mgr, ExecutableProgram& prog, size_t list) noexcept;
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;
    ~Editor() { deinit(); }

    Status init(std::span<const uint32_t> owned) noexcept;
    void deinit() noexcept;

    const Use* use(uint32_t id) const noexcept;
    bool confined(uint32_t id) const noexcept;
    bool isOutput(uint32_t id) const noexcept;
    // Whether the tensor is placed in host memory.
    bool onHost(uint32_t id) const noexcept;
    bool isOwned(uint32_t id) const noexcept { return owned_.contains(id); }
    std::optional<size_t> soleReader(uint32_t v, size_t p) const noexcept;
    void kill(size_t i) noexcept;
    Status commit() noexcept;

    Vec<PlacedStep>& steps() noexcept { return *steps_; }
    size_t dropped() const noexcept { return dropped_; }
    size_t listIndex() const noexcept { return list_; }
    bool anyOwned() const noexcept { return any_owned_; }
    StorageManager& mgr() noexcept { return *mgr_; }

private:
    Status note(const Vec<PlacedStep>& steps, size_t list) noexcept;

    Allocator* gpa_;
    StorageManager* mgr_;
    ExecutableProgram* prog_;
    size_t list_;
    Vec<PlacedStep>* steps_;
    Vec<Use> uses_;
    Vec<uint8_t> has_use_;
    IdSet owned_;
    Vec<uint8_t> drop_;
    size_t dropped_ = 0;
    bool any_owned_ = false;
};

bool sameTiling(const TiledTensor& a, const TiledTensor& b) noexcept;
// Every tile is one contiguous run of the tensor's row-major element order.
bool rowMajorChunked(const TiledTensor& t) noexcept;

// Whether the producer's computation may move to the consumer's position.
bool movable(const Editor& ed, const PlacedStep& producer, const PlacedStep& consumer,
             std::span<const uint32_t> producer_inputs, uint32_t consumer_out, size_t producer_index) noexcept;

// One fusion pass over one list; returns the steps it marked dropped.
size_t fuseAddNorm(Editor& ed) noexcept;
size_t fuseGate(Editor& ed) noexcept;
// Moves later products of an earlier product's A in one step list (within a
// few steps, none between meeting them) up beside it; returns the steps moved.
size_t hoistSiblingProducts(const StorageManager& mgr, Vec<PlacedStep>& steps) noexcept;

// View elision over one list, adding to the shared alias map.
Status elide(Editor& ed, TensorAliasMap& alias) noexcept;

// Runs `add_norm` or `gate` over every list; returns the steps dropped.
Result<size_t> fuseSteps(Allocator& gpa, StorageManager& mgr, ExecutableProgram& prog,
                         std::span<const uint32_t> owned, Pass pass) noexcept;

// The enabled passes in order: add_norm, gate, pruning of orphaned
// placements when something was fused, sibling_products, alias_views (which
// fills `view_alias`).
Status stepPasses(Allocator& gpa, StorageManager& mgr, ExecutableProgram& prog, std::span<const uint32_t> owned,
                  PassSet passes, TensorAliasMap& view_alias) noexcept;

}  // namespace opt
}  // namespace tazu
