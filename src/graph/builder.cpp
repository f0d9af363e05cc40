/*
 * Turns builder calls into graph nodes and keeps the side tables that give those nodes names,
 * parameters and symbolic sizes. An operation usually runs argument checks, then a graph.add call,
 * then named(), which infers the newest node and gives its output a name, so later calls see
 * settled shapes. Names, scope keys and symbols are copied through arenaText into the graph's
 * arena, and the tables hold views of that text. The innermost scope counter is shared by all
 * operation words, so the order of calls decides the numbers in the names. Constants go through
 * storage and paramInner and are cached by bit pattern or length. Symbols must be registered, as
 * symbolicDim does, before a symbolic reshape or slice can refer to them.
 */
#include "graph/builder.h"

#include <bit>
#include <cstring>
#include <initializer_list>

#include "core/error_note.h"
#include "graph/infer.h"
#include "graph/product_blocks.h"
#include "graph/tensor_from_f32.h"
#include "storage/storage_manager.h"

namespace tazu {

namespace {

constexpr size_t kMaxListed = 16;  // concat inputs, region outputs, loop carries

// Decimal or lower-case hexadecimal digits of v, without leading zeros.
struct Digits {
    // Large enough for the longest results in use: 20 decimal digits for the largest uint64_t, 16
    // in hexadecimal. There is no terminating NUL, so readers must go by len.
    char buf[24];
    size_t len = 0;

