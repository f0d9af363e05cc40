/*
 * Decodes a package image into a Package and reads such images from files. The decoding path
 * checks the header and section directory, then fills the package table by table; strings come
 * first because later sections name their strings by index. The package owns the image from the
 * start, and its tensor data stays as views into it. The file path stamps an open descriptor,
 * checks the header and directory on their own, and reads the rest while leaving large tensor data
 * unread. It then decodes the image and confirms that the unread ranges match the decoded
 * initializers.
 */
#include "package/tazu_file/reader.h"
#include "package/tazu_file/refusal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <cstring>

#include "core/error_note.h"
#include "package/tazu_file/bytes.h"
#include "package/tazu_file/hash.h"
#include "package/tazu_file/node_records.h"

namespace tazu::tazu_file {

namespace {

constexpr Error kBad = Error::InvalidFormat;

// What the header says: where the directory is and how many entries it has.
struct Frame {
    uint64_t dir_offset = 0;
    uint32_t section_count = 0;
};

// The header's rules, with the length of the whole file: magic, version
// (UnsupportedVersion), the file size it records, a directory at all.
Result<Frame> checkHeader(std::span<const uint8_t> head, uint64_t file_len) noexcept;

// An entry is 24 bytes in the file: type, flags, offset and size. The flags are used during the
// check and not kept here.
struct DirEntry {
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The directory's rules, entry by entry in order: each entry and its section
// inside the file, an unknown type only when optional (UnsupportedFeature),
// no type twice, and at the end every core section present and required.
struct DirCheck {
    Frame frame;
    uint64_t len = 0;  // of the file
    // Bit `type` is set for each known type met, required or not. Type 3 sets bit 3, value 8.
    uint32_t seen = 0;
    // Bit `type - 1` is set for core sections that carry the required flag, so type 3 sets value 4
    // here. The shift differs from the one in `seen`, and finish() compares this mask with
    // kCoreSectionMask.
    uint32_t core = 0;

    // Entry i from `bytes`, which start at it (checked to be within the file
    // first); empty for an unknown optional type.
    Result<std::optional<DirEntry>> entry(uint32_t i, std::span<const uint8_t> bytes) noexcept;
    Status finish() const noexcept;
};

// Where a known section lies in the image. It is filled in only after DirCheck has proved that
// offset and size fit within the file.
struct SectionRef {
    bool present = false;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Working state of one decoding. The tables go straight into `pkg`, so whatever was stored before
// a failure is released with the package; only arrays not yet handed to it need freeing by hand.
struct Parser {
    Allocator& a;
    std::span<const uint8_t> image;
    Package& pkg;
    // Indexed directly by section type. Types start at 1, so slot 0 stays unused and the array has
    // one extra element.
    SectionRef sections[kSectionTypeCount + 1];
    Vec<std::string_view> strings;  // views into the package's name storage

    Parser(Allocator& alloc, std::span<const uint8_t> img, Package& p) noexcept
        : a(alloc), image(img), pkg(p), strings(alloc) {}

    // The subspan needs no check here because directory() has already bounded each stored section.
    // An absent section gives a default reader, which is why the optional sections test present()
    // first.
    ByteReader body(SectionType t) const noexcept {
        const SectionRef& s = sections[uint32_t(t)];
        if (!s.present) return ByteReader();
        return ByteReader(image.subspan(size_t(s.offset), size_t(s.size)));
    }
    bool present(SectionType t) const noexcept { return sections[uint32_t(t)].present; }

    // String `index` of the table, as a view into the package's copy.
    Result<std::string_view> str(uint32_t index) noexcept {
        // An index equal to the table size is already out of range, and with an empty table every
        // index fails.
        TZ_ENSURE(index < strings.size(), kBad);
        return strings[index];
    }
    Result<std::string_view> readStr(ByteReader& r) noexcept { return str(TZ_TRY(r.u32())); }

    // A counted table's record count, once its records can be there.
    static Result<uint32_t> count(ByteReader& r, size_t min_record) noexcept {
        // The count comes from the file and drives the reserve() calls, so it is first held
        // against the bytes left. A count of 1,000 with 32-byte records needs 32,000 bytes still
        // in the section before anything is reserved.
        const uint32_t n = TZ_TRY(r.u32());
        TZ_TRY(r.expectRecords(n, min_record));
        return n;
    }

