// One LSTM time step for a batch of rows, gates in the order input, forget,
// cell, output. f32 gates come from weights packed once (lstm_gemm.cpp); f16
// weights are read tile by tile in place, widened on the fly, once per block
// of up to 16 rows, with the gate columns split over the pool when the
// weights are large. The gate activations run sixteen lanes at a time where
// the kernel set offers it, eight otherwise.
#include <algorithm>
#include <cstring>

#include "backend/cpu/exec/conv_utils.h"
#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/lstm_internal.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/kernels/lstm_cell_update.h"
#include "storage/half.h"

namespace tazu::cpu {

namespace {

constexpr size_t kMaxInput = 2048;
constexpr size_t kMaxHidden = 1024;

float loadElem(const uint8_t* p, DType dt) noexcept {
    if (dt == DType::f32) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    uint16_t h;
    std::memcpy(&h, p, 2);
    return f16ToF32(h);
}

size_t elemBytes(DType dt) noexcept { return dt == DType::f32 ? 4 : 2; }

// n elements from p, widened to f32.
void loadRun(const uint8_t* p, DType dt, float* dst, size_t n) noexcept {
    if (dt == DType::f32) {
        std::memcpy(dst, p, n * 4);
        return;
    }
    for (size_t j = 0; j < n; ++j) dst[j] = loadElem(p + j * 2, dt);
}

// n f32 values to p in element type dt.
void storeRun(uint8_t* p, DType dt, const float* src, size_t n) noexcept {
    if (dt == DType::f32) {
        std::memcpy(p, src, n * 4);
        return;
    }
    for (size_t j = 0; j < n; ++j) {
        const uint16_t hv = f32ToF16(src[j]);
        std::memcpy(p + j * 2, &hv, 2);
    }
}

// Rows of the batch computed together, so each weight row is read once for all.
constexpr size_t kRowBlock = 16;
// Rows per block in the packed-weight form.
constexpr size_t kGemmRowBlock = 64;
// Gate columns per parallel work item.
constexpr size_t kColumnChunk = 256;

// Calls fn(p, i, col, w) for the run of w elements at column col of row i
// (p its bytes) of every tile holding rows [row0, row0 + rows) of a rank-2
// tensor len elements wide; each tile is borrowed once.
template <class Held, class Fn>
Status forRowRuns(const TensorStore& store, const TensorMeta& m, uint32_t id, size_t row0, size_t rows, size_t len,
                  Fn&& fn) noexcept {
    TZ_ENSURE(m.rank == 2 && m.shape.size() == 2 && row0 + rows <= m.shape[0] && len == m.shape[1],
              Error::InvalidArgument);
    TZ_ENSURE(m.tile_shape[0] != 0, Error::InvalidArgument);
    const size_t eb = elemBytes(m.dtype);
    for (size_t row = row0; row < row0 + rows;) {
        const size_t tr = row / m.tile_shape[0], first = tr * m.tile_shape[0];
        const size_t t_end = std::min(row0 + rows, first + m.tile_shape[0]);
        size_t col = 0;
        for (size_t tc = 0; tc < m.tile_counts[1]; ++tc) {
            Held t(store);
            TZ_TRY(t.acquire(id, tr, tc));
            const auto& r = t.ref();
            const size_t w = r.shape_mem[1];
            TZ_ENSURE(r.dtype == m.dtype && r.rank == 2 && t_end - first <= r.shape_mem[0] &&
                          r.strides_mem[1] == int64_t(eb) && r.strides_mem[0] > 0 && col + w <= len,
                      Error::InvalidArgument);
            for (size_t i = row; i < t_end; ++i) {
                const size_t off = (i - first) * size_t(r.strides_mem[0]);
                TZ_ENSURE(off + w * eb <= r.bytes.size(), Error::InvalidArgument);
                fn(r.bytes.data() + off, i - row0, col, w);
            }
            col += w;
        }
        TZ_ENSURE(col == len, Error::InvalidArgument);
        row = t_end;
    }
    return ok();
}

// Rows [row0, row0 + rows) of a rank-2 tensor (len = extent 1), widened to
// f32, rows len floats apart in dst.
Status loadRowsAsF32(const TensorStore& store, const TensorMeta& m, uint32_t id, size_t row0, size_t rows,
                     float* dst, size_t len) noexcept {
    auto load = [&](const uint8_t* p, size_t r, size_t col, size_t w) { loadRun(p, m.dtype, dst + r * len + col, w); };
    return forRowRuns<HeldConstTile>(store, m, id, row0, rows, len, load);
}

Status loadVecAsF32(const TensorStore& store, const TensorMeta& m, uint32_t id, float* dst, size_t len) noexcept {
    TZ_ENSURE(m.rank == 1 && m.shape.size() == 1 && m.shape[0] == len, Error::InvalidArgument);
    const size_t eb = elemBytes(m.dtype);
    size_t col = 0;
    for (size_t t = 0; t < m.tile_counts[0]; ++t) {
        HeldConstTile h(store);
        TZ_TRY(h.acquire(id, t, 0));
        const TileRefConst& r = h.ref();
        const size_t w = r.shape_mem[0];
        TZ_ENSURE(r.dtype == m.dtype && col + w <= len && w * eb <= r.bytes.size(), Error::InvalidArgument);
        loadRun(r.bytes.data(), m.dtype, dst + col, w);
        col += w;
    }
    TZ_ENSURE(col == len, Error::InvalidArgument);
    return ok();
}

// acc[r][n] += Σ_k v[r][k]·W[k, n] for the `rows` rows of v (row stride k_dim)
// and the columns [n_lo, n_hi), tile by tile; a weight row is read once for
// all rows, and a zero v[r][k] skips it for that row.
Status accumMatVecTiled(const TensorStore& store, const TensorMeta& m, uint32_t id, const float* v, size_t k_dim,
                        size_t rows, float* acc, size_t n_dim, size_t n_lo, size_t n_hi) noexcept {
    TZ_ENSURE(m.rank == 2 && m.shape[0] == k_dim && m.shape[1] == n_dim, Error::InvalidArgument);
    TZ_ENSURE(m.tile_shape[1] != 0, Error::InvalidArgument);
    const size_t eb = elemBytes(m.dtype);
    const size_t tc_lo = n_lo / m.tile_shape[1], tc_hi = std::min(m.tile_counts[1], ceilDivSz(n_hi, m.tile_shape[1]));
    float wrow[4 * kMaxHidden];
    for (size_t tr = 0; tr < m.tile_counts[0]; ++tr) {
        for (size_t tc = tc_lo; tc < tc_hi; ++tc) {
            HeldConstTile h(store);
            TZ_TRY(h.acquire(id, tr, tc));
            const TileRefConst& r = h.ref();
            const size_t t_rows = r.shape_mem[0], cols = r.shape_mem[1];
            const size_t k0 = tr * m.tile_shape[0], n0 = tc * m.tile_shape[1];
            TZ_ENSURE(r.dtype == m.dtype && r.rank == 2 && r.strides_mem[1] == int64_t(eb) && r.strides_mem[0] > 0,
                      Error::InvalidArgument);
            TZ_ENSURE(n0 + cols <= n_dim && k0 + t_rows <= k_dim, Error::InvalidArgument);
            const size_t rs = size_t(r.strides_mem[0]);
            TZ_ENSURE(t_rows == 0 || (t_rows - 1) * rs + cols * eb <= r.bytes.size(), Error::InvalidArgument);
            // The part of the tile's columns inside [n_lo, n_hi).
            const size_t j0 = std::max(n0, n_lo) - n0, j1 = std::min(n0 + cols, n_hi) - n0;
            if (j0 >= j1) continue;
            for (size_t i = 0; i < t_rows; ++i) {
                const uint8_t* row = r.bytes.data() + i * rs;
                const float* w;
                if (m.dtype == DType::f32) {
                    w = reinterpret_cast<const float*>(row);
                } else {
                    const uint16_t* hw = reinterpret_cast<const uint16_t*>(row);
                    for (size_t j = j0; j < j1; ++j) wrow[j] = f16ToF32(hw[j]);
                    w = wrow;
                }
                for (size_t b = 0; b < rows; ++b) {
                    const float vk = v[b * k_dim + k0 + i];
                    if (vk == 0.0f) continue;
                    axpyF32(acc + b * n_dim + n0 + j0, w + j0, vk, j1 - j0);
                }
            }
        }
    }
    return ok();
}

// Writes [h' | c'] as rows [row0, row0 + rows) of the [B, 2H] state (h and
// c rows hidden floats apart).
Status storeRowsState(const TensorStore& store, const TensorMeta& m, uint32_t id, size_t row0, size_t rows,
                      const float* h, const float* c, size_t hidden) noexcept {
    const size_t eb = elemBytes(m.dtype);
    // A run of h', then a run of c'.
    auto store_run = [&](uint8_t* p, size_t r, size_t col, size_t w) {
        const size_t wh = col < hidden ? std::min(w, hidden - col) : 0;
        storeRun(p, m.dtype, h + r * hidden + col, wh);
        if (w > wh) storeRun(p + wh * eb, m.dtype, c + r * hidden + (col + wh - hidden), w - wh);
    };
    return forRowRuns<HeldMutTile>(store, m, id, row0, rows, 2 * hidden, store_run);
}

// Hidden units per item of the parallel cell update (a multiple of 8), and
// the units of a block below which the update stays on the calling thread.
constexpr size_t kCellChunk = 128;
constexpr size_t kCellParallelUnits = 2048;

// The cell update of a block's rows, split into chunks of hidden units.
struct CellTask {
    float* gates;
    const float* c_prev;
    float* h_new;
    float* c_new;
    size_t hidden, per_row;
    LstmCellUpdateFn* update;

