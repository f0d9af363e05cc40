// Writes the fuzzing seed corpus: package files made by the writer (an
// empty package, the sample that uses every operation, nested regions, If
// and Loop bodies, a region nothing names, long expression chains). With
// --hostile it writes instead the hostile files kept in tests/fuzz/corpus:
// valid files patched into cycles, wrapping producer counts, counts far
// beyond the bytes, names repeated thousands of times, and regions nothing
// names whose nodes read values far beyond the table. Every file written
// must walk whole through the structure-aware mutator's layout, else the
// mutator has fallen behind the format.
//
//   make_seeds DIR            seeds made by the writer
//   make_seeds --hostile DIR  the hostile corpus
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/package_layout.h"
#include "package/sample_packages.h"
#include "package/tazu_file/writer.h"
#include "tazu.h"

namespace {

using namespace tazu;
using tazu::test::copyBase;
using tazu::test::CopyBase;
using tazu::test::opOf;
using tazu::test::PackageMaker;
using Bytes = std::vector<uint8_t>;

int failures = 0;

void save(const std::string& dir, const char* name, const Bytes& b) {
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
        ++failures;
    }
}

// A seed, which the mutator's layout must frame again to the same bytes and
// walk to the end of every body.
void saveSeed(const std::string& dir, const char* name, const Bytes& b) {
    const std::optional<fuzz::File> f = fuzz::splitFile(b);
    if (!f || fuzz::frameFile(*f) != b || !fuzz::walk(*f).whole) {
        std::fprintf(stderr, "make_seeds: %s does not walk whole through the mutator's layout\n", name);
        ++failures;
    }
    save(dir, name, b);
}

Bytes encode(const tazu_file::Package& p) {
    Result<tazu_file::ByteSink> s = tazu_file::encodePackage(p);
    if (!s) {
        std::fprintf(stderr, "make_seeds: package refused: %s\n", errorName(s.error()));
        ++failures;
        return {};
    }
    return Bytes(s->bytes().begin(), s->bytes().end());
}

uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t get64(const Bytes& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
void set32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void set64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Offset of the body of section `type`.
size_t sectionAt(const Bytes& b, uint32_t type) {
    for (uint32_t i = 0; i < get32(b, 8); ++i)
        if (get32(b, 72 + 24 * i) == type) return size_t(get64(b, 72 + 24 * i + 8));
    return 0;
}

// Offset of the (only) occurrence of a 64-bit marker.
size_t find64(const Bytes& b, uint64_t marker) {
    for (size_t i = 0; i + 8 <= b.size(); ++i)
        if (get64(b, i) == marker) return i;
    std::fprintf(stderr, "make_seeds: marker not found\n");
    ++failures;
    return 0;
}

// Below the reader's bound on trip counts, so a loop may carry one; as 8-byte
// patterns they occur nowhere else in these small files.
constexpr uint64_t kMarkerA = 0xABCDE1;
constexpr uint64_t kMarkerB = 0xFEDCB7;

// Region i runs a Loop over region i+1 (trip counts mark regions 0 and 1);
// the innermost copies x.
// The markers found in `b` set to a trip count of 2: a loop that claims
// more trips than the reader allows would be refused for that alone.
Bytes settleTrips(Bytes b) {
    for (size_t i = 0; i + 8 <= b.size(); ++i)
        if (get64(b, i) == kMarkerA || get64(b, i) == kMarkerB) set64(b, i, 2);
    return b;
}

void nestedLoops(PackageMaker& m, uint32_t depth) {
    const CopyBase b = copyBase(m);
    std::vector<uint32_t> outs(depth);
    for (uint32_t i = 0; i < depth; ++i) outs[i] = m.produced(DType::f32, 2);
    for (uint32_t i = 0; i < depth; ++i) {
        Op op = opOf(OpTag::Loop);
        op.loop.body_region = i + 1;
        op.loop.static_max_trip_count = i == 0 ? kMarkerA : i == 1 ? kMarkerB : 1;
        Node n = i + 1 == depth ? m.makeNode(opOf(OpTag::Copy), {b.x}, outs[i]) : m.makeNode(op, {b.x}, outs[i]);
        m.region({n}, {outs[i]});
    }
    Op op = opOf(OpTag::Loop);
    op.loop.body_region = 0;
    op.loop.static_max_trip_count = 2;
    m.node(op, {b.x}, m.produced(DType::f32, 2));
}

// x: f32 [2, 3] and cond: i32 [1]; regions 0 and 1 take tanh(x) and a copy
// of x, for an If.
struct Branches {
    uint32_t x, cond, then_out, else_out;
};

Branches branches(PackageMaker& m) {
    Branches b;
    b.x = m.input("x", DType::f32, PackageMaker::constants({2, 3}));
    b.cond = m.input("cond", DType::i32, PackageMaker::constants({1}));
    b.then_out = m.produced(DType::f32, 2);
    b.else_out = m.produced(DType::f32, 2);
    Op tanh = opOf(OpTag::Unary);
    tanh.unary = {UnaryOp::tanh};
    m.region({m.makeNode(tanh, {b.x}, b.then_out)}, {b.then_out});
    m.region({m.makeNode(opOf(OpTag::Copy), {b.x}, b.else_out)}, {b.else_out});
    return b;
}

Node ifOver(PackageMaker& m, const Branches& b, uint32_t out) {
    Op op = opOf(OpTag::If);
    op.if_ = {0, 1};
    return m.makeNode(op, {b.cond, b.then_out, b.else_out}, out);
}

// y = if cond then tanh(x) else x; `unreferenced` adds a region without
// nodes that nothing names (the builder writes one for a region left unused).
void ifElse(PackageMaker& m, bool unreferenced) {
    const Branches b = branches(m);
    const uint32_t y = m.produced(DType::f32, 2);
    m.appendNode(m.pkg.nodes, ifOver(m, b, y));
    m.output("y", y);
    if (unreferenced) m.region({}, {b.x});
}

// A Loop whose body holds the If: a region reached through another.
void ifInLoop(PackageMaker& m) {
    const Branches b = branches(m);
    const uint32_t chosen = m.produced(DType::f32, 2);
    const uint32_t body = m.region({ifOver(m, b, chosen)}, {chosen});
    Op op = opOf(OpTag::Loop);
    op.loop = {2, std::nullopt, body, false};
    const uint32_t y = m.produced(DType::f32, 2);
    m.node(op, {b.x}, y);
    m.output("y", y);
}

// A Loop carrying x and an i32 counter that is its condition.
void loopCarried(PackageMaker& m) {
    const uint32_t x = m.input("x", DType::f32, PackageMaker::constants({2, 3}));
    const uint32_t n = m.input("n", DType::i32, PackageMaker::constants({1}));
    const uint32_t twice = m.produced(DType::f32, 2), left = m.produced(DType::i32, 1);
    Op add = opOf(OpTag::ElemwiseBinary);
    add.elemwise_binary = {ElemwiseBinaryOp::add};
    Op sub = add;
    sub.elemwise_binary = {ElemwiseBinaryOp::sub};
    const uint32_t body = m.region({m.makeNode(add, {x, x}, twice), m.makeNode(sub, {n, n}, left)}, {twice, left});
    Op op = opOf(OpTag::Loop);
    op.loop = {3, 1, body, true};
    const uint32_t y = m.produced(DType::f32, 2), k = m.produced(DType::i32, 1);
    m.node(op, {x, n}, y, {k});
    m.output("y", y);
    m.output("k", k);
}

// Expression i adds 1 to expression i+1; the last is symbol 0. An input
// names expression 0.
void exprChain(PackageMaker& m, uint32_t length) {
    copyBase(m);
    m.symbol("s");
    for (uint32_t i = 0; i + 1 < length; ++i)
        m.expr(DimExpr::binary(DimExpr::Kind::add, ShapeTerm::expr(i + 1),
                               ShapeTerm::constant(i == 0 ? kMarkerA : 1)));
    m.expr(DimExpr::sym(0));
    m.input("z", DType::f32, {ShapeTerm::expr(0)});
}

// A small decoder-shaped graph exported through the C builder, so that the
// fuzzer's runs reach the row steps: embedding lookup, rotary embedding,
// sequence append, row scatter, top-k and arg-max.
void rowOps(const std::string& path) {
    TazuContext* ctx = nullptr;
    TazuBuilder* b = nullptr;
    bool ok = tazu_context_create_cpu(1, &ctx) == TAZU_OK && tazu_builder_create(ctx, &b) == TAZU_OK;
    auto input = [&](TazuDType dt, std::vector<size_t> shape, const char* name) {
        TazuValueId v = 0;
        ok = ok && tazu_builder_input(b, dt, shape.size(), shape.data(), &v) == TAZU_OK &&
             tazu_builder_name(b, v, name) == TAZU_OK;
        return v;
    };
    auto op = [&](TazuOp code, std::vector<TazuValueId> in, TazuOpAttr attr) {
        TazuOpSpec spec{code, in.data(), in.size(), attr};
        TazuValueId v = 0;
        ok = ok && tazu_builder_op(b, &spec, &v) == TAZU_OK;
        return v;
    };
    auto output = [&](TazuValueId v, const char* name) { ok = ok && tazu_builder_mark_output(b, v, name) == TAZU_OK; };
    const TazuValueId tokens = input(TAZU_DTYPE_I32, {1, 3}, "tokens");
    const TazuValueId pos = input(TAZU_DTYPE_I32, {1, 3}, "pos");
    const TazuValueId cache = input(TAZU_DTYPE_F32, {1, 6, 2, 8}, "cache");
    const TazuValueId start = input(TAZU_DTYPE_I32, {1}, "start");
    const TazuValueId row = input(TAZU_DTYPE_I32, {1}, "row");
    TazuTensor* table = nullptr;
    const size_t table_shape[2] = {10, 16};
    TazuValueId tv = 0;
    ok = ok && tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, table_shape, nullptr, 0, &table) == TAZU_OK &&
         tazu_builder_param(b, table, &tv) == TAZU_OK;
    TazuOpAttr attr{};
    attr.gather = {0, 0};
    const TazuValueId x = op(TAZU_OP_GATHER, {tv, tokens}, attr);  // [1, 3, 16]
    attr = {};
    const size_t shape4[4] = {1, 3, 2, 8};
    attr.reshape = {shape4, 4, nullptr};
    const TazuValueId x4 = op(TAZU_OP_RESHAPE, {x}, attr);
    attr = {};
    attr.rope1d = {10000.0f, 1.0f, 1.0f};
    const TazuValueId r = op(TAZU_OP_ROPE1D, {x4, pos}, attr);
    attr = {};
    output(op(TAZU_OP_SEQUENCE_APPEND, {cache, r, start}, attr), "cache_out");
    TazuValueId values = 0, indices = 0;
    ok = ok && tazu_builder_topk(b, x, 4, -1, 1, &values, &indices) == TAZU_OK;
    output(values, "values");
    output(indices, "indices");
    attr.argmax = {-1};
    output(op(TAZU_OP_ARGMAX, {x}, attr), "argmax");
    const size_t starts[3] = {0, 0, 0}, lens[3] = {1, 1, 16}, one_row[2] = {1, 16};
    attr = {};
    attr.slice = {starts, lens, 3, nullptr};
    const TazuValueId first = op(TAZU_OP_SLICE, {x}, attr);
    attr = {};
    attr.reshape = {one_row, 2, nullptr};
    const TazuValueId src = op(TAZU_OP_RESHAPE, {first}, attr);
    attr = {};
    output(op(TAZU_OP_SCATTER_ROW, {tv, row, src}, attr), "scattered");
    ok = ok && tazu_builder_export_path_absolute(b, path.c_str()) == TAZU_OK;
    if (!ok) {
        std::fprintf(stderr, "make_seeds: the row-operation graph was refused\n");
        ++failures;
    }
    tazu_tensor_destroy(table);
    tazu_builder_destroy(b);
    tazu_context_destroy(ctx);
}

