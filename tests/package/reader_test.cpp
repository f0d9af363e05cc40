#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "core/error_note.h"
#include "package/load.h"
#include "graph/template.h"
#include "runtime/thread_pool.h"
#include "support/failing_allocator.h"
#include "package_fixture.h"
#include "sample_packages.h"
#include "storage/storage_manager.h"
#include "package/tazu_file/hash.h"

namespace tazu::test {
namespace {

using tazu_file::Package;

Bytes counted(uint32_t count, size_t filler = 0) {
    Bytes b;
    put32(b, count);
    b.resize(4 + filler, 0);
    return b;
}

struct Hostile {
    const char* name;
    std::function<std::vector<RawSection>()> sections;
};

// One count or length in each table claims far more records than there are
// bytes. Every such file is InvalidFormat, and nothing is sized from the
// claim: the memory used stays near the file's own size.
TEST(PackageReader, CountsBeyondTheBytesAllocateNothing) {
    auto core = [](uint32_t type, Bytes body) { return [=] { return with(emptyCore(), type, body); }; };
    auto optional = [](uint32_t type, Bytes body) { return [=] { return with(emptyCore(), type, body, 0); }; };
    Bytes value_terms;
    put32(value_terms, 1);
    putBytes(value_terms, {0, 1, 2, 0});
    put32(value_terms, 0xFFFFFFFF);
    put32(value_terms, 0x0FFFFFFF);  // term count
    Bytes node_inputs;
    put32(node_inputs, 1);
    putBytes(node_inputs, {11, 0, 0, 0});
    put32(node_inputs, 0);
    put32(node_inputs, 0x3FFFFFFF);  // input count
    put32(node_inputs, 0);
    Bytes region_outputs;
    put32(region_outputs, 1);
    put32(region_outputs, 0);           // no nodes
    put32(region_outputs, 0x3FFFFFFF);  // output count
    Bytes signatures;
    put32(signatures, 0x7FFFFFFF);
    put32(signatures, 0x7FFFFFFF);
    Bytes signatures_out;
    put32(signatures_out, 0);
    put32(signatures_out, 0xFFFFFFFF);
    Bytes string_len;
    put32(string_len, 1);
    put32(string_len, 0xFFFFFFF0);
    Bytes tensor_data;
    put32(tensor_data, 1);
    tensor_data.resize(4 + 24, 0);
    put64(tensor_data, ~0ull - 1);  // data length
    Bytes tensor_params;
    put32(tensor_params, 1);
    tensor_params.resize(4 + 20, 0);
    put32(tensor_params, 0xFFFFFFF0);  // params length
    put64(tensor_params, 0);
    const std::vector<Hostile> cases = {
        {"strings", core(1, counted(0xFFFFFFFF, 12))},
        {"string length", core(1, string_len)},
        {"tensors", core(2, counted(0xFFFFFFFF, 40))},
        {"tensor data length", core(2, tensor_data)},
        {"tensor params length", core(2, tensor_params)},
        {"values", core(3, counted(0xFFFFFFFF, 20))},
        {"value terms", core(3, value_terms)},
        {"nodes", core(4, counted(0xFFFFFFFF, 20))},
        {"node inputs", core(4, node_inputs)},
        {"signature inputs", core(5, signatures)},
        {"signature outputs", core(5, signatures_out)},
        {"dim symbols", optional(7, counted(0xFFFFFFFF, 8))},
        {"dim exprs", optional(8, counted(0xFFFFFFFF, 48))},
        {"metadata", optional(9, counted(0xFFFFFFFF, 16))},
        {"debug names", optional(10, counted(0xFFFFFFFF, 16))},
        {"regions", optional(11, counted(0xFFFFFFFF, 16))},
        {"region outputs", optional(11, region_outputs)},
        {"io aliases", optional(12, counted(0xFFFFFFFF, 16))},
        {"input roles", optional(13, counted(0xFFFFFFFF, 16))},
    };
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = rawFile(c.sections());
        CountingAllocator a;
        Result<Package> p = parseBytes(a, file);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), Error::InvalidFormat);
        EXPECT_EQ(a.live(), 0u);
        EXPECT_LE(a.peak(), 2 * file.size() + 1024);
    }
}

