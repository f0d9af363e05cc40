/*
 * Decides whether a decoded package keeps the rules the rest of the program may rely on, without
 * changing it. The tables are checked first (values, dimension expressions, signature names,
 * aliases, signature values, roles), and only then the nodes and regions, because the later checks
 * index tables with numbers the earlier ones have bounded. The node walk follows execution order
 * and shares three per-value or per-region work arrays, which record what is defined, how often
 * each value is produced and which regions are finished. Producer counts and initializers come
 * last, once the whole graph has been seen. The first broken rule ends the run with InvalidFormat
 * and a noted reason, while a failed work array gives OutOfMemory.
 */
#include "package/tazu_file/validate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "tazu.h"

#include "core/utils.h"
#include "package/tazu_file/hash.h"
#include "package/tazu_file/input_roles.h"
#include "package/tazu_file/node_records.h"
#include "package/tazu_file/refusal.h"

namespace tazu::tazu_file {

namespace {

// The error for a broken rule. A work array that cannot be allocated is OutOfMemory instead, so a
// caller can tell a bad package from a lack of memory.
constexpr Error kBad = Error::InvalidFormat;

// A work array from the package's allocator, zero-filled, freed on scope exit.
template <class T>
class Work {
public:
    // A constructor cannot return an error, so a failed allocation leaves `p_` null and shows only
    // through ok(). Test ok() before the first index, since operator[] checks nothing. A length of
    // 0 allocates nothing and still counts as ok.
    Work(Allocator& a, size_t n) noexcept : a_(a), n_(n) {
        if (n_ == 0) return;
        p_ = a_.alloc<T>(n_);
        if (p_)
            for (size_t i = 0; i < n_; ++i) p_[i] = T{};
    }
    // Copying is off because two objects holding one `p_` would both free it.
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work() { a_.free(p_, n_); }
    bool ok() const noexcept { return n_ == 0 || p_ != nullptr; }
    T& operator[](size_t i) noexcept { return p_[i]; }
    T* data() noexcept { return p_; }
    size_t size() const noexcept { return n_; }

private:
    Allocator& a_;
    size_t n_;
    T* p_ = nullptr;
};

// isfinite refuses NaN and both infinities; the comparison then refuses 0 and negative values.
bool finitePositive(float x) noexcept { return std::isfinite(x) && x > 0.0f; }
bool finiteNonNegative(float x) noexcept { return std::isfinite(x) && x >= 0.0f; }
// `n & (n - 1)` clears the lowest set bit, so it is 0 only when a single bit was set: 8 & 7 is 0,
// while 12 & 11 is 8.
bool isPow2AtLeast4(uint64_t n) noexcept { return n >= 4 && (n & (n - 1)) == 0; }

// A size array that may hold symbolic entries: 1 to 8 entries; free dims
// empty or one per entry, each present one naming an expression; a constant
// entry is never 0 and the constant entries' product fits 64 bits.
Status checkSymbolicSizes(const Package& p, std::span<const uint64_t> sizes, FreeDims free_dims) noexcept {
    // Failures here carry no note of their own. validateNode looks only at whether there was an
    // error and supplies the wording, such as "malformed sizes".
    TZ_ENSURE(!sizes.empty() && sizes.size() <= Graph::MAX_RANK, kBad);
    TZ_ENSURE(free_dims.empty() || free_dims.size() == sizes.size(), kBad);
    uint64_t product = 1;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // An empty `free_dims` means that all entries are constants, so it must not be indexed.
        const std::optional<uint32_t> e = free_dims.empty() ? std::nullopt : free_dims[i];
        if (e) {
            // A symbolic entry is checked only for naming an existing expression. Its number in
            // `sizes` is ignored and stays out of the product, as its extent is not known yet.
            TZ_ENSURE(*e < p.dim_exprs.size(), kBad);
            continue;
        }
        // The zero test comes first, so a 0 never reaches the product. Entries of 2^40 and 2^30
        // would multiply to 2^70 and are refused.
        TZ_ENSURE(sizes[i] != 0 && !__builtin_mul_overflow(product, sizes[i], &product), kBad);
    }
    return ok();
}

// Walks nodes in the order they run and keeps the shared work arrays up to date. A node's
// sub-regions go through region() before the node itself goes through checkNode(), and each region
// is walked once however many nodes name it, so its producers are counted once. The arrays belong
// to validatePackage, which seeds `defined` with inputs and weights beforehand and reads
// `producers` and `region_state` afterwards.
struct Checker {
    const Package& p;
    Work<uint8_t>& defined;
    Work<uint8_t>& producers;  // saturates at 2: a count can never wrap back to 1
    Work<uint8_t>& region_state;

    // Region states; the work array starts at 0, unchecked.
    static constexpr uint8_t kInProgress = 1, kChecked = 2;

    // The region whose nodes are being checked; absent at the top level.
    std::optional<uint32_t> in_region;

    // The range test must precede the lookup. Refusing inputs and weights here also means that
    // only produced values ever gain a producer count.
    const char* produceFault(uint32_t v) const noexcept {
        if (v >= p.values.size()) return "an output past the value table";
        if (p.values[v].source != ValueSource::produced) return "an output that is an input or a weight";
        return nullptr;
    }

