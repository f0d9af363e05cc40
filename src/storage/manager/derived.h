// Derived tensors: stored tensors whose packed contents are built from the
// packed contents of other tensors (sources), each source filling a strided
// window. The table lets sources drop their storage while plans use only the
// derived tensor, and get it back when a plan needs them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "core/types.h"
#include "core/errors.h"
#include "core/vec.h"

namespace tazu::derived {

// A strided window counted in blocks of `block_bytes` (one element, or one
// 32-element block of a quantized type). Row r of the source is the range at
// (r·row_stride + offset)·block_bytes, len·block_bytes long, of the derived
// tensor's packed bytes.
struct View {
    size_t rows;
    size_t row_stride;
    size_t offset;
    size_t len;
    size_t block_bytes;
    // The source's rows × len blocks lie in the derived tensor transposed,
    // len × rows (row_stride = len, offset 0): a weight kept in rows laid
    // out in columns.
    bool transposed = false;

    Result<size_t> sourceBytes() const noexcept;
    Result<size_t> derivedBytes() const noexcept;
};

struct Source {
    View view;
    uint32_t tid;
};

struct Entry {
    Vec<size_t> tiles;     // the tile shape the derived tensor was built with
    Vec<Source> sources;   // in the order of the merged members
    uint32_t result = 0;   // the derived tensor
    DeviceRef device = kHostDevice;
    // The sources keep their own storage while the derived tensor is used
    // (a re-tiled weight whose source the caller may still read or write).
    bool keep_sources = false;
};

struct Located {
    View view;
    uint32_t result;
};

class Table {
public:
    // Iterates, in table order, over the entries that have a source with the id.
    class Locations {
    public:
        Locations(const Table& t, uint32_t id) noexcept : table_(&t), id_(id) {}
        std::optional<Located> next() noexcept;

    private:
        const Table* table_;
        uint32_t id_;
        size_t index_ = 0;
    };

    explicit Table(Allocator& a) noexcept : entries(a) {}

    // An entry of those sources, tiles and device whose sources lie
    // transposed or not, as asked.
    std::optional<uint32_t> find(std::span<const uint32_t> source_ids, std::span<const size_t> tiles,
                                 DeviceRef device, bool transposed = false) const noexcept;
    // InvalidArgument when a source is itself a derived tensor; OutOfMemory
    // when the arrays cannot be copied (nothing is appended then).
    Status record(std::span<const size_t> tiles, std::span<const Source> sources, uint32_t result,
                  DeviceRef device, bool keep_sources = false) noexcept;
    bool isDerived(uint32_t id) const noexcept;
    Locations locate(uint32_t id) const noexcept { return Locations(*this, id); }
    // Keeps the order of the other entries.
    void remove(size_t index) noexcept;
    void deinit() noexcept { entries.reset(); }

    Vec<Entry> entries;
};

// dst (len × rows blocks) from src (rows × len blocks).
void transposeBlocks(const uint8_t* src, uint8_t* dst, size_t rows, size_t len, size_t block_bytes) noexcept;

}  // namespace tazu::derived
