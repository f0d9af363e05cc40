/*
 * Turns node records into Node arrays and back, and clones and frees such arrays. Reading goes
 * from parseNodeRecords through parseNode and decodeOp to decodePayload; writing goes from
 * appendNodeRecords to encodeNodeOp, whose switch has to write fields in the order decodePayload
 * reads them. A node owns its inputs, its extra outputs and the arrays inside its op, all held as
 * spans, so assigning a Node shares or hands over arrays without duplicating them. The readers and
 * cloneNode release what they made when they fail, while the append functions leave the bytes
 * already written in the sink.
 */
#include "package/tazu_file/node_records.h"

#include <cstring>

namespace tazu::tazu_file {

namespace {

// Code (1), padding (3), output (4), input count (4) and payload length (4). Inputs and payload
// come on top, so this is the least a record can take.
constexpr size_t kNodeHeadBytes = 16;
// Tag (1), padding (7) and value (8).
constexpr size_t kShapeTermBytes = 16;

// Elements are value-initialized, so integers start at zero and optionals start empty;
// readSymbolicAttr relies on both. A count of zero gives an empty span, which freeArray ignores.
template <class T>
Result<std::span<T>> allocArray(Allocator& a, size_t n) noexcept {
    if (n == 0) return std::span<T>();
    T* p = a.alloc<T>(n);
    if (!p) return fail(Error::OutOfMemory);
    for (size_t i = 0; i < n; ++i) new (p + i) T();
    return std::span<T>(p, n);
}

// Runs no element destructors, so the arrays of a Node must be released with freeNode before the
// array that holds it. The span must cover the whole allocation, as its size is passed on.
template <class T>
void freeArray(Allocator& a, std::span<T> s) noexcept {
    if (!s.empty()) a.free(const_cast<std::remove_const_t<T>*>(s.data()), s.size());
}

// Frees the array and leaves the span empty, so a later free finds nothing.
template <class T>
void releaseArray(Allocator& a, std::span<T>& s) noexcept {
    freeArray(a, s);
    s = {};
}

// This is a byte copy, so a pointer inside an element would end up shared. It suits plain integers
// and optionals of them; nodes need cloneNode.
template <class T>
Result<std::span<T>> copyArray(Allocator& a, std::span<const T> src) noexcept {
    std::span<T> out = TZ_TRY(allocArray<T>(a, src.size()));
    if (!src.empty()) std::memcpy(static_cast<void*>(out.data()), src.data(), src.size_bytes());
    return out;
}

// Tag 0 is a constant and may use all 64 bits. Tag 1 is an expression index and must fit in 32, so
// the value 4294967296 is refused instead of being cut down to index 0. Other tags are refused as
// well. The padding is skipped without a look at its content.
Result<ShapeTerm> readTerm(ByteReader& r) noexcept {
    const uint8_t tag = TZ_TRY(r.u8());
    TZ_TRY(r.skip(7));
    const uint64_t v = TZ_TRY(r.u64());
    if (tag == 0) return ShapeTerm::constant(v);
    TZ_ENSURE(tag == 1 && v <= UINT32_MAX, Error::InvalidFormat);
    return ShapeTerm::expr(uint32_t(v));
}

// `n` little-endian integers of type T, stored as they stand in the file.
template <class T>
Result<std::span<T>> readList(Allocator& a, ByteReader& r, uint32_t n) noexcept {
    // The count is widened before the multiplication: 0x80000000 elements of 8 bytes make 2^34,
    // which 32-bit arithmetic would turn into 0. The bytes are taken before the array is
    // allocated, so a count the reader refuses costs no memory.
    const std::span<const uint8_t> raw = TZ_TRY(r.take(uint64_t(n) * sizeof(T)));
    std::span<T> out = TZ_TRY(allocArray<T>(a, n));
    if (n != 0) std::memcpy(out.data(), raw.data(), raw.size());
    return out;
}

// The bound is the highest mode accepted, so a mode numbered after reflect stays unreadable until
// the bound is moved.
Result<PadMode> readPadMode(ByteReader& r) noexcept {
    const uint8_t v = TZ_TRY(r.u8());
    TZ_ENSURE(v <= uint8_t(PadMode::reflect), Error::InvalidFormat);
    return PadMode(v);
}

Result<DType> readDType(ByteReader& r) noexcept {
    const uint8_t v = TZ_TRY(r.u8());
    TZ_ENSURE(isValidDType(v), Error::InvalidFormat);
    return DType(v);
}

Result<AttentionWindow> readWindow(ByteReader& r) noexcept {
    AttentionWindow w;
    w.left = TZ_TRY(r.u32());
    w.right = TZ_TRY(r.u32());
    w.chunk = TZ_TRY(r.u32());
    return w;
}

// An absent axis takes one byte and a present one five, because the axis follows only a nonzero
// presence byte. appendOptionalAxis writes these same two forms.
Result<std::optional<int32_t>> readOptionalAxis(ByteReader& r) noexcept {
    const uint8_t present = TZ_TRY(r.u8());
    int32_t axis = 0;
    if (present != 0) axis = TZ_TRY(r.i32());
    return present != 0 ? std::optional<int32_t>(axis) : std::optional<int32_t>(std::nullopt);
}

// An operation's code in the record head; the codes are the file's and stay
// fixed whatever the OpTag numbering.
uint8_t fileCodeOf(OpTag t) noexcept {
    // The list yields one case per operation, so a new entry gets its code here and in
    // opTagOfFileCode together. A tag that matches no entry gives 0xFF; encodeNodeOp tests the tag
    // with isValidOpTag before it gets this far.
    switch (t) {
#define TAZU_X(name, num, member, payload, inputs, file, c) \
    case OpTag::name: return file;
        TAZU_OP_LIST(TAZU_X)
#undef TAZU_X
    }
    return 0xFF;
}

// Two operations with the same file code would produce duplicate case labels and fail to compile.
// A code that no operation has gives nullopt, which parseNode reports as InvalidFormat.
std::optional<OpTag> opTagOfFileCode(uint8_t code) noexcept {
    switch (code) {
#define TAZU_X(name, num, member, payload, inputs, file, c) \
    case file: return OpTag::name;
        TAZU_OP_LIST(TAZU_X)
#undef TAZU_X
    }
    return std::nullopt;
}

// The extra outputs stand beside the op because they end up in the Node. freeOpArrays does not
// touch them, so dropping a ParsedOp takes a second free.
struct ParsedOp {
    Op op;
    std::span<uint32_t> extra_outputs;
};

void freeOpArrays(Allocator& a, Op& op) noexcept;

// The payload of one tag; `p` covers exactly the payload bytes. On failure
// the arrays decoded so far are released.
Status decodePayload(Allocator& a, OpTag tag, ByteReader& p, ParsedOp& out) noexcept {
    // The tag is set by the caller once the whole payload is decoded, so a
    // failing payload never leaves an op that claims arrays it does not hold.
    Op& op = out.op;
    // Fields are read in file order; changing the order on one side alone would alter the meaning
    // of existing files. An early return through TZ_TRY does no cleanup, so an array is either the
    // last thing a case reads or, as in ViewSliceND, is freed by hand.
    switch (tag) {
        case OpTag::MatMul:
        case OpTag::MatMulNT: {
            MatMulAttrs m;
            m.alpha = TZ_TRY(p.f32());
            m.beta = TZ_TRY(p.f32());
            if (tag == OpTag::MatMul) op.matmul = m;
            else op.matmul_nt = m;
            return ok();
        }
        case OpTag::ElemwiseBinary: {
            // The byte is compared with the last enumerator before the cast, so an unknown number
            // is refused here and does not become an enum value without a meaning.
            const uint8_t v = TZ_TRY(p.u8());
            TZ_ENSURE(v <= uint8_t(ElemwiseBinaryOp::gate), Error::InvalidFormat);
            op.elemwise_binary = {ElemwiseBinaryOp(v)};
            return ok();
        }
        case OpTag::Unary: {
            const uint8_t v = TZ_TRY(p.u8());
            TZ_ENSURE(v <= uint8_t(UnaryOp::log), Error::InvalidFormat);
            op.unary = {UnaryOp(v)};
            return ok();
        }
        case OpTag::Softmax: op.softmax = {TZ_TRY(p.i32())}; return ok();
        case OpTag::Concat: op.concat = {TZ_TRY(p.i32())}; return ok();
        case OpTag::ViewUnsqueeze: op.view_unsqueeze = {TZ_TRY(p.i32())}; return ok();
        case OpTag::ArgMax: op.argmax = {TZ_TRY(p.i32())}; return ok();
        case OpTag::Dim: op.dim = {TZ_TRY(p.i32())}; return ok();
        case OpTag::Iota: op.iota = {TZ_TRY(p.i32())}; return ok();
        case OpTag::Conv1D: {
            Conv1DAttrs c;
            c.stride = TZ_TRY(p.u64());
            c.dilation = TZ_TRY(p.u64());
            c.pad_left = TZ_TRY(p.u64());
            c.pad_right = TZ_TRY(p.u64());
            c.pad_mode = TZ_TRY(readPadMode(p));
            c.groups = TZ_TRY(p.u64());
            op.conv1d = c;
            return ok();
        }
        case OpTag::Conv2D: {
            Conv2DAttrs c;
            c.stride_h = TZ_TRY(p.u64());
            c.stride_w = TZ_TRY(p.u64());
            c.dilation_h = TZ_TRY(p.u64());
            c.dilation_w = TZ_TRY(p.u64());
            c.pad_top = TZ_TRY(p.u64());
            c.pad_bottom = TZ_TRY(p.u64());
            c.pad_left = TZ_TRY(p.u64());
            c.pad_right = TZ_TRY(p.u64());
            c.pad_mode = TZ_TRY(readPadMode(p));
            c.groups = TZ_TRY(p.u64());
            op.conv2d = c;
            return ok();
        }
        case OpTag::LayerNorm:
        case OpTag::RMSNorm: {
            NormAttrs n;
            n.eps = TZ_TRY(p.f32());
            // This hands over two arrays. A read added after it would have to free both when it
            // fails.
            const SymbolicSizes s = TZ_TRY(readSymbolicAttr(a, p));
            n.normalized_shape = s.sizes;
            n.free_dims = s.free_dims;
            if (tag == OpTag::LayerNorm) op.layer_norm = n;
            else op.rms_norm = n;
            return ok();
        }
        case OpTag::Reduce: {
            ReduceAttrs rd;
            const uint8_t v = TZ_TRY(p.u8());
            TZ_ENSURE(v <= uint8_t(ReduceOp::mean), Error::InvalidFormat);
            rd.op = ReduceOp(v);
            rd.axis = TZ_TRY(readOptionalAxis(p));
            op.reduce = rd;
            return ok();
        }
        case OpTag::LSTMCell: op.lstm_cell = {TZ_TRY(p.u8()) != 0}; return ok();
        case OpTag::Copy: op.copy = {}; return ok();
        case OpTag::ViewTranspose2D: op.view_transpose2d = {}; return ok();
        case OpTag::SequenceAppend: op.sequence_append = {}; return ok();
        case OpTag::RFFT: op.rfft = {}; return ok();
        case OpTag::ScatterRow: op.scatter_row = {}; return ok();
        case OpTag::ViewReshape: {
            const SymbolicSizes s = TZ_TRY(readSymbolicAttr(a, p));
            op.view_reshape = {s.sizes, s.free_dims};
            return ok();
        }
        case OpTag::ViewSqueeze: op.view_squeeze = {TZ_TRY(readOptionalAxis(p))}; return ok();
        case OpTag::ViewSliceND: {
            const uint32_t n = TZ_TRY(p.u32());
            std::span<uint64_t> starts = TZ_TRY(readList<uint64_t>(a, p, n));
            Result<SymbolicSizes> s = readSymbolicAttr(a, p);
            // No op holds starts yet and the tag is still unset, so the caller could not find this
            // array to free it.
            if (!s) {
                freeArray(a, starts);
                return fail(s.error());
            }
            op.view_slice_nd = {starts, s->sizes, s->free_dims};
            return ok();
        }
        case OpTag::RoPE1D: {
            RoPE1DAttrs r;
            r.base_frequency = TZ_TRY(p.f32());
            r.scale_factor = TZ_TRY(p.f32());
            r.rope_proportion = TZ_TRY(p.f32());
            op.rope1d = r;
            return ok();
        }
        case OpTag::Attention: {
            AttentionAttrs at;
            at.scale = TZ_TRY(p.f32());
            at.window = TZ_TRY(readWindow(p));
            at.attn_logits_soft_cap = TZ_TRY(p.f32());
            // Bit 0 is has_query_positions and bit 1 is has_kv_lengths. A value of 3 sets both; 4
            // or more contains an unknown bit and is refused.
            const uint8_t flags = TZ_TRY(p.u8());
            TZ_ENSURE(flags <= 3, Error::InvalidFormat);
            at.has_query_positions = (flags & 1) != 0;
            at.has_kv_lengths = (flags & 2) != 0;
            op.attention = at;
            return ok();
        }
        case OpTag::Cast: op.cast = {TZ_TRY(readDType(p))}; return ok();
        case OpTag::If: {
            IfAttrs f;
            f.then_region = TZ_TRY(p.u32());
            f.else_region = TZ_TRY(p.u32());
            op.if_ = f;
            return ok();
        }
        case OpTag::Loop: {
            LoopAttrs l;
            l.body_region = TZ_TRY(p.u32());
            l.static_max_trip_count = TZ_TRY(p.u64());
            // The field is signed so that a negative number can stand for no carry: -1 leaves the
            // optional unset, while 0 sets it to 0.
            const int32_t carry = TZ_TRY(p.i32());
            if (carry >= 0) l.cond_carry = uint64_t(carry);
            l.check_before = TZ_TRY(p.u8()) != 0;
            const uint32_t e = TZ_TRY(p.u32());
            out.extra_outputs = TZ_TRY(readList<uint32_t>(a, p, e));
            op.loop = l;
            return ok();
        }
        case OpTag::STFT: {
            STFTAttrs s;
            s.n_fft = TZ_TRY(p.u64());
            s.hop_length = TZ_TRY(p.u64());
            s.center = TZ_TRY(p.u8()) != 0;
            op.stft = s;
            return ok();
        }
        case OpTag::RelPosMHA: {
            RelPosMHAAttrs r;
            r.scale = TZ_TRY(p.f32());
            r.has_mask = TZ_TRY(p.u8()) != 0;
            r.window = TZ_TRY(readWindow(p));
            r.relative_zero_index = TZ_TRY(p.u64());
            r.attn_logits_soft_cap = TZ_TRY(p.f32());
            op.relpos_mha = r;
            return ok();
        }
        case OpTag::Gather: {
            GatherAttrs g;
            g.axis = TZ_TRY(p.i32());
            g.batch_dims = TZ_TRY(p.u64());
            op.gather = g;
            return ok();
        }
        case OpTag::TopK: {
            TopKAttrs t;
            t.k = TZ_TRY(p.u64());
            t.axis = TZ_TRY(p.i32());
            t.largest = TZ_TRY(p.u8()) != 0;
            const uint32_t e = TZ_TRY(p.u32());
            // The count is stored in the file, yet 1 is the sole value accepted, so the list that
            // follows is exactly four bytes.
            TZ_ENSURE(e == 1, Error::InvalidFormat);
            out.extra_outputs = TZ_TRY(readList<uint32_t>(a, p, 1));
            op.topk = t;
            return ok();
        }
    }
    return fail(Error::InvalidFormat);
}

// The reader covers this payload alone, so decoding cannot run into the next record. The payload
// must also be used up: Softmax reads 4 bytes, so a stated length of 8 leaves 4 over and gives
// InvalidFormat.
Result<ParsedOp> decodeOp(Allocator& a, OpTag tag, std::span<const uint8_t> payload) noexcept {
    ByteReader p(payload);
    ParsedOp out;
    TZ_TRY(decodePayload(a, tag, p, out));
    // Set before the check for leftover bytes, because freeOpArrays uses the tag to find the
    // arrays it has to free.
    out.op.tag = tag;
    if (!p.atEnd()) {
        freeOpArrays(a, out.op);
        freeArray(a, out.extra_outputs);
        return fail(Error::InvalidFormat);
    }
    return out;
}

// The tag must match the member that is filled, since it selects the spans to release. Those spans
// are emptied as they are freed, so a second call finds nothing. The starts of a ViewSliceND are a
// third array outside the symbolic fields and are handled separately.
void freeOpArrays(Allocator& a, Op& op) noexcept {
    if (const std::optional<SymbolicFields> f = symbolicFields(op)) {
        releaseArray(a, *f->sizes);
        releaseArray(a, *f->free_dims);
    }
    if (op.tag == OpTag::ViewSliceND) releaseArray(a, op.view_slice_nd.starts);
}

// Once inputs is allocated, each failure has to free it, so the later results are tested by hand
// instead of through TZ_TRY. An unknown code is refused even though the stored length would allow
// skipping its payload. On success the arrays pass to the returned node.
Result<Node> parseNode(Allocator& a, ByteReader& r) noexcept {
    const uint8_t code = TZ_TRY(r.u8());
    TZ_TRY(r.skip(3));
    Node node;
    node.output = TZ_TRY(r.u32());
    const uint32_t count = TZ_TRY(r.u32());
    const uint32_t len = TZ_TRY(r.u32());
    std::span<uint32_t> inputs = TZ_TRY(readList<uint32_t>(a, r, count));
    Result<std::span<const uint8_t>> payload = r.take(len);
    const std::optional<OpTag> tag = opTagOfFileCode(code);
    if (!payload || !tag) {
        freeArray(a, inputs);
        return fail(Error::InvalidFormat);
    }
    Result<ParsedOp> parsed = decodeOp(a, *tag, *payload);
    if (!parsed) {
        freeArray(a, inputs);
        return fail(parsed.error());
    }
    node.op = parsed->op;
    node.inputs = inputs;
    node.extra_outputs = parsed->extra_outputs;
    return node;
}

}  // namespace

// Splits a list of terms into two parallel arrays, constants into sizes and expression indices
// into free_dims. The constant 4 followed by expression 2 gives sizes {4, 0} and free_dims {none,
// 2}. When all terms are constants, free_dims comes back empty, so it must not be indexed without
// a size check. The caller owns both arrays.
Result<SymbolicSizes> readSymbolicAttr(Allocator& a, ByteReader& r) noexcept {
    const uint32_t m = TZ_TRY(r.u32());
    // The reader is asked for m records of 16 bytes before two arrays of m entries are allocated,
    // so a count it refuses allocates nothing.
    TZ_TRY(r.expectRecords(m, kShapeTermBytes));
    SymbolicSizes out;
    out.sizes = TZ_TRY(allocArray<uint64_t>(a, m));
    Result<std::span<std::optional<uint32_t>>> dims = allocArray<std::optional<uint32_t>>(a, m);
    if (!dims) {
        freeArray(a, out.sizes);
        return fail(dims.error());
    }
    bool any_expr = false;
    for (uint32_t i = 0; i < m; ++i) {
        // A term can still be refused for its tag or index, and by now both arrays exist, so the
        // error path frees the two of them.
        Result<ShapeTerm> t = readTerm(r);
        if (!t) {
            freeArray(a, out.sizes);
            freeArray(a, *dims);
            return fail(t.error());
        }
        if (t->isExpr()) {
            (*dims)[i] = t->exprIndex();
            any_expr = true;
        } else {
            out.sizes[i] = t->value;
        }
    }
    // An empty free_dims is the mark of a fully constant list; appendSymbolicAttr reads it the
    // same way.
    if (any_expr) {
        out.free_dims = *dims;
    } else {
        freeArray(a, *dims);
    }
    return out;
}

// The result is released with freeNodes. When record i fails, parseNode has already cleaned up
// after itself, so only the nodes before i are freed here, followed by the array.
Result<std::span<Node>> parseNodeRecords(Allocator& a, ByteReader& r) noexcept {
    const uint32_t n = TZ_TRY(r.u32());
    // The count is checked against the smallest possible record ahead of the allocation; the real
    // lengths are checked record by record in parseNode.
    TZ_TRY(r.expectRecords(n, kNodeHeadBytes));
    std::span<Node> nodes = TZ_TRY(allocArray<Node>(a, n));
    for (uint32_t i = 0; i < n; ++i) {
        Result<Node> node = parseNode(a, r);
        if (!node) {
            for (uint32_t j = 0; j < i; ++j) freeNode(a, nodes[j]);
            freeArray(a, nodes);
            return fail(node.error());
        }
        nodes[i] = *node;
    }
    return nodes;
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

Status appendWindow(ByteSink& out, const AttentionWindow& w) noexcept {
    TZ_TRY(out.u32(w.left));
    TZ_TRY(out.u32(w.right));
    return out.u32(w.chunk);
}

Status appendOptionalAxis(ByteSink& out, std::optional<int32_t> axis) noexcept {
    if (!axis) return out.u8(0);
    TZ_TRY(out.u8(1));
    return out.i32(*axis);
}

// A count and then the values, the form that the Loop and TopK cases of decodePayload read back.
Status appendExtraOutputs(ByteSink& out, std::span<const uint32_t> extra) noexcept {
    TZ_ENSURE(extra.size() <= UINT32_MAX, Error::InvalidArgument);
    TZ_TRY(out.u32(uint32_t(extra.size())));
    for (uint32_t v : extra) TZ_TRY(out.u32(v));
    return ok();
}

Status appendNorm(ByteSink& out, const NormAttrs& n) noexcept {
    TZ_TRY(out.f32(n.eps));
    return appendSymbolicAttr(out, n.normalized_shape, n.free_dims);
}

}  // namespace

// The value field is written unchanged for both kinds, and the tag tells a constant from an
// expression index. readTerm is the reverse.
Status appendShapeTerm(ByteSink& out, ShapeTerm t) noexcept {
    TZ_TRY(out.u8(t.isExpr() ? 1 : 0));
    TZ_TRY(out.zeros(7));
    return out.u64(t.value);
}

// Merges the two arrays back into one list. A set entry in free_dims wins over the size at the
// same place, so sizes {4, 0} with free_dims {none, 2} writes the constant 4 and then expression
// 2. Places beyond the end of free_dims count as constants, which covers the empty free_dims of a
// constant list.
Status appendSymbolicAttr(ByteSink& out, std::span<const uint64_t> sizes,
                          std::span<const std::optional<uint32_t>> free_dims) noexcept {
    TZ_ENSURE(sizes.size() <= UINT32_MAX, Error::InvalidArgument);
    TZ_TRY(out.u32(uint32_t(sizes.size())));
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (i < free_dims.size() && free_dims[i]) TZ_TRY(appendShapeTerm(out, ShapeTerm::expr(*free_dims[i])));
        else TZ_TRY(appendShapeTerm(out, ShapeTerm::constant(sizes[i])));
    }
    return ok();
}

