// WGSL text of the workgroup reductions of the one-workgroup-per-row
// kernels: each of the 256 invocations offers its value, a tree halves the
// live entries until entry 0 holds the result, and a last barrier frees the
// array for the next reduction. Called from uniform control flow only.
#pragma once
#include <cstddef>
#include <string_view>

namespace tazu::gpu_exec {

// A WGSL source array's text, without its terminating NUL.
template <size_t N>
constexpr std::string_view wgslText(const char (&s)[N]) noexcept {
    return {s, N - 1};
}

}  // namespace tazu::gpu_exec

#define TAZU_ROW_REDUCE_FN(NAME, COMBINE)                                                              \
    "fn " NAME "(l: u32, v: f32) -> f32 {\n"                                                            \
    "  red[l] = v;\n"                                                                                   \
    "  workgroupBarrier();\n"                                                                           \
    "  for (var w = 128u; w > 0u; w = w >> 1u) {\n"                                                     \
    "    if (l < w) { red[l] = " COMBINE "; }\n"                                                        \
    "    workgroupBarrier();\n"                                                                         \
    "  }\n"                                                                                             \
    "  let r = red[0];\n"                                                                               \
    "  workgroupBarrier();\n"                                                                           \
    "  return r;\n"                                                                                     \
    "}\n"

#define TAZU_ROW_REDUCE                                                                                \
    "var<workgroup> red: array<f32, 256>;\n" TAZU_ROW_REDUCE_FN("rowSum", "red[l] + red[l + w]")        \
        TAZU_ROW_REDUCE_FN("rowMax", "max(red[l], red[l + w])")

// The lowest finite f32: where every row maximum starts.
#define TAZU_ROW_MAX_START "-3.4028235e38"

// Invocation l of the row's workgroup walks columns l, l + 256, ...
#define TAZU_ROW_LOOP "for (var c = l; c < p.cols; c = c + 256u)"
#define TAZU_ROW_ENTRY(NAME)                                                                           \
    "@compute @workgroup_size(256)\n"                                                                  \
    "fn " NAME "(@builtin(local_invocation_index) l: u32, @builtin(workgroup_id) wid: vec3<u32>) {\n"