// Names are views into one copy of the string table, so a long string named
// thousands of times costs its bytes once, not once per reference.
TEST(PackageReader, RepeatedNamesAreStoredOnce) {
    CountingAllocator maker_alloc;
    Bytes file;
    {
        PackageMaker m(maker_alloc);
        const std::string name(2000, 'n');
        for (int i = 0; i < 2000; ++i) m.metadata(name, name);
        file = encode(m.pkg);
    }
    ASSERT_LT(file.size(), 20000u);
    CountingAllocator a;
    {
        Result<Package> p = parseBytes(a, file);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->metadata[1999].value.size(), 2000u);
    }
    EXPECT_LE(a.peak(), 8 * file.size());
    EXPECT_EQ(a.live(), 0u);
}

TEST(PackageReader, OutOfMemoryAnywhereReleasesEverything) {
    CountingAllocator a;
    Bytes file;
    {
        PackageMaker m(a);
        buildSample(m);
        file = encode(m.pkg);
    }
    for (long n = 0;; ++n) {
        a.failAfter(n);
        {
            Result<Package> p = parseBytes(a, file);
            a.failAfter(-1);
            if (p) break;
            EXPECT_EQ(p.error(), Error::OutOfMemory) << n;
        }
        ASSERT_EQ(a.live(), 0u) << "after failing allocation " << n;
    }
    EXPECT_EQ(a.live(), 0u);
}

TEST(PackageReader, GraphMetaCountsMustMatch) {
    CountingAllocator a;
    PackageMaker m(a);
    buildSample(m);
    Bytes file = encode(m.pkg);
    ASSERT_TRUE(parseBytes(a, file).has_value());
    // graph_meta is the seventh section; its first count is the value count.
    const size_t meta = size_t(get64(file, 72 + 24 * 6 + 8));
    ASSERT_EQ(get32(file, 72 + 24 * 6), 6u);
    for (size_t i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        Bytes b = file;
        set32(b, meta + 4 * i, get32(b, meta + 4 * i) + 1);
        Result<Package> p = parseBytes(a, b);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), Error::InvalidFormat);
    }
}

TEST(PackageFiles, OnlyRegularFilesOpen) {
    TempDir dir;
    const std::string file = dir.file("p.tazu");
    ASSERT_TRUE(writeWhole(file, rawFile(emptyCore())));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Result<int> fd = tazu_file::openPackageFile(file.c_str());
    ASSERT_TRUE(fd.has_value());
    EXPECT_EQ(fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
    close(*fd);
    // A FIFO without a writer would block a plain open; it is refused at once.
    // Each refusal notes why, to follow the path in the caller's message.
    const std::pair<std::string, const char*> refused[] = {
        {dir.path(), "a directory, not a regular file"},
        {fifo, "a FIFO, not a regular file"},
        {"/dev/null", "a device, not a regular file"},
        {dir.file("missing"), "No such file or directory"},
    };
    for (const auto& [p, why] : refused) {
        SCOPED_TRACE(p);
        clearErrorNote();
        Result<int> r = tazu_file::openPackageFile(p.c_str());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::IoFailure);
        ASSERT_NE(errorNote(Error::IoFailure), nullptr);
        EXPECT_STREQ(errorNote(Error::IoFailure), why);
    }
}

class PackageLoad : public ::testing::Test {
protected:
    PackageLoad() : store(a) { store.cpu_policy = TilePolicy::cpuDefault(); }
    ~PackageLoad() override {
        for (auto& p : pools) p.second.deinit();
        store.deinit();
    }

    // No pool, or pools whose weights are made resident or left to fault in.
    static constexpr size_t kThreadCounts[] = {1, 3, 6};