// Writes the payload alone and returns the file code, which appendNodeRecords puts into the record
// head. It takes the whole node and not just the op because Loop and TopK store the node's extra
// outputs in their payload.
Result<uint8_t> encodeNodeOp(ByteSink& out, const Node& node) noexcept {
    const Op& op = node.op;
    TZ_ENSURE(isValidOpTag(uint8_t(op.tag)), Error::InvalidArgument);
    switch (op.tag) {
        case OpTag::MatMul:
        case OpTag::MatMulNT: {
            const MatMulAttrs& m = op.tag == OpTag::MatMul ? op.matmul : op.matmul_nt;
            TZ_TRY(out.f32(m.alpha));
            TZ_TRY(out.f32(m.beta));
            break;
        }
        case OpTag::ElemwiseBinary: TZ_TRY(out.u8(uint8_t(op.elemwise_binary.op))); break;
        case OpTag::Unary: TZ_TRY(out.u8(uint8_t(op.unary.op))); break;
        case OpTag::Softmax: TZ_TRY(out.i32(op.softmax.axis)); break;
        case OpTag::Concat: TZ_TRY(out.i32(op.concat.axis)); break;
        case OpTag::ViewUnsqueeze: TZ_TRY(out.i32(op.view_unsqueeze.axis)); break;
        case OpTag::ArgMax: TZ_TRY(out.i32(op.argmax.axis)); break;
        case OpTag::Dim: TZ_TRY(out.i32(op.dim.axis)); break;
        case OpTag::Iota: TZ_TRY(out.i32(op.iota.axis)); break;
        case OpTag::Conv1D: {
            const Conv1DAttrs& c = op.conv1d;
            TZ_TRY(out.u64(c.stride));
            TZ_TRY(out.u64(c.dilation));
            TZ_TRY(out.u64(c.pad_left));
            TZ_TRY(out.u64(c.pad_right));
            TZ_TRY(out.u8(uint8_t(c.pad_mode)));
            TZ_TRY(out.u64(c.groups));
            break;
        }
        case OpTag::Conv2D: {
            const Conv2DAttrs& c = op.conv2d;
            for (uint64_t v : {c.stride_h, c.stride_w, c.dilation_h, c.dilation_w, c.pad_top, c.pad_bottom,
                               c.pad_left, c.pad_right})
                TZ_TRY(out.u64(v));
            TZ_TRY(out.u8(uint8_t(c.pad_mode)));
            TZ_TRY(out.u64(c.groups));
            break;
        }
        case OpTag::LayerNorm: TZ_TRY(appendNorm(out, op.layer_norm)); break;
        case OpTag::RMSNorm: TZ_TRY(appendNorm(out, op.rms_norm)); break;
        case OpTag::Reduce:
            TZ_TRY(out.u8(uint8_t(op.reduce.op)));
            TZ_TRY(appendOptionalAxis(out, op.reduce.axis));
            break;
        case OpTag::LSTMCell: TZ_TRY(out.u8(op.lstm_cell.has_bias ? 1 : 0)); break;
        // These write nothing, so their payload length is 0, and decodePayload reads nothing for
        // them.
        case OpTag::Copy:
        case OpTag::ViewTranspose2D:
        case OpTag::SequenceAppend:
        case OpTag::RFFT:
        case OpTag::ScatterRow: break;
        case OpTag::ViewReshape:
            TZ_TRY(appendSymbolicAttr(out, op.view_reshape.new_shape, op.view_reshape.free_dims));
            break;
        case OpTag::ViewSqueeze: TZ_TRY(appendOptionalAxis(out, op.view_squeeze.axis)); break;
        case OpTag::ViewSliceND: {
            const ViewSliceNDAttrs& s = op.view_slice_nd;
            TZ_ENSURE(s.starts.size() <= UINT32_MAX, Error::InvalidArgument);
            TZ_TRY(out.u32(uint32_t(s.starts.size())));
            for (uint64_t v : s.starts) TZ_TRY(out.u64(v));
            TZ_TRY(appendSymbolicAttr(out, s.lens, s.free_dims));
            break;
        }
        case OpTag::RoPE1D:
            TZ_TRY(out.f32(op.rope1d.base_frequency));
            TZ_TRY(out.f32(op.rope1d.scale_factor));
            TZ_TRY(out.f32(op.rope1d.rope_proportion));
            break;
        case OpTag::Attention: {
            const AttentionAttrs& at = op.attention;
            TZ_TRY(out.f32(at.scale));
            TZ_TRY(appendWindow(out, at.window));
            TZ_TRY(out.f32(at.attn_logits_soft_cap));
            // The flags take bits 1 and 2, so both together give 3, the largest value the reader
            // accepts.
            TZ_TRY(out.u8(uint8_t((at.has_query_positions ? 1 : 0) | (at.has_kv_lengths ? 2 : 0))));
            break;
        }
        case OpTag::Cast: TZ_TRY(out.u8(uint8_t(op.cast.to_dtype))); break;
        case OpTag::If:
            TZ_TRY(out.u32(op.if_.then_region));
            TZ_TRY(out.u32(op.if_.else_region));
            break;
        case OpTag::Loop: {
            const LoopAttrs& l = op.loop;
            // The carry is stored as an i32 with -1 for none, so larger values are refused. Cast
            // down unchecked, 4294967295 would become -1 and read back as no carry.
            TZ_ENSURE(!l.cond_carry || *l.cond_carry <= uint64_t(INT32_MAX), Error::InvalidArgument);
            TZ_TRY(out.u32(l.body_region));
            TZ_TRY(out.u64(l.static_max_trip_count));
            TZ_TRY(out.i32(l.cond_carry ? int32_t(*l.cond_carry) : -1));
            TZ_TRY(out.u8(l.check_before ? 1 : 0));
            TZ_TRY(appendExtraOutputs(out, node.extra_outputs));
            break;
        }
        case OpTag::STFT:
            TZ_TRY(out.u64(op.stft.n_fft));
            TZ_TRY(out.u64(op.stft.hop_length));
            TZ_TRY(out.u8(op.stft.center ? 1 : 0));
            break;
        case OpTag::RelPosMHA: {
            const RelPosMHAAttrs& r = op.relpos_mha;
            TZ_TRY(out.f32(r.scale));
            TZ_TRY(out.u8(r.has_mask ? 1 : 0));
            TZ_TRY(appendWindow(out, r.window));
            TZ_TRY(out.u64(r.relative_zero_index));
            TZ_TRY(out.f32(r.attn_logits_soft_cap));
            break;
        }
        case OpTag::Gather:
            TZ_TRY(out.i32(op.gather.axis));
            TZ_TRY(out.u64(op.gather.batch_dims));
            break;
        case OpTag::TopK:
            TZ_TRY(out.u64(op.topk.k));
            TZ_TRY(out.i32(op.topk.axis));
            TZ_TRY(out.u8(op.topk.largest ? 1 : 0));
            TZ_TRY(appendExtraOutputs(out, node.extra_outputs));
            break;
    }
    return fileCodeOf(op.tag);
}

