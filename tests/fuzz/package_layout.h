// The record layout of a package file as the fuzzer's structure-aware
// mutator sees it: the header and directory split into section bodies, each
// body walked into typed fields (references, counts, extents, codes,
// attributes) and tables of records, so that one field can be edited or one
// record copied or dropped, and the file framed again: directory offsets and
// sizes, the header's file size and the graph counts. It walks on its own,
// apart from the library's reader, since it must also walk files the reader
// refuses; a body it cannot walk to the end keeps the fields found so far.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/graph.h"

namespace tazu::fuzz {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kHeaderBytes = 72;
inline constexpr size_t kEntryBytes = 24;
inline constexpr uint32_t kRegionsSection = 11;
inline constexpr uint32_t kGraphMetaSection = 6;

inline uint64_t loadLE(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    std::memcpy(&v, p, width);
    return v;
}
inline void storeLE(uint8_t* p, size_t width, uint64_t v) { std::memcpy(p, &v, width); }

struct Section {
    uint32_t type = 0;
    uint32_t flags = 0;
    Bytes body;
};

// The header's bytes (its reserved fields kept) and the sections in
// directory order.
struct File {
    Bytes header;
    std::vector<Section> sections;
};

// A file whose header and directory are framed (every body inside the
// file); nullopt otherwise.
inline std::optional<File> splitFile(std::span<const uint8_t> b) {
    if (b.size() < kHeaderBytes) return std::nullopt;
    const uint64_t count = loadLE(&b[8], 4), dir = loadLE(&b[16], 8);
    if (count == 0 || count > 64 || dir > b.size() || count * kEntryBytes > b.size() - dir) return std::nullopt;
    File f;
    f.header.assign(b.begin(), b.begin() + kHeaderBytes);
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = &b[size_t(dir + i * kEntryBytes)];
        const uint64_t at = loadLE(e + 8, 8), size = loadLE(e + 16, 8);
        if (at > b.size() || size > b.size() - at) return std::nullopt;
        f.sections.push_back({uint32_t(loadLE(e, 4)), uint32_t(loadLE(e + 4, 4)),
                              Bytes(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + size))});
    }
    return f;
}

// The header (section count, directory at 72, file size), the directory and
// the bodies back to back, as the writer lays a file out.
inline Bytes frameFile(const File& f) {
    Bytes out = f.header;
    out.resize(kHeaderBytes);
    uint64_t total = kHeaderBytes + kEntryBytes * f.sections.size();
    const uint64_t first = total;
    for (const Section& s : f.sections) total += s.body.size();
    storeLE(&out[8], 4, f.sections.size());
    storeLE(&out[16], 8, kHeaderBytes);
    storeLE(&out[24], 8, total);
    uint64_t at = first;
    for (const Section& s : f.sections) {
        uint8_t e[kEntryBytes];
        storeLE(e, 4, s.type);
        storeLE(e + 4, 4, s.flags);
        storeLE(e + 8, 8, at);
        storeLE(e + 16, 8, s.body.size());
        out.insert(out.end(), e, e + kEntryBytes);
        at += s.body.size();
    }
    for (const Section& s : f.sections) out.insert(out.end(), s.body.begin(), s.body.end());
    return out;
}

// What a field holds, which decides the values an edit tries.
enum class Kind : uint8_t {
    count,        // a record count
    length,       // a byte length: a string's, a payload's, params, data
    value,        // references, each into its own table
    region,
    string,
    symbol,
    expr,
    initializer,
    input,
    output,
    dim,          // an extent or size
    term_tag,     // constant 0, expression 1
    dtype,
    rank,
    source,
    op_code,
    code,         // a small code: an operator, a pad mode, a flag byte, a role kind
    axis,         // i32
    attr_count,   // a count attribute: stride, pad, groups, k, FFT size, trips
    attr_f32,     // a scale, epsilon, frequency
    graph_count,  // one of graph_meta's eleven counts
};

struct FieldRef {
    uint32_t section = 0;  // index into File::sections
    uint32_t at = 0;       // offset in the body
    uint8_t width = 0;
    Kind kind = Kind::count;
};

enum class TableKind : uint8_t { nodes, regions, values, other };

// Records counted by a u32 and stored back to back. `lengths` are the u32
// byte lengths that enclose the table (a node's payload length) and grow
// with it.
struct Table {
    uint32_t section = 0;
    uint32_t count_at = 0;
    TableKind kind = TableKind::other;
    std::vector<std::pair<uint32_t, uint32_t>> records;  // [begin, end) in the body
    uint32_t end = 0;                                   // where an appended record goes
    std::vector<uint32_t> lengths;
};

