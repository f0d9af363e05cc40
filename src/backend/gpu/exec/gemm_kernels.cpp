// The frame of every generated GEMM kernel: module header (uniform record,
// bindings, workgroup tiles), entry point and preamble (block and thread
// coordinates, accumulators), epilogue and the store helper writeOne.
#include "backend/gpu/exec/gemm_config.h"

namespace tazu::gpu_exec {

namespace {

// Writes the WGSL text of each GEMM configuration and gathers the results into one table.
// generateGemms calls emitGemm per configuration, which emits header, entry point, preamble, K
// loop, epilogue and finally writeOne. The parts are tied together only by the names in the
// emitted text: block_row, rm, cn4 and the acc_ variables come from the preamble and are used by
// the K loop and the epilogue, so a rename must cover them all.
constexpr const char* kLane[4] = {"x", "y", "z", "w"};

}  // namespace

// Each field of the configuration enters the name, so different configurations get different
// names. The fourth built-in one becomes mm_128x128x16_8x8_v_db.
std::string_view gemmConfigName(Wgsl& w, const MatmulConfig& c) noexcept {
    return w.fmt("mm_{d}x{d}x{d}_{d}x{d}_{s}{s}{s}", {c.bm, c.bn, c.bk, c.tm, c.tn, c.vec4_load ? "v" : "s",
                                                      c.double_buffer ? "_db" : "", c.bounds_check ? "" : "_nb"});
}

void emitGemmHeader(Wgsl& w, const MatmulConfig& c) noexcept {
    const char* t = c.vec4_load ? "array<vec4<f32>>" : "array<f32>";
    w.lit("struct Params { dims: vec4<u32>, strides: vec4<u32>, ab: vec4<f32> };");
    w.line("@group(0) @binding(0) var<storage, read> a: {s};", {t});
    w.line("@group(0) @binding(1) var<storage, read> b: {s};", {t});
    w.lit("@group(0) @binding(2) var<storage, read_write> cmat: array<f32>;");
    w.lit("@group(0) @binding(3) var<uniform> p: Params;");
    // As counts scalars and Bs counts quads. For 128x128x8 that is 1024 floats and 256 vec4s, 4096
    // bytes each, which adds up to sharedBytes().
    w.line("var<workgroup> As: array<f32, {d}>;", {c.bm * c.bk});
    w.line("var<workgroup> Bs: array<vec4<f32>, {d}>;", {c.bk * c.bn / 4});
    w.blank();
}

void emitGemmPreamble(Wgsl& w, const MatmulConfig& c) noexcept {
    w.lit("let M = p.dims.x; let N = p.dims.y; let K = p.dims.z;");
    w.lit("let a_row = p.strides.x; let b_row = p.strides.y;");
    // Workgroup y steps through rows of C and x through columns, so a dispatch must give its
    // counts in that order.
    w.line("let block_row = wid.y * {d}u;", {c.bm});
    w.line("let block_col = wid.x * {d}u;", {c.bn});
    // Threads are numbered row by row over the block. With bn 128 and 8x8 thread tiles, 16 threads
    // form a row, so lidx 17 has rm 8, cn 8 and cn4 2.
    w.line("let thread_col = lidx % {d}u;", {c.bn / c.tn});
    w.line("let thread_row = lidx / {d}u;", {c.bn / c.tn});
    w.line("let rm = thread_row * {d}u;", {c.tm});
    w.line("let cn = thread_col * {d}u;", {c.tn});
    w.lit("let cn4 = cn / 4u;");
    for (uint32_t i = 0; i < c.tm; ++i)
        for (uint32_t j = 0; j < c.tn / 4; ++j) w.line("var acc_{d}_{d} = vec4<f32>(0.0);", {i, j});
}

void emitGemmEpilogue(Wgsl& w, const MatmulConfig& c) noexcept {
    w.lit("let row0 = block_row + rm; let col0 = block_col + cn;");
    for (uint32_t i = 0; i < c.tm; ++i)
        for (uint32_t j = 0; j < c.tn / 4; ++j)
            for (uint32_t l = 0; l < 4; ++l)
                w.line("writeOne(row0 + {d}u, col0 + {d}u, acc_{d}_{d}.{s});", {i, 4 * j + l, i, j, kLane[l]});
}

void emitWriteOne(Wgsl& w, bool bounds_check) noexcept {
    w.open("fn writeOne(r: u32, c: u32, value: f32)");
    // Edge blocks reach past M or N, and this test drops their surplus results.
    if (bounds_check) {
        w.open("if (r >= p.dims.x || c >= p.dims.y)");
        w.lit("return;");
        w.close();
    }
    w.lit("let idx = r * p.strides.z + c;");
    // With ab.y at zero the old value is not read at all, since 0 times a NaN left in cmat would
    // still be NaN.
    w.open("if (p.ab.y == 0.0)");
    w.lit("cmat[idx] = p.ab.x * value;");
    w.otherwise();
    w.lit("cmat[idx] = p.ab.x * value + p.ab.y * cmat[idx];");
    w.close();
    w.close();
}

std::optional<std::string_view> emitGemm(const MatmulConfig& c, Allocator& arena) noexcept {
    Wgsl w(arena);
    emitGemmHeader(w, c);
    w.line("@compute @workgroup_size({d})", {c.threads()});
    w.open("fn {s}(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) lidx: u32)",
           {gemmConfigName(w, c)});
    emitGemmPreamble(w, c);
    if (c.double_buffer)
        kLoopDouble(w, c);
    else
        kLoopSingle(w, c);
    emitGemmEpilogue(w, c);
    w.close();
    w.blank();
    emitWriteOne(w, c.bounds_check);
    return w.finish();
}

Result<std::span<const GeneratedGemm>> generateGemms(Allocator& arena) noexcept {
    auto* out = arena.alloc<GeneratedGemm>(kGemmConfigCount);
    TZ_ENSURE(out, Error::OutOfMemory);
    for (size_t i = 0; i < kGemmConfigCount; ++i) {
        const MatmulConfig& c = kGemmConfigs[i];
        Wgsl names(arena);
        const std::string_view name = gemmConfigName(names, c);
        const auto text = emitGemm(c, arena);
        TZ_ENSURE(!name.empty() && text, Error::OutOfMemory);
        // The descriptors point into arena memory, so the arena must outlive the returned span and
        // the kernels made from it.
        out[i] = GeneratedGemm{KernelDesc{name.data(), *text}, name.data(), c};
    }
    return std::span<const GeneratedGemm>(out, kGemmConfigCount);
}

}  // namespace tazu::gpu_exec
