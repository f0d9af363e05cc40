/*
 * Checks the byte form of node records in both directions: hand-built blocks go through the
 * parser, single nodes go through the encoder, and the nodes of a sample package go through both.
 * Several payload builders supply the input of the decoding tests and the expected bytes of the
 * encoding tests, which pins one layout from two sides. The decoding tests run on a counting
 * allocator and expect no live bytes afterwards, whether the parse succeeded or failed. The
 * out-of-memory tests let zero allocations succeed, then one, then two, until a whole run gets
 * through.
 */
#include <gtest/gtest.h>

#include <optional>

#include "package_fixture.h"
#include "sample_packages.h"
#include "package/tazu_file/node_records.h"

namespace tazu::test {
namespace {

using tazu_file::ByteReader;
using tazu_file::ByteSink;

// One node record with `inputs` input indices (0, 1, ...) and the payload.
Bytes block(uint8_t tag, const Bytes& payload, uint32_t inputs = 0) {
    // Tests patch blocks by offset, so this order is fixed: node count at 0, tag at 4, output at
    // 8, input count at 12, payload length at 16, inputs from 20, then the payload.
    Bytes b;
    put32(b, 1);
    putBytes(b, {tag, 0, 0, 0});
    put32(b, 7);
    put32(b, inputs);
    put32(b, uint32_t(payload.size()));
    for (uint32_t i = 0; i < inputs; ++i) put32(b, i);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Decodes a block; the node is handed to `check` and released afterwards.
template <class F>
Status decode(Allocator& a, const Bytes& b, F&& check) {
    ByteReader r({b.data(), b.size()});
    // A parse error returns from here with no nodes to free, so the parser has to release its own
    // partial work. The callers' live-byte checks test that.
    std::span<Node> nodes = TZ_TRY(tazu_file::parseNodeRecords(a, r));
    EXPECT_TRUE(r.atEnd());
    // A failing ASSERT inside `check` returns from the lambda only, so the nodes are still freed
    // below.
    if (nodes.size() == 1) check(nodes[0]);
    tazu_file::freeNodes(a, nodes);
    return ok();
}

Status decode(Allocator& a, const Bytes& b) {
    return decode(a, b, [](const Node&) {});
}

// Body region at 0, trip count at 4, signed carry at 12, check-before byte at 16, extra-output
// count at 17, then the outputs 20, 21 and so on. Without extras that makes 21 bytes.
Bytes loopPayload(int32_t carry, uint32_t extra) {
    Bytes p;
    put32(p, 4);
    put64(p, 10);
    put32(p, uint32_t(carry));
    put8(p, 1);
    put32(p, extra);
    for (uint32_t i = 0; i < extra; ++i) put32(p, 20 + i);
    return p;
}

// Four 64-bit values fill bytes 0 to 31, the pad mode is byte 32 and the groups follow at 33, so
// 41 bytes are exact. A `len` of 40 cuts the last byte of the groups.
Bytes conv1dPayload(size_t len) {
    Bytes p;
    for (uint64_t v : {2, 3, 4, 5}) put64(p, v);
    put8(p, 1);
    put64(p, 6);
    p.resize(len, 0);
    return p;
}

// A 32-bit count, then 16 bytes for each term. Tag 0 carries a constant and tag 1 an expression
// index, so two terms take 4 + 32 = 36 bytes.
Bytes symbolic(std::initializer_list<std::pair<uint8_t, uint64_t>> terms) {
    Bytes p;
    put32(p, uint32_t(terms.size()));
    for (auto [tag, v] : terms) putTerm(p, tag, v);
    return p;
}

TEST(NodeRecords, PayloadRefusals) {
    struct C {
        const char* name;
        Bytes block;
    };
    // Both extra outputs that the count of 2 announces are present, so the refusal has to come
    // from the count itself and not from missing bytes.
    Bytes topk;
    put64(topk, 3);
    put32(topk, uint32_t(-1));
    put8(topk, 1);
    put32(topk, 2);  // extra-output count must be 1
    put32(topk, 9);
    put32(topk, 10);
    // Twenty zero bytes put the flags at offset 20, the last byte of the payload.
    Bytes attention(20, 0);
    put8(attention, 4);
    // The head stops after three of the four output bytes, in the middle of a field.
    Bytes truncated_head;
    put32(truncated_head, 1);
    putBytes(truncated_head, {11, 0, 0, 0, 7, 0, 0});
    Bytes many_inputs = block(11, {});
    set32(many_inputs, 12, 0xFFFFFFFF);  // input count with no bytes behind it
    Bytes many_nodes;
    put32(many_nodes, 0xFFFFFFFF);
    const C cases[] = {
        {"Copy with a byte left over", block(11, {0})},
        {"Reduce truncated axis", block(8, {1, 1})},
        {"Reduce op 2", block(8, {2, 0})},
        {"TopK count 2", block(33, topk)},
        {"Conv1D of 40 bytes", block(4, conv1dPayload(40))},
        {"Conv1D pad mode 2", block(4, [] {
             Bytes p = conv1dPayload(41);
             p[32] = 2;
             return p;
         }())},
        {"tag 29", block(29, {})},
        {"tag 34", block(34, {})},
        {"tag 255", block(255, {})},
        {"ElemwiseBinary op 11", block(1, {11})},
        {"Unary op 7", block(2, {7})},
        {"Cast to 6", block(20, {6})},
        {"Attention flags 4", block(19, attention)},
        {"symbolic term tag 2", block(12, symbolic({{2, 4}}))},
        {"symbolic expr index of 32 bits", block(12, symbolic({{1, 1ull << 32}}))},
        {"symbolic count beyond the payload", block(12, [] {
             // At 16 bytes a term this count needs 2^32 bytes. A size computed in 32 bits would
             // wrap to 0 and seem to fit the empty rest.
             Bytes p;
             put32(p, 0x10000000);
             return p;
         }())},
        {"slice starts beyond the payload", block(16, [] {
             // The same wrap with 8-byte starts: 0x20000000 * 8 is 2^32.
             Bytes p;
             put32(p, 0x20000000);
             return p;
         }())},
        {"loop extra outputs beyond the payload", block(23, [] {
             Bytes p = loopPayload(-1, 0);
             // Offset 17 is the extra-output count, and 0x40000000 outputs of 4 bytes again come
             // to 2^32.
             set32(p, 17, 0x40000000);
             return p;
         }())},
        {"payload length beyond the block", [] {
             Bytes b = block(11, {});
             set32(b, 16, 100);
             return b;
         }()},
        {"truncated head", truncated_head},
        {"input count beyond the block", many_inputs},
        {"node count beyond the block", many_nodes},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.name);
        // A new allocator for each case keeps its peak from hiding behind that of an earlier,
        // larger one.
        CountingAllocator a;
        const Status st = decode(a, c.block);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error(), Error::InvalidFormat);
        EXPECT_EQ(a.live(), 0u);
        // Nothing was sized from a count before its bytes were there.
        EXPECT_LE(a.peak(), 64 * c.block.size() + 256);
    }
}

TEST(NodeRecords, PayloadDecoding) {
    CountingAllocator a;
    ASSERT_TRUE(decode(a, block(11, {}), [](const Node& n) {
        EXPECT_EQ(n.op.tag, OpTag::Copy);
        EXPECT_EQ(n.output, 7u);
    }));
    ASSERT_TRUE(decode(a, block(8, {1, 0}), [](const Node& n) {
        EXPECT_EQ(n.op.reduce.op, ReduceOp::mean);
        EXPECT_FALSE(n.op.reduce.axis.has_value());
    }));
    // The byte after the op says whether an axis follows; here it does, as a little-endian 32-bit
    // 2.
    ASSERT_TRUE(decode(a, block(8, {1, 1, 2, 0, 0, 0}), [](const Node& n) {
        EXPECT_EQ(n.op.reduce.op, ReduceOp::mean);
        EXPECT_EQ(n.op.reduce.axis, std::optional<int32_t>(2));
    }));
    ASSERT_TRUE(decode(a, block(13, {0}), [](const Node& n) { EXPECT_FALSE(n.op.view_squeeze.axis); }));
    ASSERT_TRUE(decode(a, block(1, {10}), [](const Node& n) {
        EXPECT_EQ(n.op.elemwise_binary.op, ElemwiseBinaryOp::gate);  // the decoder lets it through
    }));
    // A negative carry, not just -1, decodes to no carry, while 0 is a real index and must stay
    // distinct from none.
    for (auto [carry, want] : {std::pair<int32_t, std::optional<uint64_t>>{-1, std::nullopt},
                               {-7, std::nullopt},
                               {0, 0},
                               {3, 3}}) {
        const Bytes p = loopPayload(carry, 0);
        // Guards the offset 17 that the refusal test patches: the extra-output count is the last
        // four of these 21 bytes.
        ASSERT_EQ(p.size(), 21u);
        ASSERT_TRUE(decode(a, block(23, p, 1), [&](const Node& n) {
            EXPECT_EQ(n.op.loop.cond_carry, want);
            EXPECT_EQ(n.op.loop.body_region, 4u);
            EXPECT_EQ(n.op.loop.static_max_trip_count, 10u);
            EXPECT_TRUE(n.op.loop.check_before);
            EXPECT_TRUE(n.extra_outputs.empty());
            ASSERT_EQ(n.inputs.size(), 1u);
        }));
    }
    ASSERT_TRUE(decode(a, block(23, loopPayload(0, 2), 3), [](const Node& n) {
        ASSERT_EQ(n.extra_outputs.size(), 2u);
        EXPECT_EQ(n.extra_outputs[1], 21u);
    }));
    // With constants alone `free_dims` stays empty, so an empty array means that every size is
    // fixed.
    ASSERT_TRUE(decode(a, block(12, symbolic({{0, 4}, {0, 8}})), [](const Node& n) {
        ASSERT_EQ(n.op.view_reshape.new_shape.size(), 2u);
        EXPECT_EQ(n.op.view_reshape.new_shape[1], 8u);
        EXPECT_TRUE(n.op.view_reshape.free_dims.empty());
    }));
    // One expression term is enough to give `free_dims` an entry for each dimension. The constant
    // 4 has no entry value there, and the expression leaves a 0 in `new_shape` and its index 3 in
    // `free_dims`.
    ASSERT_TRUE(decode(a, block(12, symbolic({{0, 4}, {1, 3}})), [](const Node& n) {
        ASSERT_EQ(n.op.view_reshape.free_dims.size(), 2u);
        EXPECT_EQ(n.op.view_reshape.new_shape[0], 4u);
        EXPECT_EQ(n.op.view_reshape.new_shape[1], 0u);
        EXPECT_FALSE(n.op.view_reshape.free_dims[0]);
        EXPECT_EQ(n.op.view_reshape.free_dims[1], std::optional<uint32_t>(3));
    }));
    ASSERT_TRUE(decode(a, block(12, symbolic({})), [](const Node& n) {
        EXPECT_TRUE(n.op.view_reshape.new_shape.empty());
        EXPECT_TRUE(n.op.view_reshape.free_dims.empty());
    }));
    ASSERT_TRUE(decode(a, block(4, conv1dPayload(41)), [](const Node& n) {
        EXPECT_EQ(n.op.conv1d.stride, 2u);
        EXPECT_EQ(n.op.conv1d.pad_right, 5u);
        EXPECT_EQ(n.op.conv1d.pad_mode, PadMode::reflect);
        EXPECT_EQ(n.op.conv1d.groups, 6u);  // from the unaligned offset 33
    }));
    EXPECT_EQ(a.live(), 0u);
}

// Encodes one node and returns its payload bytes.
Bytes payloadOf(const Node& n) {
    ByteSink s(pageAllocator());
    EXPECT_TRUE(tazu_file::appendNodeRecords(s, std::span<const Node>(&n, 1)));
    const Bytes all(s.bytes().begin(), s.bytes().end());
    // Skips the node count (4), the fixed head (16) and the inputs, so a node without inputs has
    // its payload at 20.
    const size_t start = 4 + 16 + 4 * n.inputs.size();
    // The length field at offset 16 has to cover exactly the bytes left, which holds because a
    // single node was encoded.
    EXPECT_EQ(get32(all, 4 + 12), all.size() - start);
    return Bytes(all.begin() + long(start), all.end());
}

TEST(NodeRecords, PayloadEncoding) {
    {
        Node n;
        n.op = opOf(OpTag::LayerNorm);
        const uint64_t sizes[] = {256, 512};
        // Where a dimension has an expression, its index is written in place of the size: the
        // second term becomes (1, 7) and the 512 does not appear.
        std::optional<uint32_t> dims[] = {std::nullopt, 7};
        n.op.layer_norm = {sizes, dims, 0.5f};
        Bytes want;
        putF32(want, 0.5f);
        put32(want, 2);
        putTerm(want, 0, 256);
        putTerm(want, 1, 7);
        EXPECT_EQ(payloadOf(n), want);
        n.op.layer_norm.free_dims = {};
        // Keeps the float, the count and the first term, 24 bytes, and drops the expression term
        // so that the constant 512 can take its place.
        want.resize(4 + 4 + 16);
        putTerm(want, 0, 512);
        EXPECT_EQ(payloadOf(n), want);
    }
    {
        Node n;
        n.op = opOf(OpTag::ViewSliceND);
        const uint64_t starts[] = {1, 2};
        const uint64_t lens[] = {16, 32};
        // Expressions replace lengths only: 16 gives way to index 3, while both starts are written
        // as plain numbers.
        std::optional<uint32_t> dims[] = {3, std::nullopt};
        n.op.view_slice_nd = {starts, lens, dims};
        Bytes want;
        put32(want, 2);
        put64(want, 1);
        put64(want, 2);
        put32(want, 2);
        putTerm(want, 1, 3);
        putTerm(want, 0, 32);
        EXPECT_EQ(payloadOf(n), want);
    }
    {
        Node n;
        n.op = opOf(OpTag::Loop);
        n.op.loop.body_region = 4;
        n.op.loop.static_max_trip_count = 10;
        n.op.loop.check_before = true;
        // `cond_carry` is still unset here, and none is written as -1.
        EXPECT_EQ(payloadOf(n), loopPayload(-1, 0));
        n.op.loop.cond_carry = 3;
        EXPECT_EQ(payloadOf(n), loopPayload(3, 0));
    }
    {
        Node n;
        n.op = opOf(OpTag::Conv1D);
        n.op.conv1d = {2, 3, 4, 5, 6, PadMode::reflect};
        EXPECT_EQ(payloadOf(n), conv1dPayload(41));
    }
    {
        Node n;
        n.op = opOf(OpTag::Reduce);
        // An absent axis costs just its zero flag byte; no placeholder value follows.
        EXPECT_EQ(payloadOf(n), (Bytes{0, 0}));
        n.op.reduce.axis = -1;
        EXPECT_EQ(payloadOf(n), (Bytes{0, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
    }
}

// Lengths that do not fit their 32-bit fields are refused, never cut. The
// oversized arrays are never read: the length is checked first.
TEST(NodeRecords, WidthsAreRefusedNotTruncated) {
    uint32_t one = 0;
    // Cut to 32 bits this length is 0, so an encoder that truncated would write an empty list and
    // report success.
    const size_t huge = size_t(UINT32_MAX) + 1;
    {
        Node n;
        n.op = opOf(OpTag::Concat);
        n.inputs = std::span<uint32_t>(&one, huge);
        ByteSink s(pageAllocator());
        const Status st = tazu_file::appendNodeRecords(s, std::span<const Node>(&n, 1));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error::InvalidArgument);
    }
    {
        uint64_t size = 1;
        ByteSink s(pageAllocator());
        const Status st = tazu_file::appendSymbolicAttr(s, std::span<const uint64_t>(&size, huge), {});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error::InvalidArgument);
    }
    {
        Node n;
        n.op = opOf(OpTag::Loop);
        // The carry field is signed, so its limit is INT32_MAX. One more would turn into a
        // negative number, which the decoder reads as no carry.
        n.op.loop.cond_carry = uint64_t(INT32_MAX) + 1;
        ByteSink s(pageAllocator());
        const Result<uint8_t> r = tazu_file::encodeNodeOp(s, n);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::InvalidArgument);
    }
}

// Every operation of the sample survives encode → decode → encode, and a
// decode that runs out of memory anywhere releases what it made.
TEST(NodeRecords, EveryOperationRoundTripsAndOutOfMemoryLeaksNothing) {
    CountingAllocator a;
    // Lives outside the scope below, so the bytes outlast the maker and the sink, whose memory
    // counts in `a`.
    Bytes first;
    {
        PackageMaker m(a);
        buildSample(m);
        ByteSink s(a);
        ASSERT_TRUE(tazu_file::appendNodeRecords(s, m.pkg.nodes));
        first.assign(s.bytes().begin(), s.bytes().end());
    }
    // One slot for each tag from 0 to 33. Tag 29 is left out of the check below because the parser
    // refuses it, as the refusal test shows.
    bool seen[34] = {};
    {
        ByteReader r({first.data(), first.size()});
        std::span<Node> nodes = *tazu_file::parseNodeRecords(a, r);
        for (const Node& n : nodes) seen[uint8_t(n.op.tag)] = true;
        ByteSink s(a);
        ASSERT_TRUE(tazu_file::appendNodeRecords(s, nodes));
        // Comparing bytes instead of nodes covers each encoded field at once, and no node
        // comparison is needed.
        EXPECT_EQ(Bytes(s.bytes().begin(), s.bytes().end()), first);
        tazu_file::freeNodes(a, nodes);
    }
    // Every operation but ArgMax, which sits in the loop body, is at top level.
    for (uint8_t t = 0; t <= 33; ++t)
        if (t != 29 && t != 27) EXPECT_TRUE(seen[t]) << int(t);
    // The loop below compares live bytes with zero, so it can only start from zero.
    ASSERT_EQ(a.live(), 0u);

    // `fail` is the number of allocations that succeed first. The loop ends once the parse needs
    // no more than that.
    for (long fail = 0;; ++fail) {
        a.failAfter(fail);
        ByteReader r({first.data(), first.size()});
        Result<std::span<Node>> nodes = tazu_file::parseNodeRecords(a, r);
        // Lifts the limit before anything else runs, since a spent limit fails every later
        // allocation too.
        a.failAfter(-1);
        if (nodes) {
            tazu_file::freeNodes(a, *nodes);
            EXPECT_EQ(a.live(), 0u);
            break;
        }
        EXPECT_EQ(nodes.error(), Error::OutOfMemory);
        ASSERT_EQ(a.live(), 0u) << "after failing allocation " << fail;
    }
}

// A copy that runs out of memory part way releases only arrays of its own:
// the source nodes keep every array and free cleanly afterwards.
TEST(NodeRecords, FailedCopyLeavesTheSourceWhole) {
    CountingAllocator a;
    PackageMaker m(a);
    buildSample(m);
    // The sample stays alive throughout, so leaks are measured against this baseline and not
    // against zero.
    const size_t before = a.live();
    for (long fail = 0;; ++fail) {
        a.failAfter(fail);
        Result<std::span<Node>> copies = tazu_file::cloneNodes(a, m.pkg.nodes);
        a.failAfter(-1);
        if (copies) {
            ASSERT_EQ(copies->size(), m.pkg.nodes.size());
            for (size_t i = 0; i < copies->size(); ++i) {
                const std::optional<SymbolicAttr> src = symbolicAttr(m.pkg.nodes[i].op);
                const std::optional<SymbolicAttr> dst = symbolicAttr((*copies)[i].op);
                ASSERT_EQ(src.has_value(), dst.has_value());
                // With a shared array, freeing the copies would also free memory the source still
                // uses.
                if (src) EXPECT_NE(src->sizes.data(), dst->sizes.data()) << "arrays are copied, not shared";
            }
            tazu_file::freeNodes(a, *copies);
            EXPECT_EQ(a.live(), before);
            break;
        }
        EXPECT_EQ(copies.error(), Error::OutOfMemory);
        // A leaked copy would leave more than `before`, and a source array freed by mistake would
        // leave less.
        ASSERT_EQ(a.live(), before) << "after failing allocation " << fail;
    }
}

}  // namespace
}  // namespace tazu::test