    Digits(uint64_t v, unsigned base) noexcept {
        char tmp[24];
        size_t n = 0;
        // Digits come out lowest first and are reversed below. The body runs at least once, so v =
        // 0 gives "0" rather than an empty text. For example 255 in base 16 gives 'f', 'f', and 42
        // in base 10 gives '2', '4', reversed to "42".
        do {
            const unsigned d = unsigned(v % base);
            tmp[n++] = char(d < 10 ? '0' + d : 'a' + (d - 10));
            v /= base;
        } while (v != 0);
        for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
        len = n;
    }
    std::string_view view() const noexcept { return {buf, len}; }
};

// Checks the raw byte, since a DType cast from a caller's integer can hold a value outside the
// enumerators.
bool validDType(DType t) noexcept { return isValidDType(uint8_t(t)); }

// Doubles as the validity check for elemwiseBinary: nullptr, for gate or for a value outside the
// enumerators, becomes InvalidArgument there. The switch has no default, so a compiler with the
// usual warnings can point out an enumerator that was added without a word.
const char* binaryWord(ElemwiseBinaryOp op) noexcept {
    switch (op) {
        case ElemwiseBinaryOp::add: return "add";
        case ElemwiseBinaryOp::sub: return "sub";
        case ElemwiseBinaryOp::mul: return "mul";
        case ElemwiseBinaryOp::div: return "div";
        case ElemwiseBinaryOp::eq: return "eq";
        case ElemwiseBinaryOp::ne: return "ne";
        case ElemwiseBinaryOp::lt: return "lt";
        case ElemwiseBinaryOp::gt: return "gt";
        case ElemwiseBinaryOp::le: return "le";
        case ElemwiseBinaryOp::ge: return "ge";
        case ElemwiseBinaryOp::gate: break;  // made only by the compiler
    }
    return nullptr;
}

// Same contract as binaryWord: the word goes into the output's name, and nullptr makes unary()
// refuse the operation.
const char* unaryWord(UnaryOp op) noexcept {
    switch (op) {
        case UnaryOp::relu: return "relu";
        case UnaryOp::gelu: return "gelu";
        case UnaryOp::silu: return "silu";
        case UnaryOp::sigmoid: return "sigmoid";
        case UnaryOp::tanh: return "tanh";
        case UnaryOp::sqrt: return "sqrt";
        case UnaryOp::log: return "log";
    }
    return nullptr;
}

// Compares with the enumerators one by one, because an enum variable can hold other values. A new
// enumerator has to be added here before the builder accepts it.
bool validReduce(ReduceOp op) noexcept { return op == ReduceOp::sum || op == ReduceOp::mean; }
bool validPad(PadMode m) noexcept { return m == PadMode::zero || m == PadMode::reflect; }

}  // namespace

Builder::Builder(Allocator& a, StorageManager& s) noexcept
    : allocator(&a),
      storage(&s),
      graph(Graph::init(a)),
      value_names(a),
      scope_path(a),
      scope_counters(a),
      scope_path_lens(a),
      auto_scope_counts(a),
      dim_symbols(a),
      params(a),
      zero_vecs(a),
      one_vecs(a),
      scalars(a),
      symbol_names(a) {}

// Names, symbols and scope keys in these tables are views into the graph's arena, so text obtained
// from the builder must not be used once this has run.
void Builder::deinit() noexcept {
    value_names.reset();
    scope_path.reset();
    scope_counters.reset();
    scope_path_lens.reset();
    auto_scope_counts.reset();
    dim_symbols.reset();
    params.reset();
    zero_vecs.reset();
    one_vecs.reset();
    scalars.reset();
    symbol_names.reset();
    graph.deinit();
}

// ---------------------------------------------------------------------------
// Names

Result<std::string_view> Builder::arenaText(std::initializer_list<std::string_view> parts) noexcept {
    size_t total = 0;
    for (std::string_view p : parts) total += p.size();
    if (total == 0) return std::string_view();
    char* out = graph.arena.array<char>(total);
    if (!out) return fail(Error::OutOfMemory);
    size_t at = 0;
    for (std::string_view p : parts) {
        // An empty view may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!p.empty()) std::memcpy(out + at, p.data(), p.size());
        at += p.size();
    }
    return std::string_view(out, total);
}

// Neither infers nor names the value, and takes no number from the scope counter, so adding an
// input does not shift the names of later operations.
Result<uint32_t> Builder::input(DType dtype, std::span<const uint64_t> shape) noexcept {
    TZ_ENSURE(validDType(dtype), Error::InvalidArgument);
    return graph.addInput(dtype, shape);
}

// value_names is indexed directly by value id and grows on demand, so it can be shorter than
// graph.values (unnamed tail) or longer (a name set ahead of its value).
Status Builder::ensureNameSlot(uint32_t value) noexcept {
    if (value_names.size() > value) return ok();
    return value_names.resize(size_t(value) + 1);
}

// Stores an arena copy, so the caller's text may be temporary; constant() and filledVec() pass
// stack buffers. The scope path is not added. An id named before its value is made keeps that
// name, because nameFromWord and paramInner leave a filled slot alone.
Status Builder::name(uint32_t value, std::string_view text) noexcept {
    const std::string_view copy = TZ_TRY(arenaText({text}));
    TZ_TRY(ensureNameSlot(value));
    value_names[value] = copy;
    return ok();
}

// Ids past the end of the table count as unnamed, so callers need not call ensureNameSlot first.
OptName Builder::valueName(uint32_t value) const noexcept {
    return value < value_names.size() ? value_names[value] : std::nullopt;
}

// A value with an empty shape is reported the same way as an unknown id. The span views the
// graph's own data and is not a copy.
std::optional<std::span<const uint64_t>> Builder::knownShape(uint32_t value) const noexcept {
    if (value >= graph.values.size() || graph.values[value].shape.empty()) return std::nullopt;
    return graph.values[value].shape;
}

std::optional<DType> Builder::dtypeOf(uint32_t value) const noexcept {
    if (value >= graph.values.size()) return std::nullopt;
    return graph.values[value].dtype;
}

// Takes a number from the innermost open scope, or from root_counter outside scopes. Each call
// uses up a number, so it must be called just when a name is really going to be built.
uint64_t Builder::nextOpIndex() noexcept {
    if (!scope_counters.empty()) return scope_counters.back()++;
    return root_counter++;
}

Status Builder::nameFromWord(uint32_t value, std::string_view op_word) noexcept {
    TZ_TRY(ensureNameSlot(value));
    // Returns before nextOpIndex(), so values that already have a name leave no gap in the
    // numbering.
    if (value_names[value]) return ok();
    const Digits n(nextOpIndex(), 10);
    const std::string_view path = scopePath();
    // The number counts operations in the scope, not uses of the word: in scope "enc" a matmul
    // followed by a relu gives "enc/matmul#0" and "enc/relu#1". Outside scopes the first would be
    // "matmul#0".
    value_names[value] = path.empty() ? TZ_TRY(arenaText({op_word, "#", n.view()}))
                                      : TZ_TRY(arenaText({path, "/", op_word, "#", n.view()}));
    return ok();
}

// Infers the graph's last node, whatever `value` is, so it must be called right after the node
// that makes `value` is added and before another one follows.
Status Builder::autoNameIfUnnamed(uint32_t value, std::string_view op_word) noexcept {
    if (const Node* last = graph.lastNode()) TZ_TRY(inferNode(graph, *last));
    return nameFromWord(value, op_word);
}

// Takes the whole Result so that operations can pass a graph.add call straight in. If the add
// failed, its error is returned before inference or naming, and no counter number is spent.
Result<uint32_t> Builder::named(Result<uint32_t> added, std::string_view op_word) noexcept {
    const uint32_t id = TZ_TRY(std::move(added));
    TZ_TRY(autoNameIfUnnamed(id, op_word));
    return id;
}

// ---------------------------------------------------------------------------
// Scopes

Result<Builder::Scope> Builder::pushScope(std::string_view scope_name) noexcept {
    // Lengths are taken before anything grows. They serve both the rollback below and the caller,
    // who can pass Scope.depth to endScopeAtDepth to leave this scope again. With path "enc" and
    // one open scope, entering "mlp" records path_len 3 and depth 1 and makes the path "enc/mlp".
    const Scope s{scope_name, scope_path.size(), scope_counters.size()};
    Status grown = ok();
    // The separator depends on the path text, not on the depth: after a scope with an empty name
    // at the root the path is still empty, and no leading "/" is written.
    if (!scope_path.empty()) grown = scope_path.push('/');
    if (grown) grown = scope_path.appendSlice(scope_name.data(), scope_name.size());
    // The new scope numbers its operations from 0; the outer counter keeps its value and resumes
    // when this scope is left.
    if (grown) grown = scope_counters.push(0);
    if (grown) grown = scope_path_lens.push(s.path_len);
    // Path, counters and saved lengths must stay in step, since endScopeAtDepth uses one depth for
    // all of them. A failed push therefore cuts all three back to their lengths on entry.
    if (!grown) {
        (void)scope_path.resize(s.path_len);
        (void)scope_counters.resize(s.depth);
        (void)scope_path_lens.resize(s.depth);
        return fail(grown.error());
    }
    return s;
}

// Copies the name into the arena first, which meets pushScope's demand on its lifetime. If the
// copy fails, no scope is opened.
Result<Builder::Scope> Builder::beginScope(std::string_view scope_name) noexcept {
    return pushScope(TZ_TRY(arenaText({scope_name})));
}

Result<Builder::Scope> Builder::beginAutoScope(std::string_view base) noexcept {
    const std::string_view path = scopePath();
    // Key length is path, one NUL, then base. The NUL keeps the two parts apart: path "a" with
    // base "bc" and path "ab" with base "c" would otherwise give the same text.
    const size_t key_len = path.size() + 1 + base.size();
    AutoScopeCount* entry = nullptr;
    for (AutoScopeCount& e : auto_scope_counts) {
        // Compares the key in pieces, so a base that was seen before under this path needs no
        // arena text for the lookup. The length test comes first and keeps the index and the
        // substr calls in range.
        if (e.key.size() == key_len && e.key.substr(0, path.size()) == path && e.key[path.size()] == '\0' &&
            e.key.substr(path.size() + 1) == base) {
            entry = &e;
            break;
        }
    }
    if (!entry) {
        // The length of 1 is given explicitly, because a string_view built from "\0" alone would
        // stop at the NUL and be empty.
        const std::string_view key = TZ_TRY(arenaText({path, std::string_view("\0", 1), base}));
        entry = TZ_TRY(auto_scope_counts.emplace(AutoScopeCount{key, 0}));
    }
    // Entering base "layer" twice under the same path gives "layer#0" and then "layer#1"; under
    // another path it starts again at "layer#0". The count moves on before the scope is pushed, so
    // a failed push still uses up its number.
    const Digits n(entry->count++, 10);
    return pushScope(TZ_TRY(arenaText({base, "#", n.view()})));
}

// `depth` is the number of scopes to keep, and scope_path_lens[depth] is the path length just
// before the first scope to be dropped. For "a/b/c" made of three scopes the saved lengths are 0,
// 1 and 3, so depth 1 cuts the path to "a". That length must be read before scope_path_lens itself
// is cut.
void Builder::endScopeAtDepth(size_t depth) noexcept {
    if (depth >= scope_counters.size()) return;
    // Shrinking never allocates.
    (void)scope_path.resize(scope_path_lens[depth]);
    (void)scope_counters.resize(depth);
    (void)scope_path_lens.resize(depth);
}

// ---------------------------------------------------------------------------
// Parameters and constants

Result<uint32_t> Builder::paramInner(const TensorHandle& tensor, std::optional<std::string_view> given,
                                     ParamKind kind) noexcept {
    // Both checks come before addInput, so a refused tensor leaves the graph untouched.
    TZ_ENSURE(validDType(tensor.dtype), Error::InvalidArgument);
    TZ_ENSURE(tensor.rank >= 1 && tensor.rank <= Graph::MAX_RANK, Error::InvalidArgument);
    const uint32_t v = TZ_TRY(graph.addInput(tensor.dtype, tensor.shape()));
    TZ_TRY(graph.bindConstant(v, tensor.id));
    // New values have the largest id so far, so `params` stays sorted.
    TZ_TRY(params.push(ParamEntry{v, kind}));
    TZ_TRY(ensureNameSlot(v));
    if (value_names[v]) return v;  // named before the value existed
    const std::string_view path = scopePath();
    // A given name gets the scope path in front, as in "enc/weight". An unnamed parameter uses its
    // value id instead, as in "enc/param@7". Neither draws on the operation counter, so adding
    // parameters does not renumber operations.
    if (given) {
        value_names[v] = path.empty() ? TZ_TRY(arenaText({*given})) : TZ_TRY(arenaText({path, "/", *given}));
    } else {
        const Digits id(v, 10);
        value_names[v] =
            path.empty() ? TZ_TRY(arenaText({"param@", id.view()})) : TZ_TRY(arenaText({path, "/param@", id.view()}));
    }
    return v;
}

Result<uint32_t> Builder::param(const TensorHandle& tensor) noexcept {
    return paramInner(tensor, std::nullopt, ParamKind::user);
}

// Refuses an empty name, which would otherwise be stored as the bare scope path plus "/", or as an
// empty name at the root.
Result<uint32_t> Builder::paramNamed(const TensorHandle& tensor, std::string_view param_name) noexcept {
    TZ_ENSURE(!param_name.empty(), Error::InvalidArgument);
    return paramInner(tensor, param_name, ParamKind::user);
}

// Lower-bound binary search, which relies on `params` being in ascending order of value id. With
// ids 2, 5, 9, a search for 5 ends at index 1 and matches; a search for 6 ends at index 2, finds 9
// and returns nullopt, meaning the value is not a parameter.
std::optional<Builder::ParamKind> Builder::paramKind(uint32_t value) const noexcept {
    size_t lo = 0, hi = params.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (params[mid].value < value) lo = mid + 1;
        else hi = mid;
    }
    if (lo < params.size() && params[lo].value == value) return params[lo].kind;
    return std::nullopt;
}

