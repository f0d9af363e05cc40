/*
 * Turns a package into the bytes of its file, either as one buffer or written through a file
 * descriptor. Both entry points run the same two steps: encodeSections validates the package,
 * collects its strings and encodes each section into its own buffer, then encodeHead builds the
 * header and directory from the finished sizes. The sections share one string table, so it must be
 * filled before any of them is encoded; records then name a string by its index. The first failing
 * step ends the whole run with its error.
 */
#include "package/tazu_file/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "package/tazu_file/hash.h"
#include "package/tazu_file/node_records.h"

namespace tazu::tazu_file {

namespace {

// A count or length stored as u32.
Result<uint32_t> width32(size_t n) noexcept {
    TZ_ENSURE(n <= UINT32_MAX, Error::InvalidArgument);
    return uint32_t(n);
}

// Distinct byte strings in order of first appearance. The strings are views
// of the package, which stays unchanged while it is written.
class StringInterner {
public:
    explicit StringInterner(Allocator& a) noexcept : a_(a), items_(a), hashes_(a) {}
    // Not copyable because the destructor frees slots_; a copy would free the same array again.
    StringInterner(const StringInterner&) = delete;
    StringInterner& operator=(const StringInterner&) = delete;
    ~StringInterner() { a_.free(slots_, cap_); }

