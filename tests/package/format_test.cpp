/*
 * Feeds the package reader hand-made bytes and checks that they are read or refused with the
 * expected error, then tests the hash and the escaping of names. The files start from a small
 * valid one, made by rawFile from the sections of emptyCore, in which a case swaps a section or
 * patches a few bytes at a fixed offset. Those offsets repeat the layout of header and directory,
 * so a change of format has to be followed here. The table tests also count allocations, so that a
 * refused file leaves nothing behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "package_fixture.h"
#include "sample_packages.h"
#include "package/tazu_file/escape.h"
#include "package/tazu_file/hash.h"

namespace tazu::test {
namespace {

using tazu_file::Package;

// One file and its expected outcome. make runs only when its case is tried, and some of the
// lambdas read a base file by reference, so the table must not outlive that base.
struct FileCase {
    const char* name;
    std::function<Bytes()> make;
    std::optional<Error> err;  // absent: the file reads
};

Bytes tensorsWithPlainParams() {
    // One plain f32 initializer whose 8 param bytes are skipped before its data.
    Bytes t;
    put32(t, 1);
    putBytes(t, {0, 0, 0, 0});
    put32(t, 0xFFFFFFFF);
    put32(t, 1);
    put32(t, 4);
    put32(t, 0);
    put32(t, 8);   // params length
    put64(t, 4);   // data length
    // A filler unlike the data that follows: a reader that forgot to skip the params would return
    // these bytes in place of 1.5.
    put64(t, 0xEEEEEEEEEEEEEEEEull);
    putF32(t, 1.5f);
    return t;
}

// One value record of rank 1, so it holds exactly one shape term with the given tag and number. A
// file using it also needs graphMeta({1}), because the counts there have to match the sections.
Bytes valuesWithTerm(uint8_t tag, uint64_t v) {
    Bytes b;
    put32(b, 1);
    putBytes(b, {0, 1, 2, 0});  // f32, rank 1, produced
    put32(b, 0xFFFFFFFF);
    put32(b, 1);
    putTerm(b, tag, v);
    return b;
}

TEST(PackageHeader, HeaderAndDirectoryRules) {
    const Bytes base = rawFile(emptyCore());
    // Most cases have a single thing wrong. For the unknown section type only flag value 1 leads
    // to a refusal; with 0 or 2 the section is skipped. A known section that has to be there must
    // carry the flag, while an optional one may.
    const std::vector<FileCase> cases = {
        {"empty package", [&] { return base; }, std::nullopt},
        {"71 bytes", [&] { return Bytes(base.begin(), base.begin() + 71); }, Error::InvalidFormat},
        {"empty file", [] { return Bytes(); }, Error::InvalidFormat},
        {"72 bytes, section count 0",
         [&] {
             // The count at offset 8 and the file size at 24 are patched to agree with the
             // shortened bytes, so the absence of sections is all that is left to refuse.
             Bytes b(base.begin(), base.begin() + 72);
             set32(b, 8, 0);
             set64(b, 24, 72);
             return b;
         },
         Error::InvalidFormat},
        {"bad magic",
         [&] {
             Bytes b = base;
             b[3] = 'V';
             return b;
         },
         Error::InvalidFormat},
        {"version 12", [] { return rawFile(emptyCore(), 12); }, Error::UnsupportedVersion},
        {"version 14", [] { return rawFile(emptyCore(), 14); }, Error::UnsupportedVersion},
        {"version before file size",
         [] {
             // Version and file size are both wrong here. Expecting UnsupportedVersion fixes the
             // order of the checks: a file of another version is reported as such and not as
             // damaged.
             Bytes b = rawFile(emptyCore(), 12);
             set64(b, 24, 1);
             return b;
         },
         Error::UnsupportedVersion},
        {"file size one more",
         [&] {
             Bytes b = base;
             set64(b, 24, b.size() + 1);
             return b;
         },
         Error::InvalidFormat},
        {"file size one less",
         [&] {
             Bytes b = base;
             set64(b, 24, b.size() - 1);
             return b;
         },
         Error::InvalidFormat},
        {"truncated after the header was written",
         [&] { return Bytes(base.begin(), base.end() - 10); },
         Error::InvalidFormat},
        {"unknown section 14, flags 0", [] { return rawFile(with(emptyCore(), 14, {1, 2, 3}, 0)); }, std::nullopt},
        {"unknown section 14, flags 1", [] { return rawFile(with(emptyCore(), 14, {}, 1)); },
         Error::UnsupportedFeature},
        {"unknown section 14, flags 2", [] { return rawFile(with(emptyCore(), 14, {}, 2)); }, std::nullopt},
        {"section type 0 required", [] { return rawFile(with(emptyCore(), 0, {}, 1)); }, Error::UnsupportedFeature},
        {"graph_meta not flagged required", [] { return rawFile(with(emptyCore(), 6, graphMeta(), 0)); },
         Error::InvalidFormat},
        {"core section missing",
         [] {
             std::vector<RawSection> s = emptyCore();
             s.erase(s.begin() + 2);
             return rawFile(s);
         },
         Error::InvalidFormat},
        {"two metadata sections",
         [] {
             std::vector<RawSection> s = emptyCore();
             s.push_back({9, 0, counted0()});
             s.push_back({9, 0, counted0()});
             return rawFile(s);
         },
         Error::InvalidFormat},
        {"optional section flagged required", [] { return rawFile(with(emptyCore(), 9, counted0(), 1)); },
         std::nullopt},
        {"strings: count 0 in 4 bytes", [] { return rawFile(with(emptyCore(), 1, counted0())); }, std::nullopt},
        {"strings: count 0 in 5 bytes", [] { return rawFile(with(emptyCore(), 1, {0, 0, 0, 0, 0})); },
         Error::InvalidFormat},
        {"strings: body of 3 bytes", [] { return rawFile(with(emptyCore(), 1, {0, 0, 0})); }, Error::InvalidFormat},
        {"signatures: body of 7 bytes", [] { return rawFile(with(emptyCore(), 5, Bytes(7, 0))); },
         Error::InvalidFormat},
        {"graph_meta of 48 bytes",
         [] {
             // Four bytes beyond the record. As with the string table of 5 bytes, a body has to be
             // used up exactly, and trailing bytes are refused.
             Bytes g = graphMeta();
             put32(g, 0);
             return rawFile(with(emptyCore(), 6, g));
         },
         Error::InvalidFormat},
        {"graph_meta count one too high", [] { return rawFile(with(emptyCore(), 6, graphMeta({1}))); },
         Error::InvalidFormat},
        {"directory entry beyond the file",
         [&] {
             // Entries past the sixth read body bytes (type 0, skipped) until one
             // runs past the end of the file.
             Bytes b = base;
             set32(b, 8, 100);
             return b;
         },
         Error::InvalidFormat},
        {"directory offset beyond the file",
         [&] {
             Bytes b = base;
             // The offset is 2^64 - 9. Adding even the 24 bytes that an entry's fields reach over
             // wraps round to 15, which looks like a place inside the file, so a bounds check must
             // not rely on the plain sum.
             set64(b, 16, ~0ull - 8);
             return b;
         },
         Error::InvalidFormat},
        {"section body beyond the file",
         [&] {
             // The directory starts at 72, right behind the header. Within an entry the body's
             // offset is at 8 and its size at 16.
             Bytes b = base;
             set64(b, 72 + 16, 1000);  // size of the strings body
             return b;
         },
         Error::InvalidFormat},
        {"section offset wraps",
         [&] {
             // Offset 2^64 - 1 plus size 2 wraps round to 1, which a check of the sum alone would
             // take for a valid end.
             Bytes b = base;
             set64(b, 72 + 8, ~0ull);
             set64(b, 72 + 16, 2);
             return b;
         },
         Error::InvalidFormat},
        {"plain initializer skips its params",
         [] {
             // The initializer is unreferenced, so only the record layout matters.
             return rawFile(with(with(emptyCore(), 2, tensorsWithPlainParams()), 6, graphMeta({0, 0, 0, 1})));
         },
         std::nullopt},
        {"shape term tag 1 with value 2^32",
         [] { return rawFile(with(with(emptyCore(), 3, valuesWithTerm(1, 1ull << 32)), 6, graphMeta({1}))); },
         Error::InvalidFormat},
        {"shape term tag 2", [] { return rawFile(with(with(emptyCore(), 3, valuesWithTerm(2, 1)), 6, graphMeta({1}))); },
         Error::InvalidFormat},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        CountingAllocator a;
        {
            // The inner block destroys the result before the allocations are counted, so the count
            // covers files that were read as well as those refused halfway.
            Result<Package> p = parseBytes(a, c.make());
            if (c.err) {
                ASSERT_FALSE(p.has_value());
                EXPECT_EQ(errorName(p.error()), errorName(*c.err));
            } else {
                ASSERT_TRUE(p.has_value()) << errorName(p.error());
            }
        }
        EXPECT_EQ(a.live(), 0u);
    }
}

// The table above shows only that such a file reads; this shows that the right four bytes are
// taken as its data.
TEST(PackageHeader, PlainParamsAreSkippedBeforeData) {
    CountingAllocator a;
    Result<Package> p = parseBytes(a, rawFile(with(with(emptyCore(), 2, tensorsWithPlainParams()), 6,
                                                   graphMeta({0, 0, 0, 1}))));
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->initializers.size(), 1u);
    float v;
    ASSERT_EQ(p->initializers[0].data.size(), 4u);
    // Copied out because the data is a run of bytes with no promise of float alignment.
    std::memcpy(&v, p->initializers[0].data.data(), 4);
    EXPECT_EQ(v, 1.5f);
    EXPECT_TRUE(p->initializers[0].encoding.quantized.params.empty());
}

// Takes a file from the real encoder and overwrites one byte of its role record at a time, so
// everything around that byte stays valid.
TEST(PackageHeader, InputRoleRecordBytes) {
    CountingAllocator a;
    Bytes good;
    {
        PackageMaker m(a);
        m.input("t", DType::i32, PackageMaker::constants({1, 2}));
        tazu_file::InputRole r;
        r.kind = tazu_file::InputRoleKind::tokens;
        r.axis = 1;
        m.role(r);
        // Only the bytes leave this block. The package maker is gone before the parsing starts and
        // does not count in the final check for live allocations.
        good = encode(m.pkg);
    }
    ASSERT_FALSE(good.empty());
    // input_roles is the last section; its one record ends the file.
    const size_t rec = good.size() - 16;
    struct C {
        const char* name;
        size_t at;
        uint8_t v;
        bool reads;
    };
    // Kind sits at byte 4 of the 16-byte record and a reserved byte at 7. The first case is the
    // control, and the kinds 0 and 7 lie just outside the accepted range.
    const C cases[] = {
        {"as written", rec + 4, 5, true},   {"reserved byte 1", rec + 7, 1, false},
        {"kind 0", rec + 4, 0, false},      {"kind 7", rec + 4, 7, false},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        b[c.at] = c.v;
        Result<Package> p = parseBytes(a, b);
        EXPECT_EQ(p.has_value(), c.reads);
        if (!p) EXPECT_EQ(p.error(), Error::InvalidFormat);
    }
    EXPECT_EQ(a.live(), 0u);
}

// The published test vectors of the hash (seed i for input i).
TEST(PackageHash, PublishedVectors) {
    struct V {
        uint64_t seed;
        uint64_t want;
        const char* in;
    };
    const V vectors[] = {
        {0, 0x409638ee2bde459ull, ""},
        {1, 0xa8412d091b5fe0a9ull, "a"},
        {2, 0x32dd92e4b2915153ull, "abc"},
        {3, 0x8619124089a3a16bull, "message digest"},
        {4, 0x7a43afb61d7f5f40ull, "abcdefghijklmnopqrstuvwxyz"},
        {5, 0xff42329b90e50d58ull, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
        {6, 0xc39cab13b115aad3ull,
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890"},
    };
    for (const V& v : vectors) {
        // The length comes from strlen, which fits because none of the inputs contains a zero
        // byte; the first gives an empty span.
        const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(v.in), std::strlen(v.in));
        EXPECT_EQ(tazu_file::wyhash(b, v.seed), v.want) << v.in;
    }
}

// Bytes hashed as they arrive give the hash of the whole, however they are
// cut: lengths around every block boundary, pieces of one byte, of odd
// sizes and of a few KiB.
TEST(PackageHash, PiecesGiveTheWholeHash) {
    std::vector<uint8_t> bytes(9000);
    // Multiplying by 131 alone would repeat every 256 bytes. The shifted term breaks that up, so
    // pieces hashed in the wrong place change the result.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 7));
    std::vector<size_t> lengths;
    // The hash works in blocks of 48 bytes, so lengths up to 150 pass the boundaries at 48, 96 and
    // 144 on both sides. The piece sizes 47, 48 and 49 do the same for the cuts.
    for (size_t n = 0; n <= 150; ++n) lengths.push_back(n);
    for (size_t n : {4095u, 4096u, 4097u, 9000u}) lengths.push_back(n);
    for (size_t len : lengths) {
        const std::span<const uint8_t> whole(bytes.data(), len);
        const uint64_t want = wyhash(whole, 7);
        for (size_t piece : {1u, 5u, 16u, 47u, 48u, 49u, 1000u, 4096u}) {
            WyhashStream h(len, 7);
            // The last piece is shortened to what remains. For length 0 there is no update at all,
            // and finish still has to give the hash of empty input.
            for (size_t at = 0; at < len; at += piece) h.update(whole.subspan(at, std::min(piece, len - at)));
            ASSERT_EQ(h.finish(), want) << "length " << len << " in pieces of " << piece;
        }
    }
}

TEST(PackageNames, ControlBytesAreEscaped) {
    struct C {
        std::string in;
        std::string want;
    };
    // The backslash is escaped as well, so a name that spells out \x0a cannot be mistaken for one
    // holding a line feed. The zero byte needs an explicit length, or the string would end at it.
    const std::vector<C> cases = {
        {"layer.0/attn", "layer.0/attn"},
        {"a\nb", "a\\x0ab"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\x5cslash"},
        {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},  // UTF-8 passes
        {"c1 \xc2\x9b", "c1 \\xc2\\x9b"},                          // an encoded C1 control does not
        {"bad \xff\xc3", "bad \\xff\\xc3"},                        // neither do stray bytes
        {"over \xc0\xaf", "over \\xc0\\xaf"},                      // nor an overlong form
    };
    for (const C& c : cases) {
        char buf[64];
        const size_t n = tazu_file::escapeName(c.in, buf);
        EXPECT_EQ(std::string(buf, n), c.want) << c.want;
    }
    // A short buffer keeps whole escapes only, and the full length is reported.
    char small[5];
    // Escaped in full the name takes 2 + 4 + 2 = 8 bytes. After "ab" only 3 of the 5 are free, too
    // few for the four of \x0a.
    const size_t n = tazu_file::escapeName("ab\ncd", small);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::string(small, 2), "ab");
}

}  // namespace
}  // namespace tazu::test