// Compares with each parameter's current full name, scope path included, so a later name() call
// changes what is found. Synthesized constants are searched as well.
bool Builder::hasParamNamed(std::string_view text) const noexcept {
    for (const ParamEntry& p : params) {
        const OptName n = valueName(p.value);
        if (n && *n == text) return true;
    }
    return false;
}

// paramInner first gives the value a scoped or earlier name, and name() then replaces it with
// const_name alone. Constants carry no scope path because a cached one can be used from scopes
// other than the one that made it.
Result<uint32_t> Builder::bindConstant(const TensorHandle& tensor, std::string_view const_name) noexcept {
    const uint32_t v = TZ_TRY(paramInner(tensor, std::nullopt, ParamKind::synthesized));
    TZ_TRY(name(v, const_name));
    return v;
}

Result<uint32_t> Builder::constant(float x) noexcept {
    // Keyed by bits rather than by float comparison, so 0.0 and -0.0 stay separate constants and a
    // NaN finds its own earlier entry, which == would never do.
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    for (const ScalarEntry& e : scalars)
        if (e.bits == bits) return e.value;
    // A scalar is stored as a rank-1 tensor of one element, since paramInner refuses rank 0.
    const uint64_t shape[1] = {1};
    const float data[1] = {x};
    const TensorHandle t = TZ_TRY(tensorFromF32(*storage, storage->cpu_policy, shape, data));
    const Digits hex(bits, 16);
    // The prefix takes 13 characters and 32 bits need at most 8 hexadecimal digits, so 21 of the
    // 32 are used at most. For 1.0f the bits are 3f800000 and the name is "const.scalar.3f800000".
    char text[32];
    const size_t prefix = sizeof("const.scalar.") - 1;
    std::memcpy(text, "const.scalar.", prefix);
    std::memcpy(text + prefix, hex.buf, hex.len);
    const uint32_t v = TZ_TRY(bindConstant(t, std::string_view(text, prefix + hex.len)));
    // Cached last, once the value is bound and named, so a failure on the way leaves no entry
    // pointing to a half-made constant.
    TZ_TRY(scalars.push(ScalarEntry{bits, v}));
    return v;
}