// The graph counts' tables, in graph_meta order.
enum Count : uint8_t { kValues, kNodes, kRegions, kInitializers, kInputs, kOutputs, kSymbols, kExprs, kMetadata,
                       kDebugNames, kAliases, kCountKinds };

struct Layout {
    File file;
    std::vector<FieldRef> fields;
    std::vector<Table> tables;
    uint32_t counts[kCountKinds] = {};
    uint32_t strings = 0;
    bool whole = true;  // every body and payload walked to its exact end
};

namespace layout_detail {

// A cursor over one body; any overrun stops the walk of that body.
struct Cursor {
    Layout& l;
    uint32_t section;
    const Bytes& b;
    size_t at = 0;
    size_t limit;
    bool ok = true;

    Cursor(Layout& lay, uint32_t s) : l(lay), section(s), b(lay.file.sections[s].body), limit(b.size()) {}

    bool has(size_t n) {
        ok = ok && n <= limit - at;
        return ok;
    }
    uint64_t field(uint8_t width, Kind k) {
        if (!has(width)) return 0;
        l.fields.push_back({section, uint32_t(at), width, k});
        const uint64_t v = loadLE(&b[at], width);
        at += width;
        return v;
    }
    void skip(uint64_t n) {
        if (has(n)) at += size_t(n);
    }
    // A counted table whose records `each` walks; returns its count.
    template <class F>
    uint32_t table(TableKind kind, std::vector<uint32_t> lengths, F each) {
        const uint32_t count_at = uint32_t(at);
        const uint32_t n = uint32_t(field(4, Kind::count));
        Table t{section, count_at, kind, {}, uint32_t(at), std::move(lengths)};
        for (uint32_t i = 0; i < n && ok; ++i) {
            const size_t begin = at;
            each();
            if (ok) t.records.push_back({uint32_t(begin), uint32_t(at)});
        }
        t.end = uint32_t(at);
        if (ok) l.tables.push_back(std::move(t));
        return n;
    }
    void term(Kind constant_kind) {
        const uint64_t tag = field(1, Kind::term_tag);
        skip(7);
        field(8, tag == 1 ? Kind::expr : constant_kind);
    }
};

inline std::optional<OpTag> opOfCode(uint8_t code) {
    switch (code) {
#define TAZU_X(name, num, member, payload, inputs, file, c) \
    case file: return OpTag::name;
        TAZU_OP_LIST(TAZU_X)
#undef TAZU_X
    }
    return std::nullopt;
}

inline void optionalAxis(Cursor& c) {
    if (c.field(1, Kind::code) != 0) c.field(4, Kind::axis);
}
inline void symbolic(Cursor& c, const std::vector<uint32_t>& len) {
    c.table(TableKind::other, len, [&] { c.term(Kind::dim); });
}
inline void window(Cursor& c) {
    for (int i = 0; i < 3; ++i) c.field(4, Kind::attr_count);
}
inline void counts(Cursor& c, int n) {
    for (int i = 0; i < n; ++i) c.field(8, Kind::attr_count);
}

// One operation's payload; `len` is where the node keeps its length.
inline void payload(Cursor& c, OpTag tag, const std::vector<uint32_t>& len) {
    switch (tag) {
        case OpTag::MatMul:
        case OpTag::MatMulNT: c.field(4, Kind::attr_f32), c.field(4, Kind::attr_f32); return;
        case OpTag::ElemwiseBinary:
        case OpTag::Unary:
        case OpTag::LSTMCell: c.field(1, Kind::code); return;
        case OpTag::Softmax:
        case OpTag::Concat:
        case OpTag::ViewUnsqueeze:
        case OpTag::ArgMax:
        case OpTag::Dim:
        case OpTag::Iota: c.field(4, Kind::axis); return;
        case OpTag::Conv1D: counts(c, 4), c.field(1, Kind::code), counts(c, 1); return;
        case OpTag::Conv2D: counts(c, 8), c.field(1, Kind::code), counts(c, 1); return;
        case OpTag::LayerNorm:
        case OpTag::RMSNorm: c.field(4, Kind::attr_f32), symbolic(c, len); return;
        case OpTag::Reduce: c.field(1, Kind::code), optionalAxis(c); return;
        case OpTag::ViewReshape: symbolic(c, len); return;
        case OpTag::ViewSqueeze: optionalAxis(c); return;
        case OpTag::ViewSliceND:
            c.table(TableKind::other, len, [&] { c.field(8, Kind::dim); });
            symbolic(c, len);
            return;
        case OpTag::RoPE1D:
            for (int i = 0; i < 3; ++i) c.field(4, Kind::attr_f32);
            return;
        case OpTag::Attention:
            c.field(4, Kind::attr_f32), window(c), c.field(4, Kind::attr_f32), c.field(1, Kind::code);
            return;
        case OpTag::Cast: c.field(1, Kind::dtype); return;
        case OpTag::If: c.field(4, Kind::region), c.field(4, Kind::region); return;
        case OpTag::Loop:
            c.field(4, Kind::region), counts(c, 1), c.field(4, Kind::axis), c.field(1, Kind::code);
            c.table(TableKind::other, len, [&] { c.field(4, Kind::value); });
            return;
        case OpTag::STFT: counts(c, 2), c.field(1, Kind::code); return;
        case OpTag::RelPosMHA:
            c.field(4, Kind::attr_f32), c.field(1, Kind::code), window(c), counts(c, 1), c.field(4, Kind::attr_f32);
            return;
        case OpTag::Gather: c.field(4, Kind::axis), counts(c, 1); return;
        case OpTag::TopK:
            counts(c, 1), c.field(4, Kind::axis), c.field(1, Kind::code);
            c.table(TableKind::other, len, [&] { c.field(4, Kind::value); });
            return;
        case OpTag::Copy:
        case OpTag::ViewTranspose2D:
        case OpTag::SequenceAppend:
        case OpTag::RFFT:
        case OpTag::ScatterRow: return;
    }
}

inline void node(Cursor& c) {
    const uint8_t code = uint8_t(c.field(1, Kind::op_code));
    c.skip(3);
    c.field(4, Kind::value);
    const uint32_t len_at = uint32_t(c.at + 4);
    // The input count, then the payload length, then the inputs.
    const size_t count_at = c.at;
    const uint32_t n = uint32_t(c.field(4, Kind::count));
    const uint32_t len = uint32_t(c.field(4, Kind::length));
    Table inputs{c.section, uint32_t(count_at), TableKind::other, {}, 0, {}};
    for (uint32_t i = 0; i < n && c.ok; ++i) {
        const size_t begin = c.at;
        c.field(4, Kind::value);
        if (c.ok) inputs.records.push_back({uint32_t(begin), uint32_t(c.at)});
    }
    inputs.end = uint32_t(c.at);
    if (!c.ok || !c.has(len)) return;
    c.l.tables.push_back(std::move(inputs));
    const size_t outer = c.limit, end = c.at + len;
    const std::optional<OpTag> tag = opOfCode(code);
    c.limit = end;
    if (tag) payload(c, *tag, {len_at});
    c.l.whole = c.l.whole && tag && c.ok && c.at == end;
    c.limit = outer;
    c.ok = true;  // a payload of another layout still leaves the next node where its length says
    c.at = end;
}

inline uint32_t nodeBlock(Cursor& c) { return c.table(TableKind::nodes, {}, [&] { node(c); }); }

// The signature's inputs or outputs: counted at `count_at`, stored from the cursor on.
inline uint32_t namedValues(Cursor& c, uint32_t count_at) {
    const uint32_t n = uint32_t(loadLE(&c.b[count_at], 4));
    Table t{c.section, count_at, TableKind::other, {}, 0, {}};
    for (uint32_t i = 0; i < n && c.ok; ++i) {
        const size_t begin = c.at;
        c.field(4, Kind::string), c.field(4, Kind::value);
        if (c.ok) t.records.push_back({uint32_t(begin), uint32_t(c.at)});
    }
    t.end = uint32_t(c.at);
    if (c.ok) c.l.tables.push_back(std::move(t));
    return n;
}

inline void walkSection(Cursor& c) {
    Layout& l = c.l;
    const uint32_t s = c.section;
    uint32_t* n = l.counts;
    switch (l.file.sections[s].type) {
        case 1:
            l.strings = c.table(TableKind::other, {}, [&] { c.skip(c.field(4, Kind::length)); });
            return;
        case 2:
            n[kInitializers] = c.table(TableKind::other, {}, [&] {
                c.field(1, Kind::code), c.field(1, Kind::dtype), c.field(1, Kind::dtype), c.skip(1);
                c.field(4, Kind::string), c.field(4, Kind::attr_count), c.field(4, Kind::attr_count);
                c.field(4, Kind::axis);
                const uint64_t params = c.field(4, Kind::length), data = c.field(8, Kind::length);
                c.skip(params);
                c.skip(data);
            });
            return;
        case 3:
            n[kValues] = c.table(TableKind::values, {}, [&] {
                c.field(1, Kind::dtype), c.field(1, Kind::rank), c.field(1, Kind::source), c.skip(1);
                c.field(4, Kind::initializer);
                c.table(TableKind::other, {}, [&] { c.term(Kind::dim); });
            });
            return;
        case 4: n[kNodes] = nodeBlock(c); return;
        case 5:
            c.field(4, Kind::count), c.field(4, Kind::count);
            if (!c.ok) return;
            n[kInputs] = namedValues(c, 0);
            n[kOutputs] = namedValues(c, 4);
            return;
        case 6:
            for (int i = 0; i < kCountKinds; ++i) c.field(4, Kind::graph_count);
            return;
        case 7: n[kSymbols] = c.table(TableKind::other, {}, [&] { c.field(4, Kind::string); }); return;
        case 8:
            n[kExprs] = c.table(TableKind::other, {}, [&] {
                c.field(1, Kind::code), c.skip(3), c.field(4, Kind::symbol), c.term(Kind::dim), c.term(Kind::dim);
            });
            return;
        case 9:
            n[kMetadata] = c.table(TableKind::other, {}, [&] { c.field(4, Kind::string), c.field(4, Kind::string); });
            return;
        case 10:
            n[kDebugNames] = c.table(TableKind::other, {}, [&] { c.field(4, Kind::value), c.field(4, Kind::string); });
            return;
        case kRegionsSection:
            n[kRegions] = c.table(TableKind::regions, {}, [&] {
                nodeBlock(c);
                c.table(TableKind::other, {}, [&] { c.field(4, Kind::value); });
            });
            return;
        case 12:
            n[kAliases] = c.table(TableKind::other, {}, [&] { c.field(4, Kind::input), c.field(4, Kind::output); });
            return;
        case 13:
            c.table(TableKind::other, {}, [&] {
                c.field(4, Kind::input), c.field(1, Kind::code), c.field(1, Kind::code), c.field(1, Kind::code);
                c.field(1, Kind::code), c.field(4, Kind::symbol), c.field(4, Kind::attr_count);
            });
            return;
    }
}

inline void section(Layout& l, uint32_t s) {
    Cursor c(l, s);
    walkSection(c);
    l.whole = l.whole && c.ok && c.at == c.b.size();
}

}  // namespace layout_detail