Status appendNodeRecords(ByteSink& out, std::span<const Node> nodes) noexcept {
    TZ_ENSURE(nodes.size() <= UINT32_MAX, Error::InvalidArgument);
    TZ_TRY(out.u32(uint32_t(nodes.size())));
    for (const Node& node : nodes) {
        TZ_ENSURE(node.inputs.size() <= UINT32_MAX, Error::InvalidArgument);
        // The code and the payload length are known only after the payload is encoded. Both are
        // written as 0 first, and the offset of the head is kept so they can be filled in
        // afterwards.
        const size_t head = out.size();
        TZ_TRY(out.u8(0));
        TZ_TRY(out.zeros(3));
        TZ_TRY(out.u32(node.output));
        TZ_TRY(out.u32(uint32_t(node.inputs.size())));
        TZ_TRY(out.u32(0));  // payload length, filled in below
        for (uint32_t v : node.inputs) TZ_TRY(out.u32(v));
        const size_t payload_start = out.size();
        const uint8_t tag = TZ_TRY(encodeNodeOp(out, node));
        const size_t len = out.size() - payload_start;
        TZ_ENSURE(len <= UINT32_MAX, Error::InvalidArgument);
        out.data()[head] = tag;
        // The length field lies 12 bytes into the head, after 1 + 3 + 4 + 4. A Softmax node with
        // one input has a 16-byte head, 4 bytes of inputs and a 4-byte payload, so 4 is stored;
        // the inputs are not part of it.
        out.patchU32(head + 12, uint32_t(len));
    }
    return ok();
}