    Status header(uint64_t& dir_offset, uint32_t& section_count) noexcept;
    Status directory(uint64_t dir_offset, uint32_t section_count) noexcept;
    Status parseStrings() noexcept;
    Status parseDimSymbols() noexcept;
    Status parseDimExprs() noexcept;
    Status parseTensors() noexcept;
    Status parseValue(ByteReader& r, uint32_t i, ValueRecord& v) noexcept;
    Status parseValues() noexcept;
    Status parseNodes() noexcept;
    Status parseRegions() noexcept;
    Status parseSignatures() noexcept;
    Status parseNamedValues(ByteReader& r, uint32_t n, Vec<NamedValue>& out) noexcept;
    Status parseMetadata() noexcept;
    Status parseDebugNames() noexcept;
    Status parseIoAliases() noexcept;
    Status parseInputRoles() noexcept;
    Result<GraphMeta> parseGraphMeta() noexcept;
    Result<GraphMeta> run() noexcept;
};

// A term takes 16 bytes: the tag, 7 skipped bytes and a u64. Tag 0 accepts any u64 as a constant,
// while tag 1 needs a value that fits 32 bits: 3 becomes expr(3), but 4294967296 is refused.
// Whether the expression exists is not checked here.
Result<ShapeTerm> readTerm(ByteReader& r) noexcept {
    const uint8_t tag = TZ_TRY(r.u8());
    TZ_TRY(r.skip(7));
    const uint64_t v = TZ_TRY(r.u64());
    if (tag == 0) return ShapeTerm::constant(v);
    TZ_ENSURE(tag == 1 && v <= UINT32_MAX, kBad);
    return ShapeTerm::expr(uint32_t(v));
}

// `head` may be just the header, as in checkFrame, or the whole image, as in Parser::header, so
// the true length comes separately in `file_len`. The directory offset is passed on unchecked;
// DirCheck::entry bounds it.
Result<Frame> checkHeader(std::span<const uint8_t> head, uint64_t file_len) noexcept {
    if (head.size() < kHeaderSize) return refused("the file is shorter than a package's header");
    ByteReader r(head);
    const std::span<const uint8_t> magic = TZ_TRY(r.take(4));
    if (std::memcmp(magic.data(), kMagic, 4) != 0) return refused("the file does not start with a package's magic");
    // The version is judged before any later field is read, so that a file of another version is
    // reported as such and its remaining fields are not interpreted by this layout.
    const uint32_t version = TZ_TRY(r.u32());
    if (version != kFormatVersion) {
        noteError(Error::UnsupportedVersion, "format version %u; this build reads version %u", version, kFormatVersion);
        return fail(Error::UnsupportedVersion);
    }
    Frame f;
    f.section_count = TZ_TRY(r.u32());
    TZ_TRY(r.skip(4));
    f.dir_offset = TZ_TRY(r.u64());
    const uint64_t file_size = TZ_TRY(r.u64());
    if (file_size != file_len) return refused("the header's file size is not the file's length");
    if (f.section_count == 0) return refused("the header names no sections");
    return f;
}

Result<std::optional<DirEntry>> DirCheck::entry(uint32_t i, std::span<const uint8_t> bytes) noexcept {
    // Entry i spans [dir_offset + 24i, dir_offset + 24i + 24).
    TZ_ENSURE(frame.dir_offset <= len && (uint64_t(i) + 1) * kDirEntrySize <= len - frame.dir_offset, kBad);
    // `bytes` is touched only after the bounds check above. The four fields take 4 + 4 + 8 + 8 =
    // 24 bytes, exactly the span read, so the results are dereferenced without a test.
    ByteReader r(bytes.first(kDirEntrySize));
    DirEntry e;
    e.type = *r.u32();
    const uint32_t flags = *r.u32();
    e.offset = *r.u64();
    e.size = *r.u64();
    // Comparing the size with what is left after the offset avoids computing offset + size, which
    // could wrap around for values near the 64-bit limit.
    TZ_ENSURE(e.offset <= len && e.size <= len - e.offset, kBad);
    const bool required = (flags & kRequiredFlag) != 0;
    // This range test must come before the shifts below, which use the type as a bit number. An
    // unknown optional type returns here without entering `seen`, so it may occur more than once.
    if (e.type < 1 || e.type > kSectionTypeCount) {
        if (required) {
            noteError(Error::UnsupportedFeature, "a required section of unknown type %u", e.type);
            return fail(Error::UnsupportedFeature);
        }
        return std::optional<DirEntry>();
    }
    TZ_ENSURE((seen & (1u << e.type)) == 0, kBad);
    seen |= 1u << e.type;
    // A core section without the required flag is still returned, but leaves its bit clear, and
    // finish() then refuses the directory.
    if (isCoreSection(SectionType(e.type)) && required) core |= 1u << (e.type - 1);
    return std::optional<DirEntry>(e);
}

Status DirCheck::finish() const noexcept {
    TZ_ENSURE(core == kCoreSectionMask, kBad);
    return ok();
}

Status Parser::header(uint64_t& dir_offset, uint32_t& section_count) noexcept {
    const Frame f = TZ_TRY(checkHeader(image, image.size()));
    dir_offset = f.dir_offset;
    section_count = f.section_count;
    return ok();
}

// Applies the same DirCheck that checkFrame uses, now to the bytes in memory. This covers images
// that never came from a file and directory bytes that were read a second time.
Status Parser::directory(uint64_t dir_offset, uint32_t section_count) noexcept {
    DirCheck check{Frame{dir_offset, section_count}, image.size()};
    for (uint32_t i = 0; i < section_count; ++i) {
        // Clamped to the image's end so that subspan() stays valid for a directory that runs
        // outside. The span may then be too short, but entry() refuses such an index before
        // looking at the bytes.
        const uint64_t at = std::min<uint64_t>(dir_offset + uint64_t(i) * kDirEntrySize, image.size());
        const std::optional<DirEntry> e = TZ_TRY(check.entry(i, image.subspan(size_t(at))));
        if (e) sections[e->type] = {true, e->offset, e->size};
    }
    return check.finish();
}

// Fills both the package's character storage and the parser's table of views. Every section that
// calls str() or readStr() depends on this having run.
Status Parser::parseStrings() noexcept {
    ByteReader r = body(SectionType::strings);
    const uint32_t n = TZ_TRY(count(r, 4));
    TZ_TRY(strings.reserve(n));
    // One copy of all string bytes (at most the body's size), which every
    // name of the package then views.
    const size_t total = r.remaining() - 4 * size_t(n);
    // Each string has a 4-byte length, so what remains beyond 4 * n is the most its characters can
    // take. With 3 strings and 20 bytes left, 8 bytes are allocated. If there are no characters,
    // nothing is allocated.
    char* copy = total ? a.alloc<char>(total) : nullptr;
    TZ_ENSURE(total == 0 || copy != nullptr, Error::OutOfMemory);
    // Handed to the package before the loop, so a malformed string further on does not leak the
    // block.
    if (copy) pkg.name_storage = {copy, total};
    size_t at = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t len = TZ_TRY(r.u32());
        const std::span<const uint8_t> b = TZ_TRY(r.take(len));
        // Keeps the copy inside the block. With 8 bytes allocated and 5 used, a length of 4 is
        // refused even if the reader still has those 4 bytes, as they would include the length
        // field of a later string.
        TZ_ENSURE(len <= total - at, kBad);
        if (len) std::memcpy(copy + at, b.data(), len);
        TZ_TRY(strings.push(std::string_view(len ? copy + at : nullptr, len)));
        at += len;
    }
    TZ_ENSURE(r.atEnd(), kBad);
    return ok();
}

Status Parser::parseDimSymbols() noexcept {
    if (!present(SectionType::dim_symbols)) return ok();
    ByteReader r = body(SectionType::dim_symbols);
    const uint32_t n = TZ_TRY(count(r, 4));
    TZ_TRY(pkg.dim_symbols.reserve(n));
    for (uint32_t i = 0; i < n; ++i) TZ_TRY(pkg.dim_symbols.push(DimSymbol{TZ_TRY(readStr(r))}));
    TZ_ENSURE(r.atEnd(), kBad);
    return ok();
}

Status Parser::parseDimExprs() noexcept {
    if (!present(SectionType::dim_exprs)) return ok();
    ByteReader r = body(SectionType::dim_exprs);
    // A record is 40 bytes whatever its operation: 1 for the operation, 3 skipped, 4 for the
    // symbol and two terms of 16.
    const uint32_t n = TZ_TRY(count(r, 40));
    TZ_TRY(pkg.dim_exprs.reserve(n));
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t op = TZ_TRY(r.u8());
        TZ_ENSURE(op <= uint8_t(DimExpr::Kind::max), kBad);
        TZ_TRY(r.skip(3));
        const uint32_t symbol = TZ_TRY(r.u32());
        // Both terms are read even for a symbol, which does not use them. This keeps the reader at
        // the start of the next record, and it also means that an unknown term tag is refused
        // there too.
        const ShapeTerm lhs = TZ_TRY(readTerm(r));
        const ShapeTerm rhs = TZ_TRY(readTerm(r));
        const DimExpr e = op == 0 ? DimExpr::sym(symbol) : DimExpr::binary(DimExpr::Kind(op), lhs, rhs);
        TZ_TRY(pkg.dim_exprs.push(e));
    }
    TZ_ENSURE(r.atEnd(), kBad);
    return ok();
}

Status Parser::parseTensors() noexcept {
    ByteReader r = body(SectionType::tensors);
    // The fixed part of a record is 32 bytes, followed by params and data of variable length. The
    // count check covers only the fixed parts; each take() below checks the variable ones.
    const uint32_t n = TZ_TRY(count(r, 32));
    TZ_TRY(pkg.initializers.reserve(n));
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t kind = TZ_TRY(r.u8());
        TZ_ENSURE(kind <= 1, kBad);
        const uint8_t plain = TZ_TRY(r.u8());
        const uint8_t logical = TZ_TRY(r.u8());
        TZ_TRY(r.skip(1));
        const uint32_t scheme = TZ_TRY(r.u32());
        const uint32_t block_elems = TZ_TRY(r.u32());
        const uint32_t block_bytes = TZ_TRY(r.u32());
        const int32_t quant_axis = TZ_TRY(r.i32());
        const uint32_t params_len = TZ_TRY(r.u32());
        const uint64_t data_len = TZ_TRY(r.u64());
        // Params precede data in the file, so the order of these two calls matters. Both are views
        // into the image and are not copied, so the initializer depends on the package keeping its
        // source bytes.
        const std::span<const uint8_t> params = TZ_TRY(r.take(params_len));
        const std::span<const uint8_t> data = TZ_TRY(r.take(data_len));
        Initializer init;
        // Only the span is stored; the data's bytes are not looked at here. readPackageFile relies
        // on this when it decodes an image whose large tensor data has not been read yet.
        init.data = data;
        // Kind 0 uses the `plain` type code and drops the block, axis and params fields. Kind 1
        // uses the `logical` code and all of the quantization fields. The unused type code is not
        // checked in either case.
        if (kind == 0) {
            TZ_ENSURE(isValidDType(plain), kBad);
            init.encoding = TensorEncoding::plainOf(DType(plain));
        } else {
            TZ_ENSURE(isValidDType(logical), kBad);
            init.encoding.kind = TensorEncoding::Kind::quantized;
            QuantizedEncoding& q = init.encoding.quantized;
            q.params = params;
            q.block_elems = block_elems;
            q.block_bytes = block_bytes;
            q.quant_axis = quant_axis;
            q.logical_dtype = DType(logical);
            // The scheme index is looked up only for quantized tensors, so a plain record may hold
            // any number there.
            q.scheme = TZ_TRY(str(scheme));
        }
        TZ_TRY(pkg.initializers.push(init));
    }
    TZ_ENSURE(r.atEnd(), kBad);
    return ok();
}

// One value record; a fault of the record itself is noted with its index, a
// short read is left bare for the caller to name.
Status Parser::parseValue(ByteReader& r, uint32_t i, ValueRecord& v) noexcept {
    const uint8_t dtype = TZ_TRY(r.u8());
    if (!isValidDType(dtype)) return failNoted(kBad, "value record %u has element type code %u", i, dtype);
    v.dtype = DType(dtype);
    v.rank = TZ_TRY(r.u8());
    const uint8_t source = TZ_TRY(r.u8());
    if (source > uint8_t(ValueSource::produced)) return failNoted(kBad, "value record %u has source code %u", i, source);
    v.source = ValueSource(source);
    TZ_TRY(r.skip(1));
    const uint32_t init = TZ_TRY(r.u32());
    // kNone in the file means no initializer and leaves the field at its default. Any other index
    // is stored without being compared with the tensor table.
    if (init != kNone) v.initializer_index = init;
    const uint32_t terms = TZ_TRY(r.u32());
    // Must precede the allocation, as it ties the number of terms to the 16-byte terms actually
    // left in the section. The number is not compared with `rank` here.
    TZ_TRY(r.expectRecords(terms, 16));
    if (terms == 0) return ok();
    ShapeTerm* t = a.alloc<ShapeTerm>(terms);
    TZ_ENSURE(t != nullptr, Error::OutOfMemory);
    for (uint32_t k = 0; k < terms; ++k) {
        // The bytes are there (checked above): only the term's kind can be wrong.
        Result<ShapeTerm> term = readTerm(r);
        if (!term) {
            // `v` does not hold the array yet, so it has to be freed here. The caller drops a
            // failed record without releasing anything.
            a.free(t, terms);
            return failNoted(term.error(), "value record %u: the term of axis %u is of no known kind", i, k);
        }
        t[k] = *term;
    }
    // Attached only once all terms are decoded. From here the array travels with the record into
    // the package's value table.
    v.shape_terms = {t, terms};
    return ok();
}

Status Parser::parseValues() noexcept {
    ByteReader r = body(SectionType::values);
    // The smallest record has 12 bytes: 4 of codes and padding, the initializer index and the term
    // count, with no terms after them.
    const uint32_t n = TZ_TRY(count(r, 12));
    TZ_TRY(pkg.values.reserve(n));
    for (uint32_t i = 0; i < n; ++i) {
        ValueRecord v;
        const Status st = parseValue(r, i, v);
        if (!st) {
            // Other errors, such as OutOfMemory, say nothing about the file and pass through
            // without the section's prefix.
            if (st.error() != kBad) return st;
            char why[kErrorNoteCap];
            // parseValue leaves a note for a bad code but none for a short read, so a null note
            // selects the "runs past the end" text. The note is copied into `why` first because it
            // becomes part of the new note set below.
            const char* note = errorNote(kBad);
            if (note) snprintf(why, sizeof why, "%s", note);
            else snprintf(why, sizeof why, "value record %u runs past the end of the section", i);
            return failNoted(kBad, "malformed values section: %s", why);
        }
        TZ_TRY(pkg.values.push(v));
    }
    if (!r.atEnd()) return refused("malformed values section: bytes after its last value record");
    return ok();
}

Status Parser::parseNodes() noexcept {
    ByteReader r = body(SectionType::nodes);
    // Stored in the package before the atEnd() check, so that leftover bytes cause a failure that
    // still releases the nodes.
    pkg.nodes = TZ_TRY(parseNodeRecords(a, r));
    TZ_ENSURE(r.atEnd(), kBad);
    return ok();
}

Status Parser::parseRegions() noexcept {
    if (!present(SectionType::regions)) return ok();
    ByteReader r = body(SectionType::regions);
    // Each region needs at least its node count and its output count.
    const uint32_t n = TZ_TRY(count(r, 8));
    TZ_TRY(pkg.regions.reserve(n));
    for (uint32_t i = 0; i < n; ++i) {
        Region region;
        region.nodes = TZ_TRY(parseNodeRecords(a, r));
        // Kept as a Result instead of using TZ_TRY, because the region's nodes are not in the
        // package yet. An early return here would leak them; both a bad count and a failed
        // allocation go through the cleanup below.
        Result<uint32_t> k = count(r, 4);
        uint32_t* outs = nullptr;
        if (k && *k != 0) {
            outs = a.alloc<uint32_t>(*k);
            if (!outs) k = fail(Error::OutOfMemory);
        }
        if (!k) {
            freeNodes(a, region.nodes);
            return fail(k.error());
        }
        // count() has already confirmed 4 bytes for each output, so these reads are dereferenced
        // directly. With no outputs the loop does not run and `outs` stays null.
        for (uint32_t j = 0; j < *k; ++j) outs[j] = *r.u32();
        if (outs) region.outputs = {outs, *k};
        // The package takes over the region's nodes and outputs here. Room for all regions was
        // reserved before the loop, ahead of any region's arrays being allocated.
        TZ_TRY(pkg.regions.push(region));
    }
    TZ_ENSURE(r.atEnd(), kBad);
    return ok();
}

// The caller must have checked that n records of 8 bytes remain, since `n` goes straight to
// reserve(). The value index is stored without a range check.
Status Parser::parseNamedValues(ByteReader& r, uint32_t n, Vec<NamedValue>& out) noexcept {
    TZ_TRY(out.reserve(n));
    for (uint32_t i = 0; i < n; ++i) {
        const std::string_view name = TZ_TRY(readStr(r));
        const uint32_t value = TZ_TRY(r.u32());
        TZ_TRY(out.push(NamedValue{name, value}));
    }
    return ok();
}

Status Parser::parseSignatures() noexcept {
    ByteReader r = body(SectionType::signatures);
    const uint32_t in = TZ_TRY(r.u32());
    const uint32_t out = TZ_TRY(r.u32());
    // Inputs and outputs share one check because both counts come before the records. The sum is
    // taken in 64 bits: 4294967295 + 1 gives 4294967296, where 32 bits would wrap to 0 and let the
    // check pass.
    TZ_TRY(r.expectRecords(uint64_t(in) + out, 8));
    TZ_TRY(parseNamedValues(r, in, pkg.inputs));
    TZ_TRY(parseNamedValues(r, out, pkg.outputs));
    TZ_ENSURE(r.atEnd(), kBad);
    return ok();
}

Status Parser::parseMetadata() noexcept {
    if (!present(SectionType::metadata)) return ok();
    ByteReader r = body(SectionType::metadata);
    const uint32_t n = TZ_TRY(count(r, 8));
    TZ_TRY(pkg.metadata.reserve(n));
    for (uint32_t i = 0; i < n; ++i) {
        const std::string_view key = TZ_TRY(readStr(r));
        const std::string_view value = TZ_TRY(readStr(r));
        TZ_TRY(pkg.metadata.push(MetadataEntry{key, value}));
    }
    TZ_ENSURE(r.atEnd(), kBad);
    return ok();
}

Status Parser::parseDebugNames() noexcept {
    if (!present(SectionType::debug_names)) return ok();
    ByteReader r = body(SectionType::debug_names);
    const uint32_t n = TZ_TRY(count(r, 8));
    TZ_TRY(pkg.debug_names.reserve(n));
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t value = TZ_TRY(r.u32());
        const std::string_view name = TZ_TRY(readStr(r));
        // The file stores the value index before the name, the reverse of the field order in
        // DebugName, so the two reads above must not be swapped.
        TZ_TRY(pkg.debug_names.push(DebugName{name, value}));
    }
    TZ_ENSURE(r.atEnd(), kBad);
    return ok();
}

