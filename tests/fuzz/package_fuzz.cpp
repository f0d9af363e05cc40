// libFuzzer target for package files and dimension expressions.
//
// Every input is read as a package file. The reader must refuse it with a
// format error or accept it; an accepted package must be writable, and the
// written bytes must read back and write again to the very same bytes. The
// memory the reader takes may not exceed a small multiple of the input.
//
// An accepted package whose sizes stay small is also run: written to an
// in-memory file, loaded into a model through the C interface, every input
// bound to zeros (each symbol taken as 2), and run twice, which specialises,
// compiles and executes it on the CPU at one or two threads. Any status is
// fine; a crash, a hang or a sanitizer report is not.
//
// Every input is also read from a file with every initializer's data left in
// the file until the import: decoding must reach the same verdict as from
// the whole image, and an accepted package is imported (streamed into
// tensors) by one thread and over a pool, with the same verdict and hash
// and nothing left allocated afterwards.
//
// Every input is also read as a dimension-expression table (40-byte records
// after a symbol block) and each expression evaluated twice: with one shared
// scratch, whose finished values are reused, and with a fresh scratch per
// expression; both must agree.
//
// Inputs are mutated with the format in view as well as byte by byte
// (package_mutator.h): fields set, records copied or dropped, the file
// framed again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "tazu.h"

#include "fuzz/package_mutator.h"
#include "graph/infer.h"
#include "graph/template.h"
#include "graph/tile_policy.h"
#include "package/load.h"
#include "package/shape_check.h"
#include "package/tazu_file/escape.h"
#include "runtime/thread_pool.h"
#include "storage/storage_manager.h"
#include "package/tazu_file/reader.h"
#include "graph/shape_expr.h"
#include "package/tazu_file/writer.h"

namespace {

using namespace tazu;

[[noreturn]] void fault() { __builtin_trap(); }
void check(bool c) {
    if (!c) fault();
}

// malloc-backed, so that the sanitizer sees every block and libFuzzer's
// malloc limit applies; counts live and peak bytes.
class FuzzAllocator final : public Allocator {
public:
    void* rawAlloc(size_t len, size_t align) noexcept override {
        void* p = nullptr;
        if (posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, len ? len : 1) != 0) return nullptr;
        live_ += len;
        if (live_ > peak_) peak_ = live_;
        return p;
    }
    void rawFree(void* p, size_t len, size_t) noexcept override {
        if (!p) return;
        live_ -= len;
        std::free(p);
    }
    size_t live() const { return live_; }
    size_t peak() const { return peak_; }
    void resetPeak() { peak_ = live_; }

private:
    size_t live_ = 0;
    size_t peak_ = 0;
};

// The reader's memory for an input of n bytes: the image, one copy of the
// string table and the decoded tables (a 16-byte node record is the largest
// growth, to a 128-byte node).
size_t readerBound(size_t n) { return 12 * n + 64 * 1024; }

bool formatError(Error e) {
    return e == Error::InvalidFormat || e == Error::UnsupportedVersion || e == Error::UnsupportedFeature;
}

// Validation bounds every reference of every node and region, whether an If
// or a Loop reaches it or not: the checks after it index tables by them.
void checkReferencesBounded(const tazu_file::Package& p) {
    const size_t values = p.values.size(), regions = p.regions.size();
    size_t list = 0;  // 0 the top level, r + 1 region r
    auto bounded = [&](uint64_t id, size_t n, const char* what) {
        if (id < n) return;
        std::fprintf(stderr, "accepted: %s %llu of %zu in %s %zu\n", what, (unsigned long long)id, n,
                     list ? "region" : "the top level", list ? list - 1 : 0);
        fault();
    };
    auto node = [&](const Node& n) {
        bounded(n.output, values, "output value");
        for (uint32_t v : n.inputs) bounded(v, values, "input value");
        for (uint32_t v : n.extra_outputs) bounded(v, values, "output value");
        if (n.op.tag == OpTag::If) {
            bounded(n.op.if_.then_region, regions, "region");
            bounded(n.op.if_.else_region, regions, "region");
        }
        if (n.op.tag == OpTag::Loop) bounded(n.op.loop.body_region, regions, "region");
    };
    for (const Node& n : p.nodes) node(n);
    for (const Region& r : p.regions) {
        ++list;
        for (const Node& n : r.nodes) node(n);
        for (uint32_t v : r.outputs) bounded(v, values, "region output value");
    }
}