    // `defined` has one entry per value, so the range test guards it as well. finish() uses the
    // same test for region outputs.
    const char* inputFault(uint32_t v) const noexcept {
        if (v >= p.values.size()) return "a value past the value table";
        if (!defined[v]) return "a value read before any node makes it";
        return nullptr;
    }

    // What is wrong with the node, or null; the value it names, if any.
    const char* nodeFault(const Node& node, uint32_t& value) const noexcept {
        // `value` is set to each id just before it is tested, so on a fault it holds the culprit
        // for the message. Outputs are tested before inputs, which decides the fault reported when
        // a node has several.
        value = node.output;
        if (const char* why = produceFault(node.output)) return why;
        for (uint32_t v : node.extra_outputs)
            if (const char* why = produceFault(value = v)) return why;
        for (uint32_t v : node.inputs)
            if (const char* why = inputFault(value = v)) return why;
        return nullptr;
    }

    // "invalid node 3 (Conv1D): ..." or "invalid region 1 node 0 (Add): ...".
    std::unexpected<Error> refuseNode(size_t index, const Node& node, const char* why) const noexcept {
        // `in_region` is set only while finish() checks a region's nodes, so a top-level node gets
        // the shorter form without a region number.
        if (in_region)
            return failNoted(kBad, "invalid region %u node %zu (%s): %s", *in_region, index, opTagName(node.op.tag),
                             why);
        return failNoted(kBad, "invalid node %zu (%s): %s", index, opTagName(node.op.tag), why);
    }

    // References, attribute rules, then the outputs become defined.
    Status checkNode(const Node& node, size_t index) noexcept {
        uint32_t value = 0;
        // The reference test has to come first: the updates of `producers` and `defined` further
        // down index by these ids without another range check.
        if (const char* why = nodeFault(node, value)) {
            char text[128];
            snprintf(text, sizeof text, "%s (value %u)", why, value);
            return refuseNode(index, node, text);
        }
        if (!validateNode(p, node)) {
            // The reason validateNode noted is copied out before refuseNode notes the longer
            // message under the same error, so the new text is not built from the note it
            // replaces.
            char text[kErrorNoteCap];
            const char* note = errorNote(kBad);
            snprintf(text, sizeof text, "%s", note ? note : "its attributes break a rule");
            return refuseNode(index, node, text);
        }
        // Outputs are recorded only after the inputs passed, so a node that reads its own output
        // is refused. An id listed twice among one node's outputs counts twice, and
        // validatePackage then refuses it as having more than one producer.
        for (uint32_t v : node.extra_outputs) if (producers[v] < 2) ++producers[v];
        if (producers[node.output] < 2) ++producers[node.output];
        defined[node.output] = 1;
        for (uint32_t v : node.extra_outputs) defined[v] = 1;
        return ok();
    }

    // Regions a node needs checked before itself, in order.
    static size_t subRegions(const Node& node, uint32_t out[2]) noexcept {
        // Gives the indices as stored, without a range check; open() does that. Entries of `out`
        // past the returned count are left unset and must not be read.
        if (node.op.tag == OpTag::If) {
            out[0] = node.op.if_.then_region;
            out[1] = node.op.if_.else_region;
            return 2;
        }
        if (node.op.tag == OpTag::Loop) {
            out[0] = node.op.loop.body_region;
            return 1;
        }
        return 0;
    }

    // Opens region r for checking: index, outputs; InvalidFormat for a region
    // already on the path (a cycle). Returns false when it was checked before.
    Result<bool> open(uint32_t r) noexcept {
        // The range test guards the state lookup below it. The three outcomes differ for the
        // caller: an error ends validation, false means there is nothing left to do, and true
        // means the region is now marked in progress and must be taken through finish().
        if (r >= p.regions.size())
            return failNoted(kBad, "invalid region %u: past the %zu regions", r, p.regions.size());
        if (region_state[r] == kChecked) return false;
        if (region_state[r] == kInProgress) return failNoted(kBad, "invalid region %u: it holds itself", r);
        const size_t n = p.regions[r].outputs.size();
        if (n < 1 || n > kMaxListed)
            return failNoted(kBad, "invalid region %u: %zu outputs, where 1 to %zu are allowed", r, n,
                             size_t(kMaxListed));
        // Marking before any nested body is looked at is what exposes a cycle: if region 1 holds a
        // Loop over region 2 and region 2 an If over region 1, the second open(1) finds it in
        // progress.
        region_state[r] = kInProgress;
        return true;
    }

    // Checks the region's own nodes and outputs once its nested bodies are done. A nested body is
    // therefore checked before any node of the region around it, and cannot read what those nodes
    // make; it sees what was defined before the outermost node and by bodies finished earlier.
    Status finish(uint32_t r) noexcept {
        const Region& region = p.regions[r];
        in_region = r;
        for (size_t i = 0; i < region.nodes.size(); ++i) TZ_TRY(checkNode(region.nodes[i], i));
        // Cleared before the outputs are checked, because in_region belongs to node messages and
        // the next node may be at the top level.
        in_region.reset();
        // Outputs come after the nodes, so a region may return a value its own nodes make or one
        // that was defined before it.
        for (size_t k = 0; k < region.outputs.size(); ++k) {
            const uint32_t v = region.outputs[k];
            if (const char* why = inputFault(v))
                return failNoted(kBad, "invalid region %u: output %zu is %s (value %u)", r, k, why, v);
        }
        region_state[r] = kChecked;
        return ok();
    }