    // The pool of `threads` threads in total; null for one thread.
    ThreadPool* pool(size_t threads) {
        if (threads < 2) return nullptr;
        auto it = pools.find(threads);
        if (it == pools.end()) {
            auto p = ThreadPool::init(pageAllocator(), threads);
            EXPECT_TRUE(p.has_value());
            it = pools.emplace(threads, std::move(*p)).first;
        }
        return &it->second;
    }

    // Writes `m`'s package to a file and returns the open descriptor.
    int writeAndOpen(PackageMaker& m, const std::string& name) {
        path = dir.file(name);
        bytes = encode(m.pkg);
        EXPECT_TRUE(writeWhole(path, bytes));
        Result<int> fd = tazu_file::openPackageFile(path.c_str());
        EXPECT_TRUE(fd.has_value());
        return fd.value_or(-1);
    }

    CountingAllocator a;
    StorageManager store;
    std::map<size_t, ThreadPool> pools;
    TempDir dir;
    std::string path;
    Bytes bytes;
};

TEST_F(PackageLoad, TensorsHoldTheInitializerBytes) {
    PackageMaker m(a);
    sampleWeights(m);
    const int fd = writeAndOpen(m, "sample.tazu");
    Result<package_load::LoadedPackage> lp = package_load::loadPackage(a, fd, store, store.cpu_policy);
    close(fd);
    ASSERT_TRUE(lp.has_value()) << errorName(lp.error());
    EXPECT_EQ(lp->package_hash, tazu_file::packageHash(bytes));
    EXPECT_FALSE(lp->package.hasSourceBytes());
    ASSERT_EQ(lp->params_by_value.size(), m.pkg.values.size());
    size_t loaded = 0;
    for (size_t v = 0; v < m.pkg.values.size(); ++v) {
        const ValueRecord& rec = m.pkg.values[v];
        const uint32_t id = lp->params_by_value[v];
        if (rec.source != ValueSource::initializer) {
            EXPECT_EQ(id, kNoParam);
            continue;
        }
        ++loaded;
        ASSERT_NE(id, kNoParam);
        const tazu_file::Initializer& init = m.pkg.initializers[*rec.initializer_index];
        const TiledTensor* t = *store.getConst(id);
        EXPECT_EQ(t->dtype, rec.dtype);
        Bytes got(init.data.size());
        if (dtypeInfo(rec.dtype).is_quantized) ASSERT_TRUE(store.readToPackedQuant(id, got));
        else ASSERT_TRUE(store.readToPackedScalar(id, got));
        EXPECT_EQ(got, Bytes(init.data.begin(), init.data.end())) << v;
    }
    EXPECT_EQ(loaded, 5u);
}

TEST_F(PackageLoad, QuantizedWeightTiles) {
    PackageMaker m(a);
    // A K×N weight quantized along K, and a row table quantized along its rows.
    const uint32_t kn = m.quantInitializer("q8_0", 34, 0, Bytes(size_t(64 * 8 / 32 * 34), 1));
    m.value(DType::q8_0, 2, ValueSource::initializer, PackageMaker::constants({64, 8}), kn);
    const uint32_t rows = m.quantInitializer("q4_0", 18, 1, Bytes(size_t(300 * 64 / 32 * 18), 2));
    m.value(DType::q4_0, 2, ValueSource::initializer, PackageMaker::constants({300, 64}), rows);
    const int fd = writeAndOpen(m, "q.tazu");
    Result<package_load::LoadedPackage> lp = package_load::loadPackage(a, fd, store, store.cpu_policy);
    close(fd);
    ASSERT_TRUE(lp.has_value()) << errorName(lp.error());
    const TiledTensor* w = *store.getConst(lp->params_by_value[0]);
    const MatMulTiles t = chooseMatMulTiles(store.cpu_policy, matMulMHint(store.cpu_policy), 8, 64, DType::q8_0);
    EXPECT_EQ(w->tile_shape[0], t.tk);
    EXPECT_EQ(w->tile_shape[1], t.tn);
    EXPECT_EQ(w->quant_axis, 0);
    const TiledTensor* r = *store.getConst(lp->params_by_value[1]);
    EXPECT_EQ(r->tile_shape[0], 256u);  // base_1d rows
    EXPECT_EQ(r->tile_shape[1], 64u);
    EXPECT_EQ(r->quant_axis, 1);
}

