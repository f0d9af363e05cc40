// Shared pieces of the CPU matrix-product executors: the backend values they
// run with, the routing of one tile product to a kernel entry, the
// half-precision tile product, and the per-worker scratch.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/registry/kernel_sets.h"
#include "core/errors.h"
#include "core/tensor_store.h"
#include "core/utils.h"

namespace tazu::cpu::mm {

// Size of one worker's GEMM buffer, and of the buffer a context without
// per-worker buffers takes for one tile product.
inline constexpr size_t kFallbackScratchBytes = 2228224;
inline constexpr size_t kScratchAlign = 32;

struct MatmulCtx {
    Allocator* allocator = nullptr;
    ThreadPool* pool = nullptr;
    size_t thread_count = 1;
    F32Kernels matmul_f32{};
    QuantKernels matmul_qx0{};
    MatvecKernels matvec{};
    MatmulScratch scratch;
    PackArea* pack = nullptr;  // none: the shared panels are allocated per product
    // The chosen tier's table, whose other size classes serve tiles the
    // copied sets cannot cover; none: the library build's candidates.
    const DispatchTable* tier = nullptr;
    // The program's weights outgrow the last-level cache: one-row products
    // mark B read once (MatMulParams::b_once).
    bool stream_b = false;
};

// The size class of the context's width covering a (k, n) tile.
std::optional<F32Kernels> f32Variant(const MatmulCtx& cx, size_t k, size_t n) noexcept;
std::optional<QuantKernels> quantVariant(const MatmulCtx& cx, size_t k, size_t n) noexcept;

// The scratch of one worker: its own buffer, or (serial paths of a context
// without per-worker buffers) a buffer allocated for one tile product.
class ScratchHold {
public:
    ScratchHold(const MatmulCtx& cx, size_t worker) noexcept;
    ~ScratchHold() { dropFallback(); }
    ScratchHold(const ScratchHold&) = delete;
    ScratchHold& operator=(const ScratchHold&) = delete;

    size_t capacity() const noexcept;
    // ExecutionFailed when the fallback buffer cannot be allocated.
    Result<std::span<uint8_t>> get() noexcept;
    // Frees a fallback buffer (after each tile product).
    void dropFallback() noexcept;

private:
    Allocator* allocator_;
    std::span<uint8_t> own_;
    uint8_t* fallback_ = nullptr;
};

// Bytes of an f32 or f16 element; InvalidArgument for any other type.
inline Result<size_t> elemBytes(DType t) noexcept {
    switch (t) {
        case DType::f32: return size_t(4);
        case DType::f16: return size_t(2);
        default: return fail(Error::InvalidArgument);
    }
}

// A borrowed tile must have the extents the grid gives it and hold them.
// Tiles are borrowed by linear index, so a matrix may carry leading axes of
// size 1 (a prompt's [1, S, K]).
template <class Ref>
Status checkTile(const Ref& t, size_t rows, size_t cols, DType dt = DType::f32) noexcept {
    TZ_ENSURE(t.rank >= 2 && t.rank <= kTileRefRank && t.dtype == dt, Error::InvalidArgument);
    for (size_t d = 0; d + 2 < t.rank; ++d) TZ_ENSURE(t.shape_mem[d] == 1, Error::InvalidArgument);
    TZ_ENSURE(t.shape_mem[t.rank - 2] == rows && t.shape_mem[t.rank - 1] == cols, Error::InvalidArgument);
    const size_t need = TZ_TRY(checkedMul(TZ_TRY(checkedMul(rows, cols)), TZ_TRY(elemBytes(dt))));
    TZ_ENSURE(t.bytes.size() >= need, Error::InvalidArgument);
    return ok();
}

// A buffer all the workers of a step share, from the backend's area when it
// has one, else for this step.
class SlabHold {
public:
    SlabHold(const MatmulCtx& cx) noexcept : cx_(cx) {}
    ~SlabHold() {
        if (own_) cx_.allocator->free(own_, len_, 64);
    }
    SlabHold(const SlabHold&) = delete;
    SlabHold& operator=(const SlabHold&) = delete;

