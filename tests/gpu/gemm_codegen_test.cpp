// The WGSL text builder and the generated GEMM kernel texts: indentation and
// formatting rules, the seventeen configurations' names and loop sizes, and
// the frame facts each configuration's kernel must show.
#include <gtest/gtest.h>

#include <string>

#include "backend/gpu/exec/gemm_config.h"
#include "core/allocator.h"

using namespace tazu;
using namespace tazu::gpu_exec;

namespace {

// Checks generated WGSL as plain text, so no device is opened: the two helpers count substrings
// and line ends, and the tests compare the counts with fixed numbers. The tests start with the
// text builder alone, go on to the K loops and whole kernels of the built-in configurations, and
// end with a hand-made configuration that has more A quads than threads. Each test makes its own
// arena, so they can run in any order. A search resumes one character after the last hit, so
// overlapping matches count too.
size_t count(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

size_t lines(std::string_view text) { return count(text, "\n"); }

}  // namespace

TEST(WgslBuilder, IndentationAndPlaceholders) {
    // The writer is a plain function pointer, so the lambdas in the table must not capture
    // anything.
    struct Case {
        const char* name;
        void (*write)(Wgsl&);
        const char* want;
    };
    const Case cases[] = {
        {"open, lit and close at depth 1",
         [](Wgsl& w) {
             w.openBlock();
             w.open("if (vj < {d}u)", {12});
             w.lit("return;");
             w.close();
         },
         "{\n  if (vj < 12u) {\n    return;\n  }\n"},
        {"blank at depth 2 has no spaces",
         [](Wgsl& w) {
             w.openBlock();
             w.openBlock();
             w.blank();
         },
         "{\n  {\n\n"},
        {"close at depth 1 writes at column 0",
         [](Wgsl& w) {
             w.openBlock();
             w.close();
         },
         "{\n}\n"},
        {"otherwise at depth 2 sits one level out, later lines at depth 2",
         [](Wgsl& w) {
             w.openBlock();
             w.openBlock();
             w.otherwise();
             w.lit("x;");
         },
         "{\n  {\n  } else {\n    x;\n"},
        {"numbers and texts",
         [](Wgsl& w) { w.line("{d} {d} {s}{d}", {0, 1024, "acc_", 7}); },
         "0 1024 acc_7\n"},
        {"appendFmt adds no indentation or line end",
         [](Wgsl& w) {
             w.openBlock();
             w.appendFmt("a{d}", {3});
         },
         "{\na3"},
    };
    // A fresh arena and builder for each case start the depth at 0 again.
    for (const Case& c : cases) {
        TextArena arena(pageAllocator());
        Wgsl w(arena);
        c.write(w);
        const std::string_view text = w.finish().value();
        EXPECT_EQ(text, c.want) << c.name;
        // The view's size leaves out the terminator, so this reads the byte just past the text
        // that finish() returned.
        EXPECT_EQ(text.data()[text.size()], '\0') << c.name;
    }
    TextArena arena(pageAllocator());
    Wgsl w(arena);
    // With nothing written, finish() must still give a pointer to a terminator, not a null view.
    const std::string_view empty = w.finish().value();
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.data()[0], '\0');
}

// Names and the number of lines each configuration's K loop writes.
TEST(GemmCodegen, EveryConfigurationsNameAndLoopSize) {
    struct Want {
        const char* name;
        size_t loop_lines;
    };
    // Rows are matched to the generated kernels by index, so their order must follow the
    // configuration table. A generator change that adds or drops a line in a K loop needs new
    // sizes here.
    const Want want[kGemmConfigCount] = {
        {"mm_128x128x8_8x8_s", 95},         {"mm_128x128x8_8x8_v", 95},       {"mm_128x128x16_8x8_v", 107},
        {"mm_128x128x16_8x8_v_db", 356},     {"mm_128x128x16_16x4_v_db", 362}, {"mm_128x128x16_16x4_v_db_nb", 226},
        {"mm_64x64x8_4x4_v", 80},           {"mm_64x64x16_4x4_v", 80},        {"mm_64x64x32_4x4_v", 92},
        {"mm_64x64x32_4x4_v_db", 326},       {"mm_128x64x16_8x4_v", 92},       {"mm_128x64x16_8x4_v_db", 271},
        {"mm_64x128x16_4x8_v", 91},         {"mm_128x256x8_8x16_v_db", 317},  {"mm_256x64x8_8x8_v_db", 289},
        {"mm_64x256x8_8x8_v_db", 281},       {"mm_256x128x16_16x4_v_db", 295},
    };
    TextArena arena(pageAllocator());
    const auto gens = generateGemms(arena).value();
    // Stops the test on a wrong count, because the loop below indexes gens without a check.
    ASSERT_EQ(gens.size(), kGemmConfigCount);
    for (size_t i = 0; i < kGemmConfigCount; ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_STREQ(gens[i].desc.name, want[i].name);
        EXPECT_STREQ(gens[i].entry, want[i].name);
        Wgsl w(arena);
        w.openBlock();
        if (gens[i].cfg.double_buffer)
            kLoopDouble(w, gens[i].cfg);
        else
            kLoopSingle(w, gens[i].cfg);
        // The loop writer must close every block it opened, which brings the depth back to that of
        // the block opened above.
        EXPECT_EQ(w.depth(), 1u);
        // Takes off the line that openBlock wrote, leaving the loop's own lines.
        EXPECT_EQ(lines(w.finish().value()) - 1, want[i].loop_lines);
        // The module declares the entry point under the same name.
        const std::string entry = "fn " + std::string(want[i].name) + "(@builtin(workgroup_id)";
        // The parenthesis right after the name keeps a longer name from matching:
        // mm_128x128x16_16x4_v_db is also the start of the name ending in _nb.
        EXPECT_EQ(count(gens[i].desc.wgsl, entry), 1u);
    }
}