TEST_F(PackageLoad, NoInitializersAndSameHashTwice) {
    PackageMaker m(a);
    m.input("x", DType::f32, PackageMaker::constants({1}));
    m.metadata("k", "tazu");
    const int fd = writeAndOpen(m, "plain.tazu");
    Result<package_load::LoadedPackage> one = package_load::loadPackage(a, fd, store, store.cpu_policy);
    Result<package_load::LoadedPackage> two = package_load::loadPackage(a, fd, store, store.cpu_policy);
    close(fd);
    ASSERT_TRUE(one.has_value() && two.has_value());
    EXPECT_EQ(one->params_by_value.size(), 1u);
    EXPECT_EQ(one->params_by_value[0], kNoParam);
    EXPECT_EQ(one->package_hash, two->package_hash);
    // One byte of the metadata value changed: still a valid file, another hash.
    size_t at = 0;
    for (size_t i = 72; i + 4 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, "tazu", 4) == 0) at = i;
    ASSERT_NE(at, 0u);
    Bytes changed = bytes;
    changed[at + 3] = 'v';
    ASSERT_TRUE(writeWhole(path, changed));
    const int fd2 = *tazu_file::openPackageFile(path.c_str());
    Result<package_load::LoadedPackage> three = package_load::loadPackage(a, fd2, store, store.cpu_policy);
    close(fd2);
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->package.metadata[0].value, "tazv");
    EXPECT_NE(three->package_hash, one->package_hash);
}

TEST_F(PackageLoad, EmptyAndTruncatedFiles) {
    path = dir.file("e.tazu");
    const Bytes whole = rawFile(emptyCore());
    for (const Bytes& b : {Bytes(), Bytes(whole.begin(), whole.end() - 4)}) {
        ASSERT_TRUE(writeWhole(path, b));
        const int fd = *tazu_file::openPackageFile(path.c_str());
        Result<package_load::LoadedPackage> lp = package_load::loadPackage(a, fd, store, store.cpu_policy);
        close(fd);
        ASSERT_FALSE(lp.has_value());
        EXPECT_EQ(lp.error(), Error::InvalidFormat);
    }
    EXPECT_EQ(a.live(), 0u);
}

// A file is judged by its header and directory against its length before
// the rest is read: each of these 2 GiB files (sparse, after their first
// bytes) is refused having allocated nothing.
TEST_F(PackageLoad, LargeFilesAreJudgedByTheirFrameFirst) {
    constexpr uint64_t kBig = uint64_t(2) << 30;
    // An empty package whose size field says 2 GiB, then `change`d; entry i
    // of its directory is at 72 + 24i (type, flags, offset, size).
    auto big = [](std::function<void(Bytes&)> change, uint32_t version = 13) {
        Bytes b = rawFile(emptyCore(), version);
        set64(b, 24, kBig);
        change(b);
        return b;
    };
    struct C {
        const char* what;
        Bytes head;
        Error error;
    };
    const C cases[] = {
        {"zeros", {}, Error::InvalidFormat},
        {"a package of its own length in a longer file", rawFile(emptyCore()), Error::InvalidFormat},
        {"another version", big([](Bytes&) {}, 12), Error::UnsupportedVersion},
        {"directory past the end", big([](Bytes& b) { set64(b, 16, kBig - 100); }), Error::InvalidFormat},
        {"a section past the end", big([](Bytes& b) { set64(b, 72 + 24 + 16, kBig); }), Error::InvalidFormat},
        {"an unknown required section", big([](Bytes& b) { set32(b, 72, 99); }), Error::UnsupportedFeature},
        {"a core section not required", big([](Bytes& b) { set32(b, 72 + 4, 0); }), Error::InvalidFormat},
        {"a section twice", big([](Bytes& b) { set32(b, 72 + 24, 1); }), Error::InvalidFormat},
    };
    path = dir.file("big.tazu");
    for (const C& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeWhole(path, c.head));
        ASSERT_EQ(truncate(path.c_str(), off_t(kBig)), 0);
        const int fd = *tazu_file::openPackageFile(path.c_str());
        a.resetPeak();
        Result<tazu_file::PackageFile> file = tazu_file::readPackageFile(a, fd);
        close(fd);
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error(), c.error);
        EXPECT_EQ(a.peak(), 0u);
    }
}