Result<uint32_t> Builder::filledVec(uint64_t length, float fill) noexcept {
    // NaN compares equal to neither and is refused with any other fill.
    TZ_ENSURE(fill == 0.0f || fill == 1.0f, Error::InvalidArgument);
    TZ_ENSURE(length != 0, Error::InvalidArgument);
    // -0.0f compares equal to 0.0f, so it shares the zeros cache. The host buffer is filled from
    // is_zero rather than from `fill`, which makes the stored zeros positive whichever sign came
    // first.
    const bool is_zero = fill == 0.0f;
    Vec<VecEntry>& cache = is_zero ? zero_vecs : one_vecs;
    for (const VecEntry& e : cache)
        if (e.length == length) return e.value;

    float* host = allocator->alloc<float>(length);
    if (!host) return fail(Error::OutOfMemory);
    for (uint64_t i = 0; i < length; ++i) host[i] = is_zero ? 0.0f : 1.0f;
    const uint64_t shape[1] = {length};
    Result<TensorHandle> t = tensorFromF32(*storage, storage->cpu_policy, shape, std::span<const float>(host, length));
    // Freed before the result is examined, so the buffer is released on failure as well as on
    // success.
    allocator->free(host, length);
    TZ_TRY(t);

    const Digits len(length, 10);
    // The longer prefix has 12 characters and a uint64_t at most 20 digits, so 32 of the 48 are
    // enough. A zero vector of length 512 is named "const.zeros.512".
    char text[48];
    const char* prefix = is_zero ? "const.zeros." : "const.ones.";
    const size_t plen = std::strlen(prefix);
    std::memcpy(text, prefix, plen);
    std::memcpy(text + plen, len.buf, len.len);
    const uint32_t v = TZ_TRY(bindConstant(*t, std::string_view(text, plen + len.len)));
    TZ_TRY(cache.push(VecEntry{length, v}));
    return v;
}

// ---------------------------------------------------------------------------
// Dimension symbols

Result<uint32_t> Builder::internSymbol(std::string_view sym) noexcept {
    if (std::optional<uint32_t> i = symbolIndex(sym)) return *i;
    TZ_ENSURE(symbol_names.size() < UINT32_MAX, Error::InvalidArgument);
    const uint32_t index = uint32_t(symbol_names.size());
    TZ_TRY(symbol_names.push(sym));
    return index;
}

std::optional<uint32_t> Builder::symbolIndex(std::string_view sym) const noexcept {
    for (size_t i = 0; i < symbol_names.size(); ++i)
        if (symbol_names[i] == sym) return uint32_t(i);
    return std::nullopt;
}