Status Parser::parseIoAliases() noexcept {
    if (!present(SectionType::io_aliases)) return ok();
    ByteReader r = body(SectionType::io_aliases);
    const uint32_t n = TZ_TRY(count(r, 8));
    TZ_TRY(pkg.io_aliases.reserve(n));
    for (uint32_t i = 0; i < n; ++i) {
        IoAlias al;
        al.input = TZ_TRY(r.u32());
        al.output = TZ_TRY(r.u32());
        TZ_TRY(pkg.io_aliases.push(al));
    }
    TZ_ENSURE(r.atEnd(), kBad);
    return ok();
}

Status Parser::parseInputRoles() noexcept {
    if (!present(SectionType::input_roles)) return ok();
    ByteReader r = body(SectionType::input_roles);
    // A record is 16 bytes: the input index, four single-byte fields, the capacity symbol and the
    // retained history count.
    const uint32_t n = TZ_TRY(count(r, 16));
    TZ_TRY(pkg.input_roles.reserve(n));
    for (uint32_t i = 0; i < n; ++i) {
        InputRole role;
        role.input = TZ_TRY(r.u32());
        const uint8_t kind = TZ_TRY(r.u8());
        TZ_ENSURE(kind >= 1 && kind <= 6, kBad);
        role.kind = InputRoleKind(kind);
        role.axis = TZ_TRY(r.u8());
        role.flags = TZ_TRY(r.u8());
        // This byte must be zero, unlike the padding in other sections, which is skipped whatever
        // it holds.
        TZ_ENSURE(TZ_TRY(r.u8()) == 0, kBad);
        role.capacity_symbol = TZ_TRY(r.u32());
        role.retained_history_tokens = TZ_TRY(r.u32());
        TZ_TRY(pkg.input_roles.push(role));
    }
    TZ_ENSURE(r.atEnd(), kBad);
    return ok();
}

