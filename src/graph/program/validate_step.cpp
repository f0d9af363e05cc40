/*
 * Judges one step of a program against the tensor records it names, changing nothing. validateStep
 * first tests that every operand id lies in the manager's table, then picks by tag one check
 * function, which fetches the records it needs through get and compares dtypes, ranks, extents,
 * tile shapes and the step's own parameters. The first rule broken ends the check with
 * InvalidArgument, so later conditions may rely on earlier ones: ranks come before axis indexing,
 * and non-zero tests before a division. convOutDim, the output length of a convolution, is the one
 * helper here defined outside the anonymous namespace.
 */
#include "graph/program/validate_step.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/error_note.h"
#include "core/utils.h"
#include "storage/storage_manager.h"

namespace tazu {

// A false condition leaves the enclosing function with InvalidArgument, so CHECK fits only
// functions returning Status or Result. Statements after a CHECK may take its condition as given.
// The macro is undefined again at the end of the namespace.
#define CHECK(cond) TZ_ENSURE(cond, Error::InvalidArgument)

using step_validation::convOutDim;

namespace {

// The fields of one operand's record the rules read. Callers check the rank
// before indexing an axis.
struct Ten {
    // Borrowed from the manager, not owned: a Ten is meant for the length of one check and should
    // not be kept.
    const TiledTensor* t = nullptr;