// Registers the symbol, appends a record to dim_symbols and marks the value's axis. Calling it
// again with the same symbol reuses the index but adds another record, which is how one symbol can
// be tied to several dimensions.
Status Builder::symbolicDim(uint32_t value, uint64_t axis, std::string_view sym) noexcept {
    // The name and the record are kept even when the value or axis is refused
    // below; compilation and export refuse such records later.
    const std::string_view copy = TZ_TRY(arenaText({sym}));
    TZ_TRY(internSymbol(copy));
    TZ_TRY(dim_symbols.push(DimSymbol{axis, copy, TensorRef{value}}));
    return setValueDimSymbol(value, axis, copy);
}

Status Builder::setValueDimSymbol(uint32_t value, uint64_t axis, std::string_view sym) noexcept {
    TZ_ENSURE(value < graph.values.size(), Error::InvalidArgument);
    Value& v = graph.values[value];
    const size_t rank = v.shape.size();
    TZ_ENSURE(axis < rank, Error::InvalidArgument);
    // The per-axis names are allocated when first needed. A list whose length differs from the
    // rank is replaced by one of the right length that keeps the names already set, so the index
    // `axis` is in range afterwards.
    if (v.dim_symbols.size() != rank) {
        OptName* fresh = graph.arena.array<OptName>(rank);
        if (!fresh) return fail(Error::OutOfMemory);
        const size_t keep = v.dim_symbols.size() < rank ? v.dim_symbols.size() : rank;
        for (size_t i = 0; i < keep; ++i) fresh[i] = v.dim_symbols[i];
        v.dim_symbols = std::span<OptName>(fresh, rank);
    }
    // Replaces an earlier symbol on this axis. The view is stored as is, so `sym` must be arena
    // text.
    v.dim_symbols[axis] = sym;
    return ok();
}

// Walks the records in the order they were made and skips those whose value or axis does not
// exist. The size is read from the value's shape at the time of the call, not remembered from when
// the symbol was bound.
Result<uint64_t> Builder::symbolSize(std::string_view sym) const noexcept {
    for (const DimSymbol& d : dim_symbols) {
        if (d.name != sym || d.tensor.value >= graph.values.size()) continue;
        const Value& v = graph.values[d.tensor.value];
        if (d.axis < v.shape.size()) return v.shape[d.axis];
    }
    return fail(Error::InvalidArgument);
}

Result<Builder::Dim> Builder::dimAt(uint32_t value, uint64_t axis) noexcept {
    TZ_ENSURE(value < graph.values.size(), Error::InvalidArgument);
    const Value& v = graph.values[value];
    TZ_ENSURE(axis < v.shape.size(), Error::InvalidArgument);
    Dim d;
    // A symbol takes precedence over the number. In that case `size` stays 0, and the current size
    // has to be asked for with symbolSize.
    if (axis < v.dim_symbols.size() && v.dim_symbols[axis]) {
        d.kind = Dim::Kind::symbol;
        d.symbol = *v.dim_symbols[axis];
    } else {
        d.size = v.shape[axis];
    }
    return d;
}

// Turns optional names into symbol indices, entry i standing for axis i of `value`. Unnamed
// entries become nullopt and leave the axis as it is. A name that was never registered is refused,
// but axes handled before it keep their new symbols.
Status Builder::attrSymbols(uint32_t value, std::span<const OptName> names,
                            std::span<std::optional<uint32_t>> indices) noexcept {
    TZ_ENSURE(indices.size() == names.size(), Error::InvalidArgument);
    for (size_t i = 0; i < names.size(); ++i) {
        indices[i] = std::nullopt;
        if (!names[i]) continue;
        const std::optional<uint32_t> idx = symbolIndex(*names[i]);
        TZ_ENSURE(idx.has_value(), Error::InvalidArgument);
        indices[i] = *idx;
        // The registered copy lives in the arena; the caller's text may not.
        TZ_TRY(setValueDimSymbol(value, i, symbol_names[*idx]));
    }
    return ok();
}

// Writes the indices through the span that symbolicAttr returns, into the attributes of the node
// that makes `value`. A node without symbolic attributes, or with another number of dimensions, is
// refused before anything is written.
Status Builder::setViewFreeDims(uint32_t value, std::span<const std::optional<uint32_t>> indices) noexcept {
    Node* node = graph.mutableNodeFor(value);
    TZ_ENSURE(node != nullptr, Error::InvalidArgument);
    const std::optional<SymbolicAttr> attr = symbolicAttr(node->op);
    TZ_ENSURE(attr && attr->free_dims.size() == indices.size(), Error::InvalidArgument);
    for (size_t i = 0; i < indices.size(); ++i) attr->free_dims[i] = indices[i];
    return ok();
}

// Records the symbols in two places: on the output value's axes and in the node's free_dims.
Result<uint32_t> Builder::bindViewSymbols(uint32_t out, std::span<const OptName> symbols) noexcept {
    std::optional<uint32_t> indices[Graph::MAX_RANK];
    // The span covers a stack array of MAX_RANK entries, so symbols.size() must not exceed that.
    // reshapeSym and sliceSym check it before they call.
    const std::span<std::optional<uint32_t>> idx(indices, symbols.size());
    TZ_TRY(attrSymbols(out, symbols, idx));
    TZ_TRY(setViewFreeDims(out, idx));
    return out;
}