// Every field and table of the file's sections, and the table counts.
inline Layout walk(File f) {
    Layout l;
    l.file = std::move(f);
    for (uint32_t s = 0; s < l.file.sections.size(); ++s) layout_detail::section(l, s);
    return l;
}

// The graph counts set to the tables' lengths, where graph_meta is whole.
inline void settleGraphCounts(Layout& l) {
    for (Section& s : l.file.sections)
        if (s.type == kGraphMetaSection && s.body.size() == 4 * kCountKinds)
            for (int i = 0; i < kCountKinds; ++i) storeLE(&s.body[4 * size_t(i)], 4, l.counts[i]);
}

// Table t grows by one record, `bytes`, put at `at` (a record boundary or
// the table's end), or shrinks by its record `i`; its count and the lengths
// enclosing it follow. The layout's fields and tables are stale afterwards:
// walk the file again.
inline void insertRecord(Layout& l, const Table& t, uint32_t at, const Bytes& bytes) {
    Bytes& body = l.file.sections[t.section].body;
    body.insert(body.begin() + at, bytes.begin(), bytes.end());
    storeLE(&body[t.count_at], 4, loadLE(&body[t.count_at], 4) + 1);
    for (uint32_t len : t.lengths) storeLE(&body[len], 4, loadLE(&body[len], 4) + bytes.size());
}
inline void removeRecord(Layout& l, const Table& t, size_t i) {
    Bytes& body = l.file.sections[t.section].body;
    const auto [begin, end] = t.records[i];
    body.erase(body.begin() + begin, body.begin() + end);
    storeLE(&body[t.count_at], 4, loadLE(&body[t.count_at], 4) - 1);
    for (uint32_t len : t.lengths) storeLE(&body[len], 4, loadLE(&body[len], 4) - (end - begin));
}

}  // namespace tazu::fuzz