    // Returns the index of s, adding it if it is new. Indices follow the order of first
    // appearance: putting "a", "b", "a" gives 0, 1, 0.
    Result<uint32_t> put(std::string_view s) noexcept {
        // encodeStrings narrows each length to u32 without a check and relies on this limit.
        TZ_ENSURE(s.size() <= UINT32_MAX, Error::InvalidArgument);
        const uint64_t h = hashOf(s);
        if (std::optional<uint32_t> i = find(s, h)) return *i;
        // Slots store index + 1 in a u32, so the index must stay low enough that the sum can't
        // wrap to 0, the mark of an empty slot.
        TZ_ENSURE(items_.size() < UINT32_MAX - 1, Error::InvalidArgument);
        // Keeps the table at most half full, so that every probe loop meets an empty slot and
        // ends. With 64 slots, the 33rd string gives 33 * 2 = 66 > 64 and doubles the table to
        // 128.
        if ((items_.size() + 1) * 2 > cap_) TZ_TRY(rehash(cap_ ? cap_ * 2 : 64));
        const uint32_t index = uint32_t(items_.size());
        // Room for the hash is reserved before the string is pushed, so the later hash push needs
        // no memory and items_ and hashes_ keep equal lengths even when memory runs out.
        TZ_TRY(hashes_.reserveMore(1));
        TZ_TRY(items_.push(s));
        (void)hashes_.push(h);
        // Linear probing: start at the low bits of the hash and step forward, wrapping at the end,
        // to the first empty slot. No comparison is needed, as find has already ruled out a
        // duplicate.
        size_t at = size_t(h) & (cap_ - 1);
        while (slots_[at] != 0) at = (at + 1) & (cap_ - 1);
        slots_[at] = index + 1;
        return index;
    }
    // The index of a string put before.
    uint32_t get(std::string_view s) const noexcept { return *find(s, hashOf(s)); }
    std::span<const std::string_view> items() const noexcept { return {items_.data(), items_.size()}; }

private:
    static uint64_t hashOf(std::string_view s) noexcept {
        return wyhash({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, 0);
    }
    std::optional<uint32_t> find(std::string_view s, uint64_t h) const noexcept {
        // Before the first insertion there is no slot array, and cap_ - 1 would wrap to a huge
        // mask.
        if (cap_ == 0) return std::nullopt;
        for (size_t at = size_t(h) & (cap_ - 1); slots_[at] != 0; at = (at + 1) & (cap_ - 1)) {
            const uint32_t i = slots_[at] - 1;
            const std::string_view item = items_[i];
            // The stored hash and the size are compared first, so bytes are read only for a likely
            // match. An empty string skips memcmp because its data pointer may be null.
            if (hashes_[i] == h && item.size() == s.size() &&
                (s.empty() || std::memcmp(item.data(), s.data(), s.size()) == 0))
                return i;
        }
        return std::nullopt;
    }
    // Moves to a table of cap slots, which must be a power of two since cap_ - 1 serves as the
    // index mask. The old table is freed only once the new one exists, so a failed allocation
    // leaves the interner as it was.
    Status rehash(size_t cap) noexcept {
        uint32_t* fresh = a_.alloc<uint32_t>(cap);
        TZ_ENSURE(fresh != nullptr, Error::OutOfMemory);
        std::memset(fresh, 0, cap * sizeof(uint32_t));
        a_.free(slots_, cap_);
        slots_ = fresh;
        cap_ = cap;
        // Slots are rebuilt from the stored hashes, without reading the strings again. Item
        // indices don't change, so those already handed out stay valid.
        for (uint32_t i = 0; i < items_.size(); ++i) {
            size_t at = size_t(hashes_[i]) & (cap_ - 1);
            while (slots_[at] != 0) at = (at + 1) & (cap_ - 1);
            slots_[at] = i + 1;
        }
        return ok();
    }

    Allocator& a_;
    Vec<std::string_view> items_;
    Vec<uint64_t> hashes_;  // per item
    uint32_t* slots_ = nullptr;  // index + 1, 0 for an empty slot
    // Number of slots: 0 before the first insertion, then a power of two from 64 up.
    size_t cap_ = 0;
};

// One encoded section body with the type and flags that its directory entry will carry.
struct EncodedSection {
    ByteSink bytes;
    SectionType type;
    uint32_t flags;
};

// Puts every string that the section encoders later look up. StringInterner::get dereferences its
// result without a check, so a new string field must be added here as well as in its encoder. The
// order of the loops fixes the indices in the file.
Status collectPackageStrings(const Package& p, StringInterner& s) noexcept {
    for (const Initializer& init : p.initializers)
        if (init.encoding.isQuantized()) TZ_TRY(s.put(init.encoding.quantized.scheme));
    for (const NamedValue& nv : p.inputs) TZ_TRY(s.put(nv.name));
    for (const NamedValue& nv : p.outputs) TZ_TRY(s.put(nv.name));
    for (const DimSymbol& d : p.dim_symbols) TZ_TRY(s.put(d.name));
    for (const MetadataEntry& m : p.metadata) {
        TZ_TRY(s.put(m.key));
        TZ_TRY(s.put(m.value));
    }
    for (const DebugName& d : p.debug_names) TZ_TRY(s.put(d.name));
    return ok();
}

Status encodeStrings(ByteSink& o, const StringInterner& s) noexcept {
    TZ_TRY(o.u32(TZ_TRY(width32(s.items().size()))));
    for (std::string_view str : s.items()) {
        TZ_TRY(o.u32(uint32_t(str.size())));
        TZ_TRY(o.bytes({reinterpret_cast<const uint8_t*>(str.data()), str.size()}));
    }
    return ok();
}

// Each tensor record has the same fixed fields for both encodings, 32 bytes by their widths, then
// the quantization parameters, if any, then the data. The first byte tells the encodings apart: 1
// for quantized, 0 for plain. No padding is written between records.
Status encodeTensors(ByteSink& o, const Package& p, const StringInterner& s) noexcept {
    TZ_TRY(o.u32(TZ_TRY(width32(p.initializers.size()))));
    for (const Initializer& init : p.initializers) {
        const TensorEncoding& e = init.encoding;
        if (e.isQuantized()) {
            const QuantizedEncoding& q = e.quantized;
            TZ_TRY(o.u8(1));
            TZ_TRY(o.u8(0));
            TZ_TRY(o.u8(uint8_t(q.logical_dtype)));
            TZ_TRY(o.u8(0));
            TZ_TRY(o.u32(s.get(q.scheme)));
            TZ_TRY(o.u32(q.block_elems));
            TZ_TRY(o.u32(q.block_bytes));
            TZ_TRY(o.i32(q.quant_axis));
            TZ_TRY(o.u32(TZ_TRY(width32(q.params.size()))));
            TZ_TRY(o.u64(init.data.size()));
            TZ_TRY(o.bytes(q.params));
        } else {
            const DTypeInfo info = dtypeInfo(e.plain);
            TZ_TRY(o.u8(0));
            TZ_TRY(o.u8(uint8_t(e.plain)));
            TZ_TRY(o.u8(uint8_t(e.plain)));
            TZ_TRY(o.u8(0));
            // A plain tensor has no scheme string, so kNone stands in the index field. The zeros
            // below fill the axis and the parameter count, which keeps the layout equal to the
            // quantized case.
            TZ_TRY(o.u32(kNone));
            TZ_TRY(o.u32(uint32_t(info.block_elems)));
            TZ_TRY(o.u32(uint32_t(info.block_bytes)));
            TZ_TRY(o.i32(0));
            TZ_TRY(o.u32(0));
            TZ_TRY(o.u64(init.data.size()));
        }
        TZ_TRY(o.bytes(init.data));
    }
    return ok();
}

Status encodeValues(ByteSink& o, const Package& p) noexcept {
    TZ_TRY(o.u32(TZ_TRY(width32(p.values.size()))));
    for (const ValueRecord& v : p.values) {
        TZ_TRY(o.u8(uint8_t(v.dtype)));
        TZ_TRY(o.u8(v.rank));
        TZ_TRY(o.u8(uint8_t(v.source)));
        TZ_TRY(o.u8(0));
        // kNone marks a value without an initializer, because index 0 is a real one.
        TZ_TRY(o.u32(v.initializer_index ? *v.initializer_index : kNone));
        TZ_TRY(o.u32(TZ_TRY(width32(v.shape_terms.size()))));
        for (const ShapeTerm& t : v.shape_terms) TZ_TRY(appendShapeTerm(o, t));
    }
    return ok();
}

Status encodeRegions(ByteSink& o, const Package& p) noexcept {
    TZ_TRY(o.u32(TZ_TRY(width32(p.regions.size()))));
    for (const Region& r : p.regions) {
        // Region nodes use the same record encoder as the top-level nodes section; the region's
        // output values follow as a counted list.
        TZ_TRY(appendNodeRecords(o, r.nodes));
        TZ_TRY(o.u32(TZ_TRY(width32(r.outputs.size()))));
        for (uint32_t v : r.outputs) TZ_TRY(o.u32(v));
    }
    return ok();
}

Status appendNamedValues(ByteSink& o, std::span<const NamedValue> list, const StringInterner& s) noexcept {
    for (const NamedValue& nv : list) {
        TZ_TRY(o.u32(s.get(nv.name)));
        TZ_TRY(o.u32(nv.value));
    }
    return ok();
}

// Both counts come first, then all the inputs and all the outputs, so the start of the outputs
// follows from the input count.
Status encodeSignatures(ByteSink& o, const Package& p, const StringInterner& s) noexcept {
    TZ_TRY(o.u32(TZ_TRY(width32(p.inputs.size()))));
    TZ_TRY(o.u32(TZ_TRY(width32(p.outputs.size()))));
    TZ_TRY(appendNamedValues(o, {p.inputs.data(), p.inputs.size()}, s));
    return appendNamedValues(o, {p.outputs.data(), p.outputs.size()}, s);
}

Status encodeGraphMeta(ByteSink& o, const Package& p) noexcept {
    // The order here is the order in the file. If GraphMeta::kCount grows without a new entry
    // here, the code still compiles and writes 0 for the missing count. Nodes inside regions are
    // not part of the node count.
    const size_t sizes[GraphMeta::kCount] = {p.values.size(),      p.nodes.size(),       p.regions.size(),
                                             p.initializers.size(), p.inputs.size(),      p.outputs.size(),
                                             p.dim_symbols.size(), p.dim_exprs.size(),   p.metadata.size(),
                                             p.debug_names.size(), p.io_aliases.size()};
    for (size_t n : sizes) TZ_TRY(o.u32(TZ_TRY(width32(n))));
    return ok();
}

Status encodeDimSymbols(ByteSink& o, const Package& p, const StringInterner& s) noexcept {
    TZ_TRY(o.u32(TZ_TRY(width32(p.dim_symbols.size()))));
    for (const DimSymbol& d : p.dim_symbols) TZ_TRY(o.u32(s.get(d.name)));
    return ok();
}

Status encodeDimExprs(ByteSink& o, const Package& p) noexcept {
    TZ_TRY(o.u32(TZ_TRY(width32(p.dim_exprs.size()))));
    for (const DimExpr& e : p.dim_exprs) {
        TZ_TRY(o.u8(uint8_t(e.kind)));
        TZ_TRY(o.zeros(3));
        if (e.kind == DimExpr::Kind::symbol) {
            TZ_TRY(o.u32(e.symbol));
            // A symbol has no operands, so two constant terms fill their places and both kinds of
            // expression write the same sequence of fields. A binary expression writes 0 in the
            // symbol field instead.
            TZ_TRY(appendShapeTerm(o, ShapeTerm::constant(1)));
            TZ_TRY(appendShapeTerm(o, ShapeTerm::constant(1)));
        } else {
            TZ_TRY(o.u32(0));
            TZ_TRY(appendShapeTerm(o, e.bin.lhs));
            TZ_TRY(appendShapeTerm(o, e.bin.rhs));
        }
    }
    return ok();
}

Status encodeMetadata(ByteSink& o, const Package& p, const StringInterner& s) noexcept {
    TZ_TRY(o.u32(TZ_TRY(width32(p.metadata.size()))));
    for (const MetadataEntry& m : p.metadata) {
        TZ_TRY(o.u32(s.get(m.key)));
        TZ_TRY(o.u32(s.get(m.value)));
    }
    return ok();
}

Status encodeDebugNames(ByteSink& o, const Package& p, const StringInterner& s) noexcept {
    TZ_TRY(o.u32(TZ_TRY(width32(p.debug_names.size()))));
    for (const DebugName& d : p.debug_names) {
        // The value comes before the name here, the reverse of appendNamedValues.
        TZ_TRY(o.u32(d.value));
        TZ_TRY(o.u32(s.get(d.name)));
    }
    return ok();
}

Status encodeIoAliases(ByteSink& o, const Package& p) noexcept {
    TZ_TRY(o.u32(TZ_TRY(width32(p.io_aliases.size()))));
    for (const IoAlias& al : p.io_aliases) {
        TZ_TRY(o.u32(al.input));
        TZ_TRY(o.u32(al.output));
    }
    return ok();
}

// Each role takes 16 bytes by its field widths; the zero byte after the flags fills out the group
// of four single bytes.
Status encodeInputRoles(ByteSink& o, const Package& p) noexcept {
    TZ_TRY(o.u32(TZ_TRY(width32(p.input_roles.size()))));
    for (const InputRole& r : p.input_roles) {
        TZ_TRY(o.u32(r.input));
        TZ_TRY(o.u8(uint8_t(r.kind)));
        TZ_TRY(o.u8(r.axis));
        TZ_TRY(o.u8(r.flags));
        TZ_TRY(o.u8(0));
        TZ_TRY(o.u32(r.capacity_symbol));
        TZ_TRY(o.u32(r.retained_history_tokens));
    }
    return ok();
}

// Every section body, in directory order, and the file's total size.
struct Encoded {
    // The order in this list is the order of both the directory entries and the bodies.
    Vec<EncodedSection> sections;
    uint64_t total = 0;