// A strided convolution less its mean over the length (a group norm written
// out), so that the fuzzer's runs reach the convolution's output tiles over
// the batch and the element-wise walk over them.
void convCentred(const std::string& path) {
    TazuContext* ctx = nullptr;
    TazuBuilder* b = nullptr;
    bool ok = tazu_context_create_cpu(1, &ctx) == TAZU_OK && tazu_builder_create(ctx, &b) == TAZU_OK;
    auto op = [&](TazuOp code, std::vector<TazuValueId> in, TazuOpAttr attr) {
        TazuOpSpec spec{code, in.data(), in.size(), attr};
        TazuValueId v = 0;
        ok = ok && tazu_builder_op(b, &spec, &v) == TAZU_OK;
        return v;
    };
    const size_t x_shape[3] = {2, 40, 1}, w_shape[3] = {4, 1, 16};
    TazuValueId x = 0, wv = 0;
    TazuTensor* w = nullptr;
    ok = ok && tazu_builder_input(b, TAZU_DTYPE_F32, 3, x_shape, &x) == TAZU_OK &&
         tazu_builder_name(b, x, "x") == TAZU_OK &&
         tazu_tensor_create(ctx, TAZU_DTYPE_F32, 3, w_shape, nullptr, 0, &w) == TAZU_OK &&
         tazu_builder_param(b, w, &wv) == TAZU_OK;
    TazuOpAttr attr{};
    attr.conv1d = {3, 1, 0, 0, 1, TAZU_PAD_ZERO};
    const TazuValueId y = op(TAZU_OP_CONV1D, {x, wv}, attr);  // [2, 13, 16]
    attr = {};
    attr.reduce = {TAZU_REDUCE_MEAN, 1, 1};
    const TazuValueId mean = op(TAZU_OP_REDUCE, {y}, attr);
    attr = {};
    attr.unsqueeze = {1};
    const TazuValueId m = op(TAZU_OP_UNSQUEEZE, {mean}, attr);
    attr = {};
    attr.elemwise = {TAZU_BINARY_SUB};
    ok = ok && tazu_builder_mark_output(b, op(TAZU_OP_ELEMWISE, {y, m}, attr), "y") == TAZU_OK &&
         tazu_builder_export_path_absolute(b, path.c_str()) == TAZU_OK;
    if (!ok) {
        std::fprintf(stderr, "make_seeds: the convolution graph was refused\n");
        ++failures;
    }
    tazu_tensor_destroy(w);
    tazu_builder_destroy(b);
    tazu_context_destroy(ctx);
}

