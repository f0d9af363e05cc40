// One LSTM time step for a batch of rows, gates in the order input, forget,
// cell, output. Weights are read tile by tile in place (f16 widened on the
// fly) and every working row lives in fixed buffers, so nothing is allocated.
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/kernels/fast_math.h"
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

// Row `row` of a rank-2 tensor (len = extent 1), widened to f32.
Status loadRowAsF32(const TensorStore& store, const TensorMeta& m, uint32_t id, size_t row, float* dst,
                    size_t len) noexcept {
    TZ_ENSURE(m.rank == 2 && m.shape.size() == 2 && row < m.shape[0] && len == m.shape[1], Error::InvalidArgument);
    TZ_ENSURE(m.tile_shape[0] != 0, Error::InvalidArgument);
    const size_t tr = row / m.tile_shape[0], eb = elemBytes(m.dtype);
    size_t col = 0;
    for (size_t tc = 0; tc < m.tile_counts[1]; ++tc) {
        HeldConstTile t(store);
        TZ_TRY(t.acquire(id, tr, tc));
        const TileRefConst& r = t.ref();
        const size_t lr = row - tr * m.tile_shape[0], w = r.shape_mem[1];
        TZ_ENSURE(r.dtype == m.dtype && r.rank == 2 && lr < r.shape_mem[0] && r.strides_mem[1] == int64_t(eb) &&
                      r.strides_mem[0] > 0 && col + w <= len,
                  Error::InvalidArgument);
        const size_t off = lr * size_t(r.strides_mem[0]);
        TZ_ENSURE(off + w * eb <= r.bytes.size(), Error::InvalidArgument);
        for (size_t j = 0; j < w; ++j) dst[col + j] = loadElem(r.bytes.data() + off + j * eb, m.dtype);
        col += w;
    }
    TZ_ENSURE(col == len, Error::InvalidArgument);
    return ok();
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
        for (size_t j = 0; j < w; ++j) dst[col + j] = loadElem(r.bytes.data() + j * eb, m.dtype);
        col += w;
    }
    TZ_ENSURE(col == len, Error::InvalidArgument);
    return ok();
}

// acc[n] += Σ_k v[k]·W[k, n], tile by tile; rows whose v[k] is zero are skipped.
Status accumMatVecTiled(const TensorStore& store, const TensorMeta& m, uint32_t id, const float* v, size_t k_dim,
                        float* acc, size_t n_dim) noexcept {
    TZ_ENSURE(m.rank == 2 && m.shape[0] == k_dim && m.shape[1] == n_dim, Error::InvalidArgument);
    const size_t eb = elemBytes(m.dtype);
    for (size_t tr = 0; tr < m.tile_counts[0]; ++tr) {
        for (size_t tc = 0; tc < m.tile_counts[1]; ++tc) {
            HeldConstTile h(store);
            TZ_TRY(h.acquire(id, tr, tc));
            const TileRefConst& r = h.ref();
            const size_t rows = r.shape_mem[0], cols = r.shape_mem[1];
            const size_t k0 = tr * m.tile_shape[0], n0 = tc * m.tile_shape[1];
            TZ_ENSURE(r.dtype == m.dtype && r.rank == 2 && r.strides_mem[1] == int64_t(eb) && r.strides_mem[0] > 0,
                      Error::InvalidArgument);
            TZ_ENSURE(n0 + cols <= n_dim && k0 + rows <= k_dim, Error::InvalidArgument);
            const size_t rs = size_t(r.strides_mem[0]);
            TZ_ENSURE(rows == 0 || (rows - 1) * rs + cols * eb <= r.bytes.size(), Error::InvalidArgument);
            for (size_t i = 0; i < rows; ++i) {
                const float vk = v[k0 + i];
                if (vk == 0.0f) continue;
                const uint8_t* row = r.bytes.data() + i * rs;
                float* a = acc + n0;
                if (m.dtype == DType::f32) {
                    const float* w = reinterpret_cast<const float*>(row);
                    for (size_t j = 0; j < cols; ++j) a[j] = a[j] + vk * w[j];
                } else {
                    const uint16_t* w = reinterpret_cast<const uint16_t*>(row);
                    for (size_t j = 0; j < cols; ++j) a[j] = a[j] + vk * f16ToF32(w[j]);
                }
            }
        }
    }
    return ok();
}