// The weights streamed are those of the file whose other bytes were decoded:
// a file changed or cut after the first read is refused, and the tensors
// made before the refusal give their data back.
TEST_F(PackageLoad, FileChangedBeforeTheImport) {
    struct C {
        const char* name;
        std::function<void(const std::string&, const Bytes&)> change;
    };
    const std::vector<C> cases = {
        {"same length, new bytes",
         [](const std::string& p, const Bytes& b) {
             Bytes c = b;
             c[c.size() / 2] ^= 0x55;
             ASSERT_TRUE(writeWhole(p, c));
         }},
        {"shortened", [](const std::string& p, const Bytes& b) { ASSERT_EQ(truncate(p.c_str(), off_t(b.size() / 2)), 0); }},
        {"timestamp only",
         [](const std::string& p, const Bytes&) {
             struct timespec t[2] = {{0, UTIME_OMIT}, {12345, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
         }},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.name);
        PackageMaker m(a);
        buildSample(m);
        const int fd = writeAndOpen(m, "c.tazu");
        // Every weight stays in the file until the import.
        Result<tazu_file::PackageFile> file = tazu_file::readPackageFile(a, fd, 1);
        ASSERT_TRUE(file.has_value());
        ASSERT_FALSE(file->unread.empty());
        c.change(path, bytes);
        const size_t before = store.tensorCount();
        Result<package_load::Imported> params =
            package_load::importInitializers(a, fd, *file, store, store.cpu_policy);
        close(fd);
        ASSERT_FALSE(params.has_value());
        EXPECT_EQ(params.error(), Error::IoFailure);
        for (size_t id = before; id < store.tensorCount(); ++id)
            EXPECT_TRUE((*store.getConst(uint32_t(id)))->data.empty());
    }
}

TEST_F(PackageLoad, FailedImportReleasesTheTensorsItMade) {
    PackageMaker m(a);
    m.weight(DType::f32, {4});
    m.weight(DType::f32, {64, 64});
    const int fd = writeAndOpen(m, "two.tazu");
    // Memory runs out at each allocation of the load in turn, also once
    // the first weight's tensor exists: every tensor made is given back.
    bool loaded = false;
    for (long n = 0; n < 200 && !loaded; ++n) {
        SCOPED_TRACE(n);
        test::FailingAllocator fa(pageAllocator(), n);
        StorageManager s(fa);
        s.cpu_policy = TilePolicy::cpuDefault();
        Result<package_load::LoadedPackage> lp = package_load::loadPackage(fa, fd, s, s.cpu_policy);
        loaded = lp.has_value();
        if (!loaded) {
            EXPECT_EQ(lp.error(), Error::OutOfMemory);
            EXPECT_EQ(s.liveTensorCount(), 0u) << "the tensors made are given back";
        }
        lp = Result<package_load::LoadedPackage>{};
        s.deinit();
    }
    close(fd);
    EXPECT_TRUE(loaded);
}

// Bytes that differ from piece to piece, so that a piece stored in the
// place of another shows.
Bytes varied(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + i / 251 + i / 65521 * seed);
    return b;
}

