/*
 * Builds and owns the graph that the compiler consumes: values and nodes named by index, plus
 * regions that hold the bodies of If and Loop nodes. Each add method fills an op payload, then
 * goes through addNodeInternal or addNodeMulti, which create the output values and pass the node
 * to pushNode. While a region is open, pushNode diverts nodes to a pending list that endRegion
 * turns into a region. Shapes and id lists are copied into an arena that lives as long as the
 * graph, whereas region arrays come from the general allocator and are freed one by one. Output
 * values are created without dtype or shape, so inference has to run before lowering.
 */
#include "graph/graph.h"

#include <cstring>

namespace tazu {

// The cases are generated from TAZU_OP_LIST, so an op added to the list gets its name here without
// further edits. A tag outside the list, such as one cast from a bad number, gives "?".
const char* opTagName(OpTag t) noexcept {
    switch (t) {
#define TAZU_X(name, num, member, payload, inputs, file, c) \
    case OpTag::name: return #name;
        TAZU_OP_LIST(TAZU_X)
#undef TAZU_X
    }
    return "?";
}

// Constructs the payload member that belongs to the tag, with its default values. The add methods
// assign to that member afterwards, so the tag passed here and the member they write must belong
// together.
Op Op::make(OpTag tag) noexcept {
    Op op;
    op.tag = tag;
    switch (tag) {
#define TAZU_X(name, num, member, payload, inputs, file, c) \
    case OpTag::name: new (&op.member) payload(); break;
        TAZU_OP_LIST(TAZU_X)
#undef TAZU_X
    }
    return op;
}

// The arity is worked out from the whole op, payload included, and not from the tag alone. The add
// methods here do not call this check.
bool opInputCountValid(const Node& node) noexcept { return opInputArity(node.op).allows(node.inputs.size()); }

// ---------------------------------------------------------------------------
// Graph lifecycle

Graph::Graph(Graph&& o) noexcept
    : arena(std::move(o.arena)),
      allocator(o.allocator),
      values(std::move(o.values)),
      nodes(std::move(o.nodes)),
      outputs(std::move(o.outputs)),
      regions(std::move(o.regions)),
      active_region_nodes(std::move(o.active_region_nodes)),
      active_region(o.active_region),
      infer_pass(o.infer_pass) {
    // The pending nodes have moved away, so the source must not go on claiming an open region.
    o.active_region = false;
}

// The old contents are released first, which is why self-assignment has to be excluded: it would
// destroy the graph before moving it.
Graph& Graph::operator=(Graph&& o) noexcept {
    if (this != &o) {
        deinit();
        arena = std::move(o.arena);
        allocator = o.allocator;
        values = std::move(o.values);
        nodes = std::move(o.nodes);
        outputs = std::move(o.outputs);
        regions = std::move(o.regions);
        active_region_nodes = std::move(o.active_region_nodes);
        active_region = o.active_region;
        infer_pass = o.infer_pass;
        o.active_region = false;
    }
    return *this;
}

// Keeps a pointer to `a`, so the allocator must outlive the graph. The graph starts without an
// allocator, hence each list is given one before use.
Graph Graph::init(Allocator& a) noexcept {
    Graph g;
    g.arena = ArenaAllocator(a);
    g.allocator = &a;
    g.values.setAllocator(a);
    g.nodes.setAllocator(a);
    g.outputs.setAllocator(a);
    g.regions.setAllocator(a);
    g.active_region_nodes.setAllocator(a);
    return g;
}

void Graph::deinit() noexcept {
    values.reset();
    nodes.reset();
    outputs.reset();
    // Region arrays were allocated singly by endRegion, so they are freed here, before the list
    // that holds their pointers is reset. A graph without regions never touches `allocator`.
    for (Region& r : regions) {
        allocator->free(r.nodes.data(), r.nodes.size());
        allocator->free(r.outputs.data(), r.outputs.size());
    }
    regions.reset();
    active_region_nodes.reset();
    active_region = false;
    // Released last, since values and nodes hold spans into the arena.
    arena.reset();
}

// ---------------------------------------------------------------------------
// Values and arena copies

Result<uint32_t> Graph::addValue() noexcept {
    // 0xFFFFFFFF is reserved as a marker, so it never names a value.
    if (values.size() >= REGION_PRODUCER) return fail(Error::OutOfMemory);
    // The id is the index the value is about to take. With the check above, the largest possible
    // id is 0xFFFFFFFE.
    uint32_t id = uint32_t(values.size());
    TZ_TRY(values.push(Value{}));
    return id;
}

// The shape is copied before the value is made, so a refused shape leaves no stray value behind.
// An empty shape is refused by dupeShape; a single element needs a shape such as {1}.
Result<uint32_t> Graph::addInput(DType dtype, std::span<const uint64_t> shape) noexcept {
    std::span<const uint64_t> copy = TZ_TRY(dupeShape(shape));
    uint32_t id = TZ_TRY(addValue());
    values[id].shape = copy;
    values[id].dtype = dtype;
    return id;
}

Status Graph::bindExternal(uint32_t value, uint32_t tensor_id) noexcept {
    TZ_ENSURE(value < values.size(), Error::InvalidArgument);
    values[value].external = tensor_id;
    // Binding again as a plain external withdraws an earlier constant mark. bindConstant relies on
    // this order and sets the mark after calling here.
    values[value].constant = false;
    return ok();
}

Status Graph::bindConstant(uint32_t value, uint32_t tensor_id) noexcept {
    TZ_TRY(bindExternal(value, tensor_id));
    values[value].constant = true;
    return ok();
}

// Accepts 1 to MAX_RANK entries. The copy belongs to the arena, so the caller's array may go away
// once this returns, and the span is good until deinit.
Result<std::span<const uint64_t>> Graph::dupeShape(std::span<const uint64_t> shape) noexcept {
    TZ_ENSURE(!shape.empty() && shape.size() <= MAX_RANK, Error::InvalidArgument);
    uint64_t* p = arena.array<uint64_t>(shape.size());
    if (!p) return fail(Error::OutOfMemory);
    std::memcpy(p, shape.data(), shape.size() * sizeof(uint64_t));
    return std::span<const uint64_t>(p, shape.size());
}

// An empty list stays an empty span and takes no arena space; otherwise the entries keep their
// positions.
Result<FreeDims> Graph::dupeFreeDims(std::span<const std::optional<uint32_t>> dims) noexcept {
    if (dims.empty()) return FreeDims{};
    auto* p = arena.array<std::optional<uint32_t>>(dims.size());
    if (!p) return fail(Error::OutOfMemory);
    for (size_t i = 0; i < dims.size(); ++i) p[i] = dims[i];
    return FreeDims(p, dims.size());
}

// Raw memory with the lifetime of the graph: it is given back with the arena, never singly, and
// nothing here constructs objects in it.
Result<void*> Graph::arenaAlloc(size_t bytes, size_t align) noexcept {
    void* p = arena.rawAlloc(bytes, align);
    if (!p) return fail(Error::OutOfMemory);
    return p;
}

Result<std::span<uint32_t>> Graph::dupeIds(std::span<const uint32_t> ids) noexcept {
    // Returning early keeps a zero-length request from reaching the arena or memcpy.
    if (ids.empty()) return std::span<uint32_t>{};
    uint32_t* p = arena.array<uint32_t>(ids.size());
    if (!p) return fail(Error::OutOfMemory);
    std::memcpy(p, ids.data(), ids.size() * sizeof(uint32_t));
    return std::span<uint32_t>(p, ids.size());
}

// ---------------------------------------------------------------------------
// Nodes

Status Graph::pushNode(const Node& node) noexcept {
    // Nodes of a region keep this marker as producer, because their index in the region's list
    // would be mistaken for a top-level index.
    uint32_t producer = REGION_PRODUCER;
    if (active_region) {
        // The same node type goes to either list, so the add methods work unchanged inside and
        // outside a region.
        TZ_TRY(active_region_nodes.push(node));
    } else {
        // Node indices share the 32-bit space with the region marker.
        if (nodes.size() >= REGION_PRODUCER) return fail(Error::OutOfMemory);
        producer = uint32_t(nodes.size());
        TZ_TRY(nodes.push(node));
    }
    // Producers are written only after the push has succeeded. The output ids index `values`
    // unchecked: they must be fresh from addValue or checked, as appendNode does.
    values[node.output].producer = producer;
    for (uint32_t id : node.extra_outputs) values[id].producer = producer;
    return ok();
}

// The output value is made first, so a later failure leaves a value without a producer. Input ids
// are stored as given, with no range check.
Result<uint32_t> Graph::addNodeInternal(const Op& op, std::span<const uint32_t> inputs) noexcept {
    uint32_t out = TZ_TRY(addValue());
    Node node;
    node.op = op;
    node.inputs = TZ_TRY(dupeIds(inputs));
    node.output = out;
    TZ_TRY(pushNode(node));
    return out;
}

// Allocates all output ids in one arena array and shares it between the node and the caller. With
// three outputs numbered 7, 8 and 9, `output` is 7, `extra_outputs` is {8, 9} and the returned
// span is {7, 8, 9}, readable until deinit.
Result<std::span<const uint32_t>> Graph::addNodeMulti(const Op& op, std::span<const uint32_t> inputs,
                                                      uint32_t n_outputs) noexcept {
    TZ_ENSURE(n_outputs >= 1, Error::InvalidArgument);
    uint32_t* outs = arena.array<uint32_t>(n_outputs);
    if (!outs) return fail(Error::OutOfMemory);
    for (uint32_t i = 0; i < n_outputs; ++i) outs[i] = TZ_TRY(addValue());
    Node node;
    node.op = op;
    node.inputs = TZ_TRY(dupeIds(inputs));
    node.output = outs[0];
    // Empty for a single output, which makes the node look like one from addNodeInternal.
    node.extra_outputs = std::span<uint32_t>(outs + 1, n_outputs - 1);
    TZ_TRY(pushNode(node));
    return std::span<const uint32_t>(outs, n_outputs);
}

Status Graph::appendNode(const Node& node) noexcept {
    // The node comes from stored data: its outputs must name existing values
    // before their producer is written.
    TZ_ENSURE(node.output < values.size(), Error::InvalidArgument);
    for (uint32_t id : node.extra_outputs) TZ_ENSURE(id < values.size(), Error::InvalidArgument);
    // Only the two id lists are copied. A span inside the op payload, such as a shape, still
    // points to the caller's memory, which has to live as long as the graph.
    Node copy = node;
    copy.inputs = TZ_TRY(dupeIds(node.inputs));
    copy.extra_outputs = TZ_TRY(dupeIds(node.extra_outputs));
    return pushNode(copy);
}

// ---------------------------------------------------------------------------
// Regions

Status Graph::beginRegion() noexcept {
    // Regions cannot be open inside one another. For nested bodies, finish the inner region first,
    // then open the outer one and add the If or Loop that names the inner id.
    TZ_ENSURE(!active_region, Error::InvalidArgument);
    active_region_nodes.clear();
    active_region = true;
    return ok();
}

// Moves the pending nodes into an array of exact size, stores it with a copy of the output ids,
// and returns the new region's index. At least one output is required.
Result<uint32_t> Graph::endRegion(std::span<const uint32_t> outs) noexcept {
    TZ_ENSURE(active_region && !outs.empty(), Error::InvalidArgument);
    size_t n = active_region_nodes.size();
    Node* owned = allocator->alloc<Node>(n);
    // At this point nothing has changed: the region is still open with its nodes, unlike after the
    // failures below.
    if (!owned) return fail(Error::OutOfMemory);
    for (size_t i = 0; i < n; ++i) new (owned + i) Node(active_region_nodes[i]);
    active_region_nodes.clear();
    uint32_t* out_copy = allocator->alloc<uint32_t>(outs.size());
    if (out_copy) std::memcpy(out_copy, outs.data(), outs.size() * sizeof(uint32_t));
    uint32_t id = uint32_t(regions.size());
    Status pushed = out_copy ? regions.push(Region{std::span<Node>(owned, n), std::span<uint32_t>(out_copy, outs.size())})
                             : Status(fail(Error::OutOfMemory));
    if (!pushed) {
        // The region stays open, emptied of its nodes.
        allocator->free(owned, n);
        allocator->free(out_copy, outs.size());
        return fail(pushed.error());
    }
    // Closed only once the region is stored; from here on new nodes go to the top level again.
    active_region = false;
    return id;
}

// Follows the open region if there is one. The pointer refers to a list element, so adding another
// node can invalidate it.
Node* Graph::lastNode() noexcept {
    Vec<Node>& list = active_region ? active_region_nodes : nodes;
    return list.empty() ? nullptr : &list.back();
}

// Finds the node to patch through the value's producer. Graph inputs have no producer and give
// null, as do values made in a region already closed.
Node* Graph::mutableNodeFor(uint32_t value) noexcept {
    if (value >= values.size() || !values[value].producer) return nullptr;
    uint32_t p = *values[value].producer;
    if (p == REGION_PRODUCER) {
        if (!active_region || active_region_nodes.empty()) return nullptr;
        Node& last = active_region_nodes.back();
        // The marker tells no position, so inside a region only the newest node can be found, and
        // only by its first output.
        return last.output == value ? &last : nullptr;
    }
    return p < nodes.size() ? &nodes[p] : nullptr;
}

Status Graph::setOutputs(std::span<const uint32_t> ids) noexcept {
    // The new list is complete before it replaces the old one, so running out of memory leaves the
    // previous outputs intact. It also allows `ids` to be a view of the current outputs.
    Vec<uint32_t> fresh(*allocator);
    TZ_TRY(fresh.appendSlice(ids.data(), ids.size()));
    outputs = std::move(fresh);
    return ok();
}

// ---------------------------------------------------------------------------
// Operation constructors

Result<uint32_t> Graph::addMatMul(uint32_t a, uint32_t b, float alpha, float beta) noexcept {
    Op op = Op::make(OpTag::MatMul);
    // The payload is filled by position, so the order of its fields matters.
    op.matmul = {alpha, beta};
    uint32_t in[] = {a, b};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addMatMulNT(uint32_t a, uint32_t b, float alpha, float beta) noexcept {
    Op op = Op::make(OpTag::MatMulNT);
    op.matmul_nt = {alpha, beta};
    uint32_t in[] = {a, b};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addElemwiseBinary(ElemwiseBinaryOp kind, uint32_t a, uint32_t b) noexcept {
    Op op = Op::make(OpTag::ElemwiseBinary);
    op.elemwise_binary.op = kind;
    uint32_t in[] = {a, b};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addUnary(UnaryOp kind, uint32_t x) noexcept {
    Op op = Op::make(OpTag::Unary);
    op.unary.op = kind;
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

// The signed axis goes into the payload as given; neither its range nor its sign is checked here.
// The other axis ops do the same.
Result<uint32_t> Graph::addSoftmax(uint32_t x, int32_t axis) noexcept {
    Op op = Op::make(OpTag::Softmax);
    op.softmax.axis = axis;
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addConv1DWithPadMode(uint32_t x, uint32_t w, std::optional<uint32_t> bias,
                                             const Conv1DAttrs& attrs) noexcept {
    Op op = Op::make(OpTag::Conv1D);
    op.conv1d = attrs;
    // The 0 standing in for an absent bias is not passed on: the span below ends after two entries
    // in that case.
    uint32_t in[] = {x, w, bias.value_or(0)};
    return addNodeInternal(op, std::span<const uint32_t>(in, bias ? 3 : 2));
}

Result<uint32_t> Graph::addConv2DWithPadMode(uint32_t x, uint32_t w, std::optional<uint32_t> bias,
                                             const Conv2DAttrs& attrs) noexcept {
    Op op = Op::make(OpTag::Conv2D);
    op.conv2d = attrs;
    uint32_t in[] = {x, w, bias.value_or(0)};
    return addNodeInternal(op, std::span<const uint32_t>(in, bias ? 3 : 2));
}

Result<uint32_t> Graph::addLayerNorm(uint32_t x, uint32_t gamma, uint32_t beta,
                                     std::span<const uint64_t> normalized_shape, float eps) noexcept {
    Op op = Op::make(OpTag::LayerNorm);
    // The payload keeps a span, so the shape must be an arena copy. Copying before the node is
    // added means a refused shape adds nothing.
    op.layer_norm.normalized_shape = TZ_TRY(dupeShape(normalized_shape));
    op.layer_norm.eps = eps;
    uint32_t in[] = {x, gamma, beta};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addRMSNorm(uint32_t x, uint32_t gamma, uint32_t beta,
                                   std::span<const uint64_t> normalized_shape, float eps) noexcept {
    Op op = Op::make(OpTag::RMSNorm);
    op.rms_norm.normalized_shape = TZ_TRY(dupeShape(normalized_shape));
    op.rms_norm.eps = eps;
    uint32_t in[] = {x, gamma, beta};
    return addNodeInternal(op, in);
}

// Leaves the axis at the payload's default; addReduceAxis is the form that sets one.
Result<uint32_t> Graph::addReduce(ReduceOp kind, uint32_t x) noexcept {
    Op op = Op::make(OpTag::Reduce);
    op.reduce.op = kind;
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addReduceAxis(ReduceOp kind, uint32_t x, int32_t axis) noexcept {
    Op op = Op::make(OpTag::Reduce);
    op.reduce.op = kind;
    op.reduce.axis = axis;
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

// The input count is whatever the caller passes; an empty list is not refused here.
Result<uint32_t> Graph::addConcat(std::span<const uint32_t> inputs, int32_t axis) noexcept {
    Op op = Op::make(OpTag::Concat);
    op.concat.axis = axis;
    return addNodeInternal(op, inputs);
}

Result<uint32_t> Graph::addLSTMCell(uint32_t x, uint32_t h_prev, uint32_t c_prev, uint32_t w_ih, uint32_t w_hh,
                                    std::optional<uint32_t> b_ih, std::optional<uint32_t> b_hh) noexcept {
    // Biases come as a pair or not at all, giving 7 or 5 inputs; a single one would leave has_bias
    // ambiguous.
    TZ_ENSURE(b_ih.has_value() == b_hh.has_value(), Error::InvalidArgument);
    Op op = Op::make(OpTag::LSTMCell);
    op.lstm_cell.has_bias = b_ih.has_value();
    uint32_t in[] = {x, h_prev, c_prev, w_ih, w_hh, b_ih.value_or(0), b_hh.value_or(0)};
    return addNodeInternal(op, std::span<const uint32_t>(in, b_ih ? 7 : 5));
}

Result<uint32_t> Graph::addCopy(uint32_t x) noexcept {
    uint32_t in[] = {x};
    return addNodeInternal(Op::make(OpTag::Copy), in);
}

Result<uint32_t> Graph::addViewReshape(uint32_t x, std::span<const uint64_t> new_shape) noexcept {
    Op op = Op::make(OpTag::ViewReshape);
    op.view_reshape.new_shape = TZ_TRY(dupeShape(new_shape));
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

// Like addViewReshape, with one free-dimension slot beside each entry of the shape: a shape of
// rank 3 gets 3 slots. No dimension ids are written here.
Result<uint32_t> Graph::addViewReshapeSym(uint32_t x, std::span<const uint64_t> new_shape) noexcept {
    Op op = Op::make(OpTag::ViewReshape);
    op.view_reshape.new_shape = TZ_TRY(dupeShape(new_shape));
    auto* fd = arena.array<std::optional<uint32_t>>(new_shape.size());
    if (!fd) return fail(Error::OutOfMemory);
    op.view_reshape.free_dims = FreeDims(fd, new_shape.size());
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addViewSqueeze(uint32_t x, std::optional<int32_t> axis) noexcept {
    Op op = Op::make(OpTag::ViewSqueeze);
    op.view_squeeze.axis = axis;
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addViewUnsqueeze(uint32_t x, int32_t axis) noexcept {
    Op op = Op::make(OpTag::ViewUnsqueeze);
    op.view_unsqueeze.axis = axis;
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addViewTranspose2D(uint32_t x) noexcept {
    uint32_t in[] = {x};
    return addNodeInternal(Op::make(OpTag::ViewTranspose2D), in);
}

Result<uint32_t> Graph::addViewSliceND(uint32_t x, std::span<const uint64_t> starts,
                                       std::span<const uint64_t> lens) noexcept {
    Op op = Op::make(OpTag::ViewSliceND);
    // Both lists go through dupeShape, so each needs 1 to MAX_RANK entries. Their lengths are not
    // compared with each other here.
    op.view_slice_nd.starts = TZ_TRY(dupeShape(starts));
    op.view_slice_nd.lens = TZ_TRY(dupeShape(lens));
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addViewSliceNDSym(uint32_t x, std::span<const uint64_t> starts,
                                          std::span<const uint64_t> lens) noexcept {
    Op op = Op::make(OpTag::ViewSliceND);
    op.view_slice_nd.starts = TZ_TRY(dupeShape(starts));
    op.view_slice_nd.lens = TZ_TRY(dupeShape(lens));
    auto* fd = arena.array<std::optional<uint32_t>>(lens.size());
    if (!fd) return fail(Error::OutOfMemory);
    // One slot for each entry of `lens`; the starts have none.
    op.view_slice_nd.free_dims = FreeDims(fd, lens.size());
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addRoPE1D(uint32_t x, uint32_t positions, float base_frequency, float scale_factor,
                                  float rope_proportion) noexcept {
    Op op = Op::make(OpTag::RoPE1D);
    op.rope1d = {base_frequency, scale_factor, rope_proportion};
    uint32_t in[] = {x, positions};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addSequenceAppend(uint32_t cache, uint32_t new_rows, uint32_t end_index) noexcept {
    // The cache must stay in first place: the compiler takes input 0 of this op as written in
    // place and stops treating it as constant.
    uint32_t in[] = {cache, new_rows, end_index};
    return addNodeInternal(Op::make(OpTag::SequenceAppend), in);
}

Result<uint32_t> Graph::addAttention(uint32_t q, uint32_t k, uint32_t v, std::optional<uint32_t> query_positions,
                                     std::optional<uint32_t> kv_lengths, const AttentionAttrs& attrs) noexcept {
    Op op = Op::make(OpTag::Attention);
    op.attention = attrs;
    // The flags are set from the arguments and override whatever `attrs` carried, so they always
    // match the inputs.
    op.attention.has_query_positions = query_positions.has_value();
    op.attention.has_kv_lengths = kv_lengths.has_value();
    uint32_t in[5] = {q, k, v};
    size_t n = 3;
    // Optional inputs are packed without gaps, so the flags are needed to read them. With only
    // kv_lengths given it sits at index 3 of 4 inputs; with both, it sits at index 4 of 5.
    if (query_positions) in[n++] = *query_positions;
    if (kv_lengths) in[n++] = *kv_lengths;
    return addNodeInternal(op, std::span<const uint32_t>(in, n));
}

Result<uint32_t> Graph::addCast(uint32_t x, DType to_dtype) noexcept {
    Op op = Op::make(OpTag::Cast);
    op.cast.to_dtype = to_dtype;
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addRFFT(uint32_t x) noexcept {
    uint32_t in[] = {x};
    return addNodeInternal(Op::make(OpTag::RFFT), in);
}

Result<uint32_t> Graph::addSTFT(uint32_t signal, uint32_t window, uint64_t n_fft, uint64_t hop_length,
                                bool center) noexcept {
    // A zero transform length or hop is refused before any value or node is made.
    TZ_ENSURE(n_fft != 0 && hop_length != 0, Error::InvalidArgument);
    Op op = Op::make(OpTag::STFT);
    op.stft = {n_fft, hop_length, center};
    uint32_t in[] = {signal, window};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addRelPosMHA(uint32_t q, uint32_t k, uint32_t v, uint32_t pos_emb, uint32_t pos_bias_u,
                                     uint32_t pos_bias_v, std::optional<uint32_t> mask,
                                     const RelPosMHAAttrs& attrs) noexcept {
    Op op = Op::make(OpTag::RelPosMHA);
    op.relpos_mha = attrs;
    // Taken from the argument, not from `attrs`, so that it agrees with the 7 or 6 inputs passed
    // below.
    op.relpos_mha.has_mask = mask.has_value();
    uint32_t in[] = {q, k, v, pos_emb, pos_bias_u, pos_bias_v, mask.value_or(0)};
    return addNodeInternal(op, std::span<const uint32_t>(in, mask ? 7 : 6));
}

Result<uint32_t> Graph::addArgMax(uint32_t x, int32_t axis) noexcept {
    Op op = Op::make(OpTag::ArgMax);
    op.argmax.axis = axis;
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addScatterRow(uint32_t buffer, uint32_t row_index, uint32_t source) noexcept {
    // As in addSequenceAppend, the tensor written in place has to be input 0.
    uint32_t in[] = {buffer, row_index, source};
    return addNodeInternal(Op::make(OpTag::ScatterRow), in);
}

Result<uint32_t> Graph::addGather(uint32_t data, uint32_t indices, int32_t axis, uint64_t batch_dims) noexcept {
    Op op = Op::make(OpTag::Gather);
    // The payload lists batch_dims before axis, the reverse of the parameters.
    op.gather = {batch_dims, axis};
    uint32_t in[] = {data, indices};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addDim(uint32_t x, int32_t axis) noexcept {
    Op op = Op::make(OpTag::Dim);
    op.dim.axis = axis;
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addIota(uint32_t x, int32_t axis) noexcept {
    Op op = Op::make(OpTag::Iota);
    op.iota.axis = axis;
    uint32_t in[] = {x};
    return addNodeInternal(op, in);
}

Result<uint32_t> Graph::addIf(uint32_t cond, uint32_t then_region, uint32_t else_region) noexcept {
    TZ_ENSURE(then_region < regions.size() && else_region < regions.size(), Error::InvalidArgument);
    // An If yields one value, so each branch must end in exactly one output.
    TZ_ENSURE(regions[then_region].outputs.size() == 1 && regions[else_region].outputs.size() == 1,
              Error::InvalidArgument);
    Op op = Op::make(OpTag::If);
    op.if_ = {then_region, else_region};
    // The branch results are listed as inputs beside the condition. With condition 4 and branch
    // outputs 12 and 15, the node reads {4, 12, 15}.
    uint32_t in[] = {cond, regions[then_region].outputs[0], regions[else_region].outputs[0]};
    return addNodeInternal(op, in);
}

Result<std::span<const uint32_t>> Graph::addLoopMulti(std::span<const uint32_t> carried, uint32_t body_region,
                                                      uint64_t trip_count, std::optional<uint64_t> cond_carry,
                                                      bool check_before) noexcept {
    TZ_ENSURE(body_region < regions.size(), Error::InvalidArgument);
    // Output i of the body belongs to carried value i, so the counts have to agree.
    TZ_ENSURE(regions[body_region].outputs.size() == carried.size(), Error::InvalidArgument);
    TZ_ENSURE(trip_count != 0, Error::InvalidArgument);
    // The condition is an index into the carried list, not a value id: with 3 carried values, 0 to
    // 2 are allowed.
    TZ_ENSURE(!cond_carry || *cond_carry < carried.size(), Error::InvalidArgument);
    // Every carried value needs an output, and the node at least one.
    TZ_ENSURE(!carried.empty() && carried.size() <= UINT32_MAX, Error::InvalidArgument);
    Op op = Op::make(OpTag::Loop);
    op.loop.static_max_trip_count = trip_count;
    op.loop.cond_carry = cond_carry;
    op.loop.body_region = body_region;
    op.loop.check_before = check_before;
    // One node output for each carried value; the limit above keeps this cast from losing bits.
    return addNodeMulti(op, carried, uint32_t(carried.size()));
}

Result<std::span<const uint32_t>> Graph::addTopK(uint32_t x, uint64_t k, int32_t axis, bool largest) noexcept {
    TZ_ENSURE(k != 0, Error::InvalidArgument);
    Op op = Op::make(OpTag::TopK);
    op.topk = {k, axis, largest};
    uint32_t in[] = {x};
    // Makes two outputs, returned in one span; the first is the node's `output`, the second its
    // only extra output.
    return addNodeMulti(op, in, 2);
}

}  // namespace tazu