    Result<uint8_t*> get(size_t bytes) noexcept {
        if (cx_.pack) return cx_.pack->reserve(*cx_.allocator, bytes);
        TZ_ENSURE(cx_.allocator, Error::ExecutionFailed);
        own_ = cx_.allocator->alloc<uint8_t>(bytes, 64);
        TZ_ENSURE(own_, Error::ExecutionFailed);
        len_ = bytes;
        return own_;
    }

private:
    const MatmulCtx& cx_;
    uint8_t* own_ = nullptr;
    size_t len_ = 0;
};

// Whether a worker runs its items [start, end): it has some, no worker has
// failed yet, and it has its own buffer (items of a worker without one would
// be lost, so that fails the step).
inline bool workerMayRun(const MatmulCtx& cx, TaskErrors& errors, uint64_t start, uint64_t end,
                         uint64_t worker) noexcept {
    if (start >= end || errors.stopped()) return false;
    if (worker >= cx.scratch.size()) {
        errors.fail(Error::InvalidArgument);
        return false;
    }
    return true;
}

// The B rows a worker packs next, handed out in equal shares to the kernel
// calls on the tile before them: the kernels ask for them a few lines per
// block of steps, so the memory streams while they compute. The rows may lie
// in a few ranges (a block of several K tiles); a share ends with its range.
struct Ahead {
    static constexpr size_t kMaxRanges = 8;
    const uint8_t* at[kMaxRanges] = {};
    size_t len[kMaxRanges] = {};
    size_t ranges = 0, cur = 0, per = 0;