    // A region no If or Loop reaches never runs, so it may hold no node; its
    // outputs, which nothing takes, must still name defined values, since
    // the checks after validation walk every region.
    Status unreached(uint32_t r) noexcept {
        // Called after the walk from the top-level nodes, for regions still not marked checked. An
        // empty region has no nested bodies, so it can go straight to finish() without the stack.
        if (!p.regions[r].nodes.empty())
            return failNoted(kBad, "invalid region %u: no If or Loop reaches it, yet it holds %zu node%s", r,
                             p.regions[r].nodes.size(), p.regions[r].nodes.size() == 1 ? "" : "s");
        return finish(r);
    }

    // Checks region `root` once, nested bodies first, without recursion: a
    // chain of nested regions is as long as the region table at most.
    Status region(uint32_t root, Work<uint32_t>& stack_region, Work<uint32_t>& stack_next) noexcept {
        // Both stacks need one entry per region. That is enough because each region on them is in
        // progress and open() refuses to enter such a region again, so the depth cannot pass the
        // table's length. open() also refuses any root when the table is empty, so entry 0 exists.
        if (!TZ_TRY(open(root))) return ok();
        size_t depth = 0;
        stack_region[0] = root;
        stack_next[0] = 0;
        depth = 1;
        while (depth > 0) {
            const uint32_t r = stack_region[depth - 1];
            const Region& region = p.regions[r];
            // stack_next counts (node, sub-region) steps: two per node.
            const uint32_t step = stack_next[depth - 1];
            // Steps 0 and 1 belong to node 0, steps 2 and 3 to node 1, and so on: step 5 is the
            // second sub-region of node 2, which for an If is its else branch.
            const size_t node_index = step / 2;
            if (node_index >= region.nodes.size()) {
                // All steps are used up, so every nested body is finished and the region's own
                // nodes can be checked.
                TZ_TRY(finish(r));
                --depth;
                continue;
            }
            // The step is advanced before a body is pushed, so that the walk goes on with the next
            // step when it comes back to this region. Otherwise it would look at the same body
            // again.
            ++stack_next[depth - 1];
            uint32_t subs[2];
            const size_t n = subRegions(region.nodes[node_index], subs);
            const size_t which = step % 2;
            // A Loop has one body and most operations none, so their spare steps pass without
            // effect.
            if (which >= n) continue;
            const uint32_t sub = subs[which];
            // False means that another node already had this region checked; an error, such as a
            // cycle, leaves the whole walk.
            if (!TZ_TRY(open(sub))) continue;
            stack_region[depth] = sub;
            stack_next[depth] = 0;
            ++depth;
        }
        return ok();
    }
};

// Every expression reference in range and no expression reaching itself.
Status checkDimExprs(const Package& p) noexcept {
    // Two passes: the first bounds every reference, so that the second can follow operands as
    // indices without testing them. The second looks for cycles depth first, with its own stack
    // instead of recursion, so a long chain of expressions cannot exhaust the call stack.
    const size_t n = p.dim_exprs.size();
    for (size_t i = 0; i < n; ++i) {
        const DimExpr& e = p.dim_exprs[i];
        if (e.kind == DimExpr::Kind::symbol) {
            if (e.symbol >= p.dim_symbols.size())
                return failNoted(kBad, "invalid dimension expression %zu: names symbol %u of the %zu the package holds",
                                 i, e.symbol, p.dim_symbols.size());
            continue;
        }
        // Only a term that is an expression holds an index. A constant's value is the number
        // itself and may be larger than the table.
        for (const ShapeTerm& t : {e.bin.lhs, e.bin.rhs})
            if (t.isExpr() && t.value >= n)
                return failNoted(kBad,
                                 "invalid dimension expression %zu: names expression %llu of the %zu the package holds",
                                 i, (unsigned long long)t.value, n);
    }
    if (n == 0) return ok();
    Work<uint8_t> state(*p.allocator, n);  // 0 unseen, 1 on the path, 2 done
    Work<uint32_t> stack(*p.allocator, n);
    Work<uint8_t> next(*p.allocator, n);
    TZ_ENSURE(state.ok() && stack.ok() && next.ok(), Error::OutOfMemory);
    // Each expression is a possible start, since a cycle need not be reachable from expression 0.
    // Those finished under an earlier root are skipped, so each is expanded once even when many
    // others share it.
    for (size_t root = 0; root < n; ++root) {
        if (state[root] == 2) continue;
        size_t depth = 0;
        stack[depth] = uint32_t(root);
        next[depth++] = 0;
        // An expression is pushed only when unseen and marked at once, so it is on the stack at
        // most once and `n` entries are enough.
        state[root] = 1;
        while (depth > 0) {
            const uint32_t i = stack[depth - 1];
            const DimExpr& e = p.dim_exprs[i];
            // The counter picks the operand: 0 is the left, 1 the right, and 2 means both are
            // done. A symbol has no operands and is done on its first visit.
            const uint8_t k = next[depth - 1]++;
            if (e.kind == DimExpr::Kind::symbol || k >= 2) {
                state[i] = 2;
                --depth;
                continue;
            }
            const ShapeTerm& t = k == 0 ? e.bin.lhs : e.bin.rhs;
            if (!t.isExpr() || state[t.value] == 2) continue;
            // Neither unseen nor done leaves only "on the path". If expression 0 takes 1 and 1
            // takes 0, the walk reaches 0 again while its state is 1, and refuses it. Meeting a
            // done expression again is mere sharing and is allowed.
            if (state[t.value] != 0)
                return failNoted(kBad, "invalid dimension expression %llu: its value takes its own (a cycle)",
                                 (unsigned long long)t.value);
            state[t.value] = 1;
            stack[depth] = uint32_t(t.value);
            next[depth++] = 0;
        }
    }
    return ok();
}

// What is wrong with one value record, or null.
const char* valueFault(const Package& p, const ValueRecord& v) noexcept {
    // A produced value may leave out its axis terms; inputs and weights may not. A scalar passes
    // either way, as rank 0 matches zero terms.
    if (v.rank > Graph::MAX_RANK) return "its rank is past the 8 axes a value may have";
    if (!v.shape_terms.empty() && v.shape_terms.size() != v.rank) return "its axis terms are not one per axis";
    switch (v.source) {
        case ValueSource::public_input:
            if (v.shape_terms.size() != v.rank) return "an input without its axis terms";
            if (v.initializer_index) return "an input with an initializer";
            break;
        case ValueSource::initializer:
            if (v.shape_terms.size() != v.rank) return "a weight without its axis terms";
            // checkInitializers later dereferences this index and looks it up without testing, and
            // relies on this line.
            if (!v.initializer_index || *v.initializer_index >= p.initializers.size())
                return "a weight whose initializer is not in the tensors section";
            break;
        case ValueSource::produced:
            if (v.initializer_index) return "a produced value with an initializer";
            break;
        default: return "of no known source";
    }
    // Only constant axes enter the product, so it bounds the known part of the element count. Two
    // axes of 2^32 give 2^64, one more than fits, and are refused.
    uint64_t product = 1;
    for (const ShapeTerm& t : v.shape_terms) {
        if (t.isExpr()) {
            if (t.value >= p.dim_exprs.size()) return "an axis names a dimension expression the package does not hold";
            continue;
        }
        if (t.value == 0) return "an axis of extent 0";
        if (__builtin_mul_overflow(product, t.value, &product)) return "its element count passes 2^64";
    }
    return nullptr;
}

Status checkValues(const Package& p) noexcept {
    for (size_t i = 0; i < p.values.size(); ++i)
        if (const char* why = valueFault(p, p.values[i]))
            return failNoted(kBad, "invalid value record %zu: %s", i, why);
    return ok();
}

// "input 3" or "output 0": position `i` of the inputs, then the outputs.
struct SignaturePlace {
    const char* kind;
    size_t index;
};
// Undoes the joint numbering of signatureNamesDistinct: with 2 inputs, position 1 is input 1 and
// position 3 is output 1.
SignaturePlace placeOf(const Package& p, size_t i) noexcept {
    return i < p.inputs.size() ? SignaturePlace{"input", i} : SignaturePlace{"output", i - p.inputs.size()};
}

Status checkSignatureNames(const Package& p) noexcept {
    // Both positions are filled in only when two names are equal, so they are read only after the
    // `distinct` return.
    size_t first = 0, second = 0;
    const bool distinct = TZ_TRY(signatureNamesDistinct(*p.allocator, {p.inputs.data(), p.inputs.size()},
                                                        {p.outputs.data(), p.outputs.size()}, &first, &second));
    if (distinct) return ok();
    const SignaturePlace x = placeOf(p, first), y = placeOf(p, second);
    return failNoted(kBad, "invalid input or output names: %s %zu and %s %zu have one name", x.kind, x.index, y.kind,
                     y.index);
}

// Fills `input_aliased` for checkRoles, which must therefore run later with the same array. An
// input or output may be in one alias at most.
Status checkAliases(const Package& p, Work<uint8_t>& input_aliased) noexcept {
    Work<uint8_t> output_aliased(*p.allocator, p.outputs.size());
    TZ_ENSURE(output_aliased.ok(), Error::OutOfMemory);
    for (size_t i = 0; i < p.io_aliases.size(); ++i) {
        const IoAlias& al = p.io_aliases[i];
        const char* why = nullptr;
        if (al.input >= p.inputs.size()) {
            why = "its input is not in the signature";
        } else if (al.output >= p.outputs.size()) {
            why = "its output is not in the signature";
        } else {
            // checkSignatureValues has not run yet at this point, so the value ids are
            // range-checked here before they are used.
            const uint32_t vi = p.inputs[al.input].value, vo = p.outputs[al.output].value;
            if (vi >= p.values.size() || vo >= p.values.size())
                why = "its input or output names no value";
            else if (p.values[vi].dtype != p.values[vo].dtype || p.values[vi].rank != p.values[vo].rank)
                why = "its input and output differ in element type or rank";
            else if (input_aliased[al.input] || output_aliased[al.output])
                why = "its input or output is in another alias too";
        }
        if (why)
            return failNoted(kBad, "invalid io alias %zu (input %u, output %u): %s", i, al.input, al.output, why);
        // Marked only after the alias passed, so that the duplicate test sees earlier aliases and
        // not this one.
        input_aliased[al.input] = 1;
        output_aliased[al.output] = 1;
    }
    return ok();
}

Status checkSignatureValues(const Package& p) noexcept {
    // An input must name a value whose source is public_input. An output may name any value in the
    // table, and several outputs may name the same one; only inputs are held to distinct values.
    for (size_t i = 0; i < p.inputs.size(); ++i) {
        const uint32_t v = p.inputs[i].value;
        if (v >= p.values.size() || p.values[v].source != ValueSource::public_input)
            return failNoted(kBad, "invalid input or output value: input %zu names value %u, %s", i, v,
                             v >= p.values.size() ? "past the values" : "which is not an input value");
    }
    for (size_t i = 0; i < p.outputs.size(); ++i)
        if (p.outputs[i].value >= p.values.size())
            return failNoted(kBad, "invalid input or output value: output %zu names value %u, past the %zu values", i,
                             p.outputs[i].value, p.values.size());
    // Each input binds its own value: the first input naming each value.
    Work<uint32_t> first(*p.allocator, p.values.size());
    TZ_ENSURE(first.ok(), Error::OutOfMemory);
    for (size_t i = 0; i < p.inputs.size(); ++i) {
        // The offset of one keeps input 0 apart from "none yet": it is stored as 1, and the
        // message subtracts 1 again.
        uint32_t& seen = first[p.inputs[i].value];  // input index + 1, 0 for none yet
        if (seen != 0)
            return failNoted(kBad, "invalid input or output value: inputs %u and %zu name value %u", seen - 1, i,
                             p.inputs[i].value);
        seen = uint32_t(i + 1);
    }
    return ok();
}

// Needs `input_aliased` as checkAliases left it, because inputRoleFault is told whether the role's
// input is aliased. The chain of tests bounds each index before the next lookup uses it.
Status checkRoles(const Package& p, Work<uint8_t>& input_aliased) noexcept {
    Work<uint8_t> has_role(*p.allocator, p.inputs.size());
    TZ_ENSURE(has_role.ok(), Error::OutOfMemory);
    uint8_t seen_kinds = 0;
    for (size_t i = 0; i < p.input_roles.size(); ++i) {
        const InputRole& role = p.input_roles[i];
        const char* why = nullptr;
        if (role.input >= p.inputs.size())
            why = "its input is not in the signature";
        else if (has_role[role.input])
            why = "its input has another role";
        else if (p.inputs[role.input].value >= p.values.size())
            why = "its input names no value";
        else
            why = inputRoleFault(role, p.values[p.inputs[role.input].value], input_aliased[role.input] != 0,
                                 p.dim_symbols.size(), seen_kinds);
        if (why) return failNoted(kBad, "invalid input role %zu (input %u): %s", i, role.input, why);
        has_role[role.input] = 1;
    }
    return ok();
}

// The scheme an element type is stored under, for quantized types.
std::string_view schemeName(DType t) noexcept {
    // Any other type gives an empty name. checkInitializers has refused empty schemes by then, so
    // a quantized type without a name here cannot match.
    if (t == DType::q4_0) return "q4_0";
    if (t == DType::q8_0) return "q8_0";
    return {};
}

// Why an initializer cannot hold the bytes of a value it backs, in the
// value's element type, or null when it holds exactly those. Failures of
// the expression scratch go to `err`.
const char* initializerMisfit(const Package& p, const ValueRecord& v, const Initializer& init, ExprScratch& scratch,
                              Error& err) noexcept {
    // Compares the encoding first and the size second, since the byte count below is computed from
    // the value's element type and means something only when the two agree. `err` is changed only
    // when an expression fails to evaluate; the caller sets it to InvalidFormat beforehand.
    const TensorEncoding& enc = init.encoding;
    if (enc.isQuantized()) {
        const DTypeInfo info = dtypeInfo(v.dtype);
        if (!info.is_quantized || enc.quantized.scheme != schemeName(v.dtype))
            return "its quantized scheme is not its weight's element type";
        if (enc.quantized.block_elems != info.block_elems || enc.quantized.block_bytes != info.block_bytes)
            return "its block sizes are not its scheme's";
    } else if (v.dtype != enc.plain) {
        return "its element type is not its weight's";
    }
    uint64_t count = 1;
    for (size_t axis = 0; axis < v.shape_terms.size(); ++axis) {
        // Initializer shapes are fixed: no symbol is bound.
        Result<uint64_t> extent = evaluateShapeTerm(p.dim_exprs, v.shape_terms[axis], {}, scratch);
        if (!extent) {
            // Only OutOfMemory is kept as it is. Any other failure, such as a term that needs a
            // symbol, is the package's fault and becomes InvalidFormat.
            err = extent.error() == Error::OutOfMemory ? Error::OutOfMemory : kBad;
            return "its weight's shape has no fixed size";
        }
        // The division below this step is by block_elems, which checkInitializers has already
        // found to be nonzero. With blocks of 32 elements, a quantized axis of 64 passes and one
        // of 48 is refused, even if the total count were a multiple of 32.
        if (*extent == 0 || __builtin_mul_overflow(count, *extent, &count))
            return "its weight's shape has an axis of 0 or more than 2^64 elements";
        // Blocks run along the quantized axis and never cross into the next row.
        if (enc.isQuantized() && axis == size_t(enc.quantized.quant_axis) && *extent % enc.quantized.block_elems != 0)
            return "its blocks run along an axis whose extent is not a multiple of the block";
    }
    // The sizes must be equal: spare bytes are refused just like missing ones.
    Result<size_t> bytes = requiredBytesForElems(v.dtype, count);
    if (!bytes || *bytes != init.data.size()) return "it does not hold its weight's bytes exactly";
    return nullptr;
}

Status checkInitializerFits(const Package& p, const ValueRecord& v, const Initializer& init,
                            ExprScratch& scratch) noexcept {
    Error err = kBad;
    if (const char* why = initializerMisfit(p, v, init, scratch, err)) {
        // Lack of memory is returned without a note, so that it is not blamed on the initializer.
        if (err == Error::OutOfMemory) return fail(err);
        return failNoted(err, "invalid initializer %u: %s", *v.initializer_index, why);
    }
    // A quant_axis outside the rank matches no axis in the loop of initializerMisfit (a negative
    // one turns into a huge size_t), so the block test is skipped there and the axis has to be
    // refused here.
    const int32_t axis = init.encoding.quantized.quant_axis;
    if (init.encoding.isQuantized() && (axis < 0 || uint32_t(axis) >= v.rank))
        return failNoted(kBad, "invalid initializer %u: quant_axis %d is not an axis of its rank-%u weight",
                         *v.initializer_index, axis, unsigned(v.rank));
    return ok();
}

// The first pass looks at each initializer alone, including those no value names. The second
// compares each weight with the initializer it names, and may rely on nonzero block sizes and
// present data.
Status checkInitializers(const Package& p) noexcept {
    for (size_t i = 0; i < p.initializers.size(); ++i) {
        const Initializer& init = p.initializers[i];
        const TensorEncoding& enc = init.encoding;
        const DType t = enc.elementType();
        const char* why = nullptr;
        if (enc.isQuantized() &&
            (enc.quantized.scheme.empty() || enc.quantized.block_elems == 0 || enc.quantized.block_bytes == 0))
            why = "a quantized encoding without its scheme or block sizes";
        else if (t == DType::q4_0 || t == DType::q8_0)
            why = "a block type as the element type it holds";
        else if (init.data.empty())
            why = "no bytes";
        if (why) return failNoted(kBad, "invalid initializer %zu: %s", i, why);
    }
    // One scratch, sized for all expressions, serves every weight instead of being allocated for
    // each. Evaluation comes after checkDimExprs, so the expressions have no cycles and no index
    // past the table.
    ExprScratch scratch(*p.allocator);
    TZ_TRY(scratch.init(p.dim_exprs.size()));
    for (const ValueRecord& v : p.values) {
        if (v.source != ValueSource::initializer) continue;
        TZ_TRY(checkInitializerFits(p, v, p.initializers[*v.initializer_index], scratch));
    }
    return ok();
}

}  // namespace