    static void run(void* ctx, uint64_t start, uint64_t end, uint64_t) {
        const auto& t = *static_cast<const CellTask*>(ctx);
        for (uint64_t i = start; i < end; ++i) {
            const size_t r = i / t.per_row, j0 = (i % t.per_row) * kCellChunk;
            const size_t w = std::min(kCellChunk, t.hidden - j0), H = t.hidden;
            // Gate columns j0.. of each of the four gates, read through a row
            // view whose gate stride stays H.
            t.update(t.gates + r * 4 * H + j0, H, t.c_prev + r * H + j0, t.h_new + r * H + j0,
                            t.c_new + r * H + j0, w);
        }
    }
};

bool rank2(const TensorMeta& m) noexcept { return m.rank == 2 && m.shape.size() == 2 && m.tile_counts.size() == 2; }

}  // namespace

namespace {

// The gates of one block of rows, columns split over the pool.
struct GateTask {
    const TensorStore* store;
    const TensorMeta* wih;
    const TensorMeta* whh;
    uint32_t w_ih, w_hh;
    const float* x;
    const float* h;
    float* gates;
    size_t rows, in, hidden;
    TaskErrors errors;

    static void run(void* ctx, uint64_t start, uint64_t end, uint64_t) {
        auto& t = *static_cast<GateTask*>(ctx);
        if (start >= end || t.errors.stopped()) return;
        const size_t n = 4 * t.hidden;
        const size_t lo = start * kColumnChunk, hi = std::min(n, end * kColumnChunk);
        Status s = accumMatVecTiled(*t.store, *t.wih, t.w_ih, t.x, t.in, t.rows, t.gates, n, lo, hi);
        if (s) s = accumMatVecTiled(*t.store, *t.whh, t.w_hh, t.h, t.hidden, t.rows, t.gates, n, lo, hi);
        if (!s) t.errors.fail(s.error());
    }
};

}  // namespace

Status execLSTMCellFused(const ConvExecCtx& ctx, const StepLSTMCellFused& s, TensorStore store) noexcept {
    Allocator& allocator = *ctx.allocator;
    ThreadPool* pool = ctx.pool;
    const size_t thread_count = ctx.thread_count;
    const TensorMeta out = TZ_TRY(store.meta(s.out_state));
    const TensorMeta x = TZ_TRY(store.meta(s.x));
    const TensorMeta hp = TZ_TRY(store.meta(s.h_prev));
    const TensorMeta cp = TZ_TRY(store.meta(s.c_prev));
    const TensorMeta wih = TZ_TRY(store.meta(s.w_ih));
    const TensorMeta whh = TZ_TRY(store.meta(s.w_hh));
    const DType dt = out.dtype;
    TZ_ENSURE(dt == DType::f32 || dt == DType::f16, Error::Unsupported);
    for (const TensorMeta* m : {&x, &hp, &cp, &wih, &whh}) TZ_ENSURE(m->dtype == dt, Error::InvalidArgument);
    for (const TensorMeta* m : {&out, &x, &hp, &cp, &wih, &whh}) TZ_ENSURE(rank2(*m), Error::InvalidArgument);
    const size_t B = x.shape[0], I = x.shape[1], H = hp.shape[1];
    TZ_ENSURE(B && I && H && I <= kMaxInput && H <= kMaxHidden, Error::InvalidArgument);
    TZ_ENSURE(wih.shape[0] == I && wih.shape[1] == 4 * H && whh.shape[0] == H && whh.shape[1] == 4 * H,
              Error::InvalidArgument);
    TZ_ENSURE(hp.shape[0] == B && cp.shape[0] == B && cp.shape[1] == H && out.shape[0] == B && out.shape[1] == 2 * H,
              Error::InvalidArgument);
    TZ_ENSURE(s.b_ih.has_value() == s.b_hh.has_value(), Error::InvalidArgument);

    // Working rows of one block: biases, gates, inputs, previous and new states.
    // They live in the backend's GEMM buffer when it is large enough (no
    // mapping per run); the rows kernel and the f16 path use no other scratch.
    const bool gemm = lstmGemmUsable(ctx, dt);
    const size_t per_row = 4 * H + I + 4 * H;
    size_t rb = std::min<size_t>(B, gemm ? kGemmRowBlock : kRowBlock);
    SerialScratch serial;
    Buf<float> own;
    float* work = nullptr;
    if (auto lent = serial.get(ctx); lent && lent->size() / sizeof(float) >= 8 * H + per_row) {
        rb = std::min(rb, (lent->size() / sizeof(float) - 8 * H) / per_row);
        work = reinterpret_cast<float*>(lent->data());
    } else {
        TZ_TRY(own.init(allocator, 8 * H + rb * per_row));
        work = own.data();
    }
    float* b_sum = work;
    float* b_hh = b_sum + 4 * H;
    float* gates = b_hh + 4 * H;
    float* xr = gates + rb * 4 * H;
    float* h_prev = xr + rb * I;
    float* c_prev = h_prev + rb * H;
    float* h_new = c_prev + rb * H;
    float* c_new = h_new + rb * H;
    const bool biased = s.b_ih.has_value();
    if (biased) {
        const TensorMeta bi = TZ_TRY(store.meta(*s.b_ih));
        const TensorMeta bh = TZ_TRY(store.meta(*s.b_hh));
        for (const TensorMeta* m : {&bi, &bh})
            TZ_ENSURE(m->dtype == dt && m->rank == 1 && m->shape.size() == 1 && m->shape[0] == 4 * H &&
                          m->tile_counts.size() == 1,
                      Error::InvalidArgument);
        TZ_TRY(loadVecAsF32(store, bi, *s.b_ih, b_sum, 4 * H));
        TZ_TRY(loadVecAsF32(store, bh, *s.b_hh, b_hh, 4 * H));
        for (size_t j = 0; j < 4 * H; ++j) b_sum[j] = b_sum[j] + b_hh[j];
    }
    const size_t chunks = ceilDivSz(4 * H, kColumnChunk);
    LstmCellUpdateFn* update = ctx.matmul_f32.lstm_cell_update;
    if (!update) update = &k_lib::lstm::cellUpdate<8>;
    for (size_t b0 = 0; b0 < B; b0 += rb) {
        const size_t rows = std::min(rb, B - b0);
        TZ_TRY(loadRowsAsF32(store, x, s.x, b0, rows, xr, I));
        TZ_TRY(loadRowsAsF32(store, hp, s.h_prev, b0, rows, h_prev, H));
        TZ_TRY(loadRowsAsF32(store, cp, s.c_prev, b0, rows, c_prev, H));
        for (size_t r = 0; r < rows; ++r) {
            if (biased) std::memcpy(gates + r * 4 * H, b_sum, 4 * H * sizeof(float));
            else std::memset(gates + r * 4 * H, 0, 4 * H * sizeof(float));
        }
        bool updated = false;
        if (gemm) {
            updated = TZ_TRY(lstmGatesGemm(ctx, store, {&wih, &whh, s.w_ih, s.w_hh}, xr, h_prev, gates, rows, I, H,
                                           {update, c_prev, h_new, c_new}));
        } else {
            GateTask task{&store, &wih, &whh, s.w_ih, s.w_hh, xr, h_prev, gates, rows, I, H, {}};
            // Splitting pays once the weights are large.
            const bool parallel = pool && thread_count >= 2 && chunks >= 2 && (I + H) * H >= 65536;
            runItems(pool, parallel, &task, chunks, 1, GateTask::run);
            TZ_TRY(task.errors.result());
        }
        CellTask cell{gates, c_prev, h_new, c_new, H, ceilDivSz(H, kCellChunk), update};
        const size_t cell_items = updated ? 0 : rows * cell.per_row;
        runItems(pool, thread_count >= 2 && cell_items >= 2 && rows * H >= kCellParallelUnits, &cell, cell_items, 1,
                 CellTask::run);
        TZ_TRY(storeRowsState(store, out, s.out_state, b0, rows, h_new, c_new, H));
    }
    return ok();
}

}  // namespace tazu::cpu
