/*
 * Checks the package encoder down to the byte: section order and offsets, string sharing, record
 * layouts, round trips and failure results. Most tests build a package with PackageMaker, encode
 * it, then pick the bytes apart with the small readers below, where directory() finds the
 * sections, body() cuts one out and strings() decodes the string table. The expected bytes are
 * spelled out by hand, so a change to the file format has to be repeated here. CountingAllocator
 * is declared outside the scope of what it serves, so that its live count can be checked once
 * those objects are gone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package_fixture.h"
#include "sample_packages.h"

namespace tazu::test {
namespace {

using tazu_file::Package;

// Fields stand in the order they have in the file, which the brace initialisation in directory()
// relies on.
struct Dir {
    uint32_t type, flags;
    uint64_t offset, size;
};

// The section count is at byte 8 of the header and the 24-byte entries start at byte 72, so entry
// 2 is read from 72 + 48 = 120.
std::vector<Dir> directory(const Bytes& b) {
    std::vector<Dir> d;
    for (uint32_t i = 0; i < get32(b, 8); ++i) {
        const size_t at = 72 + 24 * size_t(i);
        d.push_back({get32(b, at), get32(b, at + 4), get64(b, at + 8), get64(b, at + 16)});
    }
    return d;
}

// Copies out the first section of the given type; offsets count from the start of the file. An
// absent section gives an empty result, the same as a section of size zero.
Bytes body(const Bytes& b, uint32_t type) {
    for (const Dir& d : directory(b))
        if (d.type == type) return Bytes(b.begin() + long(d.offset), b.begin() + long(d.offset + d.size));
    return {};
}

// The strings of the string table, in order.
std::vector<std::string> strings(const Bytes& b) {
    const Bytes s = body(b, 1);
    std::vector<std::string> out;
    // The entry count takes the first 4 bytes. Each string then has a 4-byte length and its bytes,
    // with no terminator or padding, so a 4-character entry moves the position by 8.
    size_t at = 4;
    for (uint32_t i = 0; i < get32(s, 0); ++i) {
        const uint32_t len = get32(s, at);
        out.emplace_back(reinterpret_cast<const char*>(s.data() + at + 4), len);
        at += 4 + len;
    }
    return out;
}

TEST(PackageWriter, SectionsAndLayout) {
    CountingAllocator a;
    {
        PackageMaker m(a);
        const Bytes empty = encode(m.pkg);
        EXPECT_EQ(empty, rawFile(emptyCore()));
        EXPECT_EQ(empty.size(), 284u);

        m.region({}, {});
        const Bytes one = encode(m.pkg);
        const std::vector<Dir> d = directory(one);
        ASSERT_EQ(d.size(), 7u);
        const uint32_t order[] = {1, 2, 3, 4, 11, 5, 6};
        // The first section starts right behind the directory, at 72 + 168 = 240.
        uint64_t next = 72 + 24 * 7;
        for (size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(d[i].type, order[i]);
            EXPECT_EQ(d[i].flags, order[i] == 11 ? 0u : 1u);
            EXPECT_EQ(d[i].offset, next);  // back to back, no gaps
            next += d[i].size;
        }
        // The header repeats the total file length at byte 24, which must equal the end of the
        // last section.
        EXPECT_EQ(get64(one, 24), next);
        EXPECT_EQ(one.size(), next);
    }
    {
        PackageMaker m(a);
        buildSample(m);
        const Bytes b = encode(m.pkg);
        std::vector<uint32_t> types;
        for (const Dir& d : directory(b)) types.push_back(d.type);
        EXPECT_EQ(types, (std::vector<uint32_t>{1, 2, 3, 4, 11, 5, 6, 7, 8, 9, 10, 12, 13}));
    }
    EXPECT_EQ(a.live(), 0u);
}

TEST(PackageWriter, StringTable) {
    CountingAllocator a;
    PackageMaker m(a);
    // Both initializers use one scheme name, which must be stored once. Table order is first use,
    // going through initializers, inputs, outputs, symbols, metadata and then debug names.
    m.quantInitializer("q8_0", 34, 0, Bytes(34, 1));
    m.quantInitializer("q8_0", 34, 0, Bytes(34, 2));
    const uint32_t x = m.input("", DType::f32, PackageMaker::constants({1}));
    m.input("in", DType::f32, PackageMaker::constants({1}));
    m.output("out", x);
    m.symbol("seq");
    m.metadata("in", "seq");   // key equal to an input name, value equal to a symbol name
    m.metadata("k", "q8_0");
    m.debugName(x, "out");
    const Bytes b = encode(m.pkg);
    EXPECT_EQ(strings(b), (std::vector<std::string>{"q8_0", "", "in", "out", "seq", "k"}));
    // Signatures name strings by index: "" is entry 1, "in" entry 2, "out" entry 3.
    const Bytes sig = body(b, 5);
    // Names sit 8 bytes apart here: two inputs at 8 and 16, then the output at 24.
    EXPECT_EQ(get32(sig, 8), 1u);
    EXPECT_EQ(get32(sig, 16), 2u);
    EXPECT_EQ(get32(sig, 24), 3u);
    const Bytes meta = body(b, 9);
    EXPECT_EQ(get32(meta, 4), 2u);
    EXPECT_EQ(get32(meta, 8), 4u);
    EXPECT_EQ(get32(meta, 16), 0u);
    // Both initializers name scheme entry 0.
    const Bytes t = body(b, 2);
    EXPECT_EQ(get32(t, 4 + 4), 0u);
    // The first record is 32 fixed bytes plus 34 data bytes, unpadded, so the second starts at 4 +
    // 66 = 70 and its scheme index is at 74.
    EXPECT_EQ(get32(t, 4 + 32 + 34 + 4), 0u);
}

TEST(PackageWriter, RecordBytes) {
    CountingAllocator a;
    PackageMaker m(a);
    m.plainInitializer(DType::f16, {1, 2, 3, 4, 5, 6, 7, 8});
    m.symbol("s");
    m.expr(DimExpr::sym(0));
    m.expr(DimExpr::binary(DimExpr::Kind::sub, ShapeTerm::expr(0), ShapeTerm::constant(3)));
    const Bytes b = encode(m.pkg);

    Bytes want_tensor;
    put32(want_tensor, 1);
    putBytes(want_tensor, {0, 1, 1, 0});
    // The leading 0xFFFFFFFF fills the slot that holds the scheme index in a quantized record; a
    // plain tensor has no scheme to name.
    for (uint32_t v : {0xFFFFFFFFu, 1u, 2u, 0u, 0u}) put32(want_tensor, v);
    put64(want_tensor, 8);
    putBytes(want_tensor, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(body(b, 2), want_tensor);
    EXPECT_EQ(want_tensor.size(), 4u + 40u);

    Bytes want_exprs;
    put32(want_exprs, 2);
    put64(want_exprs, 0);
    // A symbol has no operands, yet both slots are still written, each as the constant 1, so that
    // records keep one size.
    putTerm(want_exprs, 0, 1);
    putTerm(want_exprs, 0, 1);
    putBytes(want_exprs, {2, 0, 0, 0});
    put32(want_exprs, 0);
    // Tag 1 marks a reference to an earlier expression and tag 0 a constant, so these two terms
    // read as expression 0 and the number 3.
    putTerm(want_exprs, 1, 0);
    putTerm(want_exprs, 0, 3);
    EXPECT_EQ(body(b, 8), want_exprs);
}

// write → read → write gives the same bytes, and every table comes back.
TEST(PackageWriter, WriteReadWriteIsByteIdentical) {
    CountingAllocator a;
    {
        PackageMaker m(a);
        buildSample(m);
        const Bytes first = encode(m.pkg);
        Result<Package> p = parseBytes(a, first);
        ASSERT_TRUE(p.has_value()) << errorName(p.error());
        EXPECT_EQ(encode(*p), first);
        EXPECT_EQ(p->graphMeta(), m.pkg.graphMeta());
        EXPECT_EQ(p->input_roles.size(), 2u);
        EXPECT_EQ(p->input_roles[1].retained_history_tokens, 64u);
        EXPECT_EQ(p->debug_names[0].name, "topk/values\n");
        ASSERT_EQ(p->initializers.size(), 5u);
        const tazu_file::QuantizedEncoding& q = p->initializers[4].encoding.quantized;
        EXPECT_EQ(q.scheme, "q4_0");
        EXPECT_EQ(q.quant_axis, 1);
        EXPECT_EQ(q.params.size(), 3u);
        // Initializer bytes are views into the kept image.
        EXPECT_GE(p->initializers[0].data.data(), p->source_bytes.data());
        // Dropping the image must also empty the views into it, or they would dangle. q refers to
        // the package's own record, so it shows the change.
        p->releaseSourceBytes();
        EXPECT_FALSE(p->hasSourceBytes());
        EXPECT_TRUE(p->initializers[0].data.empty());
        EXPECT_TRUE(q.params.empty());
    }
    EXPECT_EQ(a.live(), 0u);
}

TEST(PackageWriter, InvalidPackageWritesNothing) {
    TempDir dir;
    const std::string path = dir.file("keep.tazu");
    const Bytes old = {1, 2, 3};
    ASSERT_TRUE(writeWhole(path, old));
    CountingAllocator a;
    PackageMaker m(a);
    buildSample(m);
    const uint32_t saved = m.pkg.outputs[0].value;
    m.pkg.outputs[0].value = 9999;
    // Opened without O_TRUNC, so the old bytes survive unless writeFile itself touches them.
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const Status st = tazu_file::writeFile(fd, m.pkg);
    close(fd);
    m.pkg.outputs[0].value = saved;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::InvalidFormat);
    EXPECT_EQ(readWhole(path), old);
}

TEST(PackageWriter, LongStringIsRefused) {
    CountingAllocator a;
    PackageMaker m(a);
    m.metadata("k", "v");
    const std::string_view saved = m.pkg.metadata[0].value;
    static const char byte = 'x';
    // Never read: the length is checked first.
    m.pkg.metadata[0].value = std::string_view(&byte, size_t(UINT32_MAX) + 1);
    Result<tazu_file::ByteSink> r = tazu_file::encodePackage(m.pkg);
    // Put back before the assertions, as one that fails leaves the test while the view still
    // claims 4 GiB behind a single byte.
    m.pkg.metadata[0].value = saved;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::InvalidArgument);
}

TEST(PackageWriter, FileWritingAndFailures) {
    TempDir dir;
    CountingAllocator a;
    PackageMaker m(a);
    buildSample(m);
    const Bytes want = encode(m.pkg);

    // A longer file is cut to the package's length.
    const std::string path = dir.file("p.tazu");
    // The 5000 surplus bytes would remain as a tail if writeFile only overwrote from the start,
    // since open does not truncate here either.
    ASSERT_TRUE(writeWhole(path, Bytes(want.size() + 5000, 0xAB)));
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(tazu_file::writeFile(fd, m.pkg));
    close(fd);
    EXPECT_EQ(readWhole(path), want);

    // A descriptor that cannot be written to.
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const Status st = tazu_file::writeFile(fd, m.pkg);
    close(fd);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::IoFailure);
    EXPECT_EQ(readWhole(path), want);

    // Out of memory while encoding: OutOfMemory, nothing left allocated.
    CountingAllocator scratch;
    // Each round lets encoding get one allocation further before it fails, until a run succeeds
    // and ends the loop. The successful result dies at the break, so the last check covers its
    // memory too.
    for (long n = 0;; ++n) {
        scratch.failAfter(n);
        Result<tazu_file::ByteSink> r = tazu_file::encodePackage(m.pkg, scratch);
        scratch.failAfter(-1);
        if (r) break;
        EXPECT_EQ(r.error(), Error::OutOfMemory);
        EXPECT_EQ(scratch.live(), 0u) << n;
    }
    EXPECT_EQ(scratch.live(), 0u);
}

}  // namespace
}  // namespace tazu::test