// Weights big enough to stream in several pieces, one initializer behind two
// values of different row sizes, one behind none, rows too long to share a
// round of pieces or (with `wide`) to fit one, and small ones: whatever
// stays in the file and however many threads stream it, the tensors, the
// parameter map and the hash are those of a load that reads every byte first.
TEST_F(PackageLoad, StreamedWeightsMatchAWholeRead) {
    for (bool wide : {false, true}) {
        PackageMaker m(a);
        buildSample(m);
        auto weight = [&](DType dt, std::initializer_list<uint64_t> shape, unsigned seed) {
            size_t n = dtypeInfo(dt).block_bytes;
            for (uint64_t e : shape) n *= size_t(e);
            m.value(dt, uint8_t(shape.size()), ValueSource::initializer, PackageMaker::constants(shape),
                    m.plainInitializer(dt, varied(n, seed)));
        };
        weight(DType::f32, {700, 500}, 1);   // 1.4 MB: several pieces
        weight(DType::f32, {4, 160000}, 2);  // 640 KB rows: two do not fit a round of three threads
        const uint32_t shared = m.plainInitializer(DType::f16, varied(2 * 90000, 3));
        m.value(DType::f16, 2, ValueSource::initializer, PackageMaker::constants({300, 300}), shared);
        m.value(DType::f16, 2, ValueSource::initializer, PackageMaker::constants({9, 10000}), shared);
        m.plainInitializer(DType::i8, Bytes(100000, 4));  // backs no value
        const uint32_t q = m.quantInitializer("q8_0", 34, 0, varied(size_t(512 * 96 / 32 * 34), 4));
        m.value(DType::q8_0, 2, ValueSource::initializer, PackageMaker::constants({512, 96}), q);
        // 1.2 MB rows: longer than a round of three threads, so those stream alone.
        if (wide) weight(DType::i8, {2, 1200000}, 5);
        const int fd = writeAndOpen(m, "big.tazu");
        for (size_t threads : kThreadCounts)
        for (uint64_t min_unread : {uint64_t(1), tazu_file::kMinUnreadBytes, UINT64_MAX}) {
            SCOPED_TRACE(testing::Message() << (wide ? "wide, " : "") << threads << " threads, unread from "
                                            << min_unread);
            Result<tazu_file::PackageFile> file = tazu_file::readPackageFile(a, fd, min_unread);
            ASSERT_TRUE(file.has_value()) << errorName(file.error());
            EXPECT_EQ(file->unread.empty(), min_unread == UINT64_MAX);
            Result<package_load::Imported> imported =
                package_load::importInitializers(a, fd, *file, store, store.cpu_policy, pool(threads));
            ASSERT_TRUE(imported.has_value()) << errorName(imported.error());
            EXPECT_EQ(imported->hash, tazu_file::packageHash(bytes));
            EXPECT_FALSE(file->package.hasSourceBytes());
            for (size_t v = 0; v < m.pkg.values.size(); ++v) {
                const ValueRecord& rec = m.pkg.values[v];
                const uint32_t id = imported->params[v];
                ASSERT_EQ(id == kNoParam, rec.source != ValueSource::initializer) << v;
                if (id == kNoParam) continue;
                const tazu_file::Initializer& init = m.pkg.initializers[*rec.initializer_index];
                Bytes t(init.data.size());
                if (dtypeInfo(rec.dtype).is_quantized) ASSERT_TRUE(store.readToPackedQuant(id, t));
                else ASSERT_TRUE(store.readToPackedScalar(id, t));
                EXPECT_EQ(t, Bytes(init.data.begin(), init.data.end())) << v;
            }
        }
        close(fd);
    }
}