Result<GraphMeta> Parser::parseGraphMeta() noexcept {
    ByteReader r = body(SectionType::graph_meta);
    // The length must match exactly, so no atEnd() check is needed afterwards and the reads below
    // can be dereferenced directly.
    TZ_ENSURE(r.remaining() == GraphMeta::kCount * 4, kBad);
    GraphMeta m;
    for (uint32_t& c : m.counts) c = *r.u32();
    return m;
}

// The order matters: the directory fills `sections`, which every later step reads, and the strings
// fill the table behind str(). The stored graph counts are only returned here; parseTakeOwned
// compares them with the decoded tables.
Result<GraphMeta> Parser::run() noexcept {
    uint64_t dir_offset = 0;
    uint32_t section_count = 0;
    TZ_TRY(header(dir_offset, section_count));
    TZ_TRY(named(directory(dir_offset, section_count), "malformed section directory"));
    TZ_TRY(named(parseStrings(), "malformed strings section"));
    TZ_TRY(named(parseDimSymbols(), "malformed dimension symbols section"));
    TZ_TRY(named(parseDimExprs(), "malformed dimension expressions section"));
    TZ_TRY(named(parseTensors(), "malformed tensors section"));
    TZ_TRY(named(parseValues(), "malformed values section"));
    TZ_TRY(named(parseNodes(), "malformed nodes section"));
    TZ_TRY(named(parseRegions(), "malformed regions section"));
    TZ_TRY(named(parseSignatures(), "malformed signatures section"));
    TZ_TRY(named(parseMetadata(), "malformed metadata section"));
    TZ_TRY(named(parseDebugNames(), "malformed debug names section"));
    TZ_TRY(named(parseIoAliases(), "malformed io aliases section"));
    TZ_TRY(named(parseInputRoles(), "malformed input roles section"));
    return named(parseGraphMeta(), "malformed graph counts section");
}

}  // namespace