    explicit Encoded(Allocator& a) noexcept : sections(a) {}
};

Status encodeSections(const Package& p, Allocator& scratch, Encoded& out) noexcept {
    // Validation comes before any encoding, since the encoders write the package's references and
    // enum values as they stand.
    TZ_TRY(p.validate());
    StringInterner strings(scratch);
    TZ_TRY(collectPackageStrings(p, strings));

    // Reserves a place for every section type up front, so adding a section doesn't have to regrow
    // the list.
    TZ_TRY(out.sections.reserve(kSectionTypeCount));
    // Encodes one body into a fresh buffer and appends it only if that succeeded. Core section
    // types get the required flag, the others 0.
    auto add = [&](SectionType type, auto&& encode) -> Status {
        EncodedSection s{ByteSink(scratch), type, isCoreSection(type) ? kRequiredFlag : 0u};
        TZ_TRY(encode(s.bytes));
        return out.sections.push(std::move(s));
    };
    TZ_TRY(add(SectionType::strings, [&](ByteSink& o) { return encodeStrings(o, strings); }));
    TZ_TRY(add(SectionType::tensors, [&](ByteSink& o) { return encodeTensors(o, p, strings); }));
    TZ_TRY(add(SectionType::values, [&](ByteSink& o) { return encodeValues(o, p); }));
    TZ_TRY(add(SectionType::nodes, [&](ByteSink& o) { return appendNodeRecords(o, p.nodes); }));
    // Regions and the other sections under such a test are left out when empty, while the
    // unconditional ones are written even with a count of 0.
    if (!p.regions.empty()) TZ_TRY(add(SectionType::regions, [&](ByteSink& o) { return encodeRegions(o, p); }));
    TZ_TRY(add(SectionType::signatures, [&](ByteSink& o) { return encodeSignatures(o, p, strings); }));
    TZ_TRY(add(SectionType::graph_meta, [&](ByteSink& o) { return encodeGraphMeta(o, p); }));
    if (!p.dim_symbols.empty())
        TZ_TRY(add(SectionType::dim_symbols, [&](ByteSink& o) { return encodeDimSymbols(o, p, strings); }));
    if (!p.dim_exprs.empty()) TZ_TRY(add(SectionType::dim_exprs, [&](ByteSink& o) { return encodeDimExprs(o, p); }));
    if (!p.metadata.empty())
        TZ_TRY(add(SectionType::metadata, [&](ByteSink& o) { return encodeMetadata(o, p, strings); }));
    if (!p.debug_names.empty())
        TZ_TRY(add(SectionType::debug_names, [&](ByteSink& o) { return encodeDebugNames(o, p, strings); }));
    if (!p.io_aliases.empty())
        TZ_TRY(add(SectionType::io_aliases, [&](ByteSink& o) { return encodeIoAliases(o, p); }));
    if (!p.input_roles.empty())
        TZ_TRY(add(SectionType::input_roles, [&](ByteSink& o) { return encodeInputRoles(o, p); }));

    // The directory has one entry per section actually added, so the total can be computed only
    // after the last add.
    uint64_t total = kHeaderSize + kDirEntrySize * out.sections.size();
    for (const EncodedSection& s : out.sections)
        TZ_ENSURE(!__builtin_add_overflow(total, uint64_t(s.bytes.size()), &total), Error::InvalidArgument);
    out.total = total;
    return ok();
}

// Header and directory, with bodies back to back after the directory.
Status encodeHead(const Encoded& e, ByteSink& o) noexcept {
    const uint32_t n = uint32_t(e.sections.size());
    TZ_TRY(o.bytes(kMagic));
    TZ_TRY(o.u32(kFormatVersion));
    TZ_TRY(o.u32(n));
    TZ_TRY(o.u32(0));
    // Offset of the directory, which starts right after the header. The header fields written here
    // must therefore add up to exactly kHeaderSize.
    TZ_TRY(o.u64(kHeaderSize));
    TZ_TRY(o.u64(e.total));
    TZ_TRY(o.u64(0));
    TZ_TRY(o.zeros(32));
    // Offset of the first body, just past the directory. With two bodies of 100 and 40 bytes, the
    // entries get next and next + 100, and next ends 140 higher, equal to e.total.
    uint64_t next = kHeaderSize + uint64_t(kDirEntrySize) * n;
    for (const EncodedSection& s : e.sections) {
        TZ_TRY(o.u32(uint32_t(s.type)));
        TZ_TRY(o.u32(s.flags));
        TZ_TRY(o.u64(next));
        TZ_TRY(o.u64(s.bytes.size()));
        next += s.bytes.size();
    }
    return ok();
}

// Writes all the bytes at offset and advances it, so that consecutive calls continue where the
// last one ended. A short write loops: if 6 of 10 bytes go out at offset 100, the next call writes
// 4 at 106.
Status writeAllAt(int fd, uint64_t& offset, std::span<const uint8_t> bytes) noexcept {
    size_t done = 0;
    while (done < bytes.size()) {
        // A larger value would not survive the cast to a signed 64-bit file offset.
        TZ_ENSURE(offset <= uint64_t(INT64_MAX), Error::IoFailure);
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset));
        // A call interrupted by a signal before writing anything is simply repeated. A result of 0
        // counts as failure below, as retrying it could loop forever.
        if (n < 0 && errno == EINTR) continue;
        TZ_ENSURE(n > 0, Error::IoFailure);
        done += size_t(n);
        offset += uint64_t(n);
    }
    return ok();
}

}  // namespace

