// Top-k along the last axis: the k best entries of every row with their
// positions, best first, rows split over the pool.
//
// Ranking is a strict total order on (value, index) that agrees with arg-max
// and with numpy's sorts: a NaN ranks above every number wherever it stands
// (so the NaNs come first when the largest are picked and last when the
// smallest are), numbers rank by value (-0 equal to +0) and ties, NaNs among
// themselves included, go to the lower index. With k = 1 and `largest` the
// answer is arg-max's, NaN rows included.
//
// Selection keeps the k best seen so far in a heap with the worst at its root,
// then sorts the heap by repeatedly moving the root to the back. An input too
// large to have been copied into one tile is read out of the tiles it has, a
// block of rows at a time.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "backend/cpu/exec/executors.h"
#include "backend/cpu/exec/task.h"
#include "backend/cpu/exec/tile_access.h"
#include "backend/cpu/exec/tile_loop.h"
#include "core/utils.h"
#include "storage/half.h"

namespace tazu::cpu {

namespace {

constexpr size_t kStackHeap = 64;

struct Entry {
    float value;
    int32_t index;
};

// 1: number; a NaN is 2 when the largest are picked (above every number)
// and 0 when the smallest are (after every number).
int rankClass(const Entry& e, bool largest) noexcept {
    if (!std::isnan(e.value)) return 1;
    return largest ? 2 : 0;
}

bool better(const Entry& a, const Entry& b, bool largest) noexcept {
    const int ca = rankClass(a, largest), cb = rankClass(b, largest);
    if (ca != cb) return ca > cb;
    if (ca == 1 && a.value != b.value) return largest ? a.value > b.value : a.value < b.value;
    return a.index < b.index;
}

// Restores the worst-at-root order below `root` among the first `k` entries.
void siftDown(Entry* heap, size_t k, size_t root, bool largest) noexcept {
    for (;;) {
        const size_t left = 2 * root + 1;
        if (left >= k) return;
        size_t worst = left;
        if (left + 1 < k && better(heap[left], heap[left + 1], largest)) worst = left + 1;
        if (!better(heap[root], heap[worst], largest)) return;
        const Entry tmp = heap[root];
        heap[root] = heap[worst];
        heap[worst] = tmp;
        root = worst;
    }
}

// First j in [from, n) whose element might beat a root holding the number
// `thr`: strictly beyond it in the ranked direction, or a NaN when the
// largest are picked. Candidates come after every heap entry, so an equal
// value never wins.
template <class Elem, bool Largest>
size_t nextCandidate(const uint8_t* row, size_t from, size_t n, float thr) noexcept {
    size_t j = from;
    if constexpr (sizeof(Elem) == 4) {
        const __m256 t = _mm256_set1_ps(thr);
        for (; j + 8 <= n; j += 8) {
            const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(row + j * 4));
            // Not-less-or-equal is true for a NaN too.
            const __m256 c = Largest ? _mm256_cmp_ps(v, t, _CMP_NLE_UQ) : _mm256_cmp_ps(v, t, _CMP_LT_OQ);
            const int m = _mm256_movemask_ps(c);
            if (m != 0) return j + size_t(__builtin_ctz(unsigned(m)));
        }
    }
    for (; j < n; ++j) {
        const float v = widenedAt<Elem>(row, j);
        if (Largest ? !(v <= thr) : v < thr) return j;
    }
    return n;
}

template <class Elem, bool Largest>
void selectRow(const uint8_t* row, size_t n, size_t k, Entry* heap) noexcept {
    for (size_t i = 0; i < k; ++i) heap[i] = Entry{widenedAt<Elem>(row, i), int32_t(i)};
    for (size_t i = k / 2; i-- > 0;) siftDown(heap, k, i, Largest);
    size_t j = k;
    while (j < n) {
        const Entry& root = heap[0];
        if (rankClass(root, Largest) == 1) {
            j = nextCandidate<Elem, Largest>(row, j, n, root.value);
            if (j == n) break;
        } else if (Largest) {
            break;  // every kept entry is a NaN of a lower index: nothing can enter
        }
        const Entry cand{widenedAt<Elem>(row, j), int32_t(j)};
        if (better(cand, heap[0], Largest)) {
            heap[0] = cand;
            siftDown(heap, k, 0, Largest);
        }
        ++j;
    }
    // Heap sort: the worst goes to the back, leaving the best first.
    for (size_t end = k; end > 1; --end) {
        const Entry worst = heap[0];
        heap[0] = heap[end - 1];
        heap[end - 1] = worst;
        siftDown(heap, end - 1, 0, Largest);
    }
}

// Where the rows are: one packed tile, or (`meta` set) a tensor in several
// tiles, the rows copied out of them a block at a time before they are ranked.
struct Source {
    std::span<const uint8_t> packed;
    const TensorStore* store = nullptr;
    const TensorMeta* meta = nullptr;
    uint32_t id = 0;
};

template <class Elem>
struct Rows {
    Source in;
    uint8_t* values = nullptr;
    uint8_t* indices = nullptr;
    size_t n = 0, k = 0;
    Allocator* allocator = nullptr;
    bool largest = true;
    TaskErrors errors;