    size_t rank() const noexcept { return t->shape.size(); }
    size_t dim(size_t i) const noexcept { return t->shape[i]; }
    size_t tile(size_t i) const noexcept { return t->tile_shape[i]; }
    // A count of 1 is how the rules below say that an axis is not split. Rules that also want the
    // tile to be exactly as long as the axis compare tile(i) with dim(i) as well.
    size_t count(size_t i) const noexcept { return t->tile_counts[i]; }
    DType dt() const noexcept { return t->dtype; }
};

// The way the checks below get at a record. An id past the table gives InvalidArgument before any
// lookup, and an error of getConst itself passes through unchanged.
Result<Ten> get(const StorageManager& mgr, uint32_t id) noexcept {
    CHECK(id < mgr.tensorCount());
    const TiledTensor* t = TZ_TRY(mgr.getConst(id));
    // A record whose tile arrays disagree with its shape is not one the rules
    // can index safely.
    CHECK(t->tile_shape.size() == t->shape.size() && t->tile_counts.size() == t->shape.size());
    return Ten{t};
}

// The two block-quantized dtypes. A dtype added to this list stops being "scalar" in every rule
// below.
bool isQuant(DType d) noexcept { return d == DType::q4_0 || d == DType::q8_0; }
// Scalar is about storage, not rank: each element stands on its own instead of in a quantized
// block. i32 counts as scalar, which isFloat leaves out.
bool isScalar(DType d) noexcept { return !isQuant(d); }
bool isFloat(DType d) noexcept { return d == DType::f32 || d == DType::f16; }

// Compares shape, tile shape and tile counts but not the dtype, which callers compare themselves
// where it matters.
bool sameLayout(const Ten& a, const Ten& b) noexcept {
    return sameSizes(a.t->shape, b.t->shape) && sameSizes(a.t->tile_shape, b.t->tile_shape) &&
           sameSizes(a.t->tile_counts, b.t->tile_counts);
}
// Fixes the rank and every extent at once, so an axis may be indexed after it has passed. The list
// lives until the end of the calling expression, long enough for the span made over it.
bool shapeIs(const Ten& a, std::initializer_list<size_t> dims) noexcept {
    return sameSizes(a.t->shape, std::span<const size_t>(dims.begin(), dims.size()));
}
// True when the whole tensor is one tile; a rank-0 record, having no counts, passes too.
bool allCountsOne(const Ten& a) noexcept {
    return std::all_of(a.t->tile_counts.begin(), a.t->tile_counts.end(), [](size_t c) { return c == 1; });
}
// i32 of rank 1 and extent 1: a control operand.
bool isI32Scalar(const Ten& a) noexcept { return a.dt() == DType::i32 && shapeIs(a, {1}); }
// Refuses zero, negative values, NaN and both infinities.
bool positiveFinite(float v) noexcept { return std::isfinite(v) && v > 0.0f; }
// n & (n - 1) clears the lowest set bit, so only a power of two leaves 0: 8 & 7 is 0, while 12 &
// 11 is 8. The lower bound also keeps out 0, which would otherwise pass the bit test.
bool isPow2AtLeast4(size_t n) noexcept { return n >= 4 && (n & (n - 1)) == 0; }

// Product of the extents, 1 for rank 0. Each partial product is tested, because a wrapped count
// could equal another tensor's count by accident.
Result<size_t> elemCountOf(const Ten& a) noexcept {
    size_t n = 1;
    for (size_t d : a.t->shape) CHECK(!__builtin_mul_overflow(n, d, &n));
    return n;
}

// ---- matrix products ------------------------------------------------------

Status checkMatMul(const StorageManager& mgr, const StepMatMulTiled& s) noexcept {
    // The product is c = a × b with a [..., M, K], b [..., K, N] and c [..., M, N]. Leading axes
    // are batch axes and may broadcast.
    Ten c = TZ_TRY(get(mgr, s.c));
    Ten a = TZ_TRY(get(mgr, s.a));
    Ten b = TZ_TRY(get(mgr, s.b));
    size_t r = c.rank();
    size_t rb = b.rank();
    // Only b may have fewer axes than c; a must spell out its broadcast axes as extent 1. Having
    // both ranks at least 2 is what keeps the r - 2 and rb - 2 below from wrapping.
    CHECK(r >= 2 && a.rank() == r && rb >= 2 && rb <= r);
    CHECK(isScalar(a.dt()) && isScalar(c.dt()));

    // Batch axes are aligned from the right. With c of rank 4 and b of rank 3, b_off is 1: axis 0
    // of c sees an extent of 1 for b, and axis 1 reads b's axis 0.
    size_t b_off = r - rb;
    for (size_t i = 0; i + 2 < r; ++i) {
        size_t ad = a.dim(i);
        size_t bd = i < b_off ? 1 : b.dim(i - b_off);
        CHECK(bd == 1 || ad == 1 || ad == bd);
        CHECK(c.dim(i) == std::max(ad, bd));
        // Batch tiles have extent 1, so each tile belongs to a single matrix of the batch.
        CHECK(c.tile(i) == 1);
        // A broadcast batch axis has a single tile that serves every index of c; otherwise the
        // operand's grid equals c's, so the same batch index finds the tile in both.
        CHECK(a.tile(i) == 1 && a.count(i) == (ad == 1 ? 1 : c.count(i)));
        if (i >= b_off) CHECK(b.tile(i - b_off) == 1 && b.count(i - b_off) == (bd == 1 ? 1 : c.count(i)));
    }

    bool bq = isQuant(b.dt());
    if (bq) {
        // A quantized b goes with f32 on both other sides; the f16 combinations below exist for
        // unquantized operands only.
        CHECK(a.dt() == DType::f32 && c.dt() == DType::f32);
    } else {
        // Without quantization a and b share a dtype: f32 gives f32, while f16 may give either f32
        // or f16.
        CHECK(b.dt() == a.dt());
        CHECK((a.dt() == DType::f32 && c.dt() == DType::f32) ||
              (a.dt() == DType::f16 && (c.dt() == DType::f32 || c.dt() == DType::f16)));
    }

    CHECK(a.dim(r - 1) == b.dim(rb - 2));  // K
    CHECK(c.dim(r - 2) == a.dim(r - 2));   // M
    CHECK(c.dim(r - 1) == b.dim(rb - 1));  // N
    // The grids must agree along M, N and K, so that tile (m, n) of c is built from whole tiles
    // (m, k) of a and (k, n) of b, with no tile cut across another's border.
    CHECK(a.tile(r - 2) == c.tile(r - 2) && b.tile(rb - 1) == c.tile(r - 1) && a.tile(r - 1) == b.tile(rb - 2));
    CHECK(a.count(r - 2) == c.count(r - 2) && b.count(rb - 1) == c.count(r - 1) &&
          a.count(r - 1) == b.count(rb - 2));
    // Quantized K tiles hold whole blocks.
    if (bq) CHECK(a.tile(r - 1) % 32 == 0);
    return ok();
}

// Product with b kept in rows as [N, K], so both a and b have K as their last axis. The last axis
// of c is N and the axes before it are those of a; nothing broadcasts here.
Status checkMatMulNT(const StorageManager& mgr, const StepMatMulNTTiled& s) noexcept {
    Ten c = TZ_TRY(get(mgr, s.c));
    Ten a = TZ_TRY(get(mgr, s.a));
    Ten b = TZ_TRY(get(mgr, s.b));
    CHECK(a.dt() == DType::f32 && c.dt() == DType::f32);
    CHECK(b.dt() == DType::f32 || b.dt() == DType::q8_0);
    CHECK(b.rank() == 2);
    // The blocks have to run along K, the axis the product sums over, which is axis 1 in this
    // layout.
    if (b.dt() == DType::q8_0) CHECK(b.t->quant_axis == 1);
    CHECK(b.tile(1) == b.dim(1));  // one tile along K
    size_t r = c.rank();
    // a may be a plain vector: with rank 1, a is [K] and c is [N], and the loop below has nothing
    // to compare.
    CHECK(r >= 1 && a.rank() == r);
    CHECK(a.dim(r - 1) == b.dim(1) && c.dim(r - 1) == b.dim(0));
    for (size_t i = 0; i + 1 < r; ++i) CHECK(a.dim(i) == c.dim(i));
    return ok();
}

// ---- element-wise and row operations ----------------------------------------

// Where `x` has output axis k (right-aligned), its tile is 1×1 when broadcast
// and the output's otherwise.
Status checkBroadcastOperand(const Ten& x, const Ten& out, size_t k, size_t r) noexcept {
    // Number of output axes that x lacks on the left. The caller must have checked x.rank() <= r,
    // or this wraps. For x of rank 2 and r = 4 it is 2, so k = 0 and 1 pass at once and k = 3
    // reads x's axis 1.
    size_t off = r - x.rank();
    if (k < off) return ok();
    size_t j = k - off;
    // An extent of 1 is decided by x alone and is not compared with the output's tile, even where
    // the output's extent is 1 too.
    if (x.dim(j) == 1) {
        CHECK(x.tile(j) == 1 && x.count(j) == 1);
    } else {
        CHECK(x.tile(j) == out.tile(k) && x.count(j) == out.count(k));
    }
    return ok();
}

// Every axis of the output is checked in one pass: first that the extents broadcast to it, then
// that each operand's tiling follows it. No operand may have a different dtype from the output.
Status checkElemwise(const StorageManager& mgr, const StepElemwiseBinaryTiled& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten a = TZ_TRY(get(mgr, s.a));
    Ten b = TZ_TRY(get(mgr, s.b));
    CHECK(isScalar(out.dt()) && a.dt() == out.dt() && b.dt() == out.dt());
    size_t r = out.rank();
    // The step carries its own copy of the output rank in the broadcast description, and the two
    // must agree.
    CHECK(r == s.broadcast.output_rank);
    CHECK(a.rank() <= r && b.rank() <= r);
    for (size_t k = 0; k < r; ++k) {
        // An axis the operand lacks counts as extent 1. For out [2, 3, 4] and a [3, 4], k = 0
        // gives 1 and k = 1 reads a's axis 0, giving 3.
        size_t ea = k < r - a.rank() ? 1 : a.dim(k - (r - a.rank()));
        size_t eb = k < r - b.rank() ? 1 : b.dim(k - (r - b.rank()));
        CHECK(ea == eb || ea == 1 || eb == 1);
        CHECK(out.dim(k) == std::max(ea, eb));
        TZ_TRY(checkBroadcastOperand(a, out, k, r));
        TZ_TRY(checkBroadcastOperand(b, out, k, r));
    }
    // gate is narrower than the other operations: f32 only and no broadcasting, so the extents of
    // 1 that the loop let through are excluded here by demanding the full layout of the output.
    if (s.op == ElemwiseBinaryOp::gate) {
        CHECK(out.dt() == DType::f32 && s.broadcast.kind == ElementwiseBroadcastKind::identical);
        CHECK(a.rank() == r && b.rank() == r && sameLayout(a, out) && sameLayout(b, out));
    }
    return ok();
}

// Shared by unary steps and tiled copies. A unary step works on element values and passes
// scalar_only; a copy leaves it off, so quantized tensors may be copied tile for tile.
Status checkSameLayoutPair(const StorageManager& mgr, uint32_t dst, uint32_t src, bool scalar_only) noexcept {
    Ten d = TZ_TRY(get(mgr, dst));
    Ten s = TZ_TRY(get(mgr, src));
    CHECK(d.dt() == s.dt() && d.rank() == s.rank() && sameLayout(d, s));
    if (scalar_only) CHECK(isScalar(d.dt()));
    return ok();
}

// The target dtype is held both in the step and in the output's record, and the two must agree.
Status checkCast(const StorageManager& mgr, const StepCastTiled& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten x = TZ_TRY(get(mgr, s.x));
    DType from = x.dt();
    DType to = s.to_dtype;
    CHECK(out.dt() == to && !isQuant(from) && !isQuant(to));
    // Same-dtype casts are allowed, and f32 converts to and from f16 and i32. There is no direct
    // pair between f16 and i32; such a cast has to go through f32.
    CHECK(from == to || (from == DType::f16 && to == DType::f32) || (from == DType::f32 && to == DType::f16) ||
          (from == DType::f32 && to == DType::i32) || (from == DType::i32 && to == DType::f32));
    CHECK(out.rank() == x.rank() && sameLayout(out, x));
    return ok();
}

Status checkSoftmax(const StorageManager& mgr, const StepSoftmaxTiled& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten a = TZ_TRY(get(mgr, s.a));
    CHECK(isFloat(out.dt()) && a.dt() == out.dt());
    size_t r = out.rank();
    CHECK(a.rank() == r && r >= 1 && r <= 8);
    // A negative axis counts from the end: -1 with rank 3 becomes 2. The sum is made in 64 bits,
    // and the range test after it catches values such as -4 for rank 3.
    int64_t ax = s.axis < 0 ? int64_t(s.axis) + int64_t(r) : int64_t(s.axis);
    CHECK(ax >= 0 && ax < int64_t(r));
    CHECK(sameLayout(out, a));
    // Rows of one tile are bounded by the row kernel's scratch.
    if (r == 1) {
        // With rank 1 there is no other axis to count rows over, so the limit is put on the tile's
        // own extent.
        CHECK(out.tile(0) <= 256);
    } else {
        // Rows are the product of the tile extents on all axes but the softmax axis. A tile of [4,
        // 32, 64] over the last axis has 4 × 32 = 128 rows and passes; [4, 128, 64] has 512 and is
        // refused.
        size_t rows = 1;
        for (size_t i = 0; i < r; ++i)
            if (int64_t(i) != ax) CHECK(!__builtin_mul_overflow(rows, out.tile(i), &rows));
        CHECK(rows <= 256);
    }
    return ok();
}

// Serves both layer_norm and rms_norm; op only names the step in the error note. gamma and beta
// span the trailing axes of x, and their rank says how many axes that is.
Status checkNorm(const StorageManager& mgr, const char* op, uint32_t out_id, uint32_t x_id, uint32_t gamma_id,
                 uint32_t beta_id, float eps, const OptId& residual) noexcept {
    Ten out = TZ_TRY(get(mgr, out_id));
    Ten x = TZ_TRY(get(mgr, x_id));
    Ten gamma = TZ_TRY(get(mgr, gamma_id));
    Ten beta = TZ_TRY(get(mgr, beta_id));
    size_t r = out.rank();
    size_t nr = gamma.rank();
    CHECK(x.rank() == r && r >= 1 && r <= 8);
    // r >= nr must hold before the loop, which computes r - nr.
    CHECK(nr >= 1 && beta.rank() == nr && r >= nr);
    CHECK(isScalar(out.dt()) && x.dt() == out.dt() && gamma.dt() == out.dt() && beta.dt() == out.dt());
    CHECK(sameLayout(out, x));
    for (size_t i = 0; i < nr; ++i) {
        // Maps an axis of gamma to the output axis it lies under: with r = 4 and nr = 1, axis 0
        // maps to output axis 3.
        size_t o = r - nr + i;
        CHECK(gamma.dim(i) == out.dim(o) && beta.dim(i) == out.dim(o));
        // Equal tiles and counts let one tile index along these axes serve x, gamma and beta
        // alike.
        CHECK(gamma.tile(i) == out.tile(o) && gamma.count(i) == out.count(o));
        CHECK(beta.tile(i) == gamma.tile(i) && beta.count(i) == gamma.count(i));
    }
    // Every run of the step would be refused: say why here.
    if (!(eps > 0.0f))  // true for NaN
        return failNoted(Error::InvalidArgument, "%s: eps %g is not a positive finite number", op, double(eps));
    // Only the rms_norm case hands a residual in. It narrows the rules to f32, although the plain
    // form takes any unquantized dtype.
    if (residual) {
        Ten res = TZ_TRY(get(mgr, *residual));
        CHECK(out.dt() == DType::f32 && res.dt() == DType::f32 && res.rank() == r && sameLayout(res, out));
        // The fused kernel needs the whole normalised row in one tile.
        CHECK(nr == 1 && gamma.tile(0) == out.dim(r - 1) && out.tile(r - 1) == out.dim(r - 1));
    }
    return ok();
}

// ---- attention -----------------------------------------------------------

bool validCap(float cap) noexcept { return std::isfinite(cap) && cap >= 0.0f; }

// Shapes are q [B, Lq, Hq, dk], k [B, Lkv, Hkv, dk], v [B, Lkv, Hkv, dv] and out [B, Lq, Hq, dv].
// The dtypes of q, k and v may each be f32 or f16, independently of one another, while the output
// is f32.
Status checkAttention(const StorageManager& mgr, const StepAttentionTiled& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten q = TZ_TRY(get(mgr, s.q));
    Ten k = TZ_TRY(get(mgr, s.k));
    Ten v = TZ_TRY(get(mgr, s.v));
    CHECK(out.dt() == DType::f32 && isFloat(q.dt()) && isFloat(k.dt()) && isFloat(v.dt()));
    // Has to stay ahead of the extents below, which index up to axis 3.
    CHECK(out.rank() == 4 && q.rank() == 4 && k.rank() == 4 && v.rank() == 4);
    size_t B = q.dim(0), Lq = q.dim(1), Hq = q.dim(2), dk = q.dim(3);
    size_t Lkv = k.dim(1), Hkv = k.dim(2), dv = v.dim(3);
    CHECK(k.dim(0) == B && v.dim(0) == B);
    CHECK(shapeIs(out, {B, Lq, Hq, dv}));
    CHECK(v.dim(1) == Lkv && v.dim(2) == Hkv && k.dim(3) == dk);
    // Several query heads may share one key/value head: Hq = 8 with Hkv = 2 gives 4 each. The zero
    // tests come first because a remainder by zero is undefined.
    CHECK(Hq != 0 && Hkv != 0 && Hq % Hkv == 0);
    // Optional: one position for each query of each batch entry. The lengths below give one number
    // per batch entry.
    if (s.query_positions) {
        Ten qp = TZ_TRY(get(mgr, *s.query_positions));
        CHECK(qp.dt() == DType::i32 && shapeIs(qp, {B, Lq}));
    }
    if (s.kv_lengths) {
        Ten kl = TZ_TRY(get(mgr, *s.kv_lengths));
        CHECK(kl.dt() == DType::i32 && shapeIs(kl, {B}));
    }
    // The last axis stays whole, so every head vector lies in one tile; how the first three axes
    // are tiled is left open.
    CHECK(q.count(3) == 1 && q.tile(3) == dk && k.count(3) == 1 && k.tile(3) == dk);
    CHECK(v.count(3) == 1 && v.tile(3) == dv && out.count(3) == 1 && out.tile(3) == dv);
    // A cap of 0 is accepted, whereas the scale must be above 0.
    CHECK(positiveFinite(s.scale) && validCap(s.attn_logits_soft_cap));
    return ok();
}

// Attention with relative position embeddings. Queries, keys and values share the head count H and
// width d, so unlike plain attention there is no sharing of key/value heads and no separate value
// width.
Status checkRelPos(const StorageManager& mgr, const StepRelPosMHATiled& s) noexcept {
    CHECK(positiveFinite(s.scale) && validCap(s.attn_logits_soft_cap));
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten q = TZ_TRY(get(mgr, s.q));
    Ten k = TZ_TRY(get(mgr, s.k));
    Ten v = TZ_TRY(get(mgr, s.v));
    Ten pe = TZ_TRY(get(mgr, s.pos_emb));
    Ten bu = TZ_TRY(get(mgr, s.pos_bias_u));
    Ten bv = TZ_TRY(get(mgr, s.pos_bias_v));
    CHECK(out.rank() == 4 && q.rank() == 4 && k.rank() == 4 && v.rank() == 4);
    CHECK(pe.rank() == 3 && bu.rank() == 2 && bv.rank() == 2);
    // One dtype for all seven tensors; the list holds pointers, so the records are not copied.
    for (const Ten* t : {&out, &q, &k, &v, &pe, &bu, &bv}) CHECK(t->dt() == DType::f32);
    size_t B = q.dim(0), Tq = q.dim(1), H = q.dim(2), d = q.dim(3);
    size_t Tkv = k.dim(1), P = pe.dim(1);
    CHECK(H != 0);
    CHECK(shapeIs(out, {B, Tq, H, d}) && shapeIs(k, {B, Tkv, H, d}) && shapeIs(v, {B, Tkv, H, d}));
    // Embeddings and both biases are per head: P rows of width d for each head, and one bias row
    // of width d.
    CHECK(shapeIs(pe, {H, P, d}) && shapeIs(bu, {H, d}) && shapeIs(bv, {H, d}));
    // The zero offset must be an index into the P embedding rows, and there may be no more queries
    // than keys.
    CHECK(Tkv != 0 && P != 0 && s.relative_zero_index < P && Tq <= Tkv);
    // Each output tile holds all Tq rows of one head of one batch entry, which gives B × H tiles.
    CHECK(sameSizes(out.t->tile_shape, std::initializer_list<size_t>{1, Tq, 1, d}));
    // q, k and v come in any tiling that keeps each row whole.
    CHECK(q.count(3) == 1 && q.tile(3) == d);
    CHECK(k.count(3) == 1 && k.tile(3) == d && v.count(3) == 1 && v.tile(3) == d);
    // All P embedding rows of a head sit in one tile, so any relative offset is reached without
    // changing tile.
    CHECK(pe.tile(1) == P && pe.tile(2) == d);
    // The mask has no batch or head axis: one [Tq, Tkv] matrix in a single tile applies to them
    // all.
    if (s.mask) {
        Ten m = TZ_TRY(get(mgr, *s.mask));
        CHECK(m.dt() == DType::f32 && shapeIs(m, {Tq, Tkv}));
        CHECK(sameSizes(m.t->tile_shape, std::initializer_list<size_t>{Tq, Tkv}));
    }
    return ok();
}

// ---- index, reduction and gather steps --------------------------------------

Status checkArgMax(const StorageManager& mgr, const StepArgMax& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten a = TZ_TRY(get(mgr, s.a));
    CHECK(isFloat(a.dt()) && out.dt() == DType::i32);
    // Only the last axis is supported. The rank test stands first so that rank() - 1 cannot wrap
    // for rank 0.
    CHECK(a.rank() >= 1 && s.axis == a.rank() - 1);
    CHECK(allCountsOne(out));  // a in any tiling: its rows are read out of the tiles
    return ok();
}

// Both outputs take a's shape with the last axis cut to k. Values keep a's dtype, and indices are
// i32.
Status checkTopK(const StorageManager& mgr, const StepTopK& s) noexcept {
    Ten values = TZ_TRY(get(mgr, s.values));
    Ten indices = TZ_TRY(get(mgr, s.indices));
    Ten a = TZ_TRY(get(mgr, s.a));
    CHECK(isFloat(a.dt()) && values.dt() == a.dt() && indices.dt() == DType::i32);
    size_t r = a.rank();
    CHECK(r >= 1 && s.axis == r - 1 && values.rank() == r && indices.rank() == r);
    // k lies between 1 and the axis length. s.axis was pinned to the last axis just above, so the
    // index is in range.
    CHECK(s.k != 0 && s.k <= a.dim(s.axis));
    for (size_t i = 0; i < r; ++i) {
        // For a [2, 10] and k = 3, values and indices must both be [2, 3].
        size_t want = i == s.axis ? s.k : a.dim(i);
        CHECK(values.dim(i) == want && indices.dim(i) == want);
    }
    CHECK(allCountsOne(values) && allCountsOne(indices));
    return ok();
}

// buf must have at least one axis and be a single tile. src has to match its dtype, so no
// conversion comes with the write.
Status checkScatterRow(const StorageManager& mgr, const StepScatterRow& s) noexcept {
    Ten buf = TZ_TRY(get(mgr, s.buf));
    Ten idx = TZ_TRY(get(mgr, s.idx));
    Ten src = TZ_TRY(get(mgr, s.src));
    CHECK(!isQuant(buf.dt()) && idx.dt() == DType::i32 && src.dt() == buf.dt());
    CHECK(buf.rank() >= 1 && allCountsOne(buf));
    return ok();
}

// The result is a one-element tensor of shape [1], not a rank-0 one.
Status checkReduceAll(const StorageManager& mgr, const StepReduceAll& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten a = TZ_TRY(get(mgr, s.a));
    CHECK(shapeIs(out, {1}) && isScalar(out.dt()) && a.dt() == out.dt());
    return ok();
}

// The reduced axis is dropped from the shape, not kept as an extent of 1.
Status checkReduceAxis(const StorageManager& mgr, const StepReduceAxis& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten a = TZ_TRY(get(mgr, s.a));
    CHECK(isScalar(out.dt()) && a.dt() == out.dt());
    // Integer input can only be summed; the other reductions need a floating dtype.
    CHECK(out.dt() != DType::i32 || s.op == ReduceOp::sum);
    size_t r = a.rank();
    CHECK(r >= 1 && r <= 8 && s.axis < r);
    // Dropping the only axis would leave rank 0, so this case keeps the shape [1], as reducing
    // over everything does.
    if (r == 1) {
        CHECK(shapeIs(out, {1}));
    } else {
        CHECK(out.rank() == r - 1);
        // j moves on only for the axes that are kept: a [2, 3, 4] reduced over axis 1 needs out
        // [2, 4].
        for (size_t i = 0, j = 0; i < r; ++i)
            if (i != s.axis) CHECK(out.dim(j++) == a.dim(i));
    }
    return ok();
}

// All inputs match the output on every axis but the joined one, where their extents add up to the
// output's.
Status checkConcat(const StorageManager& mgr, const StepConcatScalar& s) noexcept {
    // Bounds the count before the loop indexes the step's fixed array of inputs; a concat of
    // nothing is refused.
    CHECK(s.input_count >= 1 && s.input_count <= MAX_CONCAT_INPUTS);
    Ten out = TZ_TRY(get(mgr, s.out));
    size_t r = out.rank();
    CHECK(isScalar(out.dt()) && r >= 1 && r <= 8 && s.axis < r);
    // For inputs [2, 3] and [2, 5] over axis 1 the sum is 8, so out must be [2, 8]. The addition
    // is tested for overflow, since a wrapped sum might match.
    size_t total = 0;
    for (size_t n = 0; n < s.input_count; ++n) {
        Ten in = TZ_TRY(get(mgr, s.inputs[n]));
        CHECK(in.dt() == out.dt() && in.rank() == r);
        for (size_t i = 0; i < r; ++i)
            if (i != s.axis) CHECK(in.dim(i) == out.dim(i));
        CHECK(!__builtin_add_overflow(total, in.dim(s.axis), &total));
    }
    CHECK(total == out.dim(s.axis));
    return ok();
}

// Looks up whole rows: an index matrix [I, J] into a table [V, D] gives out [I, J, D].
Status checkGatherRows(const StorageManager& mgr, const StepGatherRowsTiled& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten table = TZ_TRY(get(mgr, s.table));
    Ten idx = TZ_TRY(get(mgr, s.indices));
    CHECK(out.rank() == 3 && table.rank() == 2 && idx.rank() == 2);
    CHECK(!isQuant(out.dt()) && !isQuant(idx.dt()));
    // A float table passes its dtype on to the output. Any other table must be q8_0, so an i32
    // table fails in the second branch.
    if (isFloat(table.dt())) {
        CHECK(idx.dt() == DType::i32 && out.dt() == table.dt());
    } else {
        CHECK(table.dt() == DType::q8_0 && table.t->quant_axis == 1);
        // Blocks run along the row, so a row must be a whole number of 32-element blocks and must
        // not be split between tiles.
        CHECK(table.dim(1) % 32 == 0 && table.tile(1) == table.dim(1));
        // The output of a quantized table is f32 or f16, never quantized itself.
        CHECK(isFloat(out.dt()) && idx.dt() == DType::i32);
    }
    CHECK(shapeIs(out, {idx.dim(0), idx.dim(1), table.dim(1)}));
    // The indices are one tile and rows are not split in the table or the output. The table may
    // still be cut into tiles by rows.
    CHECK(idx.count(0) == 1 && idx.count(1) == 1 && table.count(1) == 1 && out.count(2) == 1);
    return ok();
}

// Only the batched form is accepted: entry i of batch b takes row indices[b, i] from data[b]. For
// data [2, 10, 64] and indices [2, 3] the output is [2, 3, 64].
Status checkGather(const StorageManager& mgr, const StepGatherTiled& s) noexcept {
    CHECK(s.axis == 1 && s.batch_dims == 1);
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten data = TZ_TRY(get(mgr, s.data));
    Ten idx = TZ_TRY(get(mgr, s.indices));
    CHECK(data.rank() == 3 && idx.rank() == 2 && out.rank() == 3);
    CHECK(idx.dt() == DType::i32 && isFloat(data.dt()) && out.dt() == data.dt());
    CHECK(data.dim(0) == idx.dim(0));
    CHECK(shapeIs(out, {data.dim(0), idx.dim(1), data.dim(2)}));
    CHECK(idx.count(0) == 1 && idx.count(1) == 1 && data.count(2) == 1 && out.count(2) == 1);
    return ok();
}

// positions holds one i32 for each pair of the first two axes of x.
Status checkRoPE(const StorageManager& mgr, const StepRoPE1DTiled& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten x = TZ_TRY(get(mgr, s.x));
    Ten pos = TZ_TRY(get(mgr, s.positions));
    CHECK(out.rank() == 4 && x.rank() == 4 && pos.rank() == 2);
    CHECK(isFloat(out.dt()) && x.dt() == out.dt() && pos.dt() == DType::i32);
    CHECK(sameLayout(out, x));
    // Positions are tiled like those two axes of the output, so a tile of x and its positions are
    // found with the same indices.
    for (size_t i = 0; i < 2; ++i)
        CHECK(pos.dim(i) == out.dim(i) && pos.tile(i) == out.tile(i) && pos.count(i) == out.count(i));
    // The last axis is kept whole because the rotation works on pairs of elements within it.
    CHECK(out.count(3) == 1 && x.count(3) == 1);
    CHECK(positiveFinite(s.base_frequency) && positiveFinite(s.scale_factor));
    // Both ends are allowed: 0 and 1 pass.
    CHECK(std::isfinite(s.rope_proportion) && s.rope_proportion >= 0.0f && s.rope_proportion <= 1.0f);
    return ok();
}

// new_kv is written into cache along axis 1, the only axis on which their extents may differ.
// end_index holds one i32 per batch entry.
Status checkSequenceAppend(const StorageManager& mgr, const StepSequenceAppendTiled& s) noexcept {
    Ten cache = TZ_TRY(get(mgr, s.cache));
    Ten kv = TZ_TRY(get(mgr, s.new_kv));
    Ten end = TZ_TRY(get(mgr, s.end_index));
    CHECK(cache.rank() == 4 && kv.rank() == 4 && end.rank() == 1);
    CHECK(isFloat(cache.dt()) && kv.dt() == cache.dt() && end.dt() == DType::i32);
    CHECK(cache.dim(0) == kv.dim(0) && cache.dim(2) == kv.dim(2) && cache.dim(3) == kv.dim(3));
    CHECK(end.dim(0) == cache.dim(0));
    // Rows along the last axis are whole in both tensors. kv's tile is compared with cache's
    // extent, which the check above made equal to kv's own.
    CHECK(cache.count(3) == 1 && cache.tile(3) == cache.dim(3) && kv.count(3) == 1 && kv.tile(3) == cache.dim(3));
    CHECK(end.count(0) == 1);
    return ok();
}

// All tensors share one unquantized dtype. The output holds two states of width hidden side by
// side, as [batch, 2 * hidden].
Status checkLSTM(const StorageManager& mgr, const StepLSTMCellFused& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out_state));
    Ten x = TZ_TRY(get(mgr, s.x));
    Ten h = TZ_TRY(get(mgr, s.h_prev));
    Ten c = TZ_TRY(get(mgr, s.c_prev));
    Ten wih = TZ_TRY(get(mgr, s.w_ih));
    Ten whh = TZ_TRY(get(mgr, s.w_hh));
    CHECK(isScalar(out.dt()));
    for (const Ten* t : {&x, &h, &c, &wih, &whh}) CHECK(t->dt() == out.dt() && t->rank() == 2);
    CHECK(out.rank() == 2);
    size_t batch = x.dim(0), input = x.dim(1), hidden = h.dim(1);
    CHECK(batch != 0 && input != 0 && hidden != 0);
    CHECK(h.dim(0) == batch && shapeIs(c, {batch, hidden}));
    size_t gates = 0;
    // Each weight has four groups of hidden columns, one per gate: hidden = 128 gives 512. Since 4
    // * hidden does not overflow, the 2 * hidden below cannot either.
    CHECK(!__builtin_mul_overflow(hidden, size_t(4), &gates));
    CHECK(shapeIs(wih, {input, gates}) && shapeIs(whh, {hidden, gates}) && shapeIs(out, {batch, 2 * hidden}));
    // A hidden bias comes only together with an input bias; neither, the input bias alone, or both
    // are accepted.
    CHECK(!(s.b_hh && !s.b_ih));
    for (const OptId* bias : {&s.b_ih, &s.b_hh}) {
        if (!*bias) continue;
        Ten b = TZ_TRY(get(mgr, **bias));
        CHECK(b.dt() == out.dt() && shapeIs(b, {gates}));
    }
    return ok();
}

