// In-memory packages for tests and for the fuzzing seed corpus: a small
// maker that appends owned records, and a sample that uses every operation,
// regions, symbols, roles, aliases and both initializer encodings.
#pragma once
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "package/tazu_file/format.h"
#include "package/tazu_file/node_records.h"

namespace tazu::test {

using tazu_file::Package;

// Builds a Package record by record, with every call that makes something handing back its index
// for later calls to use. Values, initializers, symbols, expressions and regions each count from
// zero in their own table, so an index means something only in the table it came from. Control
// runs bottom up: symbols and expressions first, then the values whose shapes use them, then
// regions, then the nodes that refer to all of these. Strings, arrays and nodes are copied through
// the one allocator, which must therefore outlive the maker. The free functions below drive a
// maker to fill ready-made packages.
class PackageMaker {
public:
    // The allocator is held by reference and also given to the package, so records copied here and
    // the package's own tables draw on the same one. A test that counts live allocations has to
    // let the maker go out of scope first.
    explicit PackageMaker(Allocator& a) : a_(a), pkg(a) {}

    Allocator& allocator() { return a_; }

    // Inputs, weights and produced values share this one numbering: after one input and one
    // weight, the next value is 2. The rank is stored apart from the terms and is not checked
    // against them, so the caller keeps the two in step when it gives terms.
    uint32_t value(DType dt, uint8_t rank, ValueSource src, std::vector<ShapeTerm> terms,
                   std::optional<uint32_t> init = std::nullopt) {
        ValueRecord v;
        v.dtype = dt;
        v.rank = rank;
        v.source = src;
        v.initializer_index = init;
        // The terms vector dies on return, so the record needs its own copy.
        v.shape_terms = *tazu_file::dupTerms(a_, terms);
        (void)pkg.values.push(v);
        return uint32_t(pkg.values.size() - 1);
    }
    // Leaves the terms empty: the value has an element type and a rank but no stored shape. A test
    // that wants a stored shape on a result calls value() with the produced source instead.
    uint32_t produced(DType dt, uint8_t rank) { return value(dt, rank, ValueSource::produced, {}); }

    static std::vector<ShapeTerm> constants(std::initializer_list<uint64_t> shape) {
        std::vector<ShapeTerm> t;
        for (uint64_t e : shape) t.push_back(ShapeTerm::constant(e));
        return t;
    }

    // Takes the rank from the number of terms. The returned number is the value's index, not the
    // position in pkg.inputs; the two agree only while inputs are the first values made.
    uint32_t input(std::string_view name, DType dt, std::vector<ShapeTerm> terms) {
        const uint32_t v = value(dt, uint8_t(terms.size()), ValueSource::public_input, terms);
        (void)pkg.inputs.push({*tazu_file::dupString(a_, name), v});
        return v;
    }
    // Outputs are positional: the order of these calls fixes the output numbers that alias()
    // takes.
    void output(std::string_view name, uint32_t v) { (void)pkg.outputs.push({*tazu_file::dupString(a_, name), v}); }

    // Returns an initializer index, which is not usable as a value until value() ties it to a type
    // and shape.
    uint32_t plainInitializer(DType dt, std::vector<uint8_t> data) {
        tazu_file::Initializer init;
        init.encoding = tazu_file::TensorEncoding::plainOf(dt);
        init.data = *tazu_file::dupBytes(a_, data);
        (void)pkg.initializers.push(init);
        return uint32_t(pkg.initializers.size() - 1);
    }
    // Blocks are fixed at 32 elements of logical type f32; the caller supplies bytes per block and
    // must size the data to match. For example 64 elements make 2 blocks, which at 34 bytes each
    // need 68 bytes.
    uint32_t quantInitializer(std::string_view scheme, uint32_t block_bytes, int32_t axis, std::vector<uint8_t> data,
                              std::vector<uint8_t> params = {}) {
        tazu_file::Initializer init;
        init.encoding.kind = tazu_file::TensorEncoding::Kind::quantized;
        init.encoding.quantized.scheme = *tazu_file::dupString(a_, scheme);
        init.encoding.quantized.params = *tazu_file::dupBytes(a_, params);
        init.encoding.quantized.block_elems = 32;
        init.encoding.quantized.block_bytes = block_bytes;
        init.encoding.quantized.quant_axis = axis;
        init.encoding.quantized.logical_dtype = DType::f32;
        init.data = *tazu_file::dupBytes(a_, data);
        (void)pkg.initializers.push(init);
        return uint32_t(pkg.initializers.size() - 1);
    }
    // A plain weight value with its initializer; bytes follow a simple pattern.
    uint32_t weight(DType dt, std::initializer_list<uint64_t> shape) {
        // Starting at 1 makes an empty shape a single element, while a zero extent gives no data
        // at all.
        size_t n = 1;
        for (uint64_t e : shape) n *= size_t(e);
        // Counts one block per element, so this suits plain types only. Quantized weights go
        // through quantInitializer() and value() instead.
        std::vector<uint8_t> data(n * dtypeInfo(dt).block_bytes);
        // The cast wraps modulo 256: the bytes run 3, 10, 17 and so on, reach 255 at i = 36 and go
        // on with 6 at i = 37.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
        const uint32_t init = plainInitializer(dt, data);
        return value(dt, uint8_t(shape.size()), ValueSource::initializer, constants(shape), init);
    }