    // Rows [start, end), with a heap of k entries for all of them.
    void runRange(uint64_t start, uint64_t end) noexcept {
        if (start >= end || errors.stopped()) return;
        Entry stack_heap[kStackHeap];
        Entry* heap = stack_heap;
        if (k > kStackHeap) {
            heap = allocator->template alloc<Entry>(k);
            if (!heap) {
                errors.fail(Error::OutOfMemory);
                return;
            }
        }
        if (in.meta) runTiled(start, end, heap);
        else
            for (uint64_t r = start; r < end && !errors.stopped(); ++r)
                runRow(r, in.packed.data() + r * n * sizeof(Elem), heap);
        if (heap != stack_heap) allocator->free(heap, k);
    }

    void runTiled(uint64_t start, uint64_t end, Entry* heap) noexcept {
        const size_t row_bytes = n * sizeof(Elem);
        const size_t per = std::min<size_t>(rowsPerRead(row_bytes), end - start);
        uint8_t* rows = allocator->template alloc<uint8_t>(per * row_bytes, alignof(Elem));
        if (!rows) return errors.fail(Error::OutOfMemory);
        TileCacheConstND cache;
        for (uint64_t r = start; r < end && !errors.stopped(); r += per) {
            const size_t count = std::min<size_t>(per, end - r);
            if (const Status s = readRows(*in.store, *in.meta, in.id, r, count, cache, sizeof(Elem),
                                          {rows, per * row_bytes});
                !s) {
                errors.fail(s.error());
                break;
            }
            for (size_t i = 0; i < count; ++i) runRow(r + i, rows + i * row_bytes, heap);
        }
        cache.deinit(*in.store);
        allocator->free(rows, per * row_bytes, alignof(Elem));
    }