void seeds(const std::string& dir) {
    Allocator& a = pageAllocator();
    {
        PackageMaker m(a);
        saveSeed(dir, "empty.tazu", encode(m.pkg));
    }
    {
        PackageMaker m(a);
        test::buildSample(m);
        saveSeed(dir, "sample.tazu", encode(m.pkg));
    }
    {
        PackageMaker m(a);
        copyBase(m);
        m.weight(DType::f16, {3});
        m.metadata("k", "v");
        saveSeed(dir, "small.tazu", encode(m.pkg));
    }
    {
        PackageMaker m(a);
        nestedLoops(m, 12);
        saveSeed(dir, "nested_loops.tazu", settleTrips(encode(m.pkg)));
    }
    {
        PackageMaker m(a);
        exprChain(m, 24);
        saveSeed(dir, "expr_chain.tazu", encode(m.pkg));
    }
    {
        PackageMaker m(a);
        ifElse(m, false);
        saveSeed(dir, "if_else.tazu", encode(m.pkg));
    }
    {
        PackageMaker m(a);
        ifElse(m, true);
        saveSeed(dir, "region_unreferenced.tazu", encode(m.pkg));
    }
    {
        PackageMaker m(a);
        ifInLoop(m);
        saveSeed(dir, "if_in_loop.tazu", encode(m.pkg));
    }
    {
        PackageMaker m(a);
        loopCarried(m);
        saveSeed(dir, "loop_carried.tazu", encode(m.pkg));
    }
    rowOps(dir + "/row_ops.tazu");
    convCentred(dir + "/conv_centred.tazu");
}

