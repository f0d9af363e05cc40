// The model package file: a 72-byte header ("TAZU", format version 13), a
// directory of 24-byte section entries and the section bodies, everything
// little-endian and packed. `Package` is the in-memory form the reader
// produces, the writer consumes and a loaded model keeps as its template.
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
#include "graph/shape_expr.h"
#include "core/vec.h"

namespace tazu::tazu_file {

inline constexpr uint8_t kMagic[4] = {'T', 'A', 'Z', 'U'};
inline constexpr uint32_t kFormatVersion = 13;
inline constexpr size_t kHeaderSize = 72;
inline constexpr size_t kDirEntrySize = 24;
inline constexpr uint32_t kNone = 0xFFFFFFFFu;  // no initializer, no capacity symbol
inline constexpr uint8_t kNoAxis = 0xFF;          // input role without an axis
inline constexpr uint32_t kRequiredFlag = 1;
// Largest count an attribute that sizes work may hold: padding, stride,
// dilation, groups, k, an FFT size or hop, a relative index, retained history
// tokens. Past it a file is malformed (no extent of a real model comes near).
// A loop's trip count is not one of them: it reserves nothing.
inline constexpr uint64_t kMaxAttrCount = uint64_t(1) << 24;

enum class SectionType : uint32_t {
    strings = 1,
    tensors = 2,
    values = 3,
    nodes = 4,
    signatures = 5,
    graph_meta = 6,
    dim_symbols = 7,
    dim_exprs = 8,
    metadata = 9,
    debug_names = 10,
    regions = 11,
    io_aliases = 12,
    input_roles = 13,
};
inline constexpr uint32_t kSectionTypeCount = 13;
// Sections 1 to 6 must be present and flagged required.
inline constexpr uint32_t kCoreSectionMask = 0x3F;
constexpr bool isCoreSection(SectionType t) noexcept { return uint32_t(t) >= 1 && uint32_t(t) <= 6; }

enum class InputRoleKind : uint8_t {
    sequence_cache = 1,
    cache_write_index = 2,
    cache_visible_end = 3,
    positions = 4,
    tokens = 5,
    state = 6,
};
inline constexpr uint8_t kRoleZeroInit = 1;
inline constexpr uint8_t kRoleAllowGrowable = 2;

struct QuantizedEncoding {
    std::string_view scheme;          // owned copy
    std::span<const uint8_t> params;  // view into the image, or owned
    uint32_t block_elems = 0;
    uint32_t block_bytes = 0;
    int32_t quant_axis = 0;
    DType logical_dtype = DType::f32;
};

struct TensorEncoding {
    enum class Kind : uint8_t { plain = 0, quantized = 1 };
    Kind kind = Kind::plain;
    DType plain = DType::f32;  // plain only
    QuantizedEncoding quantized;

    static TensorEncoding plainOf(DType t) noexcept { return {Kind::plain, t, {}}; }
    bool isQuantized() const noexcept { return kind == Kind::quantized; }
    // The plain dtype, or the quantized encoding's logical dtype.
    DType elementType() const noexcept { return isQuantized() ? quantized.logical_dtype : plain; }
};

struct Initializer {
    TensorEncoding encoding;
    std::span<const uint8_t> data;  // view into the image, or owned
};

struct NamedValue {
    std::string_view name;
    uint32_t value = 0;
};
struct DimSymbol {
    std::string_view name;
};
struct MetadataEntry {
    std::string_view key;
    std::string_view value;
};
struct DebugName {
    std::string_view name;
    uint32_t value = 0;
};
// Signature positions: an index into the inputs and one into the outputs.
struct IoAlias {
    uint32_t input = 0;
    uint32_t output = 0;
};
// Keeps the file's sentinels: capacity symbol kNone and axis kNoAxis mean none.
struct InputRole {
    uint32_t input = 0;
    uint32_t capacity_symbol = kNone;
    uint32_t retained_history_tokens = 0;
    InputRoleKind kind = InputRoleKind::state;
    uint8_t axis = kNoAxis;
    uint8_t flags = 0;
};

// The eleven table counts of the graph_meta section, in file order.
struct GraphMeta {
    static constexpr size_t kCount = 11;
    uint32_t counts[kCount] = {};
    friend bool operator==(const GraphMeta&, const GraphMeta&) = default;
};

// Everything read from one file (or assembled for writing), owned through
// `allocator`. While `source_bytes` is held, initializer params and data are
// views into it; otherwise they are owned copies. A package read from a file
// keeps one copy of its string table in `name_storage`, which every name and
// scheme views (a string named many times costs its bytes once); a package
// assembled in memory has no name storage and owns each name separately.
struct Package {
    Allocator* allocator = nullptr;
    Vec<Initializer> initializers;
    Vec<ValueRecord> values;  // shape terms owned per value
    std::span<Node> nodes;    // top level; each node's arrays owned
    Vec<Region> regions;      // each region's nodes and outputs owned
    Vec<NamedValue> inputs;
    Vec<NamedValue> outputs;
    Vec<DimSymbol> dim_symbols;
    Vec<DimExpr> dim_exprs;
    Vec<MetadataEntry> metadata;
    Vec<DebugName> debug_names;
    Vec<IoAlias> io_aliases;
    Vec<InputRole> input_roles;
    std::span<uint8_t> source_bytes;  // the whole file image while kept (null when absent)
    std::span<char> name_storage;     // the names of a read package (null when absent)

    Package() noexcept = default;
    explicit Package(Allocator& a) noexcept;
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
    Package(Package&& o) noexcept;
    Package& operator=(Package&& o) noexcept;
    ~Package() { deinit(); }

    // Releases every table and everything it owns; safe to repeat.
    void deinit() noexcept;
    bool hasSourceBytes() const noexcept { return source_bytes.data() != nullptr; }
    bool hasNameStorage() const noexcept { return name_storage.data() != nullptr; }
    // Drops the image; initializer data and quantized params become empty.
    void releaseSourceBytes() noexcept;
    // The structural and attribute rules every loaded or written package
    // obeys: success, InvalidFormat or OutOfMemory.
    Status validate() const noexcept;
    GraphMeta graphMeta() const noexcept;
};

// ---- owned copies (zero-length copies allocate nothing) --------------------
Result<std::string_view> dupString(Allocator& a, std::string_view s) noexcept;
void freeString(Allocator& a, std::string_view s) noexcept;
Result<std::span<const uint8_t>> dupBytes(Allocator& a, std::span<const uint8_t> b) noexcept;
void freeBytes(Allocator& a, std::span<const uint8_t> b) noexcept;
Result<std::span<const ShapeTerm>> dupTerms(Allocator& a, std::span<const ShapeTerm> t) noexcept;
void freeTerms(Allocator& a, std::span<const ShapeTerm> t) noexcept;

// Release helpers shared by the package, the reader and template collection.
void freeValues(Allocator& a, Vec<ValueRecord>& values) noexcept;
void freeNamedValues(Allocator& a, Vec<NamedValue>& list) noexcept;
void freeDebugNames(Allocator& a, Vec<DebugName>& list) noexcept;
void freeMetadata(Allocator& a, Vec<MetadataEntry>& list) noexcept;
void freeDimSymbols(Allocator& a, Vec<DimSymbol>& list) noexcept;
// Each initializer's scheme when `owned_names`; params and data when `owned_data`.
void freeInitializers(Allocator& a, Vec<Initializer>& list, bool owned_data, bool owned_names = true) noexcept;

}  // namespace tazu::tazu_file
