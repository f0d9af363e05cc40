// Node records of a package: the 16-byte head (tag, output, input count,
// payload length), the input value indices and the operation's payload; and
// symbolic attributes (size arrays whose entries may name expressions).
// Nodes decoded here own their arrays (inputs, extra outputs, attribute
// arrays), allocated one by one from the given allocator.
#pragma once
#include <cstdint>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "graph/graph.h"
#include "package/tazu_file/bytes.h"
#include "graph/shape_expr.h"

namespace tazu::tazu_file {

// A node-record block: u32 count, then the records. Checks no value or
// region index (validation does). On failure nothing stays allocated.
Result<std::span<Node>> parseNodeRecords(Allocator& a, ByteReader& r) noexcept;

// The sizes and free dims of one symbolic attribute (u32 count, then shape
// terms). Without an `expr` term the free dims are empty.
struct SymbolicSizes {
    std::span<uint64_t> sizes;
    FreeDims free_dims;
};
Result<SymbolicSizes> readSymbolicAttr(Allocator& a, ByteReader& r) noexcept;

// Appends a node-record block. Counts, lengths and a loop's condition carry
// that do not fit their stored width are InvalidArgument.
Status appendNodeRecords(ByteSink& out, std::span<const Node> nodes) noexcept;
// Appends one node's payload and returns its tag number.
Result<uint8_t> encodeNodeOp(ByteSink& out, const Node& node) noexcept;
// Count, then term i as `expr` free_dims[i] when present, else `constant` sizes[i].
Status appendSymbolicAttr(ByteSink& out, std::span<const uint64_t> sizes,
                          std::span<const std::optional<uint32_t>> free_dims) noexcept;
Status appendShapeTerm(ByteSink& out, ShapeTerm t) noexcept;

// Owned copies of a node's arrays; and their release.
Result<Node> cloneNode(Allocator& a, const Node& node) noexcept;
void freeNode(Allocator& a, Node& node) noexcept;
// Copies of every node (an empty slice allocates nothing).
Result<std::span<Node>> cloneNodes(Allocator& a, std::span<const Node> nodes) noexcept;
// Each node's arrays, then the array itself.
void freeNodes(Allocator& a, std::span<Node> nodes) noexcept;
// Each region's nodes and outputs, then the list.
void freeRegions(Allocator& a, Vec<Region>& regions) noexcept;

}  // namespace tazu::tazu_file