// ---------------------------------------------------------------------------
// Ownership

void freeNode(Allocator& a, Node& node) noexcept {
    // The tag is left as it is, so freeing the same node twice visits the same spans, which are
    // empty by then.
    freeOpArrays(a, node.op);
    releaseArray(a, node.inputs);
    releaseArray(a, node.extra_outputs);
}

namespace {

// Fills `out` (which holds no arrays yet) with copies of `node`'s arrays; on
// failure `out` holds exactly the copies made so far.
Status cloneInto(Allocator& a, const Node& node, Node& out) noexcept {
    // These two are copied before the op is taken over, so a failure here leaves out.op without
    // any pointer into the source.
    out.inputs = TZ_TRY(copyArray<uint32_t>(a, node.inputs));
    out.extra_outputs = TZ_TRY(copyArray<uint32_t>(a, node.extra_outputs));
    const Op& src = node.op;
    Op& op = out.op;
    // After this assignment both ops point at the same arrays. A failure before they are detached
    // would make cloneNode free memory that belongs to the source.
    op = src;
    using Dims = std::span<const std::optional<uint32_t>>;
    // Every array is detached from `src` before the first copy, so a failed
    // copy leaves `out` holding only arrays of its own.
    const std::optional<SymbolicFields> d = symbolicFields(op);
    if (d) {
        *d->sizes = {};
        *d->free_dims = {};
    }
    if (op.tag == OpTag::ViewSliceND) {
        // Cleared first because TZ_TRY may return before the second assignment, which would leave
        // the source's array in the copy.
        op.view_slice_nd.starts = {};
        op.view_slice_nd.starts = TZ_TRY(copyArray<uint64_t>(a, src.view_slice_nd.starts));
    }
    if (d) {
        // Taken from src, since the fields of op were emptied above.
        const SymbolicAttr s = *symbolicAttr(src);
        *d->sizes = TZ_TRY(copyArray<uint64_t>(a, s.sizes));
        *d->free_dims = TZ_TRY(copyArray<std::optional<uint32_t>>(a, Dims(s.free_dims)));
    }
    return ok();
}

}  // namespace