// `image` must come from allocator `a`, and the caller gives it up even when decoding fails.
// Callers must therefore not free it after this call, whatever the result.
Result<Package> parseTakeOwned(Allocator& a, std::span<uint8_t> image) noexcept {
    Package pkg(a);
    // From here on the package owns the image: every failure below releases
    // it once, with everything decoded so far.
    if (!image.empty()) pkg.source_bytes = image;
    GraphMeta meta;
    {
        // The inner scope ends the parser, with its string table and its reference to `pkg`,
        // before the package is validated and returned.
        Parser parser(a, image, pkg);
        meta = TZ_TRY(parser.run());
    }
    TZ_TRY(pkg.validate());
    // Compared only after validation, so the counts are derived from tables that have already
    // passed it.
    if (meta != pkg.graphMeta()) return refused("graph counts that differ from the tables");
    return pkg;
}

// The package works on its own copy, so the caller's bytes may go away afterwards. An empty input
// allocates nothing and is refused by the header check.
Result<Package> parseCopy(Allocator& a, std::span<const uint8_t> bytes) noexcept {
    std::span<uint8_t> image;
    if (!bytes.empty()) {
        uint8_t* p = a.alloc<uint8_t>(bytes.size());
        TZ_ENSURE(p != nullptr, Error::OutOfMemory);
        std::memcpy(p, bytes.data(), bytes.size());
        image = {p, bytes.size()};
    }
    return parseTakeOwned(a, image);
}