// Writes [h' | c'] as row `row` of the [B, 2H] state.
Status storeRowState(const TensorStore& store, const TensorMeta& m, uint32_t id, size_t row, const float* h,
                     const float* c, size_t hidden) noexcept {
    TZ_ENSURE(m.rank == 2 && row < m.shape[0] && m.shape[1] == 2 * hidden, Error::InvalidArgument);
    const size_t tr = row / m.tile_shape[0], eb = elemBytes(m.dtype);
    size_t col = 0;
    for (size_t tc = 0; tc < m.tile_counts[1]; ++tc) {
        HeldMutTile t(store);
        TZ_TRY(t.acquire(id, tr, tc));
        const TileRefMut& r = t.ref();
        const size_t lr = row - tr * m.tile_shape[0], w = r.shape_mem[1];
        TZ_ENSURE(r.dtype == m.dtype && r.rank == 2 && lr < r.shape_mem[0] && r.strides_mem[1] == int64_t(eb) &&
                      col + w <= 2 * hidden && w <= 2 * kMaxHidden,
                  Error::InvalidArgument);
        const size_t off = lr * size_t(r.strides_mem[0]);
        TZ_ENSURE(off + w * eb <= r.bytes.size(), Error::InvalidArgument);
        for (size_t j = 0; j < w; ++j) {
            const size_t k = col + j;
            const float v = k < hidden ? h[k] : c[k - hidden];
            uint8_t* p = r.bytes.data() + off + j * eb;
            if (m.dtype == DType::f32) {
                std::memcpy(p, &v, 4);
            } else {
                const uint16_t hv = f32ToF16(v);
                std::memcpy(p, &hv, 2);
            }
        }
        col += w;
    }
    TZ_ENSURE(col == 2 * hidden, Error::InvalidArgument);
    return ok();
}

bool rank2(const TensorMeta& m) noexcept { return m.rank == 2 && m.shape.size() == 2 && m.tile_counts.size() == 2; }

}  // namespace

Status execLSTMCellFused(const StepLSTMCellFused& s, TensorStore store) noexcept {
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

    float b_ih[4 * kMaxHidden], b_hh[4 * kMaxHidden], gates[4 * kMaxHidden];
    float xr[kMaxInput], h_prev[kMaxHidden], c_prev[kMaxHidden], h_new[kMaxHidden], c_new[kMaxHidden];
    const bool biased = s.b_ih.has_value();
    if (biased) {
        const TensorMeta bi = TZ_TRY(store.meta(*s.b_ih));
        const TensorMeta bh = TZ_TRY(store.meta(*s.b_hh));
        for (const TensorMeta* m : {&bi, &bh})
            TZ_ENSURE(m->dtype == dt && m->rank == 1 && m->shape.size() == 1 && m->shape[0] == 4 * H &&
                          m->tile_counts.size() == 1,
                      Error::InvalidArgument);
        TZ_TRY(loadVecAsF32(store, bi, *s.b_ih, b_ih, 4 * H));
        TZ_TRY(loadVecAsF32(store, bh, *s.b_hh, b_hh, 4 * H));
    }
    for (size_t b = 0; b < B; ++b) {
        TZ_TRY(loadRowAsF32(store, x, s.x, b, xr, I));
        TZ_TRY(loadRowAsF32(store, hp, s.h_prev, b, h_prev, H));
        TZ_TRY(loadRowAsF32(store, cp, s.c_prev, b, c_prev, H));
        for (size_t j = 0; j < 4 * H; ++j) gates[j] = biased ? b_ih[j] + b_hh[j] : 0.0f;
        TZ_TRY(accumMatVecTiled(store, wih, s.w_ih, xr, I, gates, 4 * H));
        TZ_TRY(accumMatVecTiled(store, whh, s.w_hh, h_prev, H, gates, 4 * H));
        for (size_t j = 0; j < H; ++j) {
            const float ig = k_lib::sigmoidApproxF32(gates[j]);
            const float fg = k_lib::sigmoidApproxF32(gates[H + j]);
            const float gg = k_lib::tanhApproxF32(gates[2 * H + j]);
            const float og = k_lib::sigmoidApproxF32(gates[3 * H + j]);
            c_new[j] = fg * c_prev[j] + ig * gg;
            h_new[j] = og * k_lib::tanhApproxF32(c_new[j]);
        }
        TZ_TRY(storeRowState(store, out, s.out_state, b, h_new, c_new, H));
    }
    return ok();
}

}  // namespace tazu::cpu
