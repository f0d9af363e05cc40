/*
 * Releases, moves and counts the tables of a Package, and makes the separately owned copies of
 * strings, bytes and shape terms that such tables can hold. Two spans decide who owns what: while
 * source_bytes is held, initializer data are views, and while name_storage is held, names and
 * schemes are views. Package::deinit turns both facts into arguments or a choice of branch, and
 * frees each buffer only after the entries that view it are dealt with. A dup helper pairs with
 * the free helper of the same type, and both need the same allocator.
 */
#include "package/tazu_file/format.h"

#include <cstring>

#include "package/tazu_file/node_records.h"

namespace tazu::tazu_file {

// ---------------------------------------------------------------------------
// Owned copies

Result<std::string_view> dupString(Allocator& a, std::string_view s) noexcept {
    if (s.empty()) return std::string_view();
    char* p = a.alloc<char>(s.size());
    if (!p) return fail(Error::OutOfMemory);
    std::memcpy(p, s.data(), s.size());
    return std::string_view(p, s.size());
}

// The view must span the whole allocation, because its length is passed to the allocator as the
// block size.
void freeString(Allocator& a, std::string_view s) noexcept {
    if (!s.empty()) a.free(const_cast<char*>(s.data()), s.size());
}

Result<std::span<const uint8_t>> dupBytes(Allocator& a, std::span<const uint8_t> b) noexcept {
    if (b.empty()) return std::span<const uint8_t>();
    uint8_t* p = a.alloc<uint8_t>(b.size());
    if (!p) return fail(Error::OutOfMemory);
    std::memcpy(p, b.data(), b.size());
    return std::span<const uint8_t>(p, b.size());
}

void freeBytes(Allocator& a, std::span<const uint8_t> b) noexcept {
    if (!b.empty()) a.free(const_cast<uint8_t*>(b.data()), b.size());
}

Result<std::span<const ShapeTerm>> dupTerms(Allocator& a, std::span<const ShapeTerm> t) noexcept {
    if (t.empty()) return std::span<const ShapeTerm>();
    ShapeTerm* p = a.alloc<ShapeTerm>(t.size());
    if (!p) return fail(Error::OutOfMemory);
    std::memcpy(static_cast<void*>(p), t.data(), t.size_bytes());
    return std::span<const ShapeTerm>(p, t.size());
}

void freeTerms(Allocator& a, std::span<const ShapeTerm> t) noexcept {
    if (!t.empty()) a.free(const_cast<ShapeTerm*>(t.data()), t.size());
}

void freeValues(Allocator& a, Vec<ValueRecord>& values) noexcept {
    for (ValueRecord& v : values) freeTerms(a, v.shape_terms);
    values.reset();
}

void freeNamedValues(Allocator& a, Vec<NamedValue>& list) noexcept {
    for (NamedValue& n : list) freeString(a, n.name);
    list.reset();
}

void freeDebugNames(Allocator& a, Vec<DebugName>& list) noexcept {
    for (DebugName& n : list) freeString(a, n.name);
    list.reset();
}

void freeMetadata(Allocator& a, Vec<MetadataEntry>& list) noexcept {
    for (MetadataEntry& m : list) {
        freeString(a, m.key);
        freeString(a, m.value);
    }
    list.reset();
}

void freeDimSymbols(Allocator& a, Vec<DimSymbol>& list) noexcept {
    for (DimSymbol& s : list) freeString(a, s.name);
    list.reset();
}

// Scheme and params are looked at only for quantized encodings. The two flags are independent:
// once a read package has dropped its image, owned_data is true while the schemes are still views.
void freeInitializers(Allocator& a, Vec<Initializer>& list, bool owned_data, bool owned_names) noexcept {
    for (Initializer& init : list) {
        if (init.encoding.isQuantized()) {
            if (owned_names) freeString(a, init.encoding.quantized.scheme);
            if (owned_data) freeBytes(a, init.encoding.quantized.params);
        }
        if (owned_data) freeBytes(a, init.data);
    }
    list.reset();
}

// ---------------------------------------------------------------------------
// Package

Package::Package(Allocator& a) noexcept
    : allocator(&a),
      initializers(a),
      values(a),
      regions(a),
      inputs(a),
      outputs(a),
      dim_symbols(a),
      dim_exprs(a),
      metadata(a),
      debug_names(a),
      io_aliases(a),
      input_roles(a) {}

Package::Package(Package&& o) noexcept
    : allocator(o.allocator),
      initializers(std::move(o.initializers)),
      values(std::move(o.values)),
      nodes(o.nodes),
      regions(std::move(o.regions)),
      inputs(std::move(o.inputs)),
      outputs(std::move(o.outputs)),
      dim_symbols(std::move(o.dim_symbols)),
      dim_exprs(std::move(o.dim_exprs)),
      metadata(std::move(o.metadata)),
      debug_names(std::move(o.debug_names)),
      io_aliases(std::move(o.io_aliases)),
      input_roles(std::move(o.input_roles)),
      source_bytes(o.source_bytes),
      name_storage(o.name_storage) {
    // Copying a span does not empty its source, so without these lines both packages would free
    // the same nodes and buffers in deinit.
    o.nodes = {};
    o.source_bytes = {};
    o.name_storage = {};
}

Package& Package::operator=(Package&& o) noexcept {
    if (this != &o) {
        // The old contents must go back through the old allocator, so this runs before the
        // allocator is replaced. Without the self check above, it would empty the very object
        // about to be copied from.
        deinit();
        allocator = o.allocator;
        initializers = std::move(o.initializers);
        values = std::move(o.values);
        nodes = o.nodes;
        regions = std::move(o.regions);
        inputs = std::move(o.inputs);
        outputs = std::move(o.outputs);
        dim_symbols = std::move(o.dim_symbols);
        dim_exprs = std::move(o.dim_exprs);
        metadata = std::move(o.metadata);
        debug_names = std::move(o.debug_names);
        io_aliases = std::move(o.io_aliases);
        input_roles = std::move(o.input_roles);
        source_bytes = o.source_bytes;
        name_storage = o.name_storage;
        o.nodes = {};
        o.source_bytes = {};
        o.name_storage = {};
    }
    return *this;
}

void Package::deinit() noexcept {
    if (!allocator) return;
    Allocator& a = *allocator;
    if (hasNameStorage()) {
        // Names are views into the one copy of the string table.
        freeInitializers(a, initializers, !hasSourceBytes(), false);
        inputs.reset();
        outputs.reset();
        dim_symbols.reset();
        metadata.reset();
        debug_names.reset();
        // Freed only once the tables whose names point into it are reset.
        a.free(name_storage.data(), name_storage.size());
        name_storage = {};
    } else {
        freeInitializers(a, initializers, !hasSourceBytes());
        freeNamedValues(a, inputs);
        freeNamedValues(a, outputs);
        freeDimSymbols(a, dim_symbols);
        freeMetadata(a, metadata);
        freeDebugNames(a, debug_names);
    }
    freeValues(a, values);
    freeNodes(a, nodes);
    // freeNodes takes the span by value, so the member is cleared here. Otherwise the destructor,
    // running after an explicit deinit, would free the nodes again.
    nodes = {};
    freeRegions(a, regions);
    dim_exprs.reset();
    io_aliases.reset();
    input_roles.reset();
    // This waits until freeInitializers has run, because a cleared source_bytes would make it
    // treat views into the image as owned memory.
    if (hasSourceBytes()) a.free(source_bytes.data(), source_bytes.size());
    source_bytes = {};
}

void Package::releaseSourceBytes() noexcept {
    if (!hasSourceBytes()) return;
    // The views are emptied before the image goes. With source_bytes null, deinit counts data and
    // params as owned and would free pointers into the released block; freeBytes skips empty
    // spans.
    for (Initializer& init : initializers) {
        init.data = {};
        if (init.encoding.isQuantized()) init.encoding.quantized.params = {};
    }
    allocator->free(source_bytes.data(), source_bytes.size());
    source_bytes = {};
}

GraphMeta Package::graphMeta() const noexcept {
    // The position in this array is the position in counts, so the order must stay that of the
    // file. The input_roles table has no count here.
    const size_t sizes[GraphMeta::kCount] = {values.size(),      nodes.size(),       regions.size(),
                                             initializers.size(), inputs.size(),      outputs.size(),
                                             dim_symbols.size(), dim_exprs.size(),   metadata.size(),
                                             debug_names.size(), io_aliases.size()};
    // A size above 32 bits is clamped below: 2^32 + 5 becomes 4294967295, where a plain cast would
    // give 5.
    GraphMeta m;
    // Tables read from a file never exceed 32 bits; the writer refuses larger ones.
    for (size_t i = 0; i < GraphMeta::kCount; ++i) m.counts[i] = sizes[i] > UINT32_MAX ? UINT32_MAX : uint32_t(sizes[i]);
    return m;
}

}  // namespace tazu::tazu_file
