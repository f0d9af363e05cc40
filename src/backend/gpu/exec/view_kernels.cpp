/*
 * Moves tensor elements between tiles and packed row-major buffers through two WGSL modules, one
 * treating the data as 32-bit words and one as f16. Tile geometry is turned into a GatherParams
 * record, which recordGather passes to a kernel as its uniform, next to a source and a destination
 * buffer. gatherScatterTiles ties the parts together: it derives strides over the packed shape,
 * borrows one tile at a time, and records a plain run where the region is contiguous or a strided
 * kernel where it is not. A borrowed tile has to be given back in the read or write mode it was
 * taken in.
 */
#include "backend/gpu/exec/view_kernels.h"

#include <cstring>

namespace tazu::gpu_exec {

namespace {

// The field order and sizes must match GatherParams byte for byte. The axis arrays are vec4s
// because uniform arrays need a 16-byte element stride, hence the d / 4, d % 4 lookups.
// stridedIndex peels coordinates off a flat index from the last axis inward: with dshape {2, 3},
// sstride {5, 1} and base 7, flat 4 gives column 1 and row 1, so 7 + 1 + 5 = 13.
#define TAZU_VIEW_PARAMS                                                                                  \
    "struct Params { total: u32, rank: u32, base: u32, src_base: u32,\n"                                   \
    "  dshape: array<vec4<u32>, 2>, sstride: array<vec4<u32>, 2> };\n"                                      \
    "@group(0) @binding(2) var<uniform> p: Params;\n"                                                       \
    "fn stridedIndex(flat: u32) -> u32 {\n"                                                                 \
    "  var rem = flat;\n"                                                                                   \
    "  var s = p.base;\n"                                                                                   \
    "  for (var i = 0u; i < p.rank; i = i + 1u) {\n"                                                        \
    "    let d = p.rank - 1u - i;\n"                                                                        \
    "    let e = p.dshape[d / 4u][d % 4u];\n"                                                               \
    "    s = s + (rem % e) * p.sstride[d / 4u][d % 4u];\n"                                                  \
    "    rem = rem / e;\n"                                                                                  \
    "  }\n"                                                                                                 \
    "  return s;\n"                                                                                         \
    "}\n"

// An invocation starts at its own gid.x and steps by the dispatch's invocation count, so a
// dispatch smaller than total still covers each index once. strided_copy reads a dense source and
// spaces out runs of dshape[0] elements by sstride[0]: with base 2, run 3 and stride 10, index 4
// lands at 2 + 10 + 1 = 13. The gather strides its reads, the scatter its writes.
#define TAZU_VIEW_ENTRIES(T)                                                                              \
    "@compute @workgroup_size(64)\n"                                                                        \
    "fn strided_copy_" T "(@builtin(global_invocation_id) gid: vec3<u32>,\n"                                \
    "    @builtin(num_workgroups) nwg: vec3<u32>) {\n"                                                      \
    "  let run_len = p.dshape[0][0];\n"                                                                     \
    "  let run_stride = p.sstride[0][0];\n"                                                                 \
    "  for (var idx = gid.x; idx < p.total; idx = idx + nwg.x * 64u) {\n"                                   \
    "    o[p.base + (idx / run_len) * run_stride + idx % run_len] = x[p.src_base + idx];\n"                   \
    "  }\n"                                                                                                 \
    "}\n"                                                                                                   \
    "@compute @workgroup_size(64)\n"                                                                        \
    "fn gather_nd_" T "(@builtin(global_invocation_id) gid: vec3<u32>,\n"                                   \
    "    @builtin(num_workgroups) nwg: vec3<u32>) {\n"                                                      \
    "  for (var idx = gid.x; idx < p.total; idx = idx + nwg.x * 64u) { o[idx] = x[stridedIndex(idx)]; }\n"  \
    "}\n"                                                                                                   \
    "@compute @workgroup_size(64)\n"                                                                        \
    "fn scatter_nd_" T "(@builtin(global_invocation_id) gid: vec3<u32>,\n"                                  \
    "    @builtin(num_workgroups) nwg: vec3<u32>) {\n"                                                      \
    "  for (var idx = gid.x; idx < p.total; idx = idx + nwg.x * 64u) { o[stridedIndex(idx)] = x[idx]; }\n"  \
    "}\n"

// Words are copied as u32 bit patterns, so this module serves any 4-byte element type, and also
// narrower ones whose rows divide into whole words.
constexpr char kViewSrc[] =
    "@group(0) @binding(0) var<storage, read> x: array<u32>;\n"
    "@group(0) @binding(1) var<storage, read_write> o: array<u32>;\n" TAZU_VIEW_PARAMS TAZU_VIEW_ENTRIES("u32");

// Needed where a 2-byte element has to move alone, because a u32 store would overwrite its
// neighbour in the same word.
constexpr char kViewF16Src[] =
    "enable f16;\n"
    "@group(0) @binding(0) var<storage, read> x: array<f16>;\n"
    "@group(0) @binding(1) var<storage, read_write> o: array<f16>;\n" TAZU_VIEW_PARAMS TAZU_VIEW_ENTRIES("f16");

bool fitsU32(uint64_t v) noexcept { return v <= UINT32_MAX; }

// Whether a tile's region is one run of the packed layout: after the first
// axis narrower than the tensor every later axis is full, and every axis
// before it has extent 1.
bool isRun(const size_t* extent, const size_t* shape, size_t rank) noexcept {
    // With shape {4, 6, 5}, extents {1, 2, 5} form one run of 10 elements, but {2, 2, 5} do not:
    // the second pair of rows starts 30 elements after the first.
    size_t first = rank;
    for (size_t d = 0; d < rank; ++d)
        if (extent[d] != shape[d]) {
            first = d;
            break;
        }
    // No axis is narrower, so the tile is the whole tensor.
    if (first == rank) return true;
    for (size_t d = 0; d < first; ++d)
        if (extent[d] != 1) return false;
    for (size_t d = first + 1; d < rank; ++d)
        if (extent[d] != shape[d]) return false;
    return true;
}

}  // namespace

// The size leaves out the terminating NUL, which is not part of the WGSL text.
const KernelDesc view_kernel{"view", {kViewSrc, sizeof kViewSrc - 1}};
const KernelDesc view_f16_kernel{"view_f16", {kViewF16Src, sizeof kViewF16Src - 1}};

size_t scalarBytes(DType t) noexcept {
    const DTypeInfo info = dtypeInfo(t);
    return info.is_quantized ? 0 : info.block_bytes;
}

// Shape {2, 3, 4} gives strides {12, 4, 1}. The overflow check also covers the product with axis
// 0, which no stride uses, so success means the total element count fits size_t unless a zero
// extent hides it.
Status packedStrides(const size_t* shape, size_t rank, size_t* stride) noexcept {
    size_t s = 1;
    for (size_t d = rank; d-- > 0;) {
        stride[d] = s;
        TZ_ENSURE(!__builtin_mul_overflow(s, shape[d], &s), Error::Unsupported);
    }
    return ok();
}

Result<GatherParams> tileRegion(const TensorMeta& m, size_t t, size_t rank, const size_t* shape, const size_t* tile,
                                const size_t* stride, const size_t* starts, size_t* extent) noexcept {
    // The fixed array holds eight axes, as do the parameter arrays, so callers must keep rank at 8
    // or below.
    size_t coords[8];
    TZ_ENSURE(decodeTileCoords(m, t, {coords, rank}).has_value(), Error::ExecutionFailed);
    GatherParams p;
    p.rank = uint32_t(rank);
    uint64_t total = 1, base = 0;
    for (size_t d = 0; d < rank; ++d) {
        const size_t origin = coords[d] * tile[d];
        // The last tile of an axis is cut to what remains: extent 10 with tiles of 4 puts tile 2
        // at origin 8 with extent 2.
        extent[d] = tile[d] < shape[d] - origin ? tile[d] : shape[d] - origin;
        total *= extent[d];
        // starts moves the base and leaves the extents alone. The base sums in 64 bits so that the
        // check after the loop sees the value before it is narrowed.
        base += ((starts ? starts[d] : 0) + origin) * stride[d];
        TZ_ENSURE(fitsU32(extent[d]) && fitsU32(stride[d]), Error::Unsupported);
        p.dshape[d] = uint32_t(extent[d]);
        p.sstride[d] = uint32_t(stride[d]);
    }
    TZ_ENSURE(fitsU32(total) && fitsU32(base), Error::Unsupported);
    p.total = uint32_t(total);
    p.base = uint32_t(base);
    return p;
}

// On success the caller holds the tile and must pass the same write flag to releasePacked; on
// failure nothing stays borrowed.
Result<PackedTile> acquirePacked(const Ctx& c, uint32_t id, bool write) noexcept {
    auto m = c.store.meta(id);
    TZ_ENSURE(m, Error::ExecutionFailed);
    const size_t e = scalarBytes(m->dtype);
    TZ_ENSURE(e != 0, Error::Unsupported);
    TZ_ENSURE(totalTiles(*m).value_or(0) == 1, Error::Unsupported);
    auto t = write ? c.store.acquireTileDeviceMutLinear(id, 0) : c.store.acquireTileDeviceConstLinear(id, 0);
    TZ_ENSURE(t, Error::ExecutionFailed);
    // The record is filled before the layout and binding checks so that the failure path can
    // release through releasePacked.
    PackedTile p{*t, 0};
    auto elems = packedElemsSized(t->shape_mem, t->strides_mem, t->rank, e);
    if (!elems || !storageBindingFits(*c.gpu, t->len)) {
        releasePacked(c, p, write);
        return fail(Error::Unsupported);
    }
    p.elems = *elems;
    return p;
}

void releasePacked(const Ctx& c, const PackedTile& p, bool write) noexcept {
    if (write)
        c.store.releaseMut(p.tile.token);
    else
        c.store.releaseConst(p.tile.token);
}

Status recordGather(const Ctx& c, Frame& f, BufRef src, uint64_t src_len, BufRef dst, uint64_t dst_len,
                    const GatherParams& p, const KernelDesc& kernel, const char* entry) noexcept {
    const Built b = TZ_TRY(c.pipes->get(kernel, entry));
    // The order fixes the bindings: source at 0, destination at 1. The lengths are in bytes, while
    // p.total counts kernel elements.
    const BufRef bufs[2] = {src, dst};
    const uint64_t sizes[2] = {src_len, dst_len};
    const uint32_t groups[3] = {groups1D(p.total), 1, 1};
    return f.recordCompute(b, bufs, sizes, {reinterpret_cast<const uint8_t*>(&p), sizeof p}, groups);
}

Status recordContiguousCopy(const Ctx& c, Frame& f, BufRef src, uint64_t src_off, BufRef dst, uint64_t dst_off,
                            uint64_t bytes) noexcept {
    // An empty run succeeds without recording a dispatch.
    if (bytes == 0) return ok();
    // Runs above the limit become a buffer copy; a run of exactly 1,048,576 bytes still takes the
    // compute path.
    if (bytes > kComputeCopyMaxBytes) {
        const uint64_t cap = UINT64_MAX;  // callers have checked the run against both buffers
        return f.recordCopy(src.buf, cap, src_off, dst.buf, cap, dst_off, bytes);
    }
    // The kernel addresses whole words, so a length or offset off a 4-byte boundary cannot be
    // expressed.
    TZ_ENSURE(bytes % 4 == 0 && src_off % 4 == 0 && dst_off % 4 == 0, Error::Unsupported);
    TZ_ENSURE(fitsU32(src_off / 4) && fitsU32(dst_off / 4), Error::Unsupported);
    GatherParams p;
    p.total = uint32_t(bytes / 4);
    p.rank = 1;
    p.base = uint32_t(dst_off / 4);
    p.src_base = uint32_t(src_off / 4);
    // One run as long as the total makes idx / run_len zero throughout, so the kernel writes to
    // base + idx.
    p.dshape[0] = p.total;
    p.sstride[0] = p.total;
    // The bound lengths stop at the end of the run, not at the end of the buffers.
    return recordGather(c, f, src, src_off + bytes, dst, dst_off + bytes, p, view_kernel, "strided_copy_u32");
}

Status gatherScatterTiles(const Ctx& c, Frame& f, const TensorMeta& m, uint32_t id, BufRef packed,
                          uint64_t packed_len, bool gather, size_t per_word) noexcept {
    const size_t rank = m.tile_counts.size();
    TZ_ENSURE(rank >= 1 && rank <= 8 && m.shape.size() >= rank && m.tile_shape.size() >= rank, Error::Unsupported);
    size_t shape[8], tile[8], stride[8];
    for (size_t d = 0; d < rank; ++d) {
        shape[d] = m.shape[d];
        tile[d] = m.tile_shape[d];
    }
    // Narrow elements are handled as words when the last axis divides evenly in both shape and
    // tile. For f16, shape 10 with tile 4 becomes 5 and 2 words; a tile of 3 stays with the f16
    // kernels.
    bool word = per_word == 1;
    if (!word && shape[rank - 1] % per_word == 0 && tile[rank - 1] % per_word == 0) {
        shape[rank - 1] /= per_word;
        tile[rank - 1] /= per_word;
        word = true;
    }
    // Elements of one byte that do not group into words have no kernel here.
    TZ_ENSURE(word || per_word == 2, Error::Unsupported);
    // Strides come after the rescaling because they must be in the kernel's units, words or f16
    // elements.
    TZ_TRY(packedStrides(shape, rank, stride));
    const KernelDesc& kernel = word ? view_kernel : view_f16_kernel;
    const char* entry = word ? (gather ? "gather_nd_u32" : "scatter_nd_u32") : (gather ? "gather_nd_f16" : "scatter_nd_f16");
    const size_t n = totalTiles(m).value_or(0);
    for (size_t t = 0; t < n; ++t) {
        size_t extent[8];
        const GatherParams p = TZ_TRY(tileRegion(m, t, rank, shape, tile, stride, nullptr, extent));
        const uint64_t total = p.total, base = p.base;
        auto tr = gather ? c.store.acquireTileDeviceMutLinear(id, t) : c.store.acquireTileDeviceConstLinear(id, t);
        TZ_ENSURE(tr, Error::ExecutionFailed);
        auto release = [&] { gather ? c.store.releaseMut(tr->token) : c.store.releaseConst(tr->token); };
        const BufRef tb = c.devmem->refFor(tr->handle);
        // From here to release() errors are kept in st, since an early return would leave the tile
        // borrowed.
        Status st = ok();
        if (!tb.buf) {
            st = fail(Error::ExecutionFailed);
        } else if (!storageBindingFits(*c.gpu, tr->len)) {
            st = fail(Error::Unsupported);
        } else if (word && isRun(extent, shape, rank)) {
            // total and base count words in this branch. Checking the run against both buffers
            // matters because recordContiguousCopy passes unlimited capacities for large copies.
            const uint64_t bytes = uint64_t(total) * 4;
            if (bytes > alignUp4(tr->len) || base * 4 + bytes > packed_len)
                st = fail(Error::ExecutionFailed);
            else
                st = gather ? recordContiguousCopy(c, f, packed, base * 4, tb, 0, bytes)
                            : recordContiguousCopy(c, f, tb, 0, packed, base * 4, bytes);
        } else {
            // The same parameters serve both directions, as the strides describe the packed side
            // and the tile side is dense from index 0.
            st = gather ? recordGather(c, f, packed, packed_len, tb, tr->len, p, kernel, entry)
                        : recordGather(c, f, tb, tr->len, packed, packed_len, p, kernel, entry);
        }
        release();
        TZ_TRY(st);
    }
    return ok();
}

}  // namespace tazu::gpu_exec