// The extra limit is only for operations with an open-ended input count; the others are bounded by
// their own arity.
bool inputCountAllowed(const Op& op, size_t n) noexcept {
    // Concat and Loop take one input or more; a package holds at most kMaxListed.
    const InputArity arity = opInputArity(op);
    return arity.allows(n) && (arity.kind != InputArity::Kind::at_least || n <= kMaxListed);
}

static_assert(kMaxAttrCount == TAZU_PACKAGE_MAX_ATTRIBUTE_COUNT, "the header states the reader's bound");

namespace {

// Every attribute that sizes work is at most kMaxAttrCount: InvalidFormat
// naming the first one past it.
struct Count {
    const char* name;
    uint64_t value;
};

// The bound itself is allowed; only a larger value is refused. Lower limits, such as a stride of
// at least 1, are tested separately through attr().
Status counts(std::initializer_list<Count> v) noexcept {
    for (const Count& c : v)
        if (c.value > kMaxAttrCount)
            return failNoted(kBad, "%s %llu is past the %llu a package may hold", c.name, (unsigned long long)c.value,
                             (unsigned long long)kMaxAttrCount);
    return ok();
}

// Notes only the reason. checkNode puts the place in front of it, giving for instance "invalid
// node 3 (Conv1D): a stride, dilation or group count of 0".
Status attr(bool holds, const char* why) noexcept {
    if (holds) return ok();
    return failNoted(kBad, "%s", why);
}

}  // namespace