// ---- control flow --------------------------------------------------------

Status checkIf(const StorageManager& mgr, const StepIf& s) noexcept {
    // The condition is a single i32 of shape [1].
    Ten cond = TZ_TRY(get(mgr, s.cond));
    CHECK(isI32Scalar(cond));
    // Must precede the loop, which indexes three fixed arrays by the same i.
    CHECK(s.output_count <= MAX_CONTROL_OUTPUTS);
    for (size_t i = 0; i < s.output_count; ++i) {
        Ten o = TZ_TRY(get(mgr, s.outputs[i]));
        Ten t = TZ_TRY(get(mgr, s.then_outputs[i]));
        Ten e = TZ_TRY(get(mgr, s.else_outputs[i]));
        // Either branch may supply the output, so both have to match it in dtype, shape and
        // tiling, whichever is taken.
        CHECK(t.dt() == o.dt() && e.dt() == o.dt() && t.rank() == o.rank() && e.rank() == o.rank());
        CHECK(sameLayout(t, o) && sameLayout(e, o));
    }
    return ok();
}

Status checkLoop(const StorageManager& mgr, const StepLoop& s) noexcept {
    // Trip count and condition are both optional; one that is present must be an i32 of shape [1].
    for (const OptId* ctl : {&s.trip_count, &s.cond}) {
        if (!*ctl) continue;
        Ten t = TZ_TRY(get(mgr, **ctl));
        CHECK(isI32Scalar(t));
    }
    // A static bound of zero trips is refused.
    CHECK(s.static_max_trip_count != 0);
    CHECK(s.carried_count <= MAX_LOOP_CARRIED);
    for (size_t i = 0; i < s.carried_count; ++i) {
        Ten c = TZ_TRY(get(mgr, s.carried[i]));
        Ten b = TZ_TRY(get(mgr, s.body_carried_outputs[i]));
        // What the body yields becomes the carried value of the next trip, so each pair must agree
        // in dtype and in layout.
        CHECK(c.dt() == b.dt() && c.rank() == b.rank() && sameLayout(c, b));
    }
    return ok();
}

