// The K loop of the generated GEMM kernels: slabs of A (bm x bk, stored
// K-major in As) and B (bk x bn, whole quads in Bs) copied cooperatively into
// workgroup memory, then multiplied into each thread's tm x tn accumulators.
// The single-buffered loop loads and computes in turn; the double-buffered
// one loads the next slab into registers while it computes the current one.
#include "backend/gpu/exec/gemm_config.h"

namespace tazu::gpu_exec {

namespace {

// Emits the WGSL that walks the K dimension slab by slab. Values of A and B go from the storage
// buffers into the workgroup arrays As and Bs, in the double-buffered form by way of the registers
// apre and bpre, and from there into the accumulators declared by the preamble. The helpers return
// or emit text that expects variables such as gr, gk, gc, row and k4 to be declared already by the
// loader around them. Barriers separate each filling of As and Bs from the reads that follow.
constexpr const char* kLane[4] = {"x", "y", "z", "w"};

// The vec4 form drops the remainder of the index, so it needs a_row to be a multiple of 4. With
// a_row 10, row 1 would start at 10 / 4 = 2, which is element 8.
std::string_view aVec4(const MatmulConfig& c) noexcept {
    return c.vec4_load ? "a[(gr * a_row + gk) / 4u]"
                       : "vec4<f32>(a[gr * a_row + gk], a[gr * a_row + gk + 1u], a[gr * a_row + gk + 2u], "
                         "a[gr * a_row + gk + 3u])";
}
std::string_view bVec4(const MatmulConfig& c) noexcept {
    return c.vec4_load ? "b[(gk * b_row + gc) / 4u]"
                       : "vec4<f32>(b[gk * b_row + gc], b[gk * b_row + gc + 1u], b[gk * b_row + gc + 2u], "
                         "b[gk * b_row + gc + 3u])";
}
// Picks a single element even when the buffer is bound as quads: index 13 becomes a[3][1].
std::string_view aScalar(Wgsl& w, bool vec4_load, uint32_t l) noexcept {
    return vec4_load ? w.fmt("a[(gr * a_row + gk + {d}u) / 4u][(gr * a_row + gk + {d}u) % 4u]", {l, l})
                     : w.fmt("a[gr * a_row + gk + {d}u]", {l});
}
std::string_view bScalar(Wgsl& w, bool vec4_load, uint32_t l) noexcept {
    return vec4_load ? w.fmt("b[(gk * b_row + gc + {d}u) / 4u][(gk * b_row + gc + {d}u) % 4u]", {l, l})
                     : w.fmt("b[gk * b_row + gc + {d}u]", {l});
}

// K is the slow index, so neighbouring rows lie side by side and computeBlock can gather four of
// them from consecutive places. With bm 128, k 2 and row 5 land at 261.
void storeARows(Wgsl& w, const MatmulConfig& c) noexcept {
    w.line("let av = {s};", {aVec4(c)});
    for (uint32_t l = 0; l < 4; ++l) w.line("As[(k4 + {d}u) * {d}u + row] = av.{s};", {l, c.bm, kLane[l]});
}

void storeARowsEdge(Wgsl& w, const MatmulConfig& c) noexcept {
    for (uint32_t l = 0; l < 4; ++l) {
        w.open("if (gr < M && gk + {d}u < K)", {l});
        w.line("As[(k4 + {d}u) * {d}u + row] = {s};", {l, c.bm, aScalar(w, c.vec4_load, l)});
        w.otherwise();
        // Zero has to be written, not skipped, because As still holds the previous slab. With K 20
        // and bk 16, the second slab has 4 real K steps and 12 of zeros.
        w.line("As[(k4 + {d}u) * {d}u + row] = 0.0;", {l, c.bm});
        w.close();
    }
}

void coopLoadA(Wgsl& w, const MatmulConfig& c) noexcept {
    // One row of the slab is bk / 4 quads long. For bk 16, vi 9 is row 2 and k4 4.
    w.line("let row = vi / {d}u; let k4 = (vi % {d}u) * 4u;", {c.bk / 4, c.bk / 4});
    w.lit("let gr = block_row + row; let gk = k0 + k4;");
    if (!c.bounds_check) return storeARows(w, c);
    w.open("if (gr < M && gk + 3u < K)");
    storeARows(w, c);
    w.otherwise();
    storeARowsEdge(w, c);
    w.close();
}

void coopLoadB(Wgsl& w, const MatmulConfig& c) noexcept {
    // Quads are numbered along a K row, so vi serves directly as the index into Bs. With bn 128 a
    // row has 32 quads, and vi 33 is krow 1, c4 4.
    w.line("let krow = vi / {d}u; let c4 = (vi % {d}u) * 4u;", {c.bn / 4, c.bn / 4});
    w.lit("let gk = k0 + krow; let gc = block_col + c4;");
    if (!c.bounds_check) return w.line("Bs[vi] = {s};", {bVec4(c)});
    w.open("if (gk < K && gc + 3u < N)");
    w.line("Bs[vi] = {s};", {bVec4(c)});
    w.otherwise();
    w.lit("var bv4 = vec4<f32>(0.0);");
    for (uint32_t l = 0; l < 4; ++l) {
        w.open("if (gk < K && gc + {d}u < N)", {l});
        w.line("bv4.{s} = {s};", {kLane[l], bScalar(w, c.vec4_load, l)});
        w.close();
    }
    w.lit("Bs[vi] = bv4;");
    w.close();
}

// Quads v = lidx, lidx + T, ... below `count` around one slab load body.
void loadWrap(Wgsl& w, const MatmulConfig& c, uint32_t count, void (*body)(Wgsl&, const MatmulConfig&)) noexcept {
    // Each quad is loaded by exactly one thread. With 256 threads, 256 quads need a plain block,
    // 128 leave the upper half idle, and 512 make each thread loop over lidx and lidx + 256.
    const uint32_t t = c.threads();
    if (count == t) {
        w.openBlock();
        w.lit("let vi = lidx;");
        body(w, c);
        w.close();
    } else if (count < t) {
        w.open("if (lidx < {d}u)", {count});
        w.lit("let vi = lidx;");
        body(w, c);
        w.close();
    } else {
        w.openBlock();
        w.lit("var vi = lidx;");
        w.open("loop");
        w.open("if (vi >= {d}u)", {count});
        w.lit("break;");
        w.close();
        body(w, c);
        w.line("vi += {d}u;", {t});
        w.close();
        w.close();
    }
}

// Adds, for each K step of the slab, the product of this thread's tm values of A and tn values of
// B. It runs all bk steps even when K ends earlier, so the loaders must have zeroed the rest;
// without bounds checks K has to be a multiple of bk.
void computeBlock(Wgsl& w, const MatmulConfig& c) noexcept {
    w.openBlock();
    w.lit("var dd = 0u;");
    w.open("loop");
    w.open("if (dd >= {d}u)", {c.bk});
    w.lit("break;");
    w.close();
    for (uint32_t v = 0; v < c.vpr(); ++v) w.line("let bvec{d} = Bs[dd * {d}u + cn4 + {d}u];", {v, c.bn / 4, v});
    for (uint32_t g = 0; g < c.tm / 4; ++g) {
        w.line("let ai{d} = dd * {d}u + rm + {d}u;", {g, c.bm, 4 * g});
        w.line("let av{d} = vec4<f32>(As[ai{d}], As[ai{d} + 1u], As[ai{d} + 2u], As[ai{d} + 3u]);", {g, g, g, g, g});
    }
    for (uint32_t i = 0; i < c.tm; ++i)
        for (uint32_t v = 0; v < c.vpr(); ++v)
            w.line("acc_{d}_{d} += vec4<f32>(av{d}.{s}) * bvec{d};", {i, v, i / 4, kLane[i % 4], v});
    w.lit("dd += 1u;");
    w.close();
    w.close();
}

// One register quad of A (is_a) or B, tested at the edges when the
// configuration checks bounds.
void prefetchOne(Wgsl& w, const MatmulConfig& c, std::string_view reg, bool is_a) noexcept {
    const std::string_view quad = is_a ? aVec4(c) : bVec4(c);
    if (!c.bounds_check) return w.line("{s} = {s};", {reg, quad});
    w.open("if ({s})", {is_a ? "gr < M && gk + 3u < K" : "gk < K && gc + 3u < N"});
    w.line("{s} = {s};", {reg, quad});
    w.otherwise();
    // Lanes outside the matrix keep this zero, and the whole register is then replaced, so nothing
    // of an earlier slab remains.
    w.lit("var tmp = vec4<f32>(0.0);");
    for (uint32_t l = 0; l < 4; ++l) {
        w.open("if ({s})", {is_a ? w.fmt("gr < M && gk + {d}u < K", {l}) : w.fmt("gk < K && gc + {d}u < N", {l})});
        w.line("tmp.{s} = {s};", {kLane[l], is_a ? aScalar(w, c.vec4_load, l) : bScalar(w, c.vec4_load, l)});
        w.close();
    }
    w.line("{s} = tmp;", {reg});
    w.close();
}

// The registers of A (is_a) or B for the slab starting at K index `koff`.
void prefetchSide(Wgsl& w, const MatmulConfig& c, std::string_view koff, bool is_a) noexcept {
    const uint32_t regs = is_a ? c.aRegs() : c.bRegs(), per_row = is_a ? c.bk / 4 : c.bn / 4;
    // The register count is rounded up, so some threads may have no quad. In 256x64x8 the 128
    // quads of B meet 256 threads, and those from 128 on take the else branch.
    for (uint32_t j = 0; j < regs; ++j) {
        w.openBlock();
        w.line("let vj = lidx + {d}u;", {j * c.threads()});
        w.open("if (vj < {d}u)", {is_a ? c.aVecs() : c.bVecs()});
        if (is_a) {
            w.line("let row = vj / {d}u; let k4 = (vj % {d}u) * 4u;", {per_row, per_row});
            w.line("let gr = block_row + row; let gk = {s} + k4;", {koff});
        } else {
            w.line("let krow = vj / {d}u; let c4 = (vj % {d}u) * 4u;", {per_row, per_row});
            w.line("let gk = {s} + krow; let gc = block_col + c4;", {koff});
        }
        prefetchOne(w, c, w.fmt(is_a ? "apre{d}" : "bpre{d}", {j}), is_a);
        w.otherwise();
        w.line(is_a ? "apre{d} = vec4<f32>(0.0);" : "bpre{d} = vec4<f32>(0.0);", {j});
        w.close();
        w.close();
    }
}

void prefetch(Wgsl& w, const MatmulConfig& c, std::string_view koff) noexcept {
    prefetchSide(w, c, koff, true);
    prefetchSide(w, c, koff, false);
}

// Uses the same vj numbering as prefetchSide, and the two must stay in step or quads land in the
// wrong place. No edge test is needed, as the registers already hold zeros there.
void storeShared(Wgsl& w, const MatmulConfig& c) noexcept {
    const uint32_t t = c.threads();
    for (uint32_t j = 0; j < c.aRegs(); ++j) {
        w.openBlock();
        w.line("let vj = lidx + {d}u;", {j * t});
        w.open("if (vj < {d}u)", {c.aVecs()});
        w.line("let row = vj / {d}u; let k4 = (vj % {d}u) * 4u;", {c.bk / 4, c.bk / 4});
        for (uint32_t l = 0; l < 4; ++l) w.line("As[(k4 + {d}u) * {d}u + row] = apre{d}.{s};", {l, c.bm, j, kLane[l]});
        w.close();
        w.close();
    }
    for (uint32_t j = 0; j < c.bRegs(); ++j) {
        w.openBlock();
        w.line("let vj = lidx + {d}u;", {j * t});
        w.open("if (vj < {d}u)", {c.bVecs()});
        w.line("Bs[vj] = bpre{d};", {j});
        w.close();
        w.close();
    }
}

}  // namespace

void kLoopSingle(Wgsl& w, const MatmulConfig& c) noexcept {
    w.lit("var k0 = 0u;");
    w.open("loop");
    w.open("if (k0 >= K)");
    w.lit("break;");
    w.close();
    loadWrap(w, c, c.aVecs(), coopLoadA);
    loadWrap(w, c, c.bVecs(), coopLoadB);
    // Compute may start only once all threads have filled their share of As and Bs.
    w.lit("workgroupBarrier();");
    computeBlock(w, c);
    // Holds back fast threads, which would otherwise load the next slab over values that others
    // still read. With K 20 and bk 16, k0 takes 0 and 16 and the loop ends at 32.
    w.line("workgroupBarrier(); k0 += {d}u;", {c.bk});
    w.close();
}

void kLoopDouble(Wgsl& w, const MatmulConfig& c) noexcept {
    // Declared outside the loop, since prefetch fills them in one block and storeShared empties
    // them in another after the compute.
    for (uint32_t j = 0; j < c.aRegs(); ++j) w.line("var apre{d} = vec4<f32>(0.0);", {j});
    for (uint32_t j = 0; j < c.bRegs(); ++j) w.line("var bpre{d} = vec4<f32>(0.0);", {j});
    prefetch(w, c, "0u");
    storeShared(w, c);
    w.lit("workgroupBarrier();");
    w.lit("var slab = 1u;");
    w.open("loop");
    w.open("if (slab * {d}u >= K)", {c.bk});
    w.lit("break;");
    w.close();
    // Touches registers alone, so As and Bs still hold slab - 1 for the computeBlock that follows.
    prefetch(w, c, w.fmt("slab * {d}u", {c.bk}));
    computeBlock(w, c);
    // All threads must finish reading the current slab before storeShared overwrites it; the
    // barrier after the store then publishes the new one.
    w.lit("workgroupBarrier();");
    storeShared(w, c);
    w.lit("workgroupBarrier();");
    w.lit("slab += 1u;");
    w.close();
    // The loop computes the slab before the one it fetches, so the last is still due here. With K
    // 40 and bk 16, the loop computes slabs 0 and 1 and this call slab 2.
    computeBlock(w, c);
}

}  // namespace tazu::gpu_exec