// ---------------------------------------------------------------------------
// Files

namespace {

// What the system says of error `err`.
const char* systemText(int err, char (&buf)[96]) noexcept { return strerror_r(err, buf, sizeof buf); }

// The notes of an I/O failure read after the file's path ("path": note).
std::unexpected<Error> failSystem(const char* what, int err) noexcept {
    // The GNU strerror_r may return a pointer to a fixed string instead of filling `buf`, so its
    // return value is used and not the buffer.
    char buf[96];
    return failNoted(Error::IoFailure, "%s%s", what, systemText(err, buf));
}

// Called only after S_ISREG has failed, so the last line does not need to consider regular files.
const char* fileKind(mode_t mode) noexcept {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a link or special file";
}

}  // namespace

// Identity, size and both timestamps are taken from the open descriptor, not from the path, so a
// file later put in the same place does not affect them. Two stamps of one descriptor can be
// compared to detect a change.
Result<FileStamp> fileStamp(int fd) noexcept {
    struct stat st;
    if (fstat(fd, &st) != 0) return failSystem("cannot query the open file: ", errno);
    if (!S_ISREG(st.st_mode))
        return failNoted(Error::IoFailure, "%s, not a regular file", fileKind(st.st_mode));
    FileStamp s;
    s.dev = uint64_t(st.st_dev);
    s.ino = uint64_t(st.st_ino);
    s.size = uint64_t(st.st_size);
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    s.ctime_sec = st.st_ctim.tv_sec;
    s.ctime_nsec = st.st_ctim.tv_nsec;
    return s;
}

std::unexpected<Error> failChanged() noexcept {
    return failNoted(Error::IoFailure, "the file changed while it was being read");
}