// ---- signal --------------------------------------------------------------

Status checkRFFT(const StorageManager& mgr, const StepRFFT& s) noexcept {
    // Real transform over the last axis, with the axes before it carried over unchanged.
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten x = TZ_TRY(get(mgr, s.x));
    CHECK(out.dt() == DType::f32 && x.dt() == DType::f32);
    size_t r = x.rank();
    CHECK(r >= 1 && out.rank() == r);
    CHECK(isPow2AtLeast4(s.n_fft) && x.dim(r - 1) == s.n_fft);
    for (size_t i = 0; i + 1 < r; ++i) CHECK(out.dim(i) == x.dim(i));
    // A real input of n_fft samples has n_fft / 2 + 1 distinct complex bins, and each takes two
    // floats: n_fft = 512 gives 257 bins and 514 values.
    CHECK(out.dim(r - 1) == s.n_fft + 2);
    return ok();
}

// Signal [batch, samples] with a window of n_fft samples gives [batch, frames, n_fft + 2], the
// last axis sized as for a single transform.
Status checkSTFT(const StorageManager& mgr, const StepSTFT& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten sig = TZ_TRY(get(mgr, s.signal));
    Ten win = TZ_TRY(get(mgr, s.window));
    CHECK(out.dt() == DType::f32 && sig.dt() == DType::f32 && win.dt() == DType::f32);
    CHECK(sig.rank() == 2 && win.rank() == 1 && out.rank() == 3);
    CHECK(isPow2AtLeast4(s.n_fft) && s.hop_length != 0);
    CHECK(win.dim(0) == s.n_fft);
    CHECK(shapeIs(out, {sig.dim(0), s.num_frames, s.n_fft + 2}));
    return ok();
}

