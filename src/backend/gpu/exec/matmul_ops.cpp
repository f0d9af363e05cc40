// The GPU matrix product C = alpha * A * B + beta * C. Rank-2 f32 products
// run the GEMM configuration chosen for their shape; batched products and
// products whose B is stored in another type (f16, q8_0, q4_0) run the first
// scalar, bounds-checked configuration on B expanded to f32, except one-row
// q8_0 products, which read the blocks directly in a matrix-vector kernel.
// Each C tile is the sum over the K tiles: the first dispatch applies beta,
// the later ones accumulate.
#include "backend/gpu/exec/elementwise_kernels.h"
#include "backend/gpu/exec/matmul_internal.h"

namespace tazu::gpu_exec {

namespace {

constexpr uint32_t kWideGemvThreads = 1024;

// The operand covers the tile's whole len, not just its rows. The tile is dereferenced here, so
// every caller tests held() first.
Operand operandOf(const LentTile& t) noexcept { return {t.ref(), t->len}; }

// Row stride in elements of a tile's second-to-last axis; nothing when its
// last axis is not packed.
std::optional<uint32_t> rowStride(const DeviceStore::TileRef& t, size_t e) noexcept {
    // Strides are in bytes and e is the element size: a packed f32 tile 128 columns wide has
    // strides 512 and 4 and yields 128. The last axis is tested even when its extent is 1.
    if (t.rank < 2 || t.strides_mem[t.rank - 1] != int64_t(e)) return std::nullopt;
    const int64_t rs = t.strides_mem[t.rank - 2];
    // A negative stride has to be refused before the cast to unsigned, which would turn it into a
    // huge positive one. A stride that is not a whole number of elements has no equivalent in the
    // kernels, which index by element.
    if (rs < 0 || uint64_t(rs) % e != 0 || !fitsU32(uint64_t(rs) / e)) return std::nullopt;
    return uint32_t(uint64_t(rs) / e);
}

// Zero is a valid count, on which execMatMul returns early; only a missing count is a failure.
Result<size_t> tileCount(const TensorMeta& m) noexcept {
    const auto n = totalTiles(m);
    TZ_ENSURE(n.has_value(), Error::ExecutionFailed);
    return *n;
}

// Counts axes from the end, 1 for columns and 2 for rows, so leading batch axes do not matter. The
// rank must be at least from_end or the index wraps.
size_t lastExt(const DeviceStore::TileRef& t, size_t from_end) noexcept { return t.shape_mem[t.rank - from_end]; }

// The uniform's C part; A, B and K are filled by the caller.
MatMulParams paramsForC(const DeviceStore::TileRef& ct, uint32_t c_row, float alpha, float beta) noexcept {
    // Reads the last two extents, so the rank must already be known to be 2 or more. Both callers
    // get that from rowStride, which yields nothing for lower ranks.
    MatMulParams p;
    p.m = uint32_t(lastExt(ct, 2));
    p.n = uint32_t(lastExt(ct, 1));
    p.c_row = c_row;
    p.alpha = alpha;
    p.beta = beta;
    return p;
}

// A buffer for the operands of a product with no K: nothing is read from it.
Result<Operand> emptyOperand(const Ctx& c) noexcept {
    const BufRef r = TZ_TRY(c.scratch->ensure(*c.gpu, 16));
    return Operand{r, 16};
}

Status recordConversion(const Ctx& c, Frame& f, const KernelDesc& k, const char* entry, Operand src, Operand dst,
                        const DequantParams& p) noexcept {
    const Built b = TZ_TRY(c.pipes->get(k, entry));
    const BufRef bufs[2] = {src.buf, dst.buf};
    const uint64_t sizes[2] = {src.len, dst.len};
    const uint32_t groups[3] = {groups1D(p.count), 1, 1};
    return f.recordCompute(b, bufs, sizes, {reinterpret_cast<const uint8_t*>(&p), sizeof p}, groups);
}

// Converts a flat run of elements and knows nothing of rows. Element i stays at index i, so a row
// stride counted in elements holds for the f16 tile and for its f32 copy alike.
Status widenHalves(const Ctx& c, Frame& f, Operand src, Operand dst, uint64_t elems) noexcept {
    TZ_ENSURE(fitsU32(elems), Error::Unsupported);
    DequantParams p;
    p.count = uint32_t(elems);
    return recordConversion(c, f, cast_f16_to_f32_kernel, "f16_to_f32_elem", src, dst, p);
}

Status narrowToHalves(const Ctx& c, Frame& f, Operand src, Operand dst, uint64_t elems) noexcept {
    TZ_ENSURE(fitsU32(elems), Error::Unsupported);
    DequantParams p;
    p.count = uint32_t(elems);
    return recordConversion(c, f, cast_f32_to_f16_kernel, "f32_to_f16_elem", src, dst, p);
}

// Extents of one tile product, checked against each other.
struct TileGeometry {
    uint32_t m = 0, n = 0, k = 0;
};

// Takes C as [M, N], A as [M, K] and B as [K, N] from the last two axes. M and N must agree
// between C and the operands, and K between A and B; a mismatch would send the kernel outside a
// tile. Leading axes are not compared here.
Result<TileGeometry> geometry(const DeviceStore::TileRef& ct, const DeviceStore::TileRef& at,
                              const DeviceStore::TileRef& bt) noexcept {
    TZ_ENSURE(ct.rank >= 2 && at.rank >= 2 && bt.rank >= 2, Error::Unsupported);
    const size_t m = lastExt(ct, 2), n = lastExt(ct, 1), k = lastExt(at, 1);
    TZ_ENSURE(lastExt(at, 2) == m && lastExt(bt, 2) == k && lastExt(bt, 1) == n, Error::Unsupported);
    TZ_ENSURE(fitsU32(m) && fitsU32(n) && fitsU32(k), Error::Unsupported);
    return TileGeometry{uint32_t(m), uint32_t(n), uint32_t(k)};
}

bool fitsBinding(const Ctx& c, std::initializer_list<uint64_t> lens) noexcept {
    for (uint64_t l : lens)
        if (!storageBindingFits(*c.gpu, l)) return false;
    return true;
}

// ---- f32 B ------------------------------------------------------------------

Status recordPair(const Ctx& c, Frame& f, const Built& b, const MatmulConfig& cfg, const StepMatMulTiled& s,
                  size_t ci, std::optional<size_t> ai, std::optional<size_t> bi, float beta,
                  const PrivateOperands* priv) noexcept {
    // With priv set, the tiles are still borrowed and checked, because extents, strides and K come
    // from them; only the bound buffers are replaced. A timing run therefore dispatches the same
    // work as the real product without writing to C.
    const LentTile ct(c, s.c, ci, true);
    TZ_ENSURE(ct.held(), Error::ExecutionFailed);
    TZ_ENSURE(storageBindingFits(*c.gpu, ct->len), Error::Unsupported);
    const auto c_row = rowStride(*ct, 4);
    TZ_ENSURE(c_row && ct->rank >= 2, Error::Unsupported);
    MatMulParams p = paramsForC(*ct, *c_row, s.alpha, beta);
    Operand cop = priv ? priv->c : operandOf(ct);
    // No A tile means that K is empty. The dispatch is still needed, because C has to be scaled by
    // beta, and recordGemm binds three buffers in every case, so a small placeholder stands in for
    // A and B.
    if (!ai) {
        const Operand none = TZ_TRY(emptyOperand(c));
        return recordGemm(c, f, b, cfg, none, none, cop, p);
    }
    const LentTile at(c, s.a, *ai, false), bt(c, s.b, *bi, false);
    TZ_ENSURE(at.held() && bt.held(), Error::ExecutionFailed);
    TZ_ENSURE(fitsBinding(c, {at->len, bt->len}), Error::Unsupported);
    const TileGeometry g = TZ_TRY(geometry(*ct, *at, *bt));
    const auto a_row = rowStride(*at, 4), b_row = rowStride(*bt, 4);
    TZ_ENSURE(a_row && b_row, Error::Unsupported);
    // Quads are read whole only from rows that start on 16 bytes.
    TZ_ENSURE(!cfg.vec4_load || (*a_row % 4 == 0 && *b_row % 4 == 0), Error::Unsupported);
    p.k = g.k;
    p.a_row = *a_row;
    p.b_row = *b_row;
    return recordGemm(c, f, b, cfg, priv ? priv->a : operandOf(at), priv ? priv->b : operandOf(bt), cop, p);
}

// A must have C's rank, while B may have fewer axes, down to a plain matrix. For example, C [8,
// 64, 64] with A [8, 64, 32] accepts B [32, 64].
Status checkBatchedRanks(const Metas& m, size_t min_rank) noexcept {
    const size_t r = m.c.rank;
    TZ_ENSURE(r >= min_rank && r <= kTileRefRank && m.a.rank == r && m.b.rank >= 2 && m.b.rank <= r,
              Error::Unsupported);
    // A tile holding several matrices would need a batch walk inside it.
    TZ_ENSURE(tilesAreMatrices(m.c) && tilesAreMatrices(m.a) && tilesAreMatrices(m.b), Error::Unsupported);
    return ok();
}

// Timing is skipped on these roads: the operands may go through conversions or a batch walk, so
// one scalar configuration with bounds checks serves them all. The index is kept in last_choice,
// as chooseConfig does for rank-2 products.
Result<size_t> fixedConfig(const Ctx& c) noexcept {
    const auto idx = firstScalarConfig(*c.matmul, c.gpu->limits);
    TZ_ENSURE(idx.has_value(), Error::Unsupported);
    c.matmul->last_choice = *idx;
    return *idx;
}

// The pipeline is fetched once and shared by all C tiles, edge tiles included, so the
// configuration at idx must suit every tile and not just the first. The null argument makes
// recordPair bind the real tiles.
Status walkF32(const Ctx& c, Frame& f, const StepMatMulTiled& s, const Metas& m, size_t idx) noexcept {
    const GeneratedGemm& g = c.matmul->generated[idx];
    const Built b = TZ_TRY(c.pipes->get(g.desc, g.entry));
    const size_t tiles = TZ_TRY(tileCount(m.c));
    for (size_t ci = 0; ci < tiles; ++ci) TZ_TRY(recordOutputTile(c, f, b, g.cfg, s, m, ci, nullptr));
    return ok();
}

// ---- quantized B ------------------------------------------------------------

Status recordGemvQ8(const Ctx& c, Frame& f, Operand a, Operand b, Operand cm, const GemvParams& p) noexcept {
    const GpuLimits& l = c.gpu->limits;
    const char* entry;
    uint64_t groups;
    // An odd N has its own entry because the other two work on pairs of columns. One group is
    // dispatched for every 256 columns, so N = 1001 takes 4 groups.
    if (p.n % 2 != 0) {
        entry = "gemv_q8_kmajor_odd";
        groups = ceilDiv(p.n, 256);
    } else {
        const uint64_t pairs = p.n / 2, wide = ceilDiv(pairs, 32);
        // The wide form needs 1,024 invocations per workgroup; devices that
        // offer fewer take the 256-invocation form.
        const bool can_wide = l.max_invocations >= kWideGemvThreads && l.max_workgroup_size_x >= kWideGemvThreads;
        // The wide form is used only from 64 groups up. N = 4096 gives 2048 pairs and 64 wide
        // groups, so it runs wide if the device allows; N = 4000 gives 2000 pairs and 63 wide
        // groups, so it runs narrow with 250 groups.
        if (wide < 64 || !can_wide) {
            entry = "gemv_q8_kmajor_narrow";
            groups = ceilDiv(pairs, 8);
        } else {
            entry = "gemv_q8_kmajor";
            groups = wide;
        }
    }
    if (groups == 0) groups = 1;
    // The count is tested while still 64 bits wide; the grid below narrows it to 32.
    TZ_ENSURE(groups <= kMaxGroupsPerDim, Error::Unsupported);
    const Built built = TZ_TRY(c.pipes->get(matmul_gemv_kernel, entry));
    const BufRef bufs[3] = {a.buf, b.buf, cm.buf};
    const uint64_t sizes[3] = {a.len, b.len, cm.len};
    const uint32_t grid[3] = {uint32_t(groups), 1, 1};
    return f.recordCompute(built, bufs, sizes, {reinterpret_cast<const uint8_t*>(&p), sizeof p}, grid);
}

// B's K-major blocks expanded into the f32 [K, N] scratch.
Result<Operand> expandQuant(const Ctx& c, Frame& f, const LentTile& bt, DType dt, uint32_t k, uint32_t n) noexcept {
    const bool q8 = dt == DType::q8_0;
    // The q8_0 entry expands two neighbouring blocks per step, so an odd N would leave one block
    // without a partner. A q4_0 B takes any N.
    TZ_ENSURE(!q8 || n % 2 == 0, Error::Unsupported);
    // A block holds 32 values of one column along K and takes 34 bytes in q8_0 or 18 in q4_0. K =
    // 64 and N = 128 make 256 blocks: 8704 or 4608 bytes read, 32768 bytes written, in 128 or 256
    // steps. K must be a multiple of 32, which recordQuantPair checks first.
    const uint64_t bytes = uint64_t(k) * n * 4, blocks = uint64_t(k / 32) * n;
    TZ_ENSURE(storageBindingFits(*c.gpu, bytes) && blocks * (q8 ? 34 : 18) <= bt->len, Error::Unsupported);
    const uint64_t items = q8 ? blocks / 2 : blocks;
    TZ_ENSURE(fitsU32(items), Error::Unsupported);
    // One scratch serves every pair, so its contents last only until the next expansion. The
    // product that reads it has to be recorded before that.
    const BufRef scratch = TZ_TRY(c.matmul->dq_scratch.ensure(*c.gpu, bytes));
    DequantParams p;
    p.n = n;
    p.k = k;
    p.dst_row = n;
    p.count = uint32_t(items);
    const Operand out{scratch, bytes};
    TZ_TRY(recordConversion(c, f, dequant_kernel, q8 ? "q8_kmajor_to_f32" : "q4_kmajor_to_f32", operandOf(bt), out,
                            p));
    return out;
}

Status recordQuantPair(const Ctx& c, Frame& f, const Built& gemm, const MatmulConfig& cfg, const StepMatMulTiled& s,
                       DType bdt, size_t ci, std::optional<size_t> ai, std::optional<size_t> bi,
                       float beta) noexcept {
    // With an empty K there is nothing to expand, and recordPair applies beta to C.
    if (!ai) return recordPair(c, f, gemm, cfg, s, ci, ai, bi, beta, nullptr);
    const LentTile ct(c, s.c, ci, true), at(c, s.a, *ai, false), bt(c, s.b, *bi, false);
    TZ_ENSURE(ct.held() && at.held() && bt.held(), Error::ExecutionFailed);
    TZ_ENSURE(fitsBinding(c, {ct->len, at->len}), Error::Unsupported);
    const TileGeometry g = TZ_TRY(geometry(*ct, *at, *bt));
    TZ_ENSURE(g.k % 32 == 0, Error::Unsupported);
    const auto a_row = rowStride(*at, 4), c_row = rowStride(*ct, 4);
    TZ_ENSURE(a_row && c_row, Error::Unsupported);
    // A single row of A needs no row stride, so the kernel can read it as a plain vector of K
    // floats and skip the expansion. The two length checks keep its reads inside the tiles: K =
    // 256 and N = 100 need 8 * 100 * 34 = 27200 bytes of B and 1024 bytes of A.
    if (bdt == DType::q8_0 && g.m == 1 && storageBindingFits(*c.gpu, bt->len)) {
        TZ_ENSURE(uint64_t(g.k / 32) * g.n * 34 <= bt->len && g.k <= uint64_t(at->len) / 4, Error::Unsupported);
        const GemvParams p{g.k, g.n, 0, 0, s.alpha, beta};
        return recordGemvQ8(c, f, operandOf(at), operandOf(bt), operandOf(ct), p);
    }
    const Operand expanded = TZ_TRY(expandQuant(c, f, bt, bdt, g.k, g.n));
    // B's row stride is N, not the tile's own stride, because expandQuant writes packed rows.
    const MatMulParams p{g.m, g.n, g.k, 0, *a_row, g.n, *c_row, 0, s.alpha, beta, 0, 0};
    return recordGemm(c, f, gemm, cfg, operandOf(at), expanded, operandOf(ct), p);
}

// ---- f16 B ------------------------------------------------------------------

// A and B are widened into f32 scratch; an f16 C is accumulated over the K
// tiles in f32 and rounded once, after the last.
Status recordHalfPair(const Ctx& c, Frame& f, const Built& gemm, const MatmulConfig& cfg, const StepMatMulTiled& s,
                      DType cdt, size_t ci, std::optional<size_t> ai, std::optional<size_t> bi, float beta,
                      bool first, bool last) noexcept {
    Matmul& mm = *c.matmul;
    const LentTile ct(c, s.c, ci, true);
    TZ_ENSURE(ct.held(), Error::ExecutionFailed);
    const size_t ce = cdt == DType::f16 ? 2 : 4;
    const auto c_row = rowStride(*ct, ce);
    TZ_ENSURE(c_row && storageBindingFits(*c.gpu, ct->len), Error::Unsupported);
    // Counts the elements in the tile's whole buffer, so the f32 copy has the same layout and
    // c_row fits both.
    const uint64_t c_elems = ct->len / ce;
    Operand cop = operandOf(ct);
    if (cdt == DType::f16) {
        const uint64_t bytes = c_elems * 4;
        TZ_ENSURE(storageBindingFits(*c.gpu, bytes), Error::Unsupported);
        cop = Operand{TZ_TRY(mm.c_scratch.ensure(*c.gpu, bytes)), bytes};
        // C's old values matter only if beta is not zero, and only before the first K tile;
        // loading them again later would discard the sum so far. Writing the test as !(beta == 0)
        // also sends a NaN beta down this path.
        if (first && !(beta == 0.0f)) TZ_TRY(widenHalves(c, f, operandOf(ct), cop, c_elems));
    }
    MatMulParams p = paramsForC(*ct, *c_row, s.alpha, beta);
    if (!ai) {
        const Operand none = TZ_TRY(emptyOperand(c));
        TZ_TRY(recordGemm(c, f, gemm, cfg, none, none, cop, p));
    } else {
        const LentTile at(c, s.a, *ai, false), bt(c, s.b, *bi, false);
        TZ_ENSURE(at.held() && bt.held(), Error::ExecutionFailed);
        const TileGeometry g = TZ_TRY(geometry(*ct, *at, *bt));
        const auto a_row = rowStride(*at, 2), b_row = rowStride(*bt, 2);
        TZ_ENSURE(a_row && b_row, Error::Unsupported);
        // Each f16 takes 2 bytes and its f32 copy 4, so a 1024-byte row of 512 elements becomes
        // 2048 bytes, still with a stride of 512. Both sizes must fit a binding, since the
        // conversion binds the narrow tile and the wide copy together.
        const uint64_t a_bytes = at->len / 2 * 4, b_bytes = bt->len / 2 * 4;
        TZ_ENSURE(fitsBinding(c, {at->len, bt->len, a_bytes, b_bytes}), Error::Unsupported);
        const Operand aw{TZ_TRY(mm.a_scratch.ensure(*c.gpu, a_bytes)), a_bytes};
        const Operand bw{TZ_TRY(mm.dq_scratch.ensure(*c.gpu, b_bytes)), b_bytes};
        TZ_TRY(widenHalves(c, f, operandOf(at), aw, at->len / 2));
        TZ_TRY(widenHalves(c, f, operandOf(bt), bw, bt->len / 2));
        p.k = g.k;
        p.a_row = *a_row;
        p.b_row = *b_row;
        TZ_TRY(recordGemm(c, f, gemm, cfg, aw, bw, cop, p));
    }
    // Until this point an f16 C tile still holds its old values. Rounding after each K tile
    // instead would add an error per tile.
    if (cdt == DType::f16 && last) TZ_TRY(narrowToHalves(c, f, cop, operandOf(ct), c_elems));
    return ok();
}

// The batched, quantized and f16 roads: every tile pair through `pair`.
template <class Pair>
Status walkFixed(const Metas& m, const StepMatMulTiled& s, Pair&& pair) noexcept {
    // Finishes all K tiles of one C tile before starting the next, which the f16 road depends on
    // because its C scratch holds one tile's sum at a time. With three K tiles, first is true for
    // call 0 and last for call 2. With none, the single call that applies beta is both, so an f16
    // C is still loaded and written back.
    const size_t tiles = TZ_TRY(tileCount(m.c));
    const size_t k_tiles = m.a.tile_counts[m.a.rank - 1];
    for (size_t ci = 0; ci < tiles; ++ci) {
        size_t tk = 0;
        TZ_TRY(forEachKTile(m, ci, s.beta, [&](std::optional<size_t> ai, std::optional<size_t> bi, float beta) {
            const bool first = tk == 0, last = k_tiles == 0 || tk + 1 == k_tiles;
            ++tk;
            return pair(ci, ai, bi, beta, first, last);
        }));
    }
    return ok();
}

}  // namespace

Status recordGemm(const Ctx&, Frame& f, const Built& b, const MatmulConfig& cfg, Operand a, Operand bm, Operand cm,
                  const MatMulParams& p) noexcept {
    // One workgroup covers a bm by bn block of C, and partial blocks at the edges get a group of
    // their own: N = 100 with bn = 32 gives 4 groups across. An empty C records nothing and
    // succeeds.
    const uint64_t gx = ceilDiv(p.n, cfg.bn), gy = ceilDiv(p.m, cfg.bm);
    TZ_ENSURE(gx <= kMaxGroupsPerDim && gy <= kMaxGroupsPerDim, Error::Unsupported);
    if (gx == 0 || gy == 0) return ok();
    const BufRef bufs[3] = {a.buf, bm.buf, cm.buf};
    const uint64_t sizes[3] = {a.len, bm.len, cm.len};
    const uint32_t groups[3] = {uint32_t(gx), uint32_t(gy), 1};
    return f.recordCompute(b, bufs, sizes, {reinterpret_cast<const uint8_t*>(&p), sizeof p}, groups);
}

// The single path from a C tile to its dispatches, used both by walkF32 and by the timing runs,
// which pass private buffers and a frame of their own.
Status recordOutputTile(const Ctx& c, Frame& f, const Built& b, const MatmulConfig& cfg, const StepMatMulTiled& s,
                        const Metas& m, size_t ci, const PrivateOperands* priv) noexcept {
    return forEachKTile(m, ci, s.beta, [&](std::optional<size_t> ai, std::optional<size_t> bi, float beta) {
        return recordPair(c, f, b, cfg, s, ci, ai, bi, beta, priv);
    });
}

bool tilesAreMatrices(const TensorMeta& m) noexcept {
    // Written as d + 2 < size because size - 2 would wrap for ranks below 2. Tile shape {1, 128,
    // 128} passes and {2, 128, 128} does not.
    for (size_t d = 0; d + 2 < m.tile_shape.size(); ++d)
        if (m.tile_shape[d] > 1) return false;
    return true;
}

Status execMatMul(const Ctx& c, Frame& f, const StepMatMulTiled& s) noexcept {
    auto cm = c.store.meta(s.c);
    auto am = c.store.meta(s.a);
    auto bm = c.store.meta(s.b);
    TZ_ENSURE(cm && am && bm, Error::ExecutionFailed);
    const Metas m{*cm, *am, *bm};
    const DType bdt = m.b.dtype;
    if (bdt == DType::f16) {
        TZ_ENSURE(m.a.dtype == DType::f16 && (m.c.dtype == DType::f16 || m.c.dtype == DType::f32),
                  Error::Unsupported);
    } else {
        TZ_ENSURE(m.a.dtype == DType::f32 && m.c.dtype == DType::f32, Error::Unsupported);
        TZ_ENSURE(bdt == DType::f32 || bdt == DType::q8_0 || bdt == DType::q4_0, Error::Unsupported);
    }
    // Has to come before the configuration is chosen, since timing borrows C's tile 0. Types are
    // checked earlier, so an unsupported combination is refused even when C is empty.
    if (TZ_TRY(tileCount(m.c)) == 0) return ok();
    if (bdt == DType::f32 && m.c.rank == 2 && m.a.rank == 2 && m.b.rank == 2) {
        // May flush the frame to time configurations, so work recorded earlier can already be
        // submitted when this returns.
        const size_t idx = TZ_TRY(chooseConfig(c, f, s, m));
        return walkF32(c, f, s, m, idx);
    }
    // The f32 minimum is 3 because products with all three ranks equal to 2 have already returned.
    // What remains at rank 2 is a mismatch, such as a rank-3 A with a rank-2 C.
    TZ_TRY(checkBatchedRanks(m, bdt == DType::f32 ? 3 : 2));
    const size_t idx = TZ_TRY(fixedConfig(c));
    const GeneratedGemm& g = c.matmul->generated[idx];
    const Built gemm = TZ_TRY(c.pipes->get(g.desc, g.entry));
    switch (bdt) {
        case DType::f32:
            return walkFixed(m, s, [&](size_t ci, auto ai, auto bi, float beta, bool, bool) {
                return recordPair(c, f, gemm, g.cfg, s, ci, ai, bi, beta, nullptr);
            });
        case DType::f16:
            return walkFixed(m, s, [&](size_t ci, auto ai, auto bi, float beta, bool first, bool last) {
                return recordHalfPair(c, f, gemm, g.cfg, s, m.c.dtype, ci, ai, bi, beta, first, last);
            });
        default:
            return walkFixed(m, s, [&](size_t ci, auto ai, auto bi, float beta, bool, bool) {
                return recordQuantPair(c, f, gemm, g.cfg, s, bdt, ci, ai, bi, beta);
            });
    }
}

}  // namespace tazu::gpu_exec