// On success the caller owns the descriptor and must close it. On failure none stays open.
Result<int> openPackageFile(const char* path) noexcept {
    TZ_ENSURE(path != nullptr, Error::InvalidArgument);
    // Non-blocking, so that a FIFO does not wait here for a writer before the
    // type check refuses it.
    int fd;
    do {
        // O_NOCTTY keeps a terminal opened by mistake from becoming the process's controlling
        // terminal, and O_CLOEXEC keeps the descriptor from passing to programs started with exec.
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failSystem("", errno);
    // Blocking again for the reads.
    auto blocking = [fd]() -> Status {
        // The stamp itself is dropped; the call is made for its refusal of anything that is not a
        // regular file.
        TZ_TRY(fileStamp(fd));
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failSystem("fcntl: ", errno);
        return ok();
    };
    if (Status st = blocking(); !st) {
        close(fd);
        return fail(st.error());
    }
    return fd;
}

namespace {

// Nothing more to read at byte `at`, which the file held when it was judged.
__attribute__((cold)) std::unexpected<Error> failCut(int fd, uint64_t at) noexcept {
    struct stat st;
    // If the file is now no longer than `at`, its current size is reported. If it has grown again
    // since the read, that size would not explain the failure, so only the position is given.
    if (fstat(fd, &st) == 0 && uint64_t(st.st_size) <= at)
        return failNoted(Error::IoFailure, "the file was cut to %llu bytes while being read",
                         (unsigned long long)st.st_size);
    return failNoted(Error::IoFailure, "the file ended before byte %llu while being read", (unsigned long long)at);
}

}  // namespace

// Fills `out` completely or fails. pread leaves the descriptor's own position alone, so ranges can
// be read in any order. A short read continues where it stopped: 4096 of 10000 bytes leads to a
// request for 5904 more.
Status readExactAt(int fd, uint64_t offset, std::span<uint8_t> out) noexcept {
    size_t done = 0;
    while (done < out.size()) {
        // The position must fit the signed off_t that it is cast to below.
        TZ_ENSURE(offset + done <= uint64_t(INT64_MAX), Error::IoFailure);
        const ssize_t n = pread(fd, out.data() + done, out.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) [[unlikely]] {
            // Saved at once, since later library calls may change errno.
            const int err = errno;
            char buf[96];
            return failNoted(Error::IoFailure, "reading %zu bytes at byte %llu: %s", out.size() - done,
                             (unsigned long long)(offset + done), systemText(err, buf));
        }
        if (n == 0) [[unlikely]]
            return failCut(fd, offset + done);
        done += size_t(n);
    }
    return ok();
}

namespace {

// The ranges are half-open, so neighbours do not overlap: [0, 32) and [32, 40) give false. An
// empty range strictly inside another counts as overlapping, which merely makes the walk give up
// and the section be read whole.
bool overlaps(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len) { return a < b + b_len && b < a + a_len; }

// Where the reading of a file stands: the image, and the ranges already read
// or left in the file.
struct Plan {
    int fd;
    std::span<uint8_t> image;
    // Also holds the ranges in `unread`, so that readTheRest passes over them.
    Vec<FileRange>& covered;
    Vec<FileRange>& unread;

    // Reads [off, off + n) into the image; false when the range lies outside.
    Result<bool> fetch(uint64_t off, uint64_t n) noexcept {
        // Checks the offset first, so the subtraction cannot wrap. A false result is not an error:
        // the walk stops and leaves the verdict to the decoder.
        if (off > image.size() || n > image.size() - off) return false;
        TZ_TRY(readExactAt(fd, off, image.subspan(size_t(off), size_t(n))));
        TZ_TRY(covered.push(FileRange{off, n}));
        return true;
    }
    // `off` must lie in bytes already fetched, as nothing is checked here. memcpy is used because
    // fields in the image need not be aligned for their type.
    uint32_t u32(uint64_t off) const noexcept {
        uint32_t v;
        std::memcpy(&v, image.data() + off, 4);
        return v;
    }
    uint64_t u64(uint64_t off) const noexcept {
        uint64_t v;
        std::memcpy(&v, image.data() + off, 8);
        return v;
    }

    Status findUnread(uint64_t min_unread) noexcept;
    Status walkTensors(uint64_t off, uint64_t end, uint64_t min_unread) noexcept;
};

// Reads the header, the directory and the tensor section's records, noting
// the data ranges of at least `min_unread` bytes as unread. Anything that
// does not add up stops the walk: what was not read yet is read whole
// later, and decoding then judges the file as it is.
Status Plan::findUnread(uint64_t min_unread) noexcept {
    // A false result ends the walk successfully, while a failed read is passed on by TZ_TRY. The
    // same pattern is used for every fetch during the walk.
    if (!TZ_TRY(fetch(0, kHeaderSize))) return ok();
    const uint32_t count = u32(8);
    const uint64_t dir = u64(16);
    if (!TZ_TRY(fetch(dir, uint64_t(count) * kDirEntrySize))) return ok();
    std::optional<FileRange> tensors;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = dir + uint64_t(i) * kDirEntrySize;
        // Takes the first tensors entry, with its offset at byte 8 and its size at byte 16 of the
        // entry. The loop further down skips that same entry and treats a second one like any
        // other section.
        if (u32(e) == uint32_t(SectionType::tensors) && !tensors) tensors = FileRange{u64(e + 8), u64(e + 16)};
    }
    if (!tensors || tensors->offset > image.size() || tensors->len > image.size() - tensors->offset) return ok();
    // Every other byte the decoder reads must lie outside the tensor section.
    if (overlaps(0, kHeaderSize, tensors->offset, tensors->len) ||
        overlaps(dir, uint64_t(count) * kDirEntrySize, tensors->offset, tensors->len))
        return ok();
    bool first = true;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = dir + uint64_t(i) * kDirEntrySize;
        if (u32(e) == uint32_t(SectionType::tensors) && first) {
            first = false;
            continue;
        }
        // Sections of every type are compared, unknown ones included. If one shares bytes with the
        // tensors, leaving data unread could hand the decoder bytes that were never filled in.
        if (overlaps(u64(e + 8), u64(e + 16), tensors->offset, tensors->len)) return ok();
    }
    return walkTensors(tensors->offset, tensors->offset + tensors->len, min_unread);
}

// Records: 32 bytes of header (params length at 20, data length at 24),
// then the params, then the data.
Status Plan::walkTensors(uint64_t off, uint64_t end, uint64_t min_unread) noexcept {
    // `off` never passes `end` in this function, so `end - off` is always the number of bytes left
    // in the section.
    if (end - off < 4 || !TZ_TRY(fetch(off, 4))) return ok();
    const uint32_t n = u32(off);
    off += 4;
    for (uint32_t i = 0; i < n; ++i) {
        if (end - off < 32 || !TZ_TRY(fetch(off, 32))) return ok();
        const uint64_t params = u32(off + 20);
        const uint64_t data = u64(off + 24);
        off += 32;
        // Subtracting step by step avoids overflow in params + data, since `data` is a full 64-bit
        // value from the file. After this check the sums below are bounded by `end`.
        if (params > end - off || data > end - off - params) return ok();
        // For a record at 100 with 8 bytes of params and 4096 of data, the params are at [132,
        // 140) and the data at [140, 4236). With min_unread at 4096 or less the params are read
        // and the data range is only noted. Otherwise both are read in one call.
        if (data >= min_unread) {
            if (params != 0) TZ_TRY(fetch(off, params));
            // Each record starts after the end of the previous one, so `unread` is built in
            // ascending order of offset. The binary search in checkUnread depends on that.
            TZ_TRY(unread.push(FileRange{off + params, data}));
            TZ_TRY(covered.push(FileRange{off + params, data}));
        } else {
            TZ_TRY(fetch(off, params + data));
        }
        off += params + data;
    }
    return ok();
}