// ---- data movement ---------------------------------------------------------

Result<std::pair<Ten, Ten>> scalarPair(const StorageManager& mgr, uint32_t dst_id, uint32_t src_id) noexcept {
    // Common start of the element-wise movers below: fetches both records and demands one
    // unquantized dtype. Shapes are left to the caller, since each mover relates them differently.
    Ten dst = TZ_TRY(get(mgr, dst_id));
    Ten src = TZ_TRY(get(mgr, src_id));
    CHECK(isScalar(dst.dt()) && src.dt() == dst.dt());
    return std::pair<Ten, Ten>{dst, src};
}

// Only the shapes must be equal; the tilings may differ, that being what the step is for.
Status checkReTile(const StorageManager& mgr, const StepReTileCopyScalar& s) noexcept {
    auto [dst, src] = TZ_TRY(scalarPair(mgr, s.dst, s.src));
    CHECK(sameSizes(dst.t->shape, src.t->shape));
    return ok();
}

// Ranks may differ as long as the element counts agree: [2, 6] and [3, 4] both hold 12.
Status checkReshape(const StorageManager& mgr, const StepReshapeScalar& s) noexcept {
    auto [dst, src] = TZ_TRY(scalarPair(mgr, s.dst, s.src));
    size_t nd = TZ_TRY(elemCountOf(dst));
    size_t ns = TZ_TRY(elemCountOf(src));
    CHECK(nd == ns);
    return ok();
}

