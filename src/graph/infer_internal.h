// Helpers shared by the inference rule files; not part of the graph API.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "graph/infer.h"

namespace tazu::infer_detail {

// The regions whose inference is in progress, innermost first; lives on the
// stack of the recursion, so a region met again is a cycle.
struct RegionChain {
    uint32_t region;
    uint32_t depth;  // regions in the chain, this one included
    const RegionChain* outer;
};

// A looked-up input: in range, typed, rank at most Graph::MAX_RANK.
struct In {
    uint32_t id = 0;
    DType dt = DType::f32;
    std::span<const uint64_t> shape;
    uint32_t rank() const noexcept { return uint32_t(shape.size()); }
    uint64_t operator[](size_t i) const noexcept { return shape[i]; }
};

// Output shapes and symbol maps are staged here before setInferred copies them.
struct Dims {
    uint64_t d[Graph::MAX_RANK] = {};
    uint32_t n = 0;
    std::span<const uint64_t> span() const noexcept { return {d, n}; }
    void push(uint64_t v) noexcept { d[n++] = v; }
};
struct AxisMap {
    std::optional<uint32_t> m[Graph::MAX_RANK] = {};
    uint32_t n = 0;
    std::span<const std::optional<uint32_t>> span() const noexcept { return {m, n}; }
};

// Id in range and typed, else InvalidGraph. A stored rank above MAX_RANK is
// InvalidGraph as well: no graph may hold one.
Result<In> typedIn(const Graph& g, uint32_t id) noexcept;
// typedIn plus rank >= 1.
Result<In> rankedIn(const Graph& g, uint32_t id) noexcept;

AxisMap mapLeading(uint32_t out_rank, uint32_t keep) noexcept;
AxisMap mapDropAxis(uint32_t in_rank, uint32_t axis) noexcept;
AxisMap mapResizeAxis(uint32_t in_rank, uint32_t axis) noexcept;

bool isPow2AtLeast4(uint64_t n) noexcept;

Status inferNodeIn(Graph& g, const Node& node, const RegionChain* chain) noexcept;
Result<Region> inferRegionIn(Graph& g, uint32_t region, const RegionChain* chain) noexcept;

// Rules of the layer-specific and control-flow operations.
Status inferConv1D(Graph& g, const Node& node) noexcept;
Status inferConv2D(Graph& g, const Node& node) noexcept;
Status inferRoPE1D(Graph& g, const Node& node) noexcept;
Status inferSequenceAppend(Graph& g, const Node& node) noexcept;
Status inferAttention(Graph& g, const Node& node) noexcept;
Status inferRelPosMHA(Graph& g, const Node& node) noexcept;
Status inferLSTMCell(Graph& g, const Node& node) noexcept;
Status inferRFFT(Graph& g, const Node& node) noexcept;
Status inferSTFT(Graph& g, const Node& node) noexcept;
Status inferIf(Graph& g, const Node& node, const RegionChain* chain) noexcept;
Status inferLoop(Graph& g, const Node& node, const RegionChain* chain) noexcept;

}  // namespace tazu::infer_detail