// The header and the directory, read on their own and judged against the
// file's length by the decoder's own rules before anything else is read or
// allocated: a file that is not a package costs its header.
Status checkFrame(int fd, uint64_t len) noexcept {
    if (len < kHeaderSize) return refused("the file is shorter than a package's header");
    uint8_t head[kHeaderSize];
    TZ_TRY(readExactAt(fd, 0, head));
    DirCheck check{TZ_TRY(checkHeader(head, len)), len};
    constexpr uint32_t kBatch = 64;
    // The directory is read in batches of 64 entries, 1536 bytes on the stack, so its length
    // causes no allocation.
    uint8_t entries[kBatch * kDirEntrySize];
    const uint64_t dir = check.frame.dir_offset;
    // Entries that lie within the file, the rest refused by the check.
    const uint64_t fit = dir <= len ? (len - dir) / kDirEntrySize : 0;
    // With a length of 200 and the directory at 32, 168 / 24 = 7 entries fit. Entry 7 needs 8 * 24
    // = 192 bytes and is refused by entry() before it looks at the buffer, so leftovers of an
    // earlier batch are not decoded.
    for (uint32_t i = 0; i < check.frame.section_count; ++i) {
        const uint32_t k = i % kBatch;
        if (k == 0 && i < fit) {
            const uint64_t n = std::min<uint64_t>(kBatch, fit - i);
            TZ_TRY(readExactAt(fd, dir + uint64_t(i) * kDirEntrySize, {entries, size_t(n * kDirEntrySize)}));
        }
        TZ_TRY(named(check.entry(i, {entries + k * kDirEntrySize, kDirEntrySize}), "malformed section directory"));
    }
    return named(check.finish(), "malformed section directory");
}

// Reads every byte of the image that no range of `covered` holds.
Status readTheRest(int fd, std::span<uint8_t> image, Vec<FileRange>& covered) noexcept {
    // The walk records the ranges in the order it reads them, and the directory may lie after the
    // tensors. The gap search below needs them sorted by offset.
    std::sort(covered.begin(), covered.end(), [](const FileRange& x, const FileRange& y) { return x.offset < y.offset; });
    uint64_t at = 0;
    for (const FileRange& r : covered) {
        if (r.offset > at) TZ_TRY(readExactAt(fd, at, image.subspan(size_t(at), size_t(r.offset - at))));
        // The maximum keeps the position from moving back when a range lies inside an earlier one.
        // With [0, 32) and [100, 132) covered, the gap [32, 100) is read first, then everything
        // from 132 on.
        at = std::max(at, r.offset + r.len);
    }
    if (at < image.size()) TZ_TRY(readExactAt(fd, at, image.subspan(size_t(at))));
    return ok();
}

// Each unread range must be exactly the data of one initializer, as the walk
// and the decoder read the same bytes; otherwise the file changed meanwhile.
Status checkUnread(const Package& pkg, const Vec<FileRange>& unread) noexcept {
    const uint8_t* base = pkg.source_bytes.data();
    size_t matched = 0;
    for (const Initializer& init : pkg.initializers) {
        if (init.data.empty() || !base) continue;
        // The image mirrors the file byte for byte, so the distance from its start is also the
        // offset in the file.
        const uint64_t off = uint64_t(init.data.data() - base);
        const FileRange* r = std::lower_bound(unread.begin(), unread.end(), off,
                                              [](const FileRange& x, uint64_t o) { return x.offset < o; });
        if (r != unread.end() && r->offset == off) {
            if (r->len != init.data.size()) return failChanged();
            ++matched;
        }
    }
    // Catches the opposite case, a range noted by the walk for which the decoder produced no
    // initializer. Without it the caller could fill bytes that belong to no tensor.
    if (matched != unread.size()) return failChanged();
    return ok();
}

}  // namespace

// Leaves `fd` open, and the caller remains its owner. Bytes in the returned `unread` ranges are
// not filled in yet, so the matching initializers must not be used until the caller has read them.
Result<PackageFile> readPackageFile(Allocator& a, int fd, uint64_t min_unread) noexcept {
    const FileStamp stamp = TZ_TRY(fileStamp(fd));
    // Only matters where size_t is narrower than 64 bits, where the cast for the allocation below
    // would otherwise cut the size.
    TZ_ENSURE(stamp.size <= SIZE_MAX, Error::OutOfMemory);
    TZ_TRY(checkFrame(fd, stamp.size));
    std::span<uint8_t> image;
    Vec<FileRange> unread(a);
    if (stamp.size != 0) {
        uint8_t* p = a.alloc<uint8_t>(size_t(stamp.size));
        TZ_ENSURE(p != nullptr, Error::OutOfMemory);
        image = {p, size_t(stamp.size)};
        Vec<FileRange> covered(a);
        Plan plan{fd, image, covered, unread};
        Status st = plan.findUnread(min_unread);
        if (st) st = readTheRest(fd, image, covered);
        if (!st) {
            // Up to this point the image belongs to this function. After the call to
            // parseTakeOwned below it is the package's, and freeing it here as well would release
            // it twice.
            a.free(p, image.size());
            return fail(st.error());
        }
    }
    Package pkg = TZ_TRY(parseTakeOwned(a, image));
    TZ_TRY(checkUnread(pkg, unread));
    // The stamp dates from before the first read, so comparing it with a later one also covers the
    // time of the reading itself.
    return PackageFile{std::move(pkg), stamp, std::move(unread)};
}

}  // namespace tazu::tazu_file