// The indices 0, 5, 16 and 4 used here are places in the table of names above, so reordering the
// configurations means changing them too.
TEST(GemmCodegen, FrameOfTheKernels) {
    TextArena arena(pageAllocator());
    const auto gens = generateGemms(arena).value();
    for (size_t i = 0; i < kGemmConfigCount; ++i) {
        SCOPED_TRACE(gens[i].entry);
        const std::string_view t = gens[i].desc.wgsl;
        const char* type = i == 0 ? "array<f32>;" : "array<vec4<f32>>;";
        EXPECT_EQ(count(t, std::string("var<storage, read> a: ") + type), 1u);
        EXPECT_EQ(count(t, std::string("var<storage, read> b: ") + type), 1u);
        // Index 16 splits 256 x 128 into 16 x 4 pieces: 16 * 32 = 512 threads. The others come to
        // 256, such as 128 x 128 in 8 x 8 pieces: 16 * 16.
        EXPECT_EQ(count(t, i == 16 ? "@workgroup_size(512)" : "@workgroup_size(256)"), 1u);
        EXPECT_EQ(count(t, "if (r >= p.dims.x || c >= p.dims.y) {"), i == 5 ? 0u : 1u);
        // Braces balance, and nothing is left open at the end.
        EXPECT_EQ(count(t, "{\n"), count(t, "}\n") + count(t, "} else {\n"));
        EXPECT_EQ(t.substr(t.size() - 2), "}\n");
        const MatmulConfig& c = gens[i].cfg;
        EXPECT_EQ(count(t, "writeOne(row0 + "), size_t(c.tm) * c.tn);
        // An accumulator holds four columns, even in the scalar-load kernel: 8 x 8 gives 8 * 8 / 4
        // = 16.
        EXPECT_EQ(count(t, "var acc_"), size_t(c.tm) * c.tn / 4);
    }
    // Sixteen accumulators of one column quad each for 16 x 4 threads.
    EXPECT_EQ(count(gens[4].desc.wgsl, "var acc_15_0 = vec4<f32>(0.0);"), 1u);
    EXPECT_EQ(count(gens[4].desc.wgsl, "acc_0_1"), 0u);
    // Without bounds checks the loads carry no tests.
    EXPECT_EQ(count(gens[5].desc.wgsl, "gk + 3u < K"), 0u);
    // Shows that the searched guard text is still what the generator writes; otherwise the zero
    // above could pass after a mere rewording.
    EXPECT_GT(count(gens[4].desc.wgsl, "gk + 3u < K"), 0u);
}

// 384 quads over 256 threads: a strided loop in the single-buffered form,
// two registers (the second guarded) in the double-buffered one.
TEST(GemmCodegen, QuadCountsAboveTheThreadCount) {
    TextArena arena(pageAllocator());
    // 192 / 12 * 64 / 4 = 256 threads, while A's block holds 192 * 8 / 4 = 384 quads.
    MatmulConfig c{192, 64, 8, 12, 4, true, false, true};
    ASSERT_EQ(c.threads(), 256u);
    ASSERT_EQ(c.aVecs(), 384u);
    Wgsl w(arena);
    kLoopSingle(w, c);
    const std::string_view single = w.finish().value();
    EXPECT_EQ(count(single, "if (vi >= 384u) {"), 1u);
    EXPECT_EQ(count(single, "vi += 256u;"), 1u);
    EXPECT_EQ(count(single, "if (lidx < 128u) {"), 1u);  // B: 128 quads, guarded
    c.double_buffer = true;
    kLoopDouble(w, c);
    const std::string_view dbl = w.finish().value();
    // 384 quads over 256 threads round up to two registers, so apre1 must exist and apre2 must
    // not.
    EXPECT_EQ(count(dbl, "var apre1 = vec4<f32>(0.0);"), 1u);
    EXPECT_EQ(count(dbl, "var apre2"), 0u);
    EXPECT_EQ(count(dbl, "let vj = lidx + 256u;"), 4u);  // A's second register: twice prefetched, twice stored
    // Only threads below 128 have a second quad: 127 + 256 = 383 passes, 128 + 256 = 384 does not.
    EXPECT_EQ(count(dbl, "if (vj < 384u) {"), 8u);
    // Slabs are 8 deep along K: with K = 20, slabs 0 to 2 start at 0, 8 and 16, and slab 3 at 24
    // is past the end.
    EXPECT_EQ(count(dbl, "if (slab * 8u >= K) {"), 1u);
    EXPECT_EQ(count(dbl, "let gr = block_row + row; let gk = slab * 8u + k4;"), 2u);
}