// A file cut inside its weights is refused by decoding, before any tensor
// is made; one cut while its weights stream is refused after them, and the
// tensors made give their memory back.
TEST_F(PackageLoad, TruncatedWeights) {
    PackageMaker m(a);
    m.weight(DType::f32, {700, 500});
    m.weight(DType::f32, {300, 100});
    const int fd = writeAndOpen(m, "cut.tazu");
    close(fd);
    ASSERT_EQ(truncate(path.c_str(), off_t(bytes.size() / 2)), 0);
    const size_t before = store.tensorCount();
    const size_t live = a.live();
    const int cut = *tazu_file::openPackageFile(path.c_str());
    Result<package_load::LoadedPackage> lp = package_load::loadPackage(a, cut, store, store.cpu_policy);
    close(cut);
    ASSERT_FALSE(lp.has_value());
    EXPECT_EQ(lp.error(), Error::InvalidFormat);
    EXPECT_EQ(store.tensorCount(), before);
    EXPECT_EQ(a.live(), live);

    // Decoded whole, then cut in the middle of the first weight, or of the
    // second: some pieces are read, stored and hashed before one comes short.
    for (size_t threads : kThreadCounts)
    for (size_t cut_in : {0, 1}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, weight " << cut_in);
        ASSERT_TRUE(writeWhole(path, bytes));
        const int whole = *tazu_file::openPackageFile(path.c_str());
        Result<tazu_file::PackageFile> file = tazu_file::readPackageFile(a, whole);
        ASSERT_TRUE(file.has_value());
        ASSERT_EQ(file->unread.size(), 2u);
        const uint64_t cut_at = file->unread[cut_in].offset + 1000;
        ASSERT_EQ(truncate(path.c_str(), off_t(cut_at)), 0);
        // As if the change had kept the file's stamp: the short read itself refuses it.
        file->stamp = *tazu_file::fileStamp(whole);
        const size_t live_before = store.liveTensorCount();
        const uint64_t writes = store.write_serial;
        clearErrorNote();
        Result<package_load::Imported> imported =
            package_load::importInitializers(a, whole, *file, store, store.cpu_policy, pool(threads));
        close(whole);
        ASSERT_FALSE(imported.has_value());
        EXPECT_EQ(imported.error(), Error::IoFailure);
        // Whichever reader came short, its reason reaches this thread.
        ASSERT_NE(errorNote(Error::IoFailure), nullptr);
        EXPECT_EQ(std::string(errorNote(Error::IoFailure)),
                  "the file was cut to " + std::to_string(cut_at) + " bytes while being read");
        EXPECT_GE(store.write_serial, writes + 2) << "both tensors were made";
        EXPECT_EQ(store.liveTensorCount(), live_before);
    }
}

// Running out of memory anywhere in a load with streamed weights leaves
// nothing of the loader allocated and no tensor holding data.
TEST_F(PackageLoad, OutOfMemoryAnywhereInAStreamedLoad) {
    PackageMaker m(a);
    // y = x [n, 8] · w: a graph the load infers at its probes.
    const uint32_t w = sampleWeights(m).w;
    const uint32_t x = m.input("x", DType::f32, {ShapeTerm::expr(m.expr(DimExpr::sym(m.symbol("n")))),
                                                 ShapeTerm::constant(8)});
    const uint32_t y = m.produced(DType::f32, 2);
    m.node(opOf(OpTag::MatMul), {x, w}, y);
    m.output("y", y);
    m.weight(DType::f32, {300, 100});
    const int fd = writeAndOpen(m, "oom.tazu");
    for (size_t threads : kThreadCounts)
    for (long n = 0;; ++n) {
        SCOPED_TRACE(threads);
        CountingAllocator loader;
        loader.failAfter(n);
        const size_t live = store.liveTensorCount();
        {
            Result<package_load::LoadedPackage> lp =
                package_load::loadPackage(loader, fd, store, store.cpu_policy, pool(threads));
            loader.failAfter(-1);
            if (lp) break;
            EXPECT_EQ(lp.error(), Error::OutOfMemory) << n;
        }
        ASSERT_EQ(loader.live(), 0u) << "after failing allocation " << n;
        ASSERT_EQ(store.liveTensorCount(), live) << n;
    }
    close(fd);
}

