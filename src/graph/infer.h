// Shape, element-type and dimension-symbol inference over a Graph. Results are
// stored on the values themselves; inference keeps no state of its own.
// Errors: InvalidGraph, RankMismatch, ShapeMismatch, DTypeMismatch, Unsupported
// (memory exhaustion counts as InvalidGraph), plus InvalidFormat for regions
// that reach themselves again through If/Loop nodes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/errors.h"
#include "graph/graph.h"

namespace tazu {

// Regions nested deeper than this (If/Loop bodies inside bodies) are refused
// with Unsupported, so stored graphs cannot exhaust the stack.
inline constexpr uint32_t kMaxRegionDepth = 64;

// How an output's dimension symbols derive from its inputs.
struct Symbols {
    enum class Kind : uint8_t { none = 0, like = 1, mapped = 2, keep = 3, broadcast = 4 };
    Kind kind = Kind::none;
    uint32_t a = 0;  // like: source; mapped: `of`; broadcast: first operand
    uint32_t b = 0;  // broadcast: second operand
    std::span<const std::optional<uint32_t>> map;  // mapped: input axis per output axis

    static Symbols none() noexcept { return {}; }
    static Symbols keep() noexcept { return {Kind::keep, 0, 0, {}}; }
    static Symbols like(uint32_t v) noexcept { return {Kind::like, v, 0, {}}; }
    static Symbols mapped(std::span<const std::optional<uint32_t>> map, uint32_t of) noexcept {
        return {Kind::mapped, of, 0, map};
    }
    static Symbols broadcast(uint32_t a, uint32_t b) noexcept { return {Kind::broadcast, a, b, {}}; }
};

// Whole-graph pass: extent check of every value, every top-level node in
// order, then the graph outputs.
Status infer(Graph& g) noexcept;
// Checks one node and stores its outputs.
Status inferNode(Graph& g, Node node) noexcept;
// Infers a region's nodes in order and checks its outputs.
Result<Region> inferRegion(Graph& g, uint32_t region) noexcept;
// Stores one result on value `id`; an already known dtype or shape must match.
Status setInferred(Graph& g, uint32_t id, DType dtype, std::span<const uint64_t> shape, const Symbols& syms) noexcept;

// A negative axis counts from the end; the result lies in [0, rank).
Result<uint32_t> normalizeAxis(int64_t axis, uint64_t rank) noexcept;
// Output length of one convolution axis.
Result<uint64_t> convOutDim(uint64_t in_len, uint64_t kernel, uint64_t stride, uint64_t dilation,
                            uint64_t pad_before, uint64_t pad_after) noexcept;

}  // namespace tazu