// `b` with one more region, which nothing names, holding one node: an
// element-wise sum of `value` with itself into value 0.
Bytes withUnreachedRegion(const Bytes& b, uint32_t value) {
    fuzz::File f = *fuzz::splitFile(b);
    Bytes body(41, 0);
    size_t at = 0;
    auto put = [&](size_t width, uint64_t v) {
        fuzz::storeLE(&body[at], width, v);
        at += width;
    };
    put(4, 1);                     // regions
    put(4, 1), put(1, 1), at += 3;  // nodes; ElemwiseBinary
    put(4, 0), put(4, 2), put(4, 1), put(4, value), put(4, value), put(1, 0);  // output, inputs, payload
    put(4, 1), put(4, 0);          // outputs
    auto regions = std::find_if(f.sections.begin(), f.sections.end(),
                                [](const fuzz::Section& s) { return s.type == fuzz::kRegionsSection; });
    if (regions == f.sections.end()) {
        f.sections.push_back({fuzz::kRegionsSection, 0, body});
    } else {
        // Appended to the table: the count goes up by one.
        fuzz::storeLE(regions->body.data(), 4, fuzz::loadLE(regions->body.data(), 4) + 1);
        regions->body.insert(regions->body.end(), body.begin() + 4, body.end());
    }
    fuzz::Layout l = fuzz::walk(std::move(f));
    fuzz::settleGraphCounts(l);
    return fuzz::frameFile(l.file);
}

// The control flow of tests/fuzz/valid: acc: f32 [4] looped through
// acc + acc three times, and cond choosing acc * acc or acc - acc.
void controlFlow(PackageMaker& m) {
    const uint32_t acc = m.input("acc", DType::f32, PackageMaker::constants({4}));
    const uint32_t cond = m.input("cond", DType::i32, PackageMaker::constants({1}));
    auto binary = [&](ElemwiseBinaryOp kind) {
        Op op = opOf(OpTag::ElemwiseBinary);
        op.elemwise_binary = {kind};
        const uint32_t out = m.produced(DType::f32, 1);
        m.region({m.makeNode(op, {acc, acc}, out)}, {out});
        return out;
    };
    const uint32_t sum = binary(ElemwiseBinaryOp::add);
    Op loop = opOf(OpTag::Loop);
    loop.loop = {3, std::nullopt, 0, false};
    const uint32_t looped = m.produced(DType::f32, 1);
    m.node(loop, {acc}, looped);
    const uint32_t product = binary(ElemwiseBinaryOp::mul), difference = binary(ElemwiseBinaryOp::sub);
    Op op = opOf(OpTag::If);
    op.if_ = {1, 2};
    const uint32_t chosen = m.produced(DType::f32, 1);
    m.node(op, {cond, product, difference}, chosen);
    m.output("looped", looped);
    m.output("chosen", chosen);
    (void)sum;
}

