// Dense copies of whole f32 tensors, the bias add and the serial scratch
// rule shared by the convolution executors.
#include "backend/cpu/exec/conv_utils.h"

#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "core/utils.h"

namespace tazu::cpu {

namespace {

// Copies between the dense buffer and every tile, a last-axis run at a time.
// ToDense: tile → buffer.
template <bool ToDense>
Status copyDense(const TensorStore& store, const TensorMeta& meta, uint32_t id, float* buf, size_t len) noexcept {
    TZ_ENSURE(meta.dtype == DType::f32, Error::InvalidArgument);
    const size_t rank = meta.rank;
    TZ_ENSURE(rank >= 1 && rank <= kMaxRank && meta.shape.size() == rank, Error::InvalidArgument);
    TZ_ENSURE(meta.tile_counts.size() == rank && meta.tile_strides.size() == rank && meta.tile_shape.size() == rank,
              Error::InvalidArgument);
    // The product is overflow-checked before it is compared with `len`, so a wrapped size cannot
    // match a short buffer and send the copies past its end.
    size_t total = 1;
    for (size_t d : meta.shape) total = TZ_TRY(checkedMul(total, d));
    TZ_ENSURE(len == total, Error::InvalidArgument);
    // An empty tensor succeeds here without borrowing any tile, once its length has matched.
    if (total == 0) return ok();
    size_t strides[kMaxRank];
    TZ_TRY(packedTileStrides(meta.shape.data(), rank, strides));
    size_t tiles = 1;
    for (size_t c : meta.tile_counts) tiles = TZ_TRY(checkedMul(tiles, c));
    // Tiles are borrowed and given back one at a time, so a failure at a later tile leaves the
    // earlier ones already copied.
    for (size_t t = 0; t < tiles; ++t) {
        size_t coords[kMaxRank];
        TZ_TRY(decodeTileCoords(meta, t, std::span<size_t>(coords, rank)));
        size_t ext[kMaxRank], origin[kMaxRank];
        for (size_t d = 0; d < rank; ++d) {
            origin[d] = coords[d] * meta.tile_shape[d];
            // Keeps `meta.shape[d] - origin[d]` below from wrapping around, and at least 1.
            TZ_ENSURE(origin[d] < meta.shape[d], Error::InvalidArgument);
        }
        using Ref = std::conditional_t<ToDense, TileRefConst, TileRefMut>;
        Result<Ref> got = [&] {
            if constexpr (ToDense) return store.acquireTileConstLinear(id, t);
            else return store.acquireTileMutLinear(id, t);
        }();
        if (!got) return fail(got.error());
        const Ref tile = *got;
        auto give = [&] {
            if constexpr (ToDense) store.releaseConst(tile.token);
            else store.releaseMut(tile.token);
        };
        // Set up right after the acquire succeeds, so the failed checks and the `continue` below
        // also give the tile back.
        ScopeExit back(give);
        TZ_ENSURE(tile.rank == rank, Error::InvalidArgument);
        size_t tile_elems = 1;
        for (size_t d = 0; d < rank; ++d) {
            ext[d] = tile.shape_mem[d];
            tile_elems = TZ_TRY(checkedMul(tile_elems, ext[d]));
        }
        // Rows are addressed from `shape_mem` alone, as if the tile were dense row-major; this
        // bounds the last of them.
        TZ_ENSURE(tile.bytes.size() / sizeof(float) >= tile_elems, Error::InvalidArgument);
        // Also keeps zero extents away from the division and the remainders below.
        if (tile_elems == 0) continue;
        // Elements past the tensor's end (never for a well-formed tile) are skipped.
        size_t keep[kMaxRank];
        // With 10 positions in tiles of 4, tile 2 starts at 8; if its memory extent were still 4,
        // keep would be min(4, 10 - 8) = 2.
        for (size_t d = 0; d < rank; ++d) keep[d] = std::min(ext[d], meta.shape[d] - origin[d]);
        const size_t run = keep[rank - 1];
        const size_t rows = tile_elems / ext[rank - 1];
        float* tv = reinterpret_cast<float*>(const_cast<uint8_t*>(tile.bytes.data()));
        for (size_t r = 0; r < rows; ++r) {
            size_t rem = r, off = 0;
            bool inside = true;
            // Splits r into the tile's leading coordinates, innermost first: for extents {2, 3,
            // 4}, r = 4 gives 4 % 3 = 1 on axis 1, then 1 on axis 0. At rank 1 the loop does not
            // run and the single run starts at the origin.
            for (size_t d = rank - 1; d-- > 0;) {
                const size_t c = rem % ext[d];
                rem /= ext[d];
                if (c >= keep[d]) inside = false;
                off += (origin[d] + c) * strides[d];
            }
            if (!inside) continue;
            off += origin[rank - 1];
            // Steps by the tile's full last extent, while the copy moves only `run` floats; on a
            // write, the tile's elements past `run` keep their old values.
            float* tile_row = tv + r * ext[rank - 1];
            if constexpr (ToDense) std::memcpy(buf + off, tile_row, run * sizeof(float));
            else std::memcpy(tile_row, buf + off, run * sizeof(float));
        }
    }
    return ok();
}

}  // namespace

Status readTensorPackedF32(const TensorStore& store, const TensorMeta& meta, uint32_t id,
                           std::span<float> dst) noexcept {
    return copyDense<true>(store, meta, id, dst.data(), dst.size());
}

Status writeTensorPackedF32(const TensorStore& store, const TensorMeta& meta, uint32_t id,
                            std::span<const float> src) noexcept {
    // The cast only fits the shared signature: in this direction the buffer is just read.
    return copyDense<false>(store, meta, id, const_cast<float*>(src.data()), src.size());
}

void addBiasRowsF32(float* dst, size_t row_start, size_t rows, size_t row_stride, size_t channels,
                    const float* __restrict bias) noexcept {
    for (size_t r = 0; r < rows; ++r) {
        float* d = dst + (row_start + r) * row_stride;
        // Called one row at a time because the callee expects dense rows, while these lie
        // `row_stride` floats apart.
        copyBiasRowsF32(d, d, 1, channels, bias);
    }
}

void copyBiasRowsF32(float* dst, const float* src, size_t rows, size_t channels, const float* bias) noexcept {
    // src may be dst itself: every vector is loaded before it is stored.
    const size_t n = rows * channels;
    // With zero channels n is 0 too, so the zero step cannot loop forever.
    for (size_t i = 0; i < n; i += channels) {
        float* d = dst + i;
        const float* s = src + i;
        size_t c = 0;
        // 45 channels take one pass of 32, one of 8 and five scalar adds, so nothing past the row
        // is loaded or stored.
        for (; c + 32 <= channels; c += 32)
            for (size_t v = 0; v < 32; v += 8)
                _mm256_storeu_ps(d + c + v, _mm256_add_ps(_mm256_loadu_ps(s + c + v), _mm256_loadu_ps(bias + c + v)));
        for (; c + 8 <= channels; c += 8)
            _mm256_storeu_ps(d + c, _mm256_add_ps(_mm256_loadu_ps(s + c), _mm256_loadu_ps(bias + c)));
        for (; c < channels; ++c) d[c] = s[c] + bias[c];
    }
}

Result<std::span<uint8_t>> SerialScratch::get(const ConvExecCtx& ctx) noexcept {
    if (!ctx.matmul_scratch.empty()) return ctx.matmul_scratch[0];
    // Without a lent buffer, each call frees the previous block before allocating, so a span from
    // an earlier call must no longer be in use.
    if (!own_.init(*ctx.allocator, kConvFallbackScratchBytes, 32)) return fail(Error::ExecutionFailed);
    return own_.span();
}

Result<bool> retileDepthwise(const ConvExecCtx& ctx, const TensorStore& store, const TensorMeta& w_m, uint32_t w,
                             std::optional<uint32_t> bias, size_t taps, size_t c, size_t tc, SerialScratch& sc,
                             DepthwiseRetiled& out) noexcept {
    TZ_ENSURE(tc != 0, Error::InvalidArgument);
    const size_t n_w = TZ_TRY(checkedMul(taps, c));
    // The buffer holds three parts in order: n_w retiled weights, n_w dense weights as read, and c
    // bias values. Source and destination of the retiling therefore never overlap.
    const size_t floats = TZ_TRY(checkedAdd(TZ_TRY(checkedMul(n_w, 2)), c));
    const std::span<uint8_t> buf = TZ_TRY(sc.get(ctx));
    if (buf.size() / sizeof(float) < floats) return false;
    float* dst = reinterpret_cast<float*>(buf.data());
    float* dense = dst + n_w;
    float* b = dense + n_w;
    if (bias) {
        const TensorMeta m = TZ_TRY(store.meta(*bias));
        // A bias of another shape or type gives false, not an error, and nothing has been written
        // yet.
        if (m.rank != 1 || m.shape.size() != 1 || m.shape[0] != c || m.dtype != DType::f32) return false;
        TZ_TRY(readTensorPackedF32(store, m, *bias, {b, c}));
    }
    TZ_TRY(readTensorPackedF32(store, w_m, w, {dense, n_w}));
    // For 9 taps, 10 channels and tc = 4, the blocks are 4, 4 and 2 channels wide and start at 0,
    // 36 and 72. `taps * c0` is the right start because only the last block can be narrower.
    for (size_t c0 = 0; c0 < c; c0 += tc) {
        const size_t cm = std::min(tc, c - c0);
        float* blk = dst + taps * c0;
        for (size_t k = 0; k < taps; ++k) std::memcpy(blk + k * cm, dense + k * c + c0, cm * sizeof(float));
    }
    // Both pointers lead into the scratch buffer, so it must not be reused for GEMM packing while
    // they are being read.
    out = {dst, bias ? b : nullptr};
    return true;
}

Status readBias(const TensorStore& store, std::optional<uint32_t> bias, size_t c, Buf<float>& out,
                Allocator& a) noexcept {
    // Without a bias `out` is left untouched, so the caller has to pass one that is still empty.
    if (!bias) return ok();
    const TensorMeta m = TZ_TRY(store.meta(*bias));
    TZ_TRY(out.init(a, c));
    // The read fails unless the tensor's element count is exactly c, the size just given to `out`.
    return readTensorPackedF32(store, m, *bias, out.span());
}

}  // namespace tazu::cpu