Status checkTranspose(const StorageManager& mgr, const StepTranspose2DScalar& s) noexcept {
    auto [dst, src] = TZ_TRY(scalarPair(mgr, s.dst, s.src));
    CHECK(dst.rank() == 2 && src.rank() == 2 && dst.dim(0) == src.dim(1) && dst.dim(1) == src.dim(0));
    return ok();
}

Status checkSlice(const StorageManager& mgr, const StepSliceNDScalar& s) noexcept {
    auto [dst, src] = TZ_TRY(scalarPair(mgr, s.dst, s.src));
    size_t r = dst.rank();
    // s.rank is tied to r and bounded by MAX_RANK before the loop indexes s.starts.
    CHECK(src.rank() == r && s.rank == r && r >= 1 && r <= MAX_RANK);
    for (size_t i = 0; i < r; ++i) {
        size_t end = 0;
        // The slice must end inside the source: start 3 with extent 4 fits a source axis of 7,
        // start 4 does not. The overflow test comes first, as a wrapped end could look small
        // enough.
        CHECK(!__builtin_add_overflow(s.starts[i], dst.dim(i), &end) && end <= src.dim(i));
    }
    return ok();
}

// Does not go through scalarPair, so quantized tensors may be transferred as well; the tilings are
// not compared.
Status checkTransfer(const StorageManager& mgr, const StepTransfer& s) noexcept {
    Ten dst = TZ_TRY(get(mgr, s.dst));
    Ten src = TZ_TRY(get(mgr, s.src));
    CHECK(dst.dt() == src.dt() && sameSizes(dst.t->shape, src.t->shape));
    return ok();
}