void hostile(const std::string& dir) {
    Allocator& a = pageAllocator();
    {
        // A region nothing names, whose node reads values beyond the table:
        // with no values at all, far beyond them, and just past them.
        PackageMaker empty(a);
        save(dir, "region_unreached_no_values.tazu", withUnreachedRegion(encode(empty.pkg), 1u << 20));
        PackageMaker m(a);
        controlFlow(m);
        const Bytes b = encode(m.pkg);
        save(dir, "region_unreached_far_value.tazu", withUnreachedRegion(b, 0x0FFFFFFF));
        save(dir, "region_unreached_past_values.tazu", withUnreachedRegion(b, uint32_t(m.pkg.values.size())));
    }
    {
        // Region 0 loops over itself.
        PackageMaker m(a);
        nestedLoops(m, 3);
        Bytes b = encode(m.pkg);
        set32(b, find64(b, kMarkerA) - 4, 0);
        save(dir, "region_self_cycle.tazu", settleTrips(b));
        // Region 1 loops back to region 0.
        b = encode(m.pkg);
        set32(b, find64(b, kMarkerB) - 4, 0);
        save(dir, "region_mutual_cycle.tazu", settleTrips(b));
    }
    {
        PackageMaker m(a);
        nestedLoops(m, 150);
        save(dir, "regions_150_deep.tazu", settleTrips(encode(m.pkg)));
    }
    {
        PackageMaker m(a);
        exprChain(m, 300);
        Bytes b = encode(m.pkg);
        save(dir, "expr_chain_300.tazu", b);
        // Expression 0's constant operand becomes a reference to itself.
        const size_t at = find64(b, kMarkerA);
        b[at - 8] = 1;
        set64(b, at, 0);
        save(dir, "expr_self_reference.tazu", b);
    }
    {
        // 257 nodes write the same value: a byte-wide producer count would wrap to 1.
        PackageMaker m(a);
        const CopyBase b = copyBase(m);
        for (int i = 0; i < 257; ++i) m.node(opOf(OpTag::Copy), {b.x}, m.produced(DType::f32, 2));
        Bytes f = encode(m.pkg);
        const size_t nodes = sectionAt(f, 4);
        for (uint32_t i = 0; i < get32(f, nodes); ++i) set32(f, nodes + 4 + 20 * i + 4, b.y);
        save(dir, "producers_258.tazu", f);
    }
    {
        // One long name referred to by thousands of entries.
        PackageMaker m(a);
        const std::string name(1500, 'n');
        for (int i = 0; i < 1500; ++i) m.metadata(name, name);
        save(dir, "name_referred_1500_times.tazu", encode(m.pkg));
    }
    {
        // A value of rank 255 (its record otherwise well formed with 8 terms).
        PackageMaker m(a);
        copyBase(m);
        m.input("r", DType::f32, std::vector<ShapeTerm>(8, ShapeTerm::constant(1)));
        Bytes f = encode(m.pkg);
        // Values: x (12 + 2 terms), y (12), then r; its rank is byte 1.
        f[sectionAt(f, 3) + 4 + 44 + 12 + 1] = 255;
        save(dir, "rank_255.tazu", f);
    }
    {
        // Counts far beyond the bytes: section count, node count, node inputs,
        // value terms, string count, tensor data length.
        PackageMaker m(a);
        const CopyBase b = copyBase(m);
        m.weight(DType::f32, {2});
        (void)b;
        const Bytes good = encode(m.pkg);
        Bytes f = good;
        set32(f, 8, 0xFFFFFFFF);
        save(dir, "section_count_huge.tazu", f);
        f = good;
        set32(f, sectionAt(f, 4), 0xFFFFFFFF);
        save(dir, "node_count_huge.tazu", f);
        f = good;
        set32(f, sectionAt(f, 4) + 4 + 8, 0x7FFFFFFF);
        save(dir, "node_inputs_huge.tazu", f);
        f = good;
        set32(f, sectionAt(f, 3) + 4 + 8, 0x7FFFFFFF);
        save(dir, "value_terms_huge.tazu", f);
        f = good;
        set32(f, sectionAt(f, 1), 0xFFFFFFFF);
        save(dir, "string_count_huge.tazu", f);
        f = good;
        set64(f, sectionAt(f, 2) + 4 + 24, 0x7FFFFFFFFFFFFFFFull);
        save(dir, "tensor_data_length_huge.tazu", f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) {
        seeds(argv[1]);
    } else if (argc == 3 && std::strcmp(argv[1], "--hostile") == 0) {
        hostile(argv[2]);
    } else {
        std::fprintf(stderr, "usage: make_seeds [--hostile] DIR\n");
        return 2;
    }
    return failures == 0 ? 0 : 1;
}