    // A node whose arrays are owned copies (from the package's allocator).
    Node makeNode(const Op& op, std::vector<uint32_t> inputs, uint32_t output, std::vector<uint32_t> extra = {}) {
        // This node only views the parameter vectors and whatever arrays the caller's op points
        // at. The clone is what makes it fit to return, so those arrays need to live no longer
        // than this call.
        Node n;
        n.op = op;
        n.inputs = inputs;
        n.extra_outputs = extra;
        n.output = output;
        return *tazu_file::cloneNode(a_, n);
    }
    // Appends to the main graph. The output value must exist already, since only its index is
    // passed; nodes meant for a region go through makeNode() and region() instead.
    void node(const Op& op, std::vector<uint32_t> inputs, uint32_t output, std::vector<uint32_t> extra = {}) {
        appendNode(pkg.nodes, makeNode(op, std::move(inputs), output, std::move(extra)));
    }
    // Takes nodes from makeNode() and stores them in the given order. Make the region before the
    // If or Loop node, whose op needs the returned index.
    uint32_t region(std::vector<Node> nodes, std::vector<uint32_t> outputs) {
        Region r;
        for (Node& n : nodes) appendNode(r.nodes, n);
        // With no outputs the region keeps its default empty span, which avoids an allocation and
        // a copy of zero elements.
        if (!outputs.empty()) {
            uint32_t* o = a_.alloc<uint32_t>(outputs.size());
            std::memcpy(o, outputs.data(), outputs.size() * 4);
            r.outputs = {o, outputs.size()};
        }
        (void)pkg.regions.push(r);
        return uint32_t(pkg.regions.size() - 1);
    }

    // Returns a symbol index, which a shape term cannot use directly: wrap it with DimExpr::sym,
    // add that through expr(), and pass the result to ShapeTerm::expr.
    uint32_t symbol(std::string_view name) {
        (void)pkg.dim_symbols.push({*tazu_file::dupString(a_, name)});
        return uint32_t(pkg.dim_symbols.size() - 1);
    }
    // Operands are named by index, so a compound expression is added after the ones it is built
    // from.
    uint32_t expr(DimExpr e) {
        (void)pkg.dim_exprs.push(e);
        return uint32_t(pkg.dim_exprs.size() - 1);
    }
    void metadata(std::string_view k, std::string_view v) {
        (void)pkg.metadata.push({*tazu_file::dupString(a_, k), *tazu_file::dupString(a_, v)});
    }
    void debugName(uint32_t v, std::string_view name) {
        (void)pkg.debug_names.push({*tazu_file::dupString(a_, name), v});
    }
    // Both arguments are positions in the input and output lists, not value indices.
    void alias(uint32_t input, uint32_t output) { (void)pkg.io_aliases.push({input, output}); }
    void role(tazu_file::InputRole r) { (void)pkg.input_roles.push(r); }