// ---- convolution -----------------------------------------------------------

// Group rules shared by both convolutions: C_in and C_out split evenly, and
// the weight's per-group input channels times groups give C_in.
Status checkGroups(size_t c_in, size_t c_out, size_t w_in_per_group, size_t groups) noexcept {
    // groups must be non-zero on entry, since it is used as a divisor; both convolutions test that
    // first. With 8 input channels and 4 groups, the weight must have 2 input channels per group.
    CHECK(c_in % groups == 0 && c_out % groups == 0);
    size_t total = 0;
    CHECK(!__builtin_mul_overflow(w_in_per_group, groups, &total) && total == c_in);
    return ok();
}

// No bias is fine; one that is present is f32 with a value for each output channel.
Status checkBias(const StorageManager& mgr, const OptId& bias, size_t c_out) noexcept {
    if (!bias) return ok();
    Ten b = TZ_TRY(get(mgr, *bias));
    CHECK(b.dt() == DType::f32 && shapeIs(b, {c_out}));
    return ok();
}

// A spatial output tile is the input's, or the whole output extent where the
// input's tile reaches past it (a strided convolution's shorter output).
bool spatialTileOk(const Ten& out, const Ten& x, size_t axis) noexcept {
    // With stride 2, an input of length 100 in tiles of 64 may give an output of length 50 whose
    // tile is 50, as 64 reaches past it. With input tiles of 32 the output tile must be 32.
    return out.tile(axis) == x.tile(axis) || (out.tile(axis) == out.dim(axis) && x.tile(axis) >= out.dim(axis));
}

// x is [..., L, C_in], the weight [kernel, C_in / groups, C_out] and the output [..., L_out,
// C_out].
Status checkConv1D(const StorageManager& mgr, const StepConv1DTiled& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten x = TZ_TRY(get(mgr, s.x));
    Ten w = TZ_TRY(get(mgr, s.w));
    CHECK(out.dt() == DType::f32 && x.dt() == DType::f32 && w.dt() == DType::f32);
    size_t r = out.rank();
    CHECK(r >= 2 && x.rank() == r && w.rank() == 3);
    // Has to precede checkGroups, which divides by groups.
    CHECK(s.groups != 0 && s.stride != 0 && s.dilation != 0);
    size_t c_out = w.dim(2);
    TZ_TRY(checkGroups(x.dim(r - 1), c_out, w.dim(1), s.groups));
    size_t len = x.dim(r - 2);
    size_t want = TZ_TRY(convOutDim(len, w.dim(0), s.stride, s.dilation, s.pad_left, s.pad_right));
    CHECK(out.dim(r - 2) == want && out.dim(r - 1) == c_out);
    // Reflection mirrors the input around its edge sample without repeating it, so an axis of
    // length 4 can supply at most 3 samples of padding on a side.
    if (s.pad_mode == PadMode::reflect) CHECK(len >= 2 && s.pad_left < len && s.pad_right < len);
    // Batch axes pass through, so extents and tiling must match there; the spatial axis after them
    // has its own looser rule.
    for (size_t i = 0; i + 2 < r; ++i)
        CHECK(out.dim(i) == x.dim(i) && out.tile(i) == x.tile(i) && out.count(i) == x.count(i));
    CHECK(spatialTileOk(out, x, r - 2));
    return checkBias(mgr, s.bias, c_out);
}