// Uses what a loaded model would: the load's checks of the stored shapes
// (any verdict), initializer shapes with no symbol bound, every expression
// with all symbols bound, every name escaped.
void exercise(Allocator& a, const tazu_file::Package& p) {
    const Status shapes = package_load::checkStoredShapes(a, p);
    check(shapes || shapes.error() == Error::InvalidFormat || shapes.error() == Error::OutOfMemory);
    checkReferencesBounded(p);
    for (const ValueRecord& v : p.values) {
        Result<Vec<uint64_t>> shape = resolveShapeTerms(a, {p.dim_exprs.data(), p.dim_exprs.size()}, v);
        // Validation resolved every initializer shape already.
        if (v.source == ValueSource::initializer) check(shape.has_value());
    }
    std::vector<std::optional<uint64_t>> syms(p.dim_symbols.size(), 3);
    ExprScratch scratch(a);
    check(scratch.init(p.dim_exprs.size()).has_value());
    for (uint32_t i = 0; i < p.dim_exprs.size(); ++i) {
        Result<uint64_t> r = evaluateExpr({p.dim_exprs.data(), p.dim_exprs.size()}, i, syms, scratch);
        // Validation refused cycles and references out of range.
        check(r.has_value() || r.error() == Error::InvalidArgument);
    }
    char buf[256];
    for (const tazu_file::NamedValue& n : p.inputs) (void)tazu_file::escapeName(n.name, buf);
    for (const tazu_file::DebugName& n : p.debug_names) (void)tazu_file::escapeName(n.name, buf);
}

// ---- running accepted packages ------------------------------------------------------

// Past these a package is only read: a run must stay within the fuzzer's
// time and memory limits.
constexpr uint64_t kSymbolValue = 2;
constexpr uint64_t kMaxValueElems = uint64_t(1) << 16;
constexpr uint64_t kMaxTotalElems = uint64_t(1) << 20;
constexpr uint64_t kMaxTrips = 16;

bool loopsBounded(std::span<const Node> nodes) {
    for (const Node& n : nodes)
        if (n.op.tag == OpTag::Loop && n.op.loop.static_max_trip_count > kMaxTrips) return false;
    return true;
}

// Elements of `shape`, and whether it stays within kMaxValueElems.
bool withinValueBound(std::span<const uint64_t> shape, uint64_t& n) {
    n = 1;
    for (uint64_t d : shape) {
        if (d > kMaxValueElems) return false;
        n *= d;
        if (n > kMaxValueElems) return false;
    }
    return true;
}

// Whether every value inference gives the graph (each symbol at
// kSymbolValue, the inputs at `input_shapes`) stays within the bounds: an
// operation's output is not stored in the package, and a short signal
// framed with a hop of one, say, makes a spectrum of millions of values.
// A graph that cannot be inferred passes: its run fails at specialising.
bool inferredWithinBounds(Allocator& a, const tazu_file::Package& p, std::span<const uint64_t> input_shapes) {
    Vec<uint32_t> inputs(a), outputs(a);
    Result<Template> t = package_load::templateOf(p, inputs, outputs);
    if (!t) return true;
    const std::vector<uint64_t> syms(p.dim_symbols.size(), kSymbolValue);
    // Inference reads no tensor: any id stands for the weights.
    std::vector<uint32_t> params(p.values.size(), kNoParam);
    for (size_t v = 0; v < p.values.size(); ++v)
        if (p.values[v].source == ValueSource::initializer) params[v] = 0;
    std::vector<uint32_t> input_ids(t->inputs.size()), output_ids(t->outputs.size());
    Result<Graph> g = t->specialize(a, syms, input_shapes, params, input_ids, output_ids);
    if (!g || !infer(*g)) return true;
    uint64_t total = 0;
    for (const Value& v : g->values) {
        uint64_t n;
        if (!withinValueBound(v.shape, n)) return false;
        total += n;
        if (total > kMaxTotalElems) return false;
    }
    return true;
}