// A section whose body lies inside an initializer's data is decoded from the
// file's bytes: such a file is read whole.
TEST_F(PackageLoad, SectionInsideWeightDataIsReadWhole) {
    Bytes strings;
    put32(strings, 1);
    put32(strings, 1);
    strings.push_back('s');
    Bytes entry;  // one metadata entry ("s", "s"), also the initializer's data
    put32(entry, 1);
    put32(entry, 0);
    put32(entry, 0);
    Bytes tensors;
    put32(tensors, 1);
    putBytes(tensors, {0, uint8_t(DType::f32), 0, 0});
    tensors.resize(4 + 24, 0);
    put64(tensors, entry.size());
    tensors.insert(tensors.end(), entry.begin(), entry.end());
    std::vector<RawSection> sections = with(with(emptyCore(), 1, strings), 2, tensors);
    sections = with(sections, 6, graphMeta({0, 0, 0, 1, 0, 0, 0, 0, 1}));
    sections = with(sections, 9, Bytes(entry.size(), 0), 0);
    Bytes file = rawFile(sections);
    // Point the metadata section at the initializer's data.
    const size_t tensors_at = size_t(get64(file, 72 + 24 * 1 + 8));
    ASSERT_EQ(get32(file, 72 + 24 * 6), 9u);
    set64(file, 72 + 24 * 6 + 8, tensors_at + 4 + 32);
    path = dir.file("overlap.tazu");
    ASSERT_TRUE(writeWhole(path, file));
    const int fd = *tazu_file::openPackageFile(path.c_str());
    Result<tazu_file::PackageFile> read = tazu_file::readPackageFile(a, fd, 1);
    close(fd);
    ASSERT_TRUE(read.has_value()) << errorName(read.error());
    EXPECT_TRUE(read->unread.empty());
    ASSERT_EQ(read->package.metadata.size(), 1u);
    EXPECT_EQ(read->package.metadata[0].key, "s");
}

TEST_F(PackageLoad, ImportFromMemoryWithoutAnImage) {
    PackageMaker m(a);
    const uint32_t v = m.weight(DType::i32, {3});
    tazu_file::PackageFile file{std::move(m.pkg), {}, Vec<tazu_file::FileRange>(a)};
    Result<package_load::Imported> imported = package_load::importInitializers(a, -1, file, store, store.cpu_policy);
    ASSERT_TRUE(imported.has_value());
    Bytes got(12);
    ASSERT_TRUE(store.readToPackedScalar(imported->params[v], got));
    const tazu_file::Initializer& init = file.package.initializers[0];
    EXPECT_EQ(got, Bytes(init.data.begin(), init.data.end()));
}

}  // namespace
}  // namespace tazu::test

namespace tazu::test {
namespace {

// The hostile files kept for the fuzzer: each is refused with InvalidFormat
// or, for the merely large ones, read; neither takes more than a small
// multiple of the file's size.
TEST(PackageReader, HostileCorpus) {
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.rfind('/')) + "/../fuzz/corpus/";
    const std::pair<const char*, bool> files[] = {
        {"expr_chain_300.tazu", true},
        {"expr_self_reference.tazu", false},
        {"name_referred_1500_times.tazu", true},
        {"node_count_huge.tazu", false},
        {"node_inputs_huge.tazu", false},
        {"producers_258.tazu", false},
        {"rank_255.tazu", false},
        {"region_mutual_cycle.tazu", false},
        {"region_self_cycle.tazu", false},
        {"regions_150_deep.tazu", true},
        {"region_unreached_far_value.tazu", false},
        {"region_unreached_no_values.tazu", false},
        {"region_unreached_past_values.tazu", false},
        {"section_count_huge.tazu", false},
        {"string_count_huge.tazu", false},
        {"tensor_data_length_huge.tazu", false},
        {"value_terms_huge.tazu", false},
    };
    for (auto [name, reads] : files) {
        SCOPED_TRACE(name);
        const Bytes file = readWhole(dir + name);
        ASSERT_FALSE(file.empty());
        CountingAllocator a;
        {
            Result<Package> p = parseBytes(a, file);
            EXPECT_EQ(p.has_value(), reads);
            if (!p) EXPECT_EQ(p.error(), Error::InvalidFormat);
        }
        EXPECT_EQ(a.live(), 0u);
        EXPECT_LE(a.peak(), 12 * file.size() + 65536);
    }
}

}  // namespace
}  // namespace tazu::test