// ---------------------------------------------------------------------------
// Operations

Result<uint32_t> Builder::padAToB(uint32_t a, uint32_t b) noexcept {
    const auto sa = knownShape(a);
    const auto sb = knownShape(b);
    if (!sa || !sb || sa->size() < 2 || sb->size() < 2 || sa->size() >= sb->size()) return a;
    const size_t missing = sb->size() - sa->size();
    // Each step is an operation of its own and takes a counter number, so a padded product in a
    // fresh scope is named "matmul#1" after "unsqueeze#0".
    for (size_t i = 0; i < missing; ++i) a = TZ_TRY(named(graph.addViewUnsqueeze(a, 0), "unsqueeze"));
    return a;
}

// A weight blocked along another axis than K would be read as if its blocks
// ran along K: refused here, where the caller can still quantize it again.
Status Builder::checkWeightBlocks(uint32_t b, bool transposed) const noexcept {
    // Applies to values backed by a stored tensor. A computed value, an unknown id or a tensor
    // that storage cannot supply passes here, leaving it to later steps to report a problem.
    if (b >= graph.values.size() || !graph.values[b].external) return ok();
    const Result<const TiledTensor*> w = storage->getConst(*graph.values[b].external);
    return w ? checkProductBlocks(**w, transposed) : ok();
}

Result<uint32_t> Builder::matmul(uint32_t a, uint32_t b, float alpha, float beta) noexcept {
    // Checked before padAToB, so a refused weight leaves no unsqueeze nodes in the graph.
    TZ_TRY(checkWeightBlocks(b, false));
    const uint32_t padded = TZ_TRY(padAToB(a, b));
    return named(graph.addMatMul(padded, b, alpha, beta), "matmul");
}

// Differs from matmul in two ways: the blocks of `b` are checked as for a transposed weight, and
// `a` is not padded to the rank of `b`.
Result<uint32_t> Builder::matmulNT(uint32_t a, uint32_t b, float alpha, float beta) noexcept {
    TZ_TRY(checkWeightBlocks(b, true));
    return named(graph.addMatMulNT(a, b, alpha, beta), "matmul_nt");
}

Result<uint32_t> Builder::elemwiseBinary(ElemwiseBinaryOp op, uint32_t a, uint32_t b) noexcept {
    const char* word = binaryWord(op);
    TZ_ENSURE(word != nullptr, Error::InvalidArgument);
    return named(graph.addElemwiseBinary(op, a, b), word);
}

Result<uint32_t> Builder::unary(UnaryOp op, uint32_t x) noexcept {
    const char* word = unaryWord(op);
    TZ_ENSURE(word != nullptr, Error::InvalidArgument);
    return named(graph.addUnary(op, x), word);
}

Result<uint32_t> Builder::softmax(uint32_t x, int32_t axis) noexcept {
    return named(graph.addSoftmax(x, axis), "softmax");
}

// Shared body of layernorm and rmsnorm. A tag other than LayerNorm builds an RMSNorm, so a new
// caller has to pass one of these two.
Result<uint32_t> Builder::normOp(OpTag tag, uint32_t x, uint32_t gamma, uint32_t beta,
                                 std::span<const uint64_t> normalized_shape, float eps) noexcept {
    TZ_ENSURE(!normalized_shape.empty() && normalized_shape.size() <= Graph::MAX_RANK, Error::InvalidArgument);
    if (tag == OpTag::LayerNorm) return named(graph.addLayerNorm(x, gamma, beta, normalized_shape, eps), "layernorm");
    return named(graph.addRMSNorm(x, gamma, beta, normalized_shape, eps), "rmsnorm");
}

Result<uint32_t> Builder::layernorm(uint32_t x, uint32_t gamma, uint32_t beta,
                                    std::span<const uint64_t> normalized_shape, float eps) noexcept {
    return normOp(OpTag::LayerNorm, x, gamma, beta, normalized_shape, eps);
}

Result<uint32_t> Builder::rmsnorm(uint32_t x, uint32_t gamma, uint32_t beta,
                                  std::span<const uint64_t> normalized_shape, float eps) noexcept {
    return normOp(OpTag::RMSNorm, x, gamma, beta, normalized_shape, eps);
}

Result<uint32_t> Builder::attention(uint32_t q, uint32_t k, uint32_t v, std::optional<uint32_t> query_positions,
                                    float scale, float soft_cap, std::optional<uint32_t> kv_lengths,
                                    AttentionWindow window) noexcept {
    // Starts from the defaults of AttentionAttrs; fields not set here keep them.
    AttentionAttrs attrs;
    attrs.scale = scale;
    attrs.window = window;
    attrs.attn_logits_soft_cap = soft_cap;
    return named(graph.addAttention(q, k, v, query_positions, kv_lengths, attrs), "attention");
}

Result<uint32_t> Builder::relPosMHA(uint32_t q, uint32_t k, uint32_t v, uint32_t pos_emb, uint32_t pos_bias_u,
                                    uint32_t pos_bias_v, std::optional<uint32_t> mask,
                                    const RelPosMHAAttrs& attrs) noexcept {
    return named(graph.addRelPosMHA(q, k, v, pos_emb, pos_bias_u, pos_bias_v, mask, attrs), "relpos_mha");
}