// The extents of every value with each symbol taken as kSymbolValue, when
// they all resolve and stay within the bounds, inferred ones included.
std::optional<std::vector<std::vector<size_t>>> boundedShapes(Allocator& a, const tazu_file::Package& p) {
    if (!loopsBounded(p.nodes)) return std::nullopt;
    for (const Region& r : p.regions)
        if (!loopsBounded(r.nodes)) return std::nullopt;
    const std::vector<std::optional<uint64_t>> syms(p.dim_symbols.size(), kSymbolValue);
    std::vector<std::vector<size_t>> shapes;
    uint64_t total = 0;
    for (const ValueRecord& v : p.values) {
        Result<Vec<uint64_t>> r = resolveShapeTermsExprs(a, {p.dim_exprs.data(), p.dim_exprs.size()},
                                                         v.shape_terms, syms);
        if (!r) return std::nullopt;
        uint64_t n;
        if (!withinValueBound({r->data(), r->size()}, n)) return std::nullopt;
        total += n;
        if (total > kMaxTotalElems) return std::nullopt;
        shapes.emplace_back(r->begin(), r->end());
    }
    std::vector<uint64_t> input_shapes;
    for (const tazu_file::NamedValue& in : p.inputs) {
        if (in.value >= shapes.size()) return std::nullopt;
        input_shapes.insert(input_shapes.end(), shapes[in.value].begin(), shapes[in.value].end());
    }
    if (!inferredWithinBounds(a, p, input_shapes)) return std::nullopt;
    return shapes;
}

// Binds a zero tensor to every input; false when one cannot be made or bound
// (an unbound input would be sized by the model itself, beyond these bounds).
bool bindZeros(TazuContext* ctx, TazuLoadedModel* m, const tazu_file::Package& p,
               const std::vector<std::vector<size_t>>& shapes) {
    for (const tazu_file::NamedValue& in : p.inputs) {
        if (in.value >= p.values.size()) return false;
        const std::vector<size_t>& shape = shapes[in.value];
        TazuTensor* t = nullptr;
        if (tazu_tensor_create_empty(ctx, TazuDType(p.values[in.value].dtype), shape.size(), shape.data(), &t) !=
            TAZU_OK)
            return false;
        const std::string name(in.name);
        const TazuStatus s = tazu_loaded_model_bind_input(m, name.c_str(), t);
        tazu_tensor_destroy(t);
        if (s != TAZU_OK) return false;
    }
    return true;
}

void runPackage(const uint8_t* data, size_t size, const tazu_file::Package& p, Allocator& a) {
    const auto shapes = boundedShapes(a, p);
    if (!shapes) return;
    const int fd = memfd_create("package", 0);
    if (fd < 0) return;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    TazuContext* ctx = nullptr;
    if (write(fd, data, size) == ssize_t(size) && tazu_context_create_cpu(size % 2 ? 2 : 1, &ctx) == TAZU_OK) {
        TazuLoadedModel* m = nullptr;
        if (tazu_loaded_model_load_path_absolute(ctx, path, nullptr, &m) == TAZU_OK) {
            if (bindZeros(ctx, m, p, *shapes)) {
                for (int run = 0; run < 2; ++run)
                    if (tazu_loaded_model_run(m) != TAZU_OK) break;
            }
            tazu_loaded_model_destroy(m);
        }
        tazu_context_destroy(ctx);
    }
    close(fd);
}

void fuzzPackage(const uint8_t* data, size_t size) {
    FuzzAllocator a;
    std::vector<uint8_t> once;
    {
        Result<tazu_file::Package> p = tazu_file::parseCopy(a, {data, size});
        check(a.peak() <= readerBound(size));
        if (!p) {
            check(formatError(p.error()));
        } else {
            exercise(a, *p);
            runPackage(data, size, *p, a);
            Result<tazu_file::ByteSink> enc = tazu_file::encodePackage(*p, a);
            check(enc.has_value());
            once.assign(enc->bytes().begin(), enc->bytes().end());
        }
    }
    check(a.live() == 0);
    if (once.empty()) return;
    {
        Result<tazu_file::Package> again = tazu_file::parseCopy(a, {once.data(), once.size()});
        check(again.has_value());
        Result<tazu_file::ByteSink> enc = tazu_file::encodePackage(*again, a);
        check(enc.has_value() && enc->size() == once.size() &&
              std::memcmp(enc->bytes().data(), once.data(), once.size()) == 0);
    }
    check(a.live() == 0);
}

// Three threads: two read and store pieces while one hashes.
ThreadPool& streamingPool() {
    static ThreadPool pool = std::move(*ThreadPool::init(pageAllocator(), 3));
    return pool;
}