// Checks the input count and attributes of one node against the package's tables, but not whether
// its inputs are defined, which depends on the walk in Checker. Each case tests an index before
// using it and stops at the first broken rule.
Status validateNode(const Package& p, const Node& node) noexcept {
    const Op& op = node.op;
    if (!inputCountAllowed(op, node.inputs.size()))
        return failNoted(kBad, "%zu inputs, a count the operation does not take", node.inputs.size());
    switch (op.tag) {
        case OpTag::ElemwiseBinary:
            // `gate` only exists inside compiled programs.
            return attr(op.elemwise_binary.op < ElemwiseBinaryOp::gate, "an element-wise operation of no known kind");
        case OpTag::LayerNorm:
        case OpTag::RMSNorm:
        case OpTag::ViewReshape: {
            // The result is dereferenced without a test, so a tag may join this group only if
            // symbolicAttr gives a value for it.
            const SymbolicAttr a = *symbolicAttr(op);
            return attr(checkSymbolicSizes(p, a.sizes, a.free_dims).has_value(), "malformed sizes");
        }
        case OpTag::ViewSliceND:
            // checkSymbolicSizes limits the lengths to 1 to 8 entries, and with equal counts that
            // limit holds for the starts too.
            TZ_TRY(attr(op.view_slice_nd.starts.size() == op.view_slice_nd.lens.size(),
                        "starts and lengths of different counts"));
            return attr(checkSymbolicSizes(p, op.view_slice_nd.lens, op.view_slice_nd.free_dims).has_value(),
                        "malformed lengths");
        case OpTag::Attention:
            // A soft cap of 0 is accepted, but a scale of 0 is not.
            return attr(finitePositive(op.attention.scale) && finiteNonNegative(op.attention.attn_logits_soft_cap),
                        "a scale that is not finite and positive, or a soft cap that is not finite and at least 0");
        case OpTag::RelPosMHA:
            TZ_TRY(attr(finitePositive(op.relpos_mha.scale) && finiteNonNegative(op.relpos_mha.attn_logits_soft_cap),
                        "a scale that is not finite and positive, or a soft cap that is not finite and at least 0"));
            return counts({{"relative_zero_index", op.relpos_mha.relative_zero_index}});
        case OpTag::If: {
            const IfAttrs& f = op.if_;
            // Both indices are tested before the next statement looks the regions up.
            TZ_TRY(attr(f.then_region < p.regions.size() && f.else_region < p.regions.size(),
                        "a branch names a region past the region table"));
            return attr(p.regions[f.then_region].outputs.size() == 1 && p.regions[f.else_region].outputs.size() == 1,
                        "a branch region without exactly one output");
        }
        case OpTag::Loop: {
            const LoopAttrs& l = op.loop;
            // Any positive trip count: it reserves nothing, and the common
            // while-loop form takes 2^31 - 1 and stops on its condition.
            TZ_TRY(attr(l.body_region < p.regions.size(), "its body names a region past the region table"));
            TZ_TRY(attr(l.static_max_trip_count != 0, "a trip count of 0"));
            // The body's outputs set the count. With 3 carried values the node needs 3 inputs and
            // 2 extra outputs, the third output being `node.output`. Testing `n != 0` also keeps a
            // body without outputs from matching a node without inputs.
            const size_t n = p.regions[l.body_region].outputs.size();
            TZ_TRY(attr(n != 0 && n <= kMaxListed && node.inputs.size() == n && node.extra_outputs.size() + 1 == n,
                        "its carried values, inputs and outputs are not one count"));
            // The condition is optional; when present it is a position among the carried values,
            // so 0 to n - 1.
            TZ_TRY(attr(!l.cond_carry || *l.cond_carry < n, "its condition is past its carried values"));
            for (uint32_t v : node.extra_outputs) TZ_TRY(attr(v < p.values.size(), "an output past the value table"));
            return ok();
        }
        case OpTag::STFT:
            // 4 and 512 pass, 2 and 6 do not. The upper limit comes from counts() below.
            TZ_TRY(attr(isPow2AtLeast4(op.stft.n_fft), "n_fft is not a power of two of at least 4"));
            TZ_TRY(attr(op.stft.hop_length >= 1, "a hop_length of 0"));
            return counts({{"n_fft", op.stft.n_fft}, {"hop_length", op.stft.hop_length}});
        case OpTag::TopK:
            TZ_TRY(attr(op.topk.k >= 1, "k is 0"));
            return counts({{"k", op.topk.k}});
        case OpTag::Conv1D: {
            const Conv1DAttrs& c = op.conv1d;
            // Padding is missing from this test because 0 is a valid padding; it has only the
            // upper limit.
            TZ_TRY(attr(c.stride >= 1 && c.dilation >= 1 && c.groups >= 1, "a stride, dilation or group count of 0"));
            return counts({{"stride", c.stride}, {"dilation", c.dilation}, {"pad_left", c.pad_left},
                           {"pad_right", c.pad_right}, {"groups", c.groups}});
        }
        case OpTag::Conv2D: {
            const Conv2DAttrs& c = op.conv2d;
            TZ_TRY(attr(c.stride_h >= 1 && c.stride_w >= 1 && c.dilation_h >= 1 && c.dilation_w >= 1 && c.groups >= 1,
                        "a stride, dilation or group count of 0"));
            return counts({{"stride_h", c.stride_h}, {"stride_w", c.stride_w}, {"dilation_h", c.dilation_h},
                           {"dilation_w", c.dilation_w}, {"pad_top", c.pad_top}, {"pad_bottom", c.pad_bottom},
                           {"pad_left", c.pad_left}, {"pad_right", c.pad_right}, {"groups", c.groups}});
        }
        case OpTag::Gather: return attr(op.gather.batch_dims < Graph::MAX_RANK, "batch_dims past the 8 axes");
        // These operations are held to their input count alone. The switch has no default, so a
        // compiler that warns about unhandled enumerators can point out a new tag that still needs
        // a decision here.
        case OpTag::MatMul:
        case OpTag::Unary:
        case OpTag::Softmax:
        case OpTag::Reduce:
        case OpTag::Concat:
        case OpTag::LSTMCell:
        case OpTag::Copy:
        case OpTag::ViewSqueeze:
        case OpTag::ViewUnsqueeze:
        case OpTag::ViewTranspose2D:
        case OpTag::RoPE1D:
        case OpTag::SequenceAppend:
        case OpTag::Cast:
        case OpTag::MatMulNT:
        case OpTag::RFFT:
        case OpTag::ArgMax:
        case OpTag::ScatterRow:
        case OpTag::Dim:
        case OpTag::Iota: break;
    }
    return ok();
}