// The one-dimensional rules applied to height and width separately: x is [..., H, W, C_in] and the
// weight [kernel_h, kernel_w, C_in / groups, C_out].
Status checkConv2D(const StorageManager& mgr, const StepConv2DTiled& s) noexcept {
    Ten out = TZ_TRY(get(mgr, s.out));
    Ten x = TZ_TRY(get(mgr, s.x));
    Ten w = TZ_TRY(get(mgr, s.w));
    CHECK(out.dt() == DType::f32 && x.dt() == DType::f32 && w.dt() == DType::f32);
    size_t r = out.rank();
    CHECK(r >= 3 && x.rank() == r && w.rank() == 4);
    CHECK(s.groups != 0 && s.stride_h != 0 && s.stride_w != 0 && s.dilation_h != 0 && s.dilation_w != 0);
    size_t c_out = w.dim(3);
    TZ_TRY(checkGroups(x.dim(r - 1), c_out, w.dim(2), s.groups));
    size_t H = x.dim(r - 3), W = x.dim(r - 2);
    size_t oh = TZ_TRY(convOutDim(H, w.dim(0), s.stride_h, s.dilation_h, s.pad_top, s.pad_bottom));
    size_t ow = TZ_TRY(convOutDim(W, w.dim(1), s.stride_w, s.dilation_w, s.pad_left, s.pad_right));
    CHECK(out.dim(r - 3) == oh && out.dim(r - 2) == ow && out.dim(r - 1) == c_out);
    if (s.pad_mode == PadMode::reflect) {
        CHECK(H >= 2 && W >= 2 && s.pad_top < H && s.pad_bottom < H && s.pad_left < W && s.pad_right < W);
    }
    // Stops three axes short of the end: height and width follow spatialTileOk, and the channel
    // extent was checked above.
    for (size_t i = 0; i + 3 < r; ++i)
        CHECK(out.dim(i) == x.dim(i) && out.tile(i) == x.tile(i) && out.count(i) == x.count(i));
    CHECK(spatialTileOk(out, x, r - 3) && spatialTileOk(out, x, r - 2));
    return checkBias(mgr, s.bias, c_out);
}

}  // namespace

// Counts the kernel positions that fit wholly in the padded input. Input 10 with pads 1 and 1,
// kernel 3, stride 2 and dilation 2: the kernel spans 2 × 2 + 1 = 5, the padded length is 12, and
// (12 - 5) / 2 + 1 = 4.
Result<size_t> step_validation::convOutDim(size_t input, size_t kernel, size_t stride, size_t dilation,
                                           size_t pad_before, size_t pad_after) noexcept {
    // Without the kernel test, kernel - 1 below would wrap; stride is a divisor.
    CHECK(kernel != 0 && stride != 0 && dilation != 0);
    size_t eff = 0;
    CHECK(!__builtin_mul_overflow(dilation, kernel - 1, &eff) && !__builtin_add_overflow(eff, size_t(1), &eff));
    size_t padded = 0;
    CHECK(!__builtin_add_overflow(input, pad_before, &padded) && !__builtin_add_overflow(padded, pad_after, &padded));
    // Keeps the subtraction from wrapping and refuses a kernel longer than the padded input, so a
    // result is at least 1. As eff is at least 1, the final + 1 cannot overflow.
    CHECK(padded >= eff);
    return (padded - eff) / stride + 1;
}

// Entry point, the same for every kind of step. The id test ahead of the switch also covers
// operands that a step's own check does not fetch.
Status validateStep(const StorageManager& mgr, const Step& step) noexcept {
    // Every operand, optional ones when present, names a tensor of the table.
    for (const ConstTensorUse& u : tensorUses(step)) CHECK(*u.id < mgr.tensorCount());

    // The tag says which member of the step is read, so each case must touch only the member that
    // belongs to its tag. A new kind of step needs a case here, or it is refused by the return
    // after the switch.
    switch (step.tag) {
        case StepTag::MatMulTiled: return checkMatMul(mgr, step.matmul_tiled);
        case StepTag::MatMulNTTiled: return checkMatMulNT(mgr, step.matmul_nt_tiled);
        case StepTag::ElemwiseBinaryTiled: return checkElemwise(mgr, step.elemwise_binary_tiled);
        case StepTag::UnaryTiled: return checkSameLayoutPair(mgr, step.unary_tiled.out, step.unary_tiled.a, true);
        case StepTag::CopyTiled: return checkSameLayoutPair(mgr, step.copy_tiled.dst, step.copy_tiled.src, false);
        case StepTag::CastTiled: return checkCast(mgr, step.cast_tiled);
        case StepTag::SoftmaxTiled: return checkSoftmax(mgr, step.softmax_tiled);
        case StepTag::LayerNormTiled: {
            const auto& p = step.layer_norm_tiled;
            return checkNorm(mgr, "layer_norm", p.out, p.x, p.gamma, p.beta, p.eps, std::nullopt);
        }
        case StepTag::RMSNormTiled: {
            const auto& p = step.rms_norm_tiled;
            return checkNorm(mgr, "rms_norm", p.out, p.x, p.gamma, p.beta, p.eps, p.residual);
        }
        case StepTag::AttentionTiled: return checkAttention(mgr, step.attention_tiled);
        case StepTag::RelPosMHATiled: return checkRelPos(mgr, step.relpos_mha_tiled);
        case StepTag::ArgMax: return checkArgMax(mgr, step.argmax);
        case StepTag::TopK: return checkTopK(mgr, step.topk);
        case StepTag::ScatterRow: return checkScatterRow(mgr, step.scatter_row);
        case StepTag::ReduceAll: return checkReduceAll(mgr, step.reduce_all);
        case StepTag::ReduceAxis: return checkReduceAxis(mgr, step.reduce_axis);
        case StepTag::ConcatScalar: return checkConcat(mgr, step.concat_scalar);
        case StepTag::GatherRowsTiled: return checkGatherRows(mgr, step.gather_rows_tiled);
        case StepTag::GatherTiled: return checkGather(mgr, step.gather_tiled);
        case StepTag::RoPE1DTiled: return checkRoPE(mgr, step.rope1d_tiled);
        case StepTag::SequenceAppendTiled: return checkSequenceAppend(mgr, step.sequence_append_tiled);
        case StepTag::LSTMCellFused: return checkLSTM(mgr, step.lstm_cell_fused);
        case StepTag::If: return checkIf(mgr, step.if_);
        case StepTag::Loop: return checkLoop(mgr, step.loop);
        case StepTag::RFFT: return checkRFFT(mgr, step.rfft);
        case StepTag::STFT: return checkSTFT(mgr, step.stft);
        case StepTag::ReTileCopyScalar: return checkReTile(mgr, step.retile_copy_scalar);
        case StepTag::ReshapeScalar: return checkReshape(mgr, step.reshape_scalar);
        case StepTag::Transpose2DScalar: return checkTranspose(mgr, step.transpose2d_scalar);
        case StepTag::SliceNDScalar: return checkSlice(mgr, step.slice_nd_scalar);
        case StepTag::Transfer: return checkTransfer(mgr, step.transfer);
        case StepTag::Conv1DTiled: return checkConv1D(mgr, step.conv1d_tiled);
        case StepTag::Conv2DTiled: return checkConv2D(mgr, step.conv2d_tiled);
    }
    // Reached when the tag matches no case: a step without rules is refused, not let through.
    return fail(Error::InvalidArgument);
}

#undef CHECK

}  // namespace tazu