Result<uint32_t> Builder::conv1dPadMode(uint32_t x, uint32_t w, std::optional<uint32_t> bias,
                                        const Conv1DAttrs& attrs) noexcept {
    TZ_ENSURE(validPad(attrs.pad_mode), Error::InvalidArgument);
    return named(graph.addConv1DWithPadMode(x, w, bias, attrs), "conv1d");
}

Result<uint32_t> Builder::conv2dPadMode(uint32_t x, uint32_t w, std::optional<uint32_t> bias,
                                        const Conv2DAttrs& attrs) noexcept {
    TZ_ENSURE(validPad(attrs.pad_mode), Error::InvalidArgument);
    return named(graph.addConv2DWithPadMode(x, w, bias, attrs), "conv2d");
}

Result<uint32_t> Builder::copy(uint32_t x) noexcept { return named(graph.addCopy(x), "copy"); }

Result<uint32_t> Builder::rope1d(uint32_t x, uint32_t positions, float base_frequency, float scale_factor,
                                 float rope_proportion) noexcept {
    return named(graph.addRoPE1D(x, positions, base_frequency, scale_factor, rope_proportion), "rope1d");
}

Result<uint32_t> Builder::sequenceAppend(uint32_t cache, uint32_t new_rows, uint32_t end_index) noexcept {
    return named(graph.addSequenceAppend(cache, new_rows, end_index), "sequence_append");
}

// Sum and mean share the word "reduce", so the name does not tell which of them the node computes.
Result<uint32_t> Builder::reduce(ReduceOp op, uint32_t x) noexcept {
    TZ_ENSURE(validReduce(op), Error::InvalidArgument);
    return named(graph.addReduce(op, x), "reduce");
}

Result<uint32_t> Builder::reduceAxis(ReduceOp op, uint32_t x, int32_t axis) noexcept {
    TZ_ENSURE(validReduce(op), Error::InvalidArgument);
    return named(graph.addReduceAxis(op, x, axis), "reduce_axis");
}

Result<uint32_t> Builder::concat(std::span<const uint32_t> inputs, int32_t axis) noexcept {
    TZ_ENSURE(!inputs.empty() && inputs.size() <= kMaxListed, Error::InvalidArgument);
    return named(graph.addConcat(inputs, axis), "concat");
}

Result<uint32_t> Builder::reshape(uint32_t x, std::span<const uint64_t> new_shape) noexcept {
    TZ_ENSURE(!new_shape.empty() && new_shape.size() <= Graph::MAX_RANK, Error::InvalidArgument);
    return named(graph.addViewReshape(x, new_shape), "reshape");
}

Result<uint32_t> Builder::reshapeSym(uint32_t x, std::span<const uint64_t> new_shape,
                                     std::span<const OptName> symbols) noexcept {
    TZ_ENSURE(!new_shape.empty() && new_shape.size() <= Graph::MAX_RANK && symbols.size() == new_shape.size(),
              Error::InvalidArgument);
    // named() has to come first: it infers the node, and setValueDimSymbol then checks each axis
    // against the output's shape. With sizes {8, 512} and symbols {"batch", none}, the shape keeps
    // the number 8 while axis 0 also carries "batch".
    const uint32_t out = TZ_TRY(named(graph.addViewReshapeSym(x, new_shape), "reshape"));
    return bindViewSymbols(out, symbols);
}

Result<uint32_t> Builder::squeeze(uint32_t x, std::optional<int32_t> axis) noexcept {
    return named(graph.addViewSqueeze(x, axis), "squeeze");
}

Result<uint32_t> Builder::unsqueeze(uint32_t x, int32_t axis) noexcept {
    return named(graph.addViewUnsqueeze(x, axis), "unsqueeze");
}

Result<uint32_t> Builder::transpose2d(uint32_t x) noexcept {
    return named(graph.addViewTranspose2D(x), "transpose2d");
}

Result<uint32_t> Builder::slice(uint32_t x, std::span<const uint64_t> starts, std::span<const uint64_t> lens) noexcept {
    TZ_ENSURE(!lens.empty() && lens.size() <= Graph::MAX_RANK && starts.size() == lens.size(), Error::InvalidArgument);
    return named(graph.addViewSliceND(x, starts, lens), "slice");
}

// Each symbol names the length kept along its axis, not the start. The starts stay plain numbers.
Result<uint32_t> Builder::sliceSym(uint32_t x, std::span<const uint64_t> starts, std::span<const uint64_t> lens,
                                   std::span<const OptName> symbols) noexcept {
    TZ_ENSURE(!lens.empty() && lens.size() <= Graph::MAX_RANK && starts.size() == lens.size() &&
                  symbols.size() == lens.size(),
              Error::InvalidArgument);
    const uint32_t out = TZ_TRY(named(graph.addViewSliceNDSym(x, starts, lens), "slice"));
    return bindViewSymbols(out, symbols);
}

Result<uint32_t> Builder::lstmCell(uint32_t x, uint32_t h_prev, uint32_t c_prev, uint32_t w_ih, uint32_t w_hh,
                                   std::optional<uint32_t> b_ih, std::optional<uint32_t> b_hh) noexcept {
    return named(graph.addLSTMCell(x, h_prev, c_prev, w_ih, w_hh, b_ih, b_hh), "lstm_cell");
}