// The package hash of an import, or its error.
Result<uint64_t> importHash(FuzzAllocator& a, int fd, tazu_file::PackageFile& file, ThreadPool* pool) {
    StorageManager store(a);
    store.cpu_policy = TilePolicy::cpuDefault();
    Result<package_load::Imported> imported =
        package_load::importInitializers(a, fd, file, store, store.cpu_policy, pool);
    store.deinit();
    if (!imported) return fail(imported.error());
    return imported->hash;
}

void fuzzStreamedRead(const uint8_t* data, size_t size) {
    const int fd = memfd_create("streamed", 0);
    if (fd < 0) return;
    FuzzAllocator a;
    if (write(fd, data, size) == ssize_t(size)) {
        Result<tazu_file::Package> whole = tazu_file::parseCopy(a, {data, size});
        Result<tazu_file::PackageFile> file = tazu_file::readPackageFile(a, fd, 1);
        check(whole.has_value() == file.has_value());
        if (!whole) check(whole.error() == file.error());
        if (file) {
            // Streamed by one thread or by a pool: the same verdict and hash.
            const Result<uint64_t> alone = importHash(a, fd, *file, nullptr);
            Result<tazu_file::PackageFile> again = tazu_file::readPackageFile(a, fd, 1);
            check(again.has_value());
            const Result<uint64_t> pooled = importHash(a, fd, *again, &streamingPool());
            check(alone.has_value() == pooled.has_value());
            check(alone ? *alone == *pooled : alone.error() == pooled.error());
        }
    }
    close(fd);
    check(a.live() == 0);
}

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// [u8 symbol count n] [n × u64 values, 0 meaning unbound] [40-byte records]
void fuzzExprs(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const size_t n_syms = data[0] % 8;
    if (size < 1 + 8 * n_syms) return;
    std::vector<std::optional<uint64_t>> syms;
    for (size_t i = 0; i < n_syms; ++i) {
        const uint64_t v = load64(data + 1 + 8 * i);
        syms.push_back(v ? std::optional<uint64_t>(v) : std::nullopt);
    }
    const uint8_t* rec = data + 1 + 8 * n_syms;
    // Each expression is evaluated once more with a fresh scratch, so the
    // table is kept short enough for that to stay cheap.
    const size_t count = std::min<size_t>((size - 1 - 8 * n_syms) / 40, 256);
    std::vector<DimExpr> exprs;
    for (size_t i = 0; i < count; ++i, rec += 40) {
        auto term = [&](const uint8_t* t) {
            const uint64_t v = load64(t + 8);
            // Indices land in range mostly, sometimes just beyond.
            return (t[0] & 1) ? ShapeTerm::expr(uint32_t(v % (count + 2))) : ShapeTerm::constant(v);
        };
        const uint8_t op = rec[0] % 6;
        uint32_t sym;
        std::memcpy(&sym, rec + 4, 4);
        exprs.push_back(op == 0 ? DimExpr::sym(sym % (n_syms + 2))
                                : DimExpr::binary(DimExpr::Kind(op), term(rec + 8), term(rec + 24)));
    }
    FuzzAllocator a;
    {
        ExprScratch shared(a);
        check(shared.init(exprs.size()).has_value());
        for (uint32_t i = 0; i < exprs.size() + 1; ++i) {
            Result<uint64_t> x = evaluateExpr(exprs, i, syms, shared);
            ExprScratch fresh(a);
            check(fresh.init(exprs.size()).has_value());
            Result<uint64_t> y = evaluateExpr(exprs, i, syms, fresh);
            check(x.has_value() == y.has_value());
            if (x) check(*x == *y);
            else check(x.error() == y.error());
        }
        std::vector<ShapeTerm> terms;
        for (uint32_t i = 0; i < exprs.size(); ++i) terms.push_back(ShapeTerm::expr(i));
        Result<Vec<uint64_t>> all = resolveShapeTermsExprs(a, exprs, terms, syms);
        (void)all;
    }
    check(a.live() == 0);
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    return tazu::fuzz::mutatePackage(data, size, max_size, seed, &LLVMFuzzerMutate);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzPackage(data, size);
    fuzzStreamedRead(data, size);
    fuzzExprs(data, size);
    return 0;
}