    void clear() noexcept { ranges = cur = per = 0; }
    // Ranges past kMaxRanges are not asked for.
    void add(const uint8_t* p, size_t bytes) noexcept {
        if (ranges == kMaxRanges) return;
        at[ranges] = p;
        len[ranges++] = bytes;
    }
    // The ranges added, over `calls` kernel calls.
    void share(size_t calls) noexcept {
        size_t bytes = 0;
        for (size_t r = 0; r < ranges; ++r) bytes += len[r];
        const size_t c = std::max<size_t>(calls, 1);
        per = ((bytes + c - 1) / c + 63) / 64 * 64;
    }
    void aim(const uint8_t* p, size_t bytes, size_t calls) noexcept {
        clear();
        add(p, bytes);
        share(calls);
    }
    void give(MatMulParams& p) noexcept {
        while (cur < ranges && len[cur] == 0) ++cur;
        if (cur == ranges) return;
        const size_t n = std::min(per, len[cur]);
        p.b_next = at[cur];
        p.b_next_len = n;
        at[cur] += n;
        len[cur] -= n;
    }
};

inline bool isMatvecShape(size_t rows) noexcept { return rows == 1; }
// The direct q8_0 matrix-vector kernel pays off from 65,536 weights per tile
// when another thread exists; an overflowing product counts as not direct.
bool shouldUseQ8DirectMatvec(size_t threads, size_t rows, size_t k, size_t n) noexcept;
inline float effectiveBeta(float beta, size_t ti_k) noexcept { return ti_k == 0 ? beta : 1.0f; }

// Element-type combinations with a kernel: B f32 with A and C f32; B f16 with
// A f16 and C f16 or f32; B q4_0/q8_0 with A and C f32. Anything else is
// Unsupported.
Status checkOperandTypes(DType a, DType b, DType c) noexcept;

enum class Route : uint8_t {
    matvec_f32,
    matvec_f16,
    q8_direct,
    f32_packed,
    f32_sub_blocked,
    f16_packed,
    quant_packed,
    quant_in_place,
};

struct RouteChoice {
    Route route = Route::f32_packed;
    DType b_dt = DType::f32;
    F32Kernels f32{};
    QuantKernels quant{};
};

struct RouteQuery {
    DType b_dt = DType::f32;
    DType c_dt = DType::f32;
    bool one_row = false;  // matrix-vector kernels for f32 and f16 B
    size_t q8_rows = 0;    // rows tested for the direct q8_0 kernel; 0: never direct
    size_t k = 0, n = 0;
    bool sub_block_f32 = true;  // oversized f32 B: sub-blocks, else a registry variant
    size_t rows = 0;            // the most rows of any C tile served; 0: not known
};

// Quantized products of at most this many rows read B in place when the set
// can (the same bits as packing it, without the packed copy).
inline constexpr size_t kInPlaceRows = 4;
MatmulQInPlaceFn* inPlaceKernel(const QuantKernels& ks, DType b_dt) noexcept;

Result<RouteChoice> chooseRoute(const MatmulCtx& cx, const RouteQuery& q, size_t scratch_len) noexcept;
inline bool routeNeedsScratch(Route r) noexcept {
    return r != Route::matvec_f32 && r != Route::matvec_f16 && r != Route::q8_direct && r != Route::quant_in_place;
}

// Packs B into the start of the scratch for the packed routes (once per
// group and K tile); nothing for the others.
Status prepareB(const RouteChoice& rc, std::span<uint8_t> scratch, std::span<const uint8_t> b, size_t k,
                size_t n) noexcept;

// One K step of one output tile with B already prepared.
Status runTile(const MatmulCtx& cx, const RouteChoice& rc, std::span<uint8_t> scratch, const MatMulParams& p,
               DType c_dt, std::span<uint8_t> c, std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;

// (m, n, k) of a K step from the tiles' last two axes. Every other extent
// must be 1, the extents must agree, the element types must be the tensors'
// and every tile must hold the bytes the kernels will touch.
Result<MatMulParams> tileParams(const TileRefMut& c, const TileRefConst& a, const TileRefConst& b, DType a_dt,
                                DType b_dt, DType c_dt, float alpha, float beta) noexcept;

// Half-precision tile product on a B already packed to f32: A binary16,
// C f32 or f16 (widened, accumulated in f32 and rounded back).
Status runF16TilePackedB(const F32Kernels& ks, std::span<uint8_t> scratch, const float* packed_b,
                         size_t packed_b_len, const MatMulParams& p, DType c_dt, std::span<uint8_t> c,
                         std::span<const uint8_t> a) noexcept;
// The same with A already packed to f32 for the set (rows kc apart, as
// pack_a_tile_f16_to_packed_f32 of the whole tile lays them out): the same
// kernel calls and bits, without packing A again for every column tile.
Status runF16TilePackedAB(const F32Kernels& ks, std::span<uint8_t> scratch, const float* packed_b,
                          size_t packed_b_len, std::span<const float> packed_a, const MatMulParams& p, DType c_dt,
                          std::span<uint8_t> c) noexcept;

// Quantized-A area of one K tile for the accumulating q8_0 kernel:
// (K tile width / 32) × 36 bytes rounded up to 32.
size_t quantizedABytes(size_t k_tile_width) noexcept;

Status execMatMulTiledBatched(const MatmulCtx& cx, const TensorStore& store, const StepMatMulTiled& s,
                              const TensorMeta& c_meta, const TensorMeta& a_meta, const TensorMeta& b_meta) noexcept;
// Items per chunk of the 2-D parallel path: at most 32, at most the row
// tiles, and where possible a divisor of them so a chunk stays in one column.
size_t matmul2DGrain(size_t items, size_t row_tiles, size_t threads) noexcept;

// The f32 2-D product as one blocked GEMM, or streamed over B when C is one
// row tile (matmul_blocked.cpp): taken for a B f32 whose tiles line up with
// C's and with the set's panels.
bool blockedF32Applies(const MatmulCtx& cx, const TensorMeta& c, const TensorMeta& a, const TensorMeta& b) noexcept;
// `matrix_rows`: the rows of each matrix when A and C stack several (each
// ends in a row tile of its own); 0 for one matrix.
Status execBlockedF32(const MatmulCtx& cx, const TensorStore& store, const StepMatMulTiled& s, const TensorMeta& c,
                      const TensorMeta& a, bool parallel, size_t matrix_rows = 0) noexcept;

// Work items of the streamed paths for `col_tiles` column tiles and
// `row_tiles` row tiles: runs of neighbouring column tiles, about eight per
// worker and claimed in turn, so a worker slowed by other work on its core
// leaves its later runs to the others (the last runs, short, end close
// together) while each run still reads contiguous stretches of B.
inline size_t streamRanges(size_t col_tiles, size_t row_tiles, size_t threads) noexcept {
    const size_t want = 8 * threads / (row_tiles == 0 ? 1 : row_tiles);
    return want == 0 ? 1 : (want < col_tiles ? want : col_tiles);
}

// A product with a q8_0 / q4_0 B and C one row tile of at most
// kInPlaceRows rows, streamed over B in stored order with B read in place
// (matmul_quant_stream.cpp): taken when the sets can read B in place.
bool quantStreamApplies(const MatmulCtx& cx, const TensorMeta& c, const TensorMeta& a, const TensorMeta& b) noexcept;
// A product as a walk takes it: the step and its operands (as matrices for
// the 2-D walks).
struct ProductOperands {
    StepMatMulTiled s;
    TensorMeta c, a, b;
};
// Several such products (each quantStreamApplies) run as one job when
// `parallel`: their ranges claimed in turn from one count, so the workers
// finish one product's ranges while others start the next's.
inline constexpr size_t kMaxStreamGroup = kMaxProductGroup;

// The items of a job of several products in one count, each product's in
// order: product p's are [first[p], first[p] + its count).
struct JobItems {
    size_t first[kMaxStreamGroup + 1] = {};
    size_t products = 0;

    // Adds the next product's `count` items; false past the group's size.
    bool add(size_t count) noexcept {
        if (products == kMaxStreamGroup || __builtin_add_overflow(first[products], count, &first[products + 1]))
            return false;
        ++products;
        return true;
    }
    size_t total() const noexcept { return first[products]; }
    // The product item i belongs to (i below total()).
    size_t owner(size_t i) const noexcept {
        size_t p = 0;
        while (p + 1 < products && i >= first[p + 1]) ++p;
        return p;
    }
};
Status execQuantStreams(const MatmulCtx& cx, const TensorStore& store, std::span<const ProductOperands> products,
                        bool parallel) noexcept;

// A batched product with an f16 B and C rows of more than one: the grouped
// walk, which converts each B tile once for all the row tiles
// (matmul_batched.cpp).
bool halfGroupedApplies(const TensorMeta& c, const TensorMeta& b) noexcept;
// Products of one A (each halfGroupedApplies, operands of full rank) as one
// job: their items in one count, each product's in order, A packed once.
Status execHalfProductGroup(const MatmulCtx& cx, const TensorStore& store,
                            std::span<const ProductOperands> products) noexcept;

// A one-row product with an f16 A and B, streamed over B in stored order
// with the matrix-vector kernels (matmul_half_stream.cpp).
bool halfStreamApplies(const MatmulCtx& cx, const TensorMeta& c, const TensorMeta& a, const TensorMeta& b) noexcept;
Status execHalfStream(const MatmulCtx& cx, const TensorStore& store, const StepMatMulTiled& s, const TensorMeta& c,
                      const TensorMeta& a, const TensorMeta& b, bool parallel) noexcept;

// A product of many rows with a q8_0 / q4_0 B, whose 2-D walk quantises A
// once for every column tile (matmul_2d.cpp). Not taken for a q8_0 B when a
// C tile would get the direct q8_0 kernel in the batched walk, which the 2-D
// walk gives to one-row products only: the two walks must agree in bits.
bool quantRowsApply(const MatmulCtx& cx, const TensorMeta& c, const TensorMeta& b) noexcept;

// Whether a product of `items` C tiles runs on the pool: a pool, two
// threads and a buffer for each, and two tiles at least.
inline bool pooled(const MatmulCtx& cx, size_t items) noexcept {
    return cx.pool && cx.thread_count >= 2 && items >= 2 && cx.scratch.size() >= cx.thread_count;
}

// C, A and B as the 2-D walks take them: matrices whose extents and tile
// counts fit one another, element types the products take.
Status check2D(const TensorMeta& c, const TensorMeta& a, const TensorMeta& b) noexcept;

// `matrix_rows` as for execBlockedF32: A and C stack matrices of that many
// rows, each in its own row tiles, over the one B.
Status execMatMulTiled2D(const MatmulCtx& cx, const TensorStore& store, const StepMatMulTiled& s,
                         const TensorMeta& c_meta, const TensorMeta& a_meta, const TensorMeta& b_meta,
                         size_t matrix_rows = 0) noexcept;

}  // namespace tazu::cpu::mm
