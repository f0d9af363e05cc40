// The package fuzzer's structure-aware mutation: the file is split into its
// sections and walked into fields and tables (package_layout.h), then one
// field is set to a value its kind makes interesting (a reference just past
// its table or far beyond it, an extent of 0 or 2^32, an unknown code, a NaN
// scale), or one record is copied or dropped (a node into another node list,
// a region to the end of the table, where nothing names it; a node beside
// itself with a value of its own, one reader moved to it), and the file is
// framed again with its counts, lengths and graph counts agreeing, so that
// the mutation reaches the checks behind the framing. Byte mutations stay:
// on the whole file, or on one section body framed again.
#pragma once
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz/package_layout.h"

namespace tazu::fuzz {

// xorshift64 from libFuzzer's seed.
class Rng {
public:
    explicit Rng(uint32_t seed) : s_(uint64_t(seed) * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    bool oneIn(uint64_t n) { return below(n) == 0; }
    template <class T, size_t N>
    T pick(const T (&a)[N]) {
        return a[below(N)];
    }

private:
    uint64_t s_;
};

// The table a reference of kind `k` indexes, by its length; none for other kinds.
inline std::optional<uint64_t> tableLength(const Layout& l, Kind k) {
    switch (k) {
        case Kind::value: return l.counts[kValues];
        case Kind::region: return l.counts[kRegions];
        case Kind::string: return l.strings;
        case Kind::symbol: return l.counts[kSymbols];
        case Kind::expr: return l.counts[kExprs];
        case Kind::initializer: return l.counts[kInitializers];
        case Kind::input: return l.counts[kInputs];
        case Kind::output: return l.counts[kOutputs];
        default: return std::nullopt;
    }
}

inline uint64_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A new value for field `f`, which holds `cur`.
inline uint64_t fieldValue(Rng& r, const Layout& l, const FieldRef& f, uint64_t cur) {
    constexpr uint64_t kMax = ~uint64_t(0);
    if (const std::optional<uint64_t> n = tableLength(l, f.kind)) {
        if (*n && r.oneIn(2)) return r.below(*n);
        const uint64_t far[] = {*n, *n + 1, *n ? *n - 1 : 0, 1u << 20, 0x0FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
        return r.pick(far);
    }
    switch (f.kind) {
        case Kind::count:
        case Kind::length:
        case Kind::graph_count: {
            const uint64_t v[] = {cur + 1, cur - 1, 0, cur * 2, cur + r.below(64), 0x7FFFFFFF, 0xFFFFFFFF,
                                  uint64_t(1) << 40, kMax};
            return r.pick(v);
        }
        case Kind::dim:
        case Kind::attr_count: {
            const uint64_t v[] = {0, 1, 2, 3, 4, 7, 8, 16, 32, 33, 64, 1u << 16, 1u << 24, (1u << 24) + 1,
                                  uint64_t(1) << 31, uint64_t(1) << 32, uint64_t(1) << 62, kMax, cur + 1, cur - 1,
                                  cur * 2, cur / 2};
            return r.pick(v);
        }
        case Kind::term_tag: return r.pick({0, 1, 2, 255});
        case Kind::dtype: return r.oneIn(8) ? 255 : r.below(7);
        case Kind::rank: return r.oneIn(8) ? 255 : r.below(10);
        case Kind::source: return r.below(4);
        case Kind::op_code: return r.oneIn(16) ? 255 : r.below(36);
        case Kind::code: return r.oneIn(4) ? cur ^ 1 : r.oneIn(8) ? 255 : r.below(13);
        case Kind::axis: {
            const int32_t v[] = {-9, -3, -2, -1, 0, 1, 2, 3, 7, 8, 9, std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max()};
            return uint32_t(r.pick(v));
        }
        case Kind::attr_f32: {
            const float inf = std::numeric_limits<float>::infinity();
            const float v[] = {0.0f, -0.0f, -1.0f, 1.0f, 0.5f, 1e-30f, 1e30f, inf, -inf, std::nanf(""), FLT_MAX,
                               FLT_TRUE_MIN};
            return floatBits(r.pick(v));
        }
        default: return r.next();
    }
}

inline bool isReference(Kind k) { return k >= Kind::value && k <= Kind::output; }

// Sets one field, half the time a reference, among the fields in
// [from, to) of section `section` when one is given.
inline bool editField(Rng& r, Layout& l, std::optional<uint32_t> section = std::nullopt, uint32_t from = 0,
                      uint32_t to = 0) {
    std::vector<size_t> pool;
    const bool refs = r.oneIn(2);
    for (size_t i = 0; i < l.fields.size(); ++i) {
        const FieldRef& f = l.fields[i];
        if (section && (f.section != *section || f.at < from || f.at >= to)) continue;
        if (!refs || isReference(f.kind)) pool.push_back(i);
    }
    if (pool.empty()) return false;
    const FieldRef& f = l.fields[pool[r.below(pool.size())]];
    uint8_t* p = &l.file.sections[f.section].body[f.at];
    storeLE(p, f.width, fieldValue(r, l, f, loadLE(p, f.width)));
    return true;
}

// A table of kind `k`, or any table when `k` is absent.
inline const Table* pickTable(Rng& r, const Layout& l, std::optional<TableKind> k) {
    std::vector<const Table*> pool;
    for (const Table& t : l.tables)
        if (!k || t.kind == *k) pool.push_back(&t);
    return pool.empty() ? nullptr : pool[r.below(pool.size())];
}

// A third of the time the region table, a third a node list, else any table.
inline const Table* pickSource(Rng& r, const Layout& l) {
    const uint64_t which = r.below(3);
    const Table* t = which == 0 ? pickTable(r, l, TableKind::regions)
                     : which == 1 ? pickTable(r, l, TableKind::nodes)
                                  : nullptr;
    return t ? t : pickTable(r, l, std::nullopt);
}

// Copies one record to a record boundary of its table (a node to any node
// list), then, half the time, edits a field of the copy. Returns false when
// there is nothing to copy.
inline bool copyRecord(Rng& r, Layout& l) {
    const Table* from = pickSource(r, l);
    if (!from || from->records.empty()) return false;
    const auto [b, e] = from->records[r.below(from->records.size())];
    const Bytes& body = l.file.sections[from->section].body;
    const Bytes rec(body.begin() + b, body.begin() + e);
    const Table* to = from->kind == TableKind::nodes ? pickTable(r, l, TableKind::nodes) : from;
    const uint32_t at = to->records.empty() || r.oneIn(2) ? to->end : to->records[r.below(to->records.size())].first;
    const uint32_t section = to->section;
    insertRecord(l, *to, at, rec);
    l = walk(std::move(l.file));
    if (r.oneIn(2)) editField(r, l, section, at, at + uint32_t(rec.size()));
    return true;
}

// Copies a node to just after itself with an output value of its own (a
// copy of its value's record, appended to the values table) and moves one
// reader of its value to the copy's: the same computation twice, both read
// (two products of one input, say). False when there is nothing to copy.
inline bool duplicateNode(Rng& r, Layout& l) {
    const Table* nodes = pickTable(r, l, TableKind::nodes);
    const Table* values = pickTable(r, l, TableKind::values);
    if (!nodes || !values || nodes->records.empty() || nodes->section == values->section) return false;
    const auto [b, e] = nodes->records[r.below(nodes->records.size())];
    if (e - b < 8) return false;
    const Bytes& nbody = l.file.sections[nodes->section].body;
    const uint32_t v = uint32_t(loadLE(&nbody[b + 4], 4));  // after the op code and its padding
    if (v >= values->records.size()) return false;
    const uint32_t copy = uint32_t(values->records.size());
    // The readers: value fields other than a node's own output.
    std::vector<FieldRef> readers;
    for (const FieldRef& f : l.fields) {
        if (f.kind != Kind::value || f.width != 4 || loadLE(&l.file.sections[f.section].body[f.at], 4) != v)
            continue;
        bool output = false;
        for (const Table& t : l.tables)
            if (t.kind == TableKind::nodes && t.section == f.section)
                for (const auto& rec : t.records) output = output || rec.first + 4 == f.at;
        if (!output) readers.push_back(f);
    }
    if (!readers.empty()) {
        const FieldRef& f = readers[r.below(readers.size())];
        storeLE(&l.file.sections[f.section].body[f.at], 4, copy);
    }
    Bytes node(nbody.begin() + b, nbody.begin() + e);
    storeLE(&node[4], 4, copy);
    const Bytes& vbody = l.file.sections[values->section].body;
    const Bytes value(vbody.begin() + values->records[v].first, vbody.begin() + values->records[v].second);
    const Table node_table = *nodes, value_table = *values;  // the inserts change the layout
    insertRecord(l, node_table, e, node);
    insertRecord(l, value_table, value_table.end, value);
    return true;
}

inline bool dropRecord(Rng& r, Layout& l) {
    const Table* t = pickSource(r, l);
    if (!t || t->records.empty()) return false;
    removeRecord(l, *t, r.below(t->records.size()));
    return true;
}

// One section body through libFuzzer's byte mutations, `room` bytes of growth allowed.
inline bool mutateBody(Rng& r, Layout& l, size_t room, size_t (*bytes)(uint8_t*, size_t, size_t)) {
    if (l.file.sections.empty()) return false;
    Bytes& body = l.file.sections[r.below(l.file.sections.size())].body;
    const size_t n = body.size();
    if (n == 0) return false;
    body.resize(n + room + 1);
    body.resize(bytes(body.data(), n, n + room + 1));
    return true;
}

// Mutates data[0, size) in place within max_size; `bytes` is libFuzzer's
// own mutation (LLVMFuzzerMutate). Returns the new size.
inline size_t mutatePackage(uint8_t* data, size_t size, size_t max_size, uint32_t seed,
                            size_t (*bytes)(uint8_t*, size_t, size_t)) {
    Rng r(seed);
    const uint64_t choice = r.below(8);
    std::optional<File> file = choice < 2 ? std::nullopt : splitFile({data, size});
    if (!file) return bytes(data, size, max_size);
    Layout l = walk(std::move(*file));
    bool done = false;
    if (choice == 2) {
        done = mutateBody(r, l, max_size > size ? std::min<size_t>(max_size - size, 256) : 0, bytes);
    } else if (choice < 6) {
        done = editField(r, l);
    } else {
        const uint64_t how = r.below(6);
        done = how < 2 ? dropRecord(r, l) : how == 2 ? duplicateNode(r, l) : copyRecord(r, l);
        // The graph counts follow the tables.
        if (done) {
            l = walk(std::move(l.file));
            settleGraphCounts(l);
        }
    }
    const Bytes out = frameFile(l.file);
    if (!done || out.size() > max_size) return bytes(data, size, max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

}  // namespace tazu::fuzz