    // Grows an owned node array by one.
    void appendNode(std::span<Node>& nodes, const Node& n) {
        // The array is always exactly as long as its contents, with no spare room, because the
        // span's size is also the count handed back to free().
        Node* fresh = a_.alloc<Node>(nodes.size() + 1);
        for (size_t i = 0; i < nodes.size(); ++i) new (fresh + i) Node(nodes[i]);
        new (fresh + nodes.size()) Node(n);
        // Frees the old array only, and only after the copies are made. The index arrays the nodes
        // point to now belong to the copies in the new array.
        if (!nodes.empty()) a_.free(nodes.data(), nodes.size());
        nodes = {fresh, nodes.size() + 1};
    }

private:
    Allocator& a_;

public:
    Package pkg;
};

// Sets the tag and resets the attributes that go with it, so a caller can change just the fields
// it cares about. An operation with attributes of its own needs a case here.
inline Op opOf(OpTag tag) {
    Op op;
    op.tag = tag;
    switch (tag) {
        case OpTag::MatMul: op.matmul = {}; break;
        case OpTag::MatMulNT: op.matmul_nt = {}; break;
        case OpTag::ElemwiseBinary: op.elemwise_binary = {}; break;
        case OpTag::Unary: op.unary = {}; break;
        case OpTag::Softmax: op.softmax = {}; break;
        case OpTag::Concat: op.concat = {}; break;
        case OpTag::ViewUnsqueeze: op.view_unsqueeze = {}; break;
        case OpTag::ArgMax: op.argmax = {}; break;
        case OpTag::Dim: op.dim = {}; break;
        case OpTag::Iota: op.iota = {}; break;
        case OpTag::Conv1D: op.conv1d = {}; break;
        case OpTag::Conv2D: op.conv2d = {}; break;
        case OpTag::LayerNorm: op.layer_norm = {}; break;
        case OpTag::RMSNorm: op.rms_norm = {}; break;
        case OpTag::Reduce: op.reduce = {}; break;
        case OpTag::LSTMCell: op.lstm_cell = {}; break;
        case OpTag::ViewReshape: op.view_reshape = {}; break;
        case OpTag::ViewSqueeze: op.view_squeeze = {}; break;
        case OpTag::ViewSliceND: op.view_slice_nd = {}; break;
        case OpTag::RoPE1D: op.rope1d = {}; break;
        case OpTag::Attention: op.attention = {}; break;
        case OpTag::Cast: op.cast = {}; break;
        case OpTag::If: op.if_ = {}; break;
        case OpTag::Loop: op.loop = {}; break;
        case OpTag::STFT: op.stft = {}; break;
        case OpTag::RelPosMHA: op.relpos_mha = {}; break;
        case OpTag::Gather: op.gather = {}; break;
        case OpTag::TopK: op.topk = {}; break;
        // Also taken by tags such as RFFT, SequenceAppend, ScatterRow and ViewTranspose2D, which
        // keep their own tag.
        default: op.copy = {}; break;
    }
    return op;
}

// x: f32 [2, 3] input; y = copy(x), the output.
struct CopyBase {
    uint32_t x = 0;
    uint32_t y = 0;
};

// In an empty package x is value 0 and y is value 1; the indices are returned so that callers can
// add to a package that already holds values.
inline CopyBase copyBase(PackageMaker& m) {
    CopyBase b;
    b.x = m.input("x", DType::f32, PackageMaker::constants({2, 3}));
    b.y = m.produced(DType::f32, 2);
    m.node(opOf(OpTag::Copy), {b.x}, b.y);
    m.output("y", b.y);
    return b;
}

// The sample's initializers: f32 [8, 8], f16 [8], i32 [2], q8_0 [32, 2] and
// q4_0 [2, 32].
struct SampleWeights {
    // Value indices, not initializer indices. The q4_0 value has no field here because no node of
    // the sample reads it.
    uint32_t w, h, idx, wq;
};
inline SampleWeights sampleWeights(PackageMaker& m) {
    SampleWeights s;
    s.w = m.weight(DType::f32, {8, 8});
    s.h = m.weight(DType::f16, {8});
    s.idx = m.weight(DType::i32, {2});
    // One block covers 32 elements along axis 0, so [32, 2] takes 2 blocks of 34 bytes, 68 in all.
    const uint32_t q_init = m.quantInitializer("q8_0", 34, 0, std::vector<uint8_t>(68, 5));
    s.wq = m.value(DType::q8_0, 2, ValueSource::initializer, PackageMaker::constants({32, 2}), q_init);
    // Here the blocks run along axis 1: [2, 32] is again 2 blocks, now of 18 bytes, 36 in all.
    // This is also the initializer with non-empty scheme parameters.
    const uint32_t q4_init = m.quantInitializer("q4_0", 18, 1, std::vector<uint8_t>(36, 9), {1, 2, 3});
    m.value(DType::q4_0, 2, ValueSource::initializer, PackageMaker::constants({2, 32}), q4_init);
    return s;
}

// Every operation once (the symbolic ones with and without expressions),
// an If and a Loop with their regions, symbols and expressions, metadata,
// debug names, an alias with sequence-cache and tokens roles, plain and
// quantized initializers. Valid, but its operations do not fit one another:
// its graph cannot be inferred, and a load refuses it.
inline void buildSample(PackageMaker& m) {
    using K = DimExpr::Kind;
    const uint32_t seq = m.symbol("seq");
    const uint32_t cap = m.symbol("cap");
    const uint32_t e_seq = m.expr(DimExpr::sym(seq));
    const uint32_t e_cap = m.expr(DimExpr::sym(cap));
    const uint32_t e_twice = m.expr(DimExpr::binary(K::mul, ShapeTerm::expr(e_seq), ShapeTerm::constant(2)));
    // Nothing refers to this one. It puts max(2 * seq, cap) in the table, an expression whose
    // operands are both expressions.
    m.expr(DimExpr::binary(K::max, ShapeTerm::expr(e_twice), ShapeTerm::expr(e_cap)));

    // The inputs come before all other values, so in an empty package tokens, x and cache are 0, 1
    // and 2 both as values and as input positions. The weights then take 3 to 7.
    const uint32_t tokens = m.input("tokens", DType::i32, {ShapeTerm::constant(1), ShapeTerm::expr(e_seq)});
    const uint32_t x = m.input("x", DType::f32, PackageMaker::constants({2, 8}));
    const uint32_t cache = m.input("cache", DType::f32,
                                   {ShapeTerm::constant(1), ShapeTerm::expr(e_cap), ShapeTerm::constant(2),
                                    ShapeTerm::constant(4)});
    const auto [w, h, idx, wq] = sampleWeights(m);

    auto f = [&](uint8_t rank = 2) { return m.produced(DType::f32, rank); };
    uint32_t prev = x;
    // Chains one-operand nodes: each call reads prev and leaves its own result there. Code that
    // builds a node by hand must set prev itself if the chain is to go on from it.
    auto unary = [&](OpTag tag, Op op) {
        op.tag = tag;
        const uint32_t out = f();
        m.node(op, {prev}, out);
        prev = out;
    };

    Op op = opOf(OpTag::MatMul);
    op.matmul = {0.5f, 0.0f};
    uint32_t mm = f();
    m.node(op, {x, w}, mm);
    op = opOf(OpTag::MatMulNT);
    op.matmul_nt = {1.0f, 2.0f};
    uint32_t mmnt = f();
    m.node(op, {mm, w}, mmnt);
    op = opOf(OpTag::MatMul);
    uint32_t mmq = f();
    m.node(op, {x, wq}, mmq);
    op = opOf(OpTag::ElemwiseBinary);
    op.elemwise_binary = {ElemwiseBinaryOp::ge};
    prev = f();
    m.node(op, {mmnt, mmq}, prev);
    op = opOf(OpTag::Unary);
    op.unary = {UnaryOp::log};
    unary(OpTag::Unary, op);
    op = opOf(OpTag::Softmax);
    op.softmax = {-1};
    unary(OpTag::Softmax, op);
    op = opOf(OpTag::Conv1D);
    op.conv1d = {2, 3, 1, 4, 1, PadMode::reflect};
    // Neither convolution moves prev, so the layer norm below still reads the softmax's result.
    uint32_t c1 = f(3);
    m.node(op, {prev, w}, c1);
    op = opOf(OpTag::Conv2D);
    op.conv2d = {1, 2, 1, 1, 0, 1, 2, 3, 4, PadMode::zero};
    uint32_t c2 = f(4);
    m.node(op, {prev, w, h}, c2);

    // The two arrays run in parallel: where the second holds an expression, the first holds 0.
    // This shape is therefore [8, 2 * seq], and the reshape further down is [4, seq, 2] in the
    // same way.
    const uint64_t norm_sizes[] = {8, 0};
    std::optional<uint32_t> norm_dims[] = {std::nullopt, e_twice};
    op = opOf(OpTag::LayerNorm);
    op.layer_norm.normalized_shape = norm_sizes;
    op.layer_norm.free_dims = norm_dims;
    op.layer_norm.eps = 1e-6f;
    uint32_t ln = f();
    m.node(op, {prev, h, h}, ln);
    const uint64_t rms_sizes[] = {8};
    op = opOf(OpTag::RMSNorm);
    op.rms_norm.normalized_shape = rms_sizes;
    op.rms_norm.eps = 1e-5f;
    prev = f();
    m.node(op, {ln, h, h}, prev);

    op = opOf(OpTag::Reduce);
    op.reduce = {std::nullopt, ReduceOp::sum};
    unary(OpTag::Reduce, op);
    op = opOf(OpTag::Reduce);
    op.reduce = {-2, ReduceOp::mean};
    unary(OpTag::Reduce, op);
    op = opOf(OpTag::Concat);
    op.concat = {1};
    uint32_t cat = f();
    m.node(op, {prev, mm, mmnt}, cat);
    op = opOf(OpTag::LSTMCell);
    // The flag goes with the two extra operands at the end, seven in place of the five that the
    // second cell takes.
    op.lstm_cell = {true};
    uint32_t lstm = f();
    m.node(op, {x, cat, cat, w, w, h, h}, lstm);
    op = opOf(OpTag::LSTMCell);
    uint32_t lstm2 = f();
    m.node(op, {x, cat, cat, w, w}, lstm2);
    prev = lstm2;
    unary(OpTag::Copy, opOf(OpTag::Copy));

    const uint64_t reshape_sizes[] = {4, 0, 2};
    std::optional<uint32_t> reshape_dims[] = {std::nullopt, e_seq, std::nullopt};
    op = opOf(OpTag::ViewReshape);
    op.view_reshape = {reshape_sizes, reshape_dims};
    unary(OpTag::ViewReshape, op);
    op = opOf(OpTag::ViewSqueeze);
    op.view_squeeze = {0};
    unary(OpTag::ViewSqueeze, op);
    op = opOf(OpTag::ViewSqueeze);
    unary(OpTag::ViewSqueeze, op);
    op = opOf(OpTag::ViewUnsqueeze);
    op.view_unsqueeze = {-1};
    unary(OpTag::ViewUnsqueeze, op);
    unary(OpTag::ViewTranspose2D, opOf(OpTag::ViewTranspose2D));
    const uint64_t starts[] = {1, 0};
    const uint64_t lens[] = {1, 4};
    op = opOf(OpTag::ViewSliceND);
    op.view_slice_nd = {starts, lens, {}};
    unary(OpTag::ViewSliceND, op);

    op = opOf(OpTag::RoPE1D);
    op.rope1d = {10000.0f, 0.5f, 0.25f};
    uint32_t rope = f();
    m.node(op, {prev, tokens}, rope);
    // Read widely below: by the append, the second attention, the If, the Loop, RelPosMHA and
    // ScatterRow. A change to its type or rank reaches all of them.
    uint32_t start = m.produced(DType::i32, 1);
    op = opOf(OpTag::Dim);
    op.dim = {1};
    m.node(op, {tokens}, start);
    uint32_t appended = f(4);
    m.node(opOf(OpTag::SequenceAppend), {cache, rope, start}, appended);

    op = opOf(OpTag::Attention);
    op.attention.scale = 0.125f;
    op.attention.window = {16, 0, 4};
    op.attention.attn_logits_soft_cap = 30.0f;
    // Each flag accounts for one more operand after the three ropes: query positions add tokens,
    // and key/value lengths add start in the attention that follows.
    op.attention.has_query_positions = true;
    uint32_t att = f();
    m.node(op, {rope, rope, rope, tokens}, att);
    op = opOf(OpTag::Attention);
    op.attention.has_query_positions = true;
    op.attention.has_kv_lengths = true;
    uint32_t att2 = f();
    m.node(op, {rope, rope, rope, tokens, start}, att2);
    op = opOf(OpTag::Cast);
    op.cast = {DType::f16};
    uint32_t cast = m.produced(DType::f16, 2);
    m.node(op, {att2}, cast);

    // If: both branches read values defined above.
    uint32_t then_out = f();
    op = opOf(OpTag::Unary);
    op.unary = {UnaryOp::tanh};
    // Built with makeNode() so that the node lands in the region and not in the main graph as
    // well. The If node then lists each branch's output among its operands.
    const uint32_t r_then = m.region({m.makeNode(op, {att}, then_out)}, {then_out});
    uint32_t else_out = f();
    const uint32_t r_else = m.region({m.makeNode(opOf(OpTag::Copy), {att2}, else_out)}, {else_out});
    op = opOf(OpTag::If);
    op.if_ = {r_then, r_else};
    uint32_t if_out = f();
    m.node(op, {start, then_out, else_out}, if_out);

    // Loop over two carried values; the body's second output feeds the condition.
    uint32_t body_a = f();
    // Carried values match by position through the whole loop: if_out, body_a and loop0 are f32 of
    // rank 2, while start, body_b and loop1 are i32 of rank 1.
    uint32_t body_b = m.produced(DType::i32, 1);
    op = opOf(OpTag::ElemwiseBinary);
    op.elemwise_binary = {ElemwiseBinaryOp::add};
    Node b0 = m.makeNode(op, {if_out, if_out}, body_a);
    op = opOf(OpTag::ArgMax);
    op.argmax = {0};
    Node b1 = m.makeNode(op, {body_a}, body_b);
    const uint32_t r_body = m.region({b0, b1}, {body_a, body_b});
    op = opOf(OpTag::Loop);
    op.loop.static_max_trip_count = 8;
    // Counts from zero, so this picks body_b.
    op.loop.cond_carry = 1;
    op.loop.body_region = r_body;
    op.loop.check_before = true;
    uint32_t loop0 = f();
    uint32_t loop1 = m.produced(DType::i32, 1);
    // A node has one main output; further results, here the second carried value, go in the extra
    // list. TopK passes its indices the same way.
    m.node(op, {if_out, start}, loop0, {loop1});

    op = opOf(OpTag::RFFT);
    uint32_t fft = f(3);
    m.node(op, {loop0}, fft);
    op = opOf(OpTag::STFT);
    op.stft = {16, 4, true};
    uint32_t stft = f(3);
    m.node(op, {loop0, h}, stft);
    op = opOf(OpTag::RelPosMHA);
    op.relpos_mha.relative_zero_index = 5;
    op.relpos_mha.scale = 0.25f;
    op.relpos_mha.window = {3, 4, 0};
    op.relpos_mha.has_mask = true;
    uint32_t rel = f(4);
    m.node(op, {loop0, loop0, loop0, w, h, h, start}, rel);
    op = opOf(OpTag::Gather);
    op.gather = {1, -1};
    uint32_t gathered = f();
    m.node(op, {w, idx}, gathered);
    uint32_t scattered = f();
    m.node(opOf(OpTag::ScatterRow), {gathered, start, mm}, scattered);
    op = opOf(OpTag::Iota);
    op.iota = {0};
    uint32_t iota = m.produced(DType::i32, 1);
    m.node(op, {scattered}, iota);
    op = opOf(OpTag::TopK);
    op.topk = {3, -1, false};
    uint32_t top_v = f();
    uint32_t top_i = m.produced(DType::i32, 2);
    m.node(op, {scattered}, top_v, {top_i});

    m.output("logits", top_v);
    m.output("indices", top_i);
    m.output("cache_out", appended);
    m.output("extra", rel);
    // The slash and the newline, like the # in the next name, show that debug names need not be
    // identifiers.
    m.debugName(top_v, "topk/values\n");
    m.debugName(att, "attention#0");
    m.metadata("author", "tazu");
    m.metadata("seq", "x");
    // Input 2 is cache and output 2 is cache_out, so adding or reordering inputs or outputs above
    // means changing this pair, and the roles' input numbers too.
    m.alias(2, 2);
    tazu_file::InputRole tok;
    tok.input = 0;
    tok.kind = tazu_file::InputRoleKind::tokens;
    tok.axis = 1;
    m.role(tok);
    tazu_file::InputRole sc;
    sc.input = 2;
    sc.kind = tazu_file::InputRoleKind::sequence_cache;
    sc.axis = 1;
    // Takes the symbol's index, not that of e_cap. Axis 1 is where the cache's shape [1, cap, 2,
    // 4] uses this symbol.
    sc.capacity_symbol = cap;
    sc.retained_history_tokens = 64;
    sc.flags = tazu_file::kRoleZeroInit;
    m.role(sc);
    (void)stft;
    (void)fft;
    (void)iota;
    (void)cast;
    (void)c1;
    (void)c2;
    (void)lstm;
}

}  // namespace tazu::test