Result<uint32_t> Builder::rfft(uint32_t x) noexcept { return named(graph.addRFFT(x), "rfft"); }

Result<uint32_t> Builder::stft(uint32_t signal, uint32_t window, uint64_t n_fft, uint64_t hop_length,
                               bool center) noexcept {
    return named(graph.addSTFT(signal, window, n_fft, hop_length, center), "stft");
}

Result<uint32_t> Builder::cast(uint32_t x, DType dtype) noexcept {
    TZ_ENSURE(validDType(dtype), Error::InvalidArgument);
    return named(graph.addCast(x, dtype), "cast");
}

namespace {

// Arg-max and top-k run over the last axis only: another axis is refused
// here, with the reason, rather than at every run. An axis outside the
// rank, or a value of no rank, is left to the graph's own checks.
Status lastAxisOnly(const Graph& g, const char* op, uint32_t x, int32_t axis) noexcept {
    if (x >= g.values.size()) return ok();
    // Signed, so that the comparisons with a negative axis below work; against an unsigned rank,
    // -1 would turn into a huge number.
    const int64_t r = int64_t(g.values[x].shape.size());
    // For rank 3, axes 2 and -1 are accepted, 0, 1, -2 and -3 are refused with a note, and 3 or -4
    // go on to the graph's checks.
    if (r == 0 || axis < -r || axis >= r || axis == -1 || axis == r - 1) return ok();
    return failNoted(Error::InvalidArgument,
                     "%s: axis %d of a rank-%lld value; only the last axis (%lld or -1) is taken", op, axis,
                     (long long)r, (long long)(r - 1));
}

}  // namespace

Result<uint32_t> Builder::argmax(uint32_t x, int32_t axis) noexcept {
    TZ_TRY(lastAxisOnly(graph, "argmax", x, axis));
    return named(graph.addArgMax(x, axis), "argmax");
}

Result<uint32_t> Builder::scatterRow(uint32_t buffer, uint32_t row_index, uint32_t source) noexcept {
    return named(graph.addScatterRow(buffer, row_index, source), "scatter_row");
}

Result<uint32_t> Builder::gather(uint32_t data, uint32_t indices, int32_t axis, uint64_t batch_dims) noexcept {
    return named(graph.addGather(data, indices, axis, batch_dims), "gather");
}

Result<uint32_t> Builder::dimSize(uint32_t x, int32_t axis) noexcept { return named(graph.addDim(x, axis), "dim"); }

Result<uint32_t> Builder::iota(uint32_t x, int32_t axis) noexcept { return named(graph.addIota(x, axis), "iota"); }

Result<Builder::TopK> Builder::topk(uint32_t x, uint64_t k, int32_t axis, bool largest) noexcept {
    TZ_TRY(lastAxisOnly(graph, "topk", x, axis));
    const std::span<const uint32_t> outs = TZ_TRY(graph.addTopK(x, k, axis, largest));
    // One inference serves both outputs.
    if (const Node* last = graph.lastNode()) TZ_TRY(inferNode(graph, *last));
    // named() handles a single output, so its two steps are done separately here. Each output
    // takes its own number: in a fresh scope, "topk_values#0" and "topk_indices#1".
    TZ_TRY(nameFromWord(outs[0], "topk_values"));
    TZ_TRY(nameFromWord(outs[1], "topk_indices"));
    return TopK{TensorRef{outs[0]}, TensorRef{outs[1]}};
}

Result<uint32_t> Builder::ifThenElse(uint32_t cond, uint32_t then_region, uint32_t else_region) noexcept {
    return named(graph.addIf(cond, then_region, else_region), "if");
}

Result<std::span<const uint32_t>> Builder::loopMulti(std::span<const uint32_t> carried, uint32_t body_region,
                                                     uint64_t trip_count, std::optional<uint64_t> cond_carry,
                                                     bool check_before) noexcept {
    TZ_ENSURE(!carried.empty() && carried.size() <= kMaxListed, Error::InvalidArgument);
    const std::span<const uint32_t> outs =
        TZ_TRY(graph.addLoopMulti(carried, body_region, trip_count, cond_carry, check_before));
    // Inference runs once for the node, then each output is named with the same word and told
    // apart by the counter: two carried values in a fresh scope give "loop#0" and "loop#1".
    if (const Node* last = graph.lastNode()) TZ_TRY(inferNode(graph, *last));
    for (uint32_t out : outs) TZ_TRY(nameFromWord(out, "loop"));
    return outs;
}

// ---------------------------------------------------------------------------
// Regions

Status Builder::beginRegion() noexcept { return graph.beginRegion(); }

// Regions and scopes are independent: neither beginRegion nor this call opens or closes a scope,
// so operations inside a region go on using the current path and counter.
Result<uint32_t> Builder::endRegion(std::span<const uint32_t> outputs) noexcept {
    TZ_ENSURE(!outputs.empty() && outputs.size() <= kMaxListed, Error::InvalidArgument);
    return graph.endRegion(outputs);
}

}  // namespace tazu
