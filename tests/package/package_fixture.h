// Helpers of the package tests: little-endian byte building, raw files made
// section by section, a leak- and peak-counting allocator and a scratch
// directory.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/allocator.h"
#include "package/tazu_file/format.h"
#include "package/tazu_file/reader.h"
#include "package/tazu_file/writer.h"

namespace tazu::test {

using Bytes = std::vector<uint8_t>;

inline void put8(Bytes& b, uint8_t v) { b.push_back(v); }
// Shifting gives little-endian bytes on any host: 0x11223344 is appended as 44 33 22 11. The get
// and set helpers below copy in host order, so they match only on a little-endian machine.
inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Stores the bit pattern, not a converted number: 0.5f is 0x3F000000 and is appended as 00 00 00
// 3F.
inline void putF32(Bytes& b, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(b, v);
}
// Seven zero bytes after the tag put the value at offset 8, so a term is always 16 bytes.
inline void putTerm(Bytes& b, uint8_t tag, uint64_t v) {
    put8(b, tag);
    for (int i = 0; i < 7; ++i) put8(b, 0);
    put64(b, v);
}
inline void putBytes(Bytes& b, std::initializer_list<uint8_t> v) { b.insert(b.end(), v); }
// The caller keeps `at + 4` within the buffer.
inline uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
inline uint64_t get64(const Bytes& b, size_t at) {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
// Overwrites bytes in place and never grows the buffer, so the field must already exist.
inline void set32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void set64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Nothing here ties the body to the type, which lets a test describe a malformed section. Flag 1
// marks a section as required.
struct RawSection {
    uint32_t type;
    uint32_t flags;
    Bytes body;
};

inline Bytes counted0() { return Bytes{0, 0, 0, 0}; }
// Eleven 32-bit counts make 44 bytes, and those not given are zero: {0, 0, 0, 1} sets just the
// fourth.
inline Bytes graphMeta(std::initializer_list<uint32_t> counts = {}) {
    Bytes b;
    for (uint32_t c : counts) put32(b, c);
    while (b.size() < 44) put32(b, 0);
    return b;
}

// The six core sections of an empty package, in writer order.
inline std::vector<RawSection> emptyCore() {
    // This section starts with two counts, inputs and outputs, so a single zero count would be too
    // short.
    Bytes sig;
    put32(sig, 0);
    put32(sig, 0);
    return {{1, 1, counted0()}, {2, 1, counted0()}, {3, 1, counted0()},
            {4, 1, counted0()}, {5, 1, sig},        {6, 1, graphMeta()}};
}

// Header, directory at 72 and the bodies back to back.
inline Bytes rawFile(const std::vector<RawSection>& sections, uint32_t version = 13) {
    // Offsets that tests patch: version at 4, section count at 8, directory offset at 16, file
    // size at 24. Directory entries take 24 bytes, so with six sections the bodies start at 72 +
    // 144 = 216.
    Bytes b;
    putBytes(b, {'T', 'A', 'Z', 'U'});
    put32(b, version);
    put32(b, uint32_t(sections.size()));
    put32(b, 0);
    put64(b, 72);
    put64(b, 0);  // file size, below
    put64(b, 0);
    b.resize(72, 0);
    uint64_t next = 72 + 24 * sections.size();
    for (const RawSection& s : sections) {
        put32(b, s.type);
        put32(b, s.flags);
        put64(b, next);
        put64(b, s.body.size());
        next += s.body.size();
    }
    for (const RawSection& s : sections) b.insert(b.end(), s.body.begin(), s.body.end());
    // The total is known only after the bodies are appended, so the zero written earlier is
    // replaced here.
    set64(b, 24, b.size());
    return b;
}

// Replaces (or appends) the body of the section of `type`.
inline std::vector<RawSection> with(std::vector<RawSection> s, uint32_t type, Bytes body, uint32_t flags = 1) {
    // Works on its own copy of the list. A replaced section keeps its place, so the directory
    // order does not change; a new type goes last.
    for (RawSection& r : s)
        if (r.type == type) {
            r.body = std::move(body);
            r.flags = flags;
            return s;
        }
    s.push_back({type, flags, std::move(body)});
    return s;
}

// Counts live and peak bytes over malloc, so leaks and blow-ups show.
class CountingAllocator final : public Allocator {
public:
    void* rawAlloc(size_t len, size_t align) noexcept override {
        // After `failAfter(2)` two allocations succeed and all later ones fail until the limit is
        // set again. A negative value means no limit.
        if (fail_after_ == 0) return nullptr;
        if (fail_after_ > 0) --fail_after_;
        void* p = nullptr;
        // posix_memalign needs an alignment of at least a pointer's size. An empty request still
        // gets a real block, counted in `blocks_` but adding nothing to `live_`.
        if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, len ? len : 1) != 0) return nullptr;
        live_ += len;
        ++blocks_;
        if (live_ > peak_) peak_ = live_;
        return p;
    }
    void rawFree(void* p, size_t len, size_t) noexcept override {
        if (!p) return;
        // Subtracts the length the caller passes, so freeing with a length other than the
        // allocated one also shows up in `live()`.
        live_ -= len;
        --blocks_;
        std::free(p);
    }
    void failAfter(long n) { fail_after_ = n; }
    size_t live() const { return live_; }
    long blocks() const { return blocks_; }
    size_t peak() const { return peak_; }
    // Restarts from the current live bytes, not from zero, so memory already held stays in the
    // peak.
    void resetPeak() { peak_ = live_; }

private:
    long fail_after_ = -1;
    size_t live_ = 0;
    long blocks_ = 0;
    size_t peak_ = 0;
};

inline Result<tazu_file::Package> parseBytes(Allocator& a, const Bytes& b) {
    return tazu_file::parseCopy(a, b);
}

inline Bytes encode(const tazu_file::Package& p) {
    Result<tazu_file::ByteSink> s = tazu_file::encodePackage(p);
    // Records a failure but returns empty bytes, so the calling test carries on.
    EXPECT_TRUE(s.has_value()) << (s ? "" : errorName(s.error()));
    if (!s) return {};
    return Bytes(s->bytes().begin(), s->bytes().end());
}

// A fresh directory under the test temp dir, removed with its files.
class TempDir {
public:
    TempDir() {
        std::string base = ::testing::TempDir();
        if (base.empty()) base = "/tmp/";
        if (base.back() != '/') base += '/';
        std::string tmpl = base + "tazu_pkg_XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated
        // buffer.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data());
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline bool writeWhole(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = b.empty() || std::fwrite(b.data(), 1, b.size(), f) == b.size();
    // Closes the file even after a short write, and counts a failed close, where buffered bytes
    // may be lost, as a failure.
    return std::fclose(f) == 0 && ok;
}

inline Bytes readWhole(const std::string& path) {
    Bytes b;
    FILE* f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened looks the same as an empty one, so callers that need content
    // check for it.
    if (!f) return b;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

}  // namespace tazu::test