// Joins head and bodies in one buffer from scratch, so for a while the section bodies exist twice
// in memory.
Result<ByteSink> encodePackage(const Package& pkg, Allocator& scratch) noexcept {
    Encoded e(scratch);
    TZ_TRY(encodeSections(pkg, scratch, e));
    ByteSink out(scratch);
    TZ_TRY(encodeHead(e, out));
    for (const EncodedSection& s : e.sections) TZ_TRY(out.bytes(s.bytes.bytes()));
    return out;
}

// Writes from offset 0 whatever the descriptor's current position, and leaves the descriptor open.
// Everything is encoded before the first write, so an invalid package or a lack of memory leaves
// the file untouched; an I/O failure can leave it partly written.
Status writeFile(int fd, const Package& pkg, Allocator& scratch) noexcept {
    Encoded e(scratch);
    TZ_TRY(encodeSections(pkg, scratch, e));
    ByteSink head(scratch);
    TZ_TRY(encodeHead(e, head));
    TZ_ENSURE(e.total <= uint64_t(INT64_MAX), Error::InvalidArgument);
    uint64_t offset = 0;
    TZ_TRY(writeAllAt(fd, offset, head.bytes()));
    for (const EncodedSection& s : e.sections) TZ_TRY(writeAllAt(fd, offset, s.bytes.bytes()));
    // Cuts off what remains of a longer earlier file: writing 1000 bytes over 1500 would otherwise
    // leave 500 old bytes after the last section.
    TZ_ENSURE(ftruncate(fd, off_t(e.total)) == 0, Error::IoFailure);
    return ok();
}

}  // namespace tazu::tazu_file
