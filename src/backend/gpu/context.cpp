/*
 * Supplies GPU executors with a growing scratch buffer, host reads of i32 control tensors, checks
 * that reduce shapes and byte strides to rows or packed element counts, and a fault word. The
 * fault word follows a run: arm() clears it once, kernels may set it, and takeRaised() reads it
 * back and ends the cycle. The shape helpers keep no state and answer nullopt for a layout they
 * cannot express.
 */
#include "backend/gpu/context.h"

#include <cstring>

namespace tazu {

using wgpu::procs;

Result<BufRef> ScratchPool::ensure(Gpu& gpu, uint64_t bytes) noexcept {
    if (buf && cap >= bytes) return BufRef{buf, gen};
    // The old buffer goes before the new one is made, so growing loses its contents and earlier
    // BufRefs must not be used again.
    deinit();
    // Zero bytes count as one, so the buffer is never empty; 1048577 bytes give 2097152.
    const uint64_t size = ceilDiv(bytes == 0 ? 1 : bytes, kScratchStep) * kScratchStep;
    buf = createBuffer(gpu, size, usage);
    TZ_ENSURE(buf, Error::ExecutionFailed);
    cap = size;
    gen = generation ? ++*generation : 0;
    return BufRef{buf, gen};
}

void ScratchPool::deinit() noexcept {
    if (buf) procs.wgpuBufferRelease(buf);
    buf = nullptr;
    cap = 0;
}

// Looks at tile 0 only. A failed lookup counts as host-placed too, which leaves it to the acquire
// in readI32 to succeed or fail.
bool ControlTransfers::isHostPlaced(uint32_t id) const noexcept {
    auto dt = host.deviceTile(id, 0);
    return !(dt && dt->has_value());
}

Result<I32Lease> ControlTransfers::readI32(uint32_t id) const noexcept {
    TZ_ENSURE(isHostPlaced(id), Error::ExecutionFailed);
    auto tile = host.acquireTileConstLinear(id, 0);
    TZ_ENSURE(tile, Error::ExecutionFailed);
    if (tile->dtype != DType::i32 || tile->bytes.size() % 4 != 0) {
        // No lease is handed out on this path, so the token has to be given back here.
        host.releaseConst(tile->token);
        return fail(Error::ExecutionFailed);
    }
    return I32Lease{tile->bytes.data(), tile->bytes.size(), tile->token, host};
}

// Folds all dimensions but the last into rows. Only the step between rows may have padding; outer
// strides must follow from the next one. With e = 4, shape {2, 3, 4} and strides {96, 32, 4} give
// 6 rows, 4 columns and a row stride of 8 elements.
std::optional<RowView> rowViewSized(std::span<const size_t> shape, std::span<const int64_t> strides, size_t rank,
                                    size_t e) noexcept {
    if (rank == 0 || shape.size() < rank || strides.size() < rank) return std::nullopt;
    if (strides[rank - 1] != int64_t(e) || shape[rank - 1] > UINT32_MAX) return std::nullopt;
    const uint32_t cols = uint32_t(shape[rank - 1]);
    if (rank == 1) return RowView{1, cols, 0};
    const int64_t rs = strides[rank - 2];
    if (rs < 0 || uint64_t(rs) % e != 0 || uint64_t(rs) / e > UINT32_MAX) return std::nullopt;
    size_t rows = 1;
    for (size_t d = 0; d + 1 < rank; ++d) {
        if (d + 2 < rank) {
            int64_t want;
            if (__builtin_mul_overflow(strides[d + 1], int64_t(shape[d + 1]), &want) || strides[d] != want)
                return std::nullopt;
        }
        if (__builtin_mul_overflow(rows, shape[d], &rows)) return std::nullopt;
    }
    if (rows > UINT32_MAX) return std::nullopt;
    return RowView{uint32_t(rows), cols, uint32_t(uint64_t(rs) / e)};
}

std::optional<uint32_t> packedElems(std::span<const size_t> shape, std::span<const int64_t> strides,
                                    size_t rank) noexcept {
    auto rv = rowView(shape, strides, rank);
    // With fewer than two rows the row stride is never stepped over, so it may have any value
    // rowView accepts.
    if (!rv || (rv->rows >= 2 && rv->row_stride != rv->cols)) return std::nullopt;
    const uint64_t n = uint64_t(rv->rows) * rv->cols;
    if (n > UINT32_MAX) return std::nullopt;
    return uint32_t(n);
}

std::optional<size_t> packedElemsSized(std::span<const size_t> shape, std::span<const int64_t> strides, size_t rank,
                                       size_t e) noexcept {
    if (rank == 0 || shape.size() < rank || strides.size() < rank) return std::nullopt;
    size_t running = e, elems = 1;
    // Walks outwards with the stride a packed layout must have: shape {2, 3} with e = 2 needs
    // strides 2, then 6, and gives 6 elements. Dimensions of size 1 are held to this as well.
    for (size_t d = rank; d-- > 0;) {
        if (strides[d] < 0 || size_t(strides[d]) != running) return std::nullopt;
        if (__builtin_mul_overflow(running, shape[d], &running)) return std::nullopt;
        if (__builtin_mul_overflow(elems, shape[d], &elems)) return std::nullopt;
    }
    return elems;
}

std::optional<size_t> totalTiles(const TensorMeta& m) noexcept {
    size_t n = 1;
    for (size_t c : m.tile_counts)
        if (__builtin_mul_overflow(n, c, &n)) return std::nullopt;
    return n;
}

Result<BufRef> DeviceFault::idle() noexcept {
    if (handle == 0) {
        auto h = devmem->alloc(4);
        TZ_ENSURE(h && *h != 0, Error::ExecutionFailed);
        handle = *h;
    }
    const BufRef r = devmem->refFor(handle);
    TZ_ENSURE(r.buf != nullptr, Error::ExecutionFailed);
    return r;
}

Result<BufRef> DeviceFault::arm() noexcept {
    static constexpr uint8_t kZero[4] = {};
    const BufRef r = TZ_TRY(idle());
    // Later calls in the same run must not clear the word, or a fault already raised would be
    // lost. The flag is set only after the clear succeeds, so a failed one is tried again.
    if (!armed) {
        TZ_ENSURE(devmem->copyH2D(handle, 0, kZero).has_value(), Error::ExecutionFailed);
        armed = true;
    }
    return r;
}

Result<bool> DeviceFault::takeRaised() noexcept {
    if (!armed) return false;
    // Dropped before the read, so even a failed read ends the cycle and the next arm() writes the
    // zero.
    armed = false;
    uint8_t word[4] = {};
    TZ_ENSURE(devmem->copyD2H(word, handle, 0).has_value(), Error::ExecutionFailed);
    return (word[0] | word[1] | word[2] | word[3]) != 0;
}

void DeviceFault::deinit() noexcept {
    if (handle != 0) devmem->free(handle);
    handle = 0;
    armed = false;
}

}  // namespace tazu