// The copy shares no array with the original and is released with freeNode. Since cloneInto leaves
// only its own copies or empty spans behind, a single freeNode undoes a failure at whichever step
// it happened.
Result<Node> cloneNode(Allocator& a, const Node& node) noexcept {
    Node out;
    out.output = node.output;
    const Status st = cloneInto(a, node, out);
    if (!st) {
        freeNode(a, out);
        return fail(st.error());
    }
    return out;
}

// On failure at node i the clones before it are freed and then the array; cloneNode has already
// released its own partial copy. An empty input gives an empty span.
Result<std::span<Node>> cloneNodes(Allocator& a, std::span<const Node> nodes) noexcept {
    std::span<Node> out = TZ_TRY(allocArray<Node>(a, nodes.size()));
    for (size_t i = 0; i < nodes.size(); ++i) {
        Result<Node> n = cloneNode(a, nodes[i]);
        if (!n) {
            for (size_t j = 0; j < i; ++j) freeNode(a, out[j]);
            freeArray(a, out);
            return fail(n.error());
        }
        out[i] = *n;
    }
    return out;
}

// The arrays inside the nodes go first, as the node array is needed to reach them. The span comes
// by value, so the caller's copy still points at freed memory and has to be cleared, as
// Package::deinit does.
void freeNodes(Allocator& a, std::span<Node> nodes) noexcept {
    for (Node& n : nodes) freeNode(a, n);
    freeArray(a, nodes);
}

// The entries are reset last, because their spans are the way to the arrays being freed.
void freeRegions(Allocator& a, Vec<Region>& regions) noexcept {
    for (Region& r : regions) {
        freeNodes(a, r.nodes);
        releaseArray(a, r.outputs);
        r.nodes = {};
    }
    regions.reset();
}

}  // namespace tazu::tazu_file