// Inputs and outputs share one set of names, so an input and an output with the same name also
// clash. Sorting brings equal names together, so comparing neighbours is enough and not every pair
// has to be tried.
Result<bool> signatureNamesDistinct(Allocator& allocator, std::span<const NamedValue> inputs,
                                    std::span<const NamedValue> outputs, size_t* first, size_t* second) noexcept {
    const size_t n = inputs.size() + outputs.size();
    if (n < 2) return true;
    // Names ordered by hash first, so that long names sharing a prefix are
    // compared byte by byte only when they are likely equal.
    struct Key {
        uint64_t hash;
        std::string_view name;
        size_t at;  // inputs first, then outputs
    };
    Work<Key> keys(allocator, n);
    TZ_ENSURE(keys.ok(), Error::OutOfMemory);
    size_t k = 0;
    auto add = [&](std::string_view s) {
        keys[k] = {wyhash({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, 0), s, k};
        ++k;
    };
    for (const NamedValue& nv : inputs) add(nv.name);
    for (const NamedValue& nv : outputs) add(nv.name);
    // Orders by hash, then length, then bytes, so two keys compare as equal only if the names are
    // identical, even when different names share a hash. Empty names skip memcmp, as their data
    // pointer may be null; two of them count as equal.
    auto cmp = [](const Key& x, const Key& y) noexcept {
        if (x.hash != y.hash) return x.hash < y.hash;
        if (x.name.size() != y.name.size()) return x.name.size() < y.name.size();
        return !x.name.empty() && std::memcmp(x.name.data(), y.name.data(), x.name.size()) < 0;
    };
    std::sort(keys.data(), keys.data() + n, cmp);
    for (size_t i = 1; i < n; ++i) {
        // After sorting, a key is never greater than the next, so "not less" means equal.
        if (cmp(keys[i - 1], keys[i])) continue;
        // std::sort may put equal keys in either order. Taking the smaller and larger position
        // makes the report follow the signature: with 2 inputs, a clash of input 1 and output 0
        // gives 1 and 2.
        if (first) *first = std::min(keys[i - 1].at, keys[i].at);
        if (second) *second = std::max(keys[i - 1].at, keys[i].at);
        return false;
    }
    return true;
}

Status validatePackage(const Package& p) noexcept {
    Allocator& a = *p.allocator;
    // checkValues runs first because later steps depend on sound value records. named() adds its
    // text only when a step left no reason of its own, so the more exact notes survive.
    TZ_TRY(named(checkValues(p), "invalid value record"));
    TZ_TRY(named(checkDimExprs(p), "invalid dimension expression"));
    TZ_TRY(named(checkSignatureNames(p), "invalid input or output names"));
    // Lives here because checkAliases writes it and checkRoles reads it.
    Work<uint8_t> input_aliased(a, p.inputs.size());
    TZ_ENSURE(input_aliased.ok(), Error::OutOfMemory);
    TZ_TRY(named(checkAliases(p, input_aliased), "invalid io alias"));
    TZ_TRY(named(checkSignatureValues(p), "invalid input or output value"));
    TZ_TRY(named(checkRoles(p, input_aliased), "invalid input role"));

    const size_t nv = p.values.size();
    const size_t nr = p.regions.size();
    Work<uint8_t> defined(a, nv);
    Work<uint8_t> producers(a, nv);
    Work<uint8_t> region_state(a, nr);
    Work<uint32_t> stack_region(a, nr);
    Work<uint32_t> stack_next(a, nr);
    TZ_ENSURE(defined.ok() && producers.ok() && region_state.ok() && stack_region.ok() && stack_next.ok(),
              Error::OutOfMemory);
    // Inputs and weights exist before any node runs. Produced values start as undefined and are
    // set by checkNode.
    for (size_t i = 0; i < nv; ++i)
        defined[i] = p.values[i].source == ValueSource::public_input || p.values[i].source == ValueSource::initializer;

    Checker c{p, defined, producers, region_state};
    for (size_t k = 0; k < p.nodes.size(); ++k) {
        const Node& node = p.nodes[k];
        uint32_t subs[2];
        const size_t n = Checker::subRegions(node, subs);
        // The bodies are walked just before the node that runs them, so they may read what earlier
        // top-level nodes made but not the node's own outputs.
        for (size_t i = 0; i < n; ++i) TZ_TRY(named(c.region(subs[i], stack_region, stack_next), "invalid region"));
        TZ_TRY(named(c.checkNode(node, k), "invalid node references or attributes"));
    }
    // Regions nothing reaches first: the values made in one holding nodes
    // would otherwise be reported as made by no node.
    for (size_t r = 0; r < nr; ++r)
        if (region_state[r] != Checker::kChecked)
            TZ_TRY(named(c.unreached(uint32_t(r)), "a region that no If or Loop reaches"));
    // Has to wait until all regions are walked, since a value may be made inside one. Only
    // produced values are tested: inputs and weights have no producer, and produceFault refuses
    // nodes that would write them.
    for (size_t i = 0; i < nv; ++i)
        if (p.values[i].source == ValueSource::produced && producers[i] != 1)
            return failNoted(kBad, "value %zu is produced by %s", i,
                             producers[i] == 0 ? "no node" : "more than one node");

    // Depends on checkValues for the initializer indices and on checkDimExprs for expressions that
    // can be evaluated, so it cannot move ahead of them.
    return named(checkInitializers(p), "invalid initializer");
}

Status Package::validate() const noexcept { return validatePackage(*this); }

}  // namespace tazu::tazu_file