    void runRow(size_t r, const uint8_t* row, Entry* heap) const noexcept {
        if (largest) selectRow<Elem, true>(row, n, k, heap);
        else selectRow<Elem, false>(row, n, k, heap);
        for (size_t i = 0; i < k; ++i) {
            const size_t o = r * k + i;
            if constexpr (sizeof(Elem) == 2) {
                const uint16_t h = f32ToF16(heap[i].value);
                std::memcpy(values + o * 2, &h, 2);
            } else {
                std::memcpy(values + o * 4, &heap[i].value, 4);
            }
            std::memcpy(indices + o * 4, &heap[i].index, 4);
        }
    }
};

template <class Elem>
Status runRows(ThreadPool* pool, size_t thread_count, Allocator& allocator, const Source& in,
               std::span<uint8_t> values, std::span<uint8_t> indices, size_t outer, size_t n, size_t k,
               bool largest) noexcept {
    const size_t in_count = TZ_TRY(checkedMul(outer, n));
    const size_t out_count = TZ_TRY(checkedMul(outer, k));
    TZ_ENSURE((in.meta || in.packed.size() / sizeof(Elem) >= in_count) && values.size() / sizeof(Elem) >= out_count &&
                  indices.size() / 4 >= out_count,
              Error::InvalidArgument);
    // Indices are i32: a row longer than that cannot name its positions.
    TZ_ENSURE(n <= size_t(INT32_MAX) + 1, Error::InvalidArgument);
    Rows<Elem> task;
    task.in = in;
    task.values = values.data();
    task.indices = indices.data();
    task.n = n;
    task.k = k;
    task.allocator = &allocator;
    task.largest = largest;
    const bool parallel = pool && shouldParallelTiles(thread_count, outer, n * sizeof(Elem));
    // Pieces of about 64 Ki elements, and at least four per thread.
    const size_t per_thread = (outer + 4 * thread_count - 1) / std::max<size_t>(4 * thread_count, 1);
    // Rows read out of tiles go in blocks: a tile is borrowed once a block.
    const size_t want = in.meta ? rowsPerRead(n * sizeof(Elem)) : 65536 / std::max<size_t>(n, 1);
    const size_t grain = std::clamp<size_t>(want, 1, std::max<size_t>(per_thread, 1));
    if (parallel) runPieces(*pool, outer, grain, [&task](uint64_t s, uint64_t e) { task.runRange(s, e); });
    else task.runRange(0, outer);
    return task.errors.result();
}

}  // namespace

Status execTopK(Allocator& allocator, ThreadPool* pool, size_t thread_count, const StepTopK& step,
                TensorStore store) noexcept {
    const TensorMeta a = TZ_TRY(store.meta(step.a));
    const TensorMeta values = TZ_TRY(store.meta(step.values));
    const TensorMeta indices = TZ_TRY(store.meta(step.indices));
    TZ_ENSURE(a.rank >= 1 && step.axis == size_t(a.rank) - 1, Error::InvalidArgument);
    TZ_ENSURE(a.dtype == DType::f32 || a.dtype == DType::f16, Error::InvalidArgument);
    TZ_ENSURE(values.dtype == a.dtype && indices.dtype == DType::i32, Error::InvalidArgument);
    TZ_ENSURE(values.rank == a.rank && indices.rank == a.rank, Error::InvalidArgument);
    const size_t n = a.shape[step.axis];
    TZ_ENSURE(step.k - 1 < n, Error::InvalidArgument);
    size_t outer = 1;
    for (size_t d = 0; d < step.axis; ++d) outer = TZ_TRY(checkedMul(outer, a.shape[d]));
    bool one_tile = true;
    for (size_t d = 0; d < a.rank; ++d) {
        const size_t want = d == step.axis ? step.k : a.shape[d];
        TZ_ENSURE(values.shape[d] == want && indices.shape[d] == want, Error::InvalidArgument);
        TZ_ENSURE(values.tile_counts[d] == 1 && indices.tile_counts[d] == 1, Error::InvalidArgument);
        one_tile = one_tile && a.tile_counts[d] == 1;
    }

    HeldConstTile held(store);
    Source in{.store = &store, .meta = &a, .id = step.a};
    if (one_tile) {
        TZ_TRY(held.acquireLinear(step.a, 0));
        in = Source{.packed = held.bytes()};
    }
    HeldMutTile vt(store);
    TZ_TRY(vt.acquireLinear(step.values, 0));
    HeldMutTile it(store);
    TZ_TRY(it.acquireLinear(step.indices, 0));
    if (a.dtype == DType::f16)
        return runRows<uint16_t>(pool, thread_count, allocator, in, vt.bytes(), it.bytes(), outer, n, step.k,
                                 step.largest);
    return runRows<float>(pool, thread_count, allocator, in, vt.bytes(), it.bytes(), outer, n, step.k, step.largest);
}

}  // namespace tazu::cpu
