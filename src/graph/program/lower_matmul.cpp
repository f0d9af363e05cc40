// Matrix products.
#include <algorithm>

#include "graph/product_blocks.h"
#include "graph/program/lower_internal.h"

namespace tazu::lowering {

namespace {

// Rows from which a product's output is cut as wide as a following product
// reads it; below them the narrower tiles give the threads more items.
constexpr uint64_t kWideOutputMinRows = 256;

// K tiles of A narrower than this are copied into the product's own.
constexpr uint64_t kMinKeptKTile = 64;

// Rows per matrix from which matrices over one B take the tiles of the 2-D
// product of all their rows (the CPU executor, from as many rows per tile,
// runs it as one when no tile crosses from one matrix into the next).
constexpr uint64_t kStackMinRows = 32;

// The rows of every matrix of A over one 2-D B (A's leading axes are only
// more rows) when A is a 2-D matrix or holds several in row tiles of `tm`
// (each matrix's last one may be short); 0 otherwise (a single matrix in
// batched form, a decoder's, keeps its tiling, and so do matrices of few
// rows, whose tiles run as a batch).
uint64_t stackedRows(const ValueInfo& a, const ValueInfo& b, uint64_t tm) noexcept {
    if (b.rank() != 2) return 0;
    uint64_t rows = a.shape[a.rank() - 2], matrices = 1;
    if (a.rank() > 2 && (rows < kStackMinRows || tm < kStackMinRows)) return 0;
    for (size_t i = 0; i + 2 < a.rank(); ++i)
        if (__builtin_mul_overflow(matrices, a.shape[i], &matrices)) return UINT64_MAX;
    if (a.rank() > 2 && matrices < 2) return 0;
    return __builtin_mul_overflow(rows, matrices, &rows) ? UINT64_MAX : rows;
}

// The column tile of C (and of B). On the CPU, a matrix product of many rows
// in f32 writes C in tiles as wide as the K tile a product reading C as its A takes:
// chained products, the bias and residual additions between them and the
// reshapes into heads then share one tiling and need no copies. (Each
// element's sum runs over K as before: the same bits.) Matrices over one B
// count all their rows.
uint64_t outputColumnTile(const Env& e, const ValueInfo& a, const ValueInfo& b, uint64_t tm, uint64_t n,
                          uint64_t tn) noexcept {
    if (!e.policy.isCpu() || a.dtype != DType::f32 || b.dtype != DType::f32 ||
        stackedRows(a, b, tm) < kWideOutputMinRows)
        return tn;
    const uint64_t wide = chooseMatMulTiles(e.policy, matMulMHint(e.policy), 1, n, DType::f32).tk;
    return std::max(tn, std::min(n, wide));
}

// The K tile of the product. On the CPU, an f32 A of many rows that the
// caller binds (so no step of the plan writes it in a tiling of its choice),
// already cut into row tiles of tm and narrower K tiles - a tensor in the
// default tiling, say - keeps them: the product packs its K blocks from
// several of its tiles at no more cost than reading one, where a copy into
// wider tiles would write and read all of A once more on every run. B, a
// weight, takes the same K tiles once, when the plan is made.
uint64_t productKTile(const Env& e, const ValueInfo& a, const ValueInfo& b, uint64_t tm, uint64_t tk) noexcept {
    if (!e.policy.isCpu() || a.dtype != DType::f32 || b.dtype != DType::f32 ||
        stackedRows(a, b, tm) < kWideOutputMinRows || !e.ctx.isConstant(b.id) || e.ctx.isConstant(a.id))
        return tk;
    const std::optional<uint32_t> id = e.ctx.tensorOf(a.id);
    if (!id || e.ctx.owns(*id)) return tk;
    const TiledTensor* cur = e.record(a.id);
    const size_t r = a.rank();
    if (!cur || cur->tile_shape.size() != r || cur->tile_shape[r - 2] != tm) return tk;
    for (size_t i = 0; i + 2 < r; ++i)
        if (cur->tile_shape[i] != 1) return tk;
    const uint64_t ka = cur->tile_shape[r - 1];
    return ka >= kMinKeptKTile && ka < tk && tk % ka == 0 ? ka : tk;
}

// Where the plain product finds a B given in rows, [N, K] ([K, N] in `b`).
enum class RowsB : uint8_t {
    none,       // B is given as it is read
    weight,     // a weight, laid out once in columns
    transpose,  // transposed into the product's tiles at every run
};

// A's own tiles when re-tiling it to [1, ..., 1, tm, tk] would break a
// limit of the policy and its tiles are whole rows of the batch already:
// those tiles serve as the product's.
Result<std::optional<Tile>> keptOperandTiles(const Env& e, const ValueInfo& a, uint64_t tm, uint64_t tk) noexcept {
    const size_t r = a.rank();
    const TiledTensor* cur = TZ_TRY(e.current(a));
    if (cur->tile_shape.size() != r) return std::optional<Tile>{};
    Tile want = TZ_TRY(Tile::ofRank(r));
    for (size_t i = 0; i + 2 < r; ++i) {
        if (cur->tile_shape[i] != 1) return std::optional<Tile>{};
        want[i] = 1;
    }
    want[r - 2] = tm;
    want[r - 1] = tk;
    if (retileLimit(e.policy, a.shape, *cur, want.span()) == RetileLimit::none) return std::optional<Tile>{};
    return std::optional<Tile>(TZ_TRY(tileOf(*cur)));
}

// The plain product C = alpha·A·B + beta·C, B given as `rows` says (`b_rows`
// then the value's tensor).
Status lowerPlain(Env& e, const ValueInfo& a, const ValueInfo& b, const ValueInfo& out, const MatMulAttrs& p,
                  RowsB rows = RowsB::none, uint32_t b_rows = 0) noexcept {
    TZ_ENSURE(!isQuantized(a.dtype), Error::InvalidArgument);
    const size_t r = a.rank();
    const size_t rb = b.rank();
    TZ_ENSURE(r >= 2 && rb >= 2 && out.rank() == r, Error::InvalidArgument);
    const uint64_t m = a.shape[r - 2];
    const uint64_t k = a.shape[r - 1];
    const uint64_t n = b.shape[rb - 1];

    // B is tiled with the M hint in place of the rows of A: a quantized B is
    // tiled once, when it is loaded, and never copied afterwards, and an
    // unquantized one then keeps the same tiling whatever m is (tiles sized
    // by a small m would be that narrow in N too), except that a matrix
    // product of many rows takes wider column tiles (outputColumnTile).
    const MatMulTiles t = chooseMatMulTiles(e.policy, matMulMHint(e.policy), n, k, b.dtype);
    uint64_t tm = std::min(t.tm, m);
    const uint64_t tn = outputColumnTile(e, a, b, tm, n, t.tn);
    uint64_t tk = productKTile(e, a, b, tm, t.tk);
    // An A the policy would not let a copy re-tile (past its batch tile
    // grid, say) is read in the tiles it has, a row block and K run each.
    if (const std::optional<Tile> kept = TZ_TRY(keptOperandTiles(e, a, tm, tk))) {
        tm = (*kept)[r - 2];
        tk = (*kept)[r - 1];
    }

    Tile otile = TZ_TRY(Tile::ofRank(r));
    Tile atile = TZ_TRY(Tile::ofRank(r));
    Tile btile = TZ_TRY(Tile::ofRank(rb));
    for (size_t i = 0; i + 2 < r; ++i) otile[i] = atile[i] = 1;
    for (size_t i = 0; i + 2 < rb; ++i) btile[i] = 1;
    otile[r - 2] = tm;
    otile[r - 1] = tn;
    atile[r - 2] = tm;
    atile[r - 1] = tk;
    btile[rb - 2] = tk;
    btile[rb - 1] = tn;

    const uint32_t c = TZ_TRY(e.makeOutput(out, otile.span()));
    const uint32_t ta = TZ_TRY(e.retile(a, atile.span()));
    uint32_t tb;
    if (rows == RowsB::weight) {
        tb = TZ_TRY(transposedWeight(e.mgr, e.ctx, b_rows, btile.span()));
    } else if (rows == RowsB::transpose) {
        tb = TZ_TRY(e.ctx.allocTensor(b.dtype, b.shape, btile.span()));
        TZ_TRY(e.append(StepTranspose2DScalar{.dst = tb, .src = b_rows}));
    } else {
        tb = TZ_TRY(e.retileKeepQuant(b, btile.span()));
    }
    return e.append(StepMatMulTiled{.c = c, .a = ta, .b = tb, .alpha = p.alpha, .beta = p.beta});
}

// Products of at least this many rows by a B in rows that the run gives
// transpose it into the plain product's tiles: one pass over B, where the
// B-transposed kernels cost several times the plain product. Fewer rows
// read B about once either way.
constexpr uint64_t kTransposeBMinRows = 64;

// Whether a step of the graph gathers rows of `value` (a tied embedding
// table that is also a transposed product's weight).
bool gathered(const Graph& g, uint32_t value) noexcept {
    auto gathers = [value](std::span<const Node> nodes) {
        for (const Node& n : nodes)
            if (n.op.tag == OpTag::Gather && !n.inputs.empty() && n.inputs[0] == value) return true;
        return false;
    };
    if (gathers(g.nodes)) return true;
    for (const Region& r : g.regions)
        if (gathers(r.nodes)) return true;
    return false;
}

// A one-row product by a table a gather reads too keeps to the rows the
// gather reads: the transposed kernel reads them as fast as the plain one
// reads columns, or faster, and no second layout of the table is made for
// decoding alone. The choice follows the graph, so a compiled model and its
// loaded package make it alike.
bool oneRowOfGatheredTable(const Env& e, const ValueInfo& a, const ValueInfo& b) noexcept {
    for (size_t i = 0; i + 1 < a.rank(); ++i)
        if (a.shape[i] != 1) return false;
    return gathered(e.graph, b.id);
}

// How the CPU runs a product by B kept in rows as the plain one: a weight -
// f32, or q8_0 with blocks along K - is laid out once in columns (the plain
// product's speed and bits), also when another step re-tiled it first (a
// table whose rows a gather reads, a weight a plain product reads too); an
// f32 B the run gives is transposed at every run when A has the rows to pay
// for it, or when A could not be copied into the one tile the B-transposed
// kernels read. A's leading axes walk over the one B, as in the plain product.
Result<RowsB> rowsAsColumns(Env& e, const ValueInfo& a, const ValueInfo& b) noexcept {
    if (!e.policy.isCpu() || a.rank() < 2 || b.rank() != 2) return RowsB::none;
    const uint32_t id = TZ_TRY(allocation::ensureAnyTensor(e.ctx, b.id));
    const TiledTensor* w = TZ_TRY(e.recordOfTensor(id));
    if (w->onDevice() || w->shape.size() != 2) return RowsB::none;
    if (!e.ctx.isConstant(b.id)) {
        if (b.dtype != DType::f32) return RowsB::none;
        const bool rows = a.shape[a.rank() - 2] >= kTransposeBMinRows;
        return rows || TZ_TRY(e.wholeRefused(a)) ? RowsB::transpose : RowsB::none;
    }
    if (!storedWeight(e.mgr, id) || oneRowOfGatheredTable(e, a, b)) return RowsB::none;
    const bool q8 = w->dtype == DType::q8_0 && w->quant_axis == 1 && w->shape[1] % 32 == 0;
    return w->dtype == DType::f32 || q8 ? RowsB::weight : RowsB::none;
}

// A quantized B is read in blocks along K: one blocked otherwise is refused
// here too, for a package or a graph that did not come through the builder.
Status checkBlocks(const Env& e, const ValueInfo& b, bool transposed) noexcept {
    if (!isQuantized(b.dtype)) return ok();
    return checkProductBlocks(*TZ_TRY(e.current(b)), transposed);
}

}  // namespace

Status lowerMatMul(Env& e) noexcept {
    const ValueInfo b = TZ_TRY(e.input(1));
    TZ_TRY(checkBlocks(e, b, false));
    return lowerPlain(e, TZ_TRY(e.input(0)), b, TZ_TRY(e.output()), e.node.op.matmul);
}

Status lowerMatMulNT(Env& e) noexcept {
    const ValueInfo a = TZ_TRY(e.input(0));
    const ValueInfo b = TZ_TRY(e.input(1));
    const ValueInfo out = TZ_TRY(e.output());
    TZ_ENSURE(b.rank() == 2, Error::InvalidArgument);
    TZ_TRY(checkBlocks(e, b, true));
    if (const RowsB rows = TZ_TRY(rowsAsColumns(e, a, b)); rows != RowsB::none) {
        const uint64_t cols[2] = {b.shape[1], b.shape[0]};
        return lowerPlain(e, a, ValueInfo{b.id, b.dtype, cols}, out, e.node.op.matmul_nt, rows, TZ_TRY(e.asIs(b)));
    }
    const TiledTensor* bt = TZ_TRY(e.current(b));
    TZ_ENSURE(bt->rank == 2 && bt->tile_shape.size() == 2, Error::InvalidArgument);
    // Every tile holds whole rows of K; a weight tiled otherwise gets that
    // tiling once (an operand the run produces is copied). On the CPU a
    // weight takes the rows a gather of it reads, however it was stored, so
    // the output's tiling (and what sums over it) is the same for a compiled
    // model and its loaded package.
    uint32_t tb;
    const bool weight = e.policy.isCpu() && e.ctx.isConstant(b.id);
    const uint64_t rows = weight ? chooseTileShape1D(e.policy, bt->shape[0]) : bt->tile_shape[0];
    if (bt->tile_shape[0] != rows || bt->tile_shape[1] != bt->shape[1]) {
        const uint64_t want[2] = {rows, bt->shape[1]};
        tb = TZ_TRY(e.retileKeepQuant(b, want));
    } else {
        tb = TZ_TRY(e.asIs(b));
    }
    bt = TZ_TRY(e.recordOfTensor(tb));

    const size_t r = out.rank();
    TZ_ENSURE(r >= 1, Error::InvalidArgument);
    Tile otile = TZ_TRY(Tile::copyOf(out.shape));
    otile[r - 1] = bt->tile_shape[0];

    const uint32_t c = TZ_TRY(e.makeOutput(out, otile.span()));
    const uint32_t ta = TZ_TRY(e.retile(a, a.shape));
    const MatMulAttrs& p = e.node.op.matmul_nt;
    return e.append(StepMatMulNTTiled{.c = c, .a = ta, .b = tb, .alpha = p.alpha, .beta = p.beta});
}

}  // namespace tazu::lowering
