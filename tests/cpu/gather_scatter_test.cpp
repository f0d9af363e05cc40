// Embedding lookup (f32, f16 and q8_0 tables), batched gather along axis 1
// and row scatter, at one and several threads and over several tilings, with
// every refusal leaving no tile lent.
#include <cstring>

#include "exec_store.h"

namespace tazu::cpu_test {
namespace {

// The helpers build one step record each and hand back its Status unchecked, so a test can assert
// success or compare the error. None of them checks its operands, which lets the refusal cases
// pass bad ones straight through.
class GatherTest : public ExecTest {
protected:
    // The thread count goes in twice, once to choose the pool and once as the number of threads
    // the step may use.
    Status rows(size_t threads, uint32_t out, uint32_t table, uint32_t idx) {
        return cpu::execGatherRowsTiled(pool(threads), threads, StepGatherRowsTiled{out, table, idx}, store());
    }
    // The defaults, axis 1 with one batch dimension, are the combination the step accepts.
    // AlongAxisRefusals overrides them to show that its neighbours are turned down.
    Status along(uint32_t out, uint32_t data, uint32_t idx, uint8_t axis = 1, uint8_t batch_dims = 1) {
        return cpu::execGatherTiled(StepGatherTiled{out, data, idx, axis, batch_dims}, store());
    }
    Status scatter(uint32_t buf, uint32_t idx, uint32_t src) {
        return cpu::execScatterRow(StepScatterRow{buf, idx, src}, store());
    }
    // Indices are given as floats because tensor() takes its values that way. The small integers
    // used here are exact in a float, and bad ones such as -1 can be written too.
    uint32_t indices(Sizes shape, Sizes tile, const std::vector<float>& v) {
        return tensor(DType::i32, shape, tile, v);
    }
};

// out[b, l, :] = table[idx[b, l], :] over a packed table of width d.
std::vector<float> lookup(const std::vector<float>& table, size_t d, const std::vector<float>& idx) {
    // Row i occupies [i * d, (i + 1) * d) of the packed table. With d = 2, table {1, 2, 3, 4} and
    // indices {1, 0}, the result is {3, 4, 1, 2}. Indices must lie in the table, since nothing is
    // checked here.
    std::vector<float> out;
    for (float i : idx) out.insert(out.end(), table.begin() + size_t(i) * d, table.begin() + size_t(i + 1) * d);
    return out;
}

TEST_F(GatherTest, FloatTableLookupAtEveryTilingAndThreadCount) {
    // The extents are chosen to leave edge tiles. 37 rows in tiles of 8 make five tiles with 5
    // rows in the last, and 11 positions in tiles of 4 leave 3 over.
    const size_t v = 37, d = 24, b = 3, l = 11;
    const std::vector<float> tv = randomValues(v * d, 1, -8.0f, 8.0f);
    const std::vector<float> iv = randomIndices(b * l, v, 2);
    for (DType dt : {DType::f32, DType::f16}) {
        std::vector<float> exact = tv;
        // An f16 table holds rounded values, so the reference is rounded before the lookup. The
        // step then only moves elements and the comparison can be exact.
        if (dt == DType::f16)
            for (float& x : exact) x = roundToHalf(x);
        const std::vector<float> want = lookup(exact, d, iv);
        const uint32_t idx = indices({b, l}, {b, l}, iv);
        // Only the rows are split. The last axis stays whole in both table and output, because an
        // output that splits it is refused, as RowLookupRefusals checks.
        for (const Sizes& table_tile : {Sizes{v, d}, Sizes{8, d}, Sizes{1, d}}) {
            const uint32_t table = tensor(dt, {v, d}, table_tile, tv);
            for (const Sizes& out_tile : {Sizes{b, l, d}, Sizes{1, 4, d}, Sizes{2, 3, d}}) {
                for (size_t threads : kThreadCounts) {
                    // A fresh output for each thread count keeps the result of an earlier run from
                    // passing for that of a later one.
                    const uint32_t out = make(dt, {b, l, d}, out_tile);
                    ASSERT_TRUE(rows(threads, out, table, idx));
                    EXPECT_EQ(read(out), want) << dtypeName(dt) << " threads " << threads;
                }
            }
        }
    }
}

// q8_0 rows: D / 32 blocks of a half scale and 32 signed bytes.
TEST_F(GatherTest, QuantizedTableIsDequantizedIntoF32AndOnceRoundedF16) {
    const size_t v = 5, d = 64, b = 2, l = 3;
    // Each block takes 2 + 32 = 34 bytes. Five rows of two blocks come to 340 bytes.
    std::vector<uint8_t> bytes(v * (d / 32) * 34);
    std::vector<float> dequant(v * d);
    std::mt19937 rng(5);
    for (size_t blk = 0; blk < v * d / 32; ++blk) {
        // Each block gets its own scale, so a value decoded with a neighbour's scale shows up. The
        // reference below multiplies by the half read back, not by the float it was rounded from.
        const uint16_t scale = f32ToF16(0.013f * float(blk + 1));
        std::memcpy(&bytes[blk * 34], &scale, 2);
        for (size_t i = 0; i < 32; ++i) {
            // rng() % 255 lies in 0..254, so q covers -127..127 and -128 does not occur.
            const int8_t q = int8_t(int(rng() % 255) - 127);
            bytes[blk * 34 + 2 + i] = uint8_t(q);
            dequant[blk * 32 + i] = f16ToF32(scale) * float(q);
        }
    }
    // Tiles of two rows over five rows leave a last tile with a single row, which index 4 reaches.
    const uint32_t table = make(DType::q8_0, {v, d}, {2, d}, 1);
    ASSERT_TRUE(mgr.writeFromPackedQuant(table, bytes));
    // Rows 2 and 4 are looked up twice, row 2 in adjacent positions that the two-wide output tiles
    // put in different batches.
    const std::vector<float> iv{4, 0, 2, 2, 1, 4};
    const uint32_t idx = indices({b, l}, {b, l}, iv);
    const std::vector<float> want = lookup(dequant, d, iv);
    for (size_t threads : kThreadCounts) {
        const uint32_t out32 = make(DType::f32, {b, l, d}, {1, 2, d});
        ASSERT_TRUE(rows(threads, out32, table, idx));
        EXPECT_EQ(read(out32), want);
        const uint32_t out16 = make(DType::f16, {b, l, d}, {1, 2, d});
        ASSERT_TRUE(rows(threads, out16, table, idx));
        // A half has 11 significant bits and q has at most 7, so their product is exact in f32.
        // Rounding it once therefore gives the expected half, and a second rounding on the way
        // would be an error.
        std::vector<float> halves = want;
        for (float& x : halves) x = roundToHalf(x);
        EXPECT_EQ(read(out16), halves);
    }
}

TEST_F(GatherTest, RowLookupRefusals) {
    const std::vector<float> tv = randomValues(6 * 8, 3);
    const uint32_t table = tensor(DType::f32, {6, 8}, {6, 8}, tv);
    const uint32_t out = make(DType::f32, {1, 4, 8}, {1, 4, 8});
    // Quantized tensors cannot be made with a partial block: describe one.
    const uint32_t q48 = make(DType::q8_0, {6, 64}, {6, 64}, 1);
    // The new description is 48 wide, one and a half blocks of 32. Storage stays that of the
    // 64-wide tensor, and only the metadata seen by the step changes.
    counting.overrideMeta(q48, DType::q8_0, {6, 48}, {6, 48}, {1, 1}, {1, 1});
    struct Case {
        const char* what;
        uint32_t out, table, idx;
    };
    // The table has 6 rows, so 5 is the last valid index and 6 the first bad one. Each case aims
    // at one fault: the i32 table comes with an i32 output, and the 48-wide table with an f32
    // output of the same width, so that no type or width mismatch hides the reason.
    const Case cases[] = {
        {"index -1", out, table, indices({1, 4}, {1, 4}, {0, 1, -1, 2})},
        {"index equal to V", out, table, indices({1, 4}, {1, 4}, {0, 6, 1, 2})},
        {"indices over two tiles", out, table, indices({1, 4}, {1, 2}, {0, 1, 2, 3})},
        {"i32 table", make(DType::i32, {1, 4, 8}, {1, 4, 8}), make(DType::i32, {6, 8}, {6, 8}),
         indices({1, 4}, {1, 4}, {0, 1, 2, 3})},
        {"out splits the last axis", make(DType::f32, {1, 4, 8}, {1, 4, 4}), table,
         indices({1, 4}, {1, 4}, {0, 1, 2, 3})},
        {"q8_0 width not a multiple of 32", make(DType::f32, {1, 4, 48}, {1, 4, 48}), q48,
         indices({1, 4}, {1, 4}, {0, 1, 2, 3})},
        {"f16 out of an f32 table", make(DType::f16, {1, 4, 8}, {1, 4, 8}), table,
         indices({1, 4}, {1, 4}, {0, 1, 2, 3})},
    };
    for (const Case& c : cases) {
        for (size_t threads : kThreadCounts) {
            // The refusal has to be the same at each thread count, whether the bad index is met by
            // one thread or by several.
            EXPECT_EQ(errorOf(rows(threads, c.out, c.table, c.idx)), Error::InvalidArgument) << c.what;
            EXPECT_EQ(counting.outstanding(), 0) << c.what;
        }
    }
}

// A failed lend stops the workers; what failed is reported and every tile
// lent before comes back.
TEST_F(GatherTest, LendFailureMidwayIsReportedAtEveryThreadCount) {
    const size_t v = 16, d = 32, b = 8, l = 16;
    const uint32_t table = tensor(DType::f32, {v, d}, {4, d}, randomValues(v * d, 4));
    const uint32_t idx = indices({b, l}, {b, l}, randomIndices(b * l, v, 5));
    for (size_t threads : kThreadCounts) {
        // The output alone has 8 x 4 = 32 tiles, so even a failure after 20 lends arrives before
        // the step can finish.
        for (long after : {0L, 1L, 5L, 20L}) {
            const uint32_t out = make(DType::f32, {b, l, d}, {1, 4, d});
            counting.failLendAfter(after);
            EXPECT_EQ(errorOf(rows(threads, out, table, idx)), Error::OutOfMemory) << after;
            // The failure is switched off before the next round makes its output.
            counting.failLendAfter(-1);
            EXPECT_EQ(counting.outstanding(), 0);
        }
    }
}

// Empty extents cannot be stored, so the tensors describe themselves as empty.
TEST_F(GatherTest, ZeroOutputTilesSucceedWithoutWriting) {
    const uint32_t table = tensor(DType::f32, {4, 8}, {4, 8}, randomValues(32, 6));
    const uint32_t idx = make(DType::i32, {1, 3}, {1, 3});
    // The tensor is made with one row and then described as having none: shape {0, 3}, tile {1,
    // 3}, and 0 by 1 tiles.
    counting.overrideMeta(idx, DType::i32, {0, 3}, {1, 3}, {0, 1}, {1, 1});
    const uint32_t out = make(DType::f32, {1, 3, 8}, {1, 3, 8});
    counting.overrideMeta(out, DType::f32, {0, 3, 8}, {1, 3, 8}, {0, 1, 1}, {1, 1, 1});
    for (size_t threads : kThreadCounts) EXPECT_TRUE(rows(threads, out, table, idx));
    // The batch extent of data is emptied as well, so that it agrees with out and idx and the step
    // has no mismatch to refuse.
    const uint32_t data = make(DType::f32, {1, 5, 8}, {1, 5, 8});
    counting.overrideMeta(data, DType::f32, {0, 5, 8}, {1, 5, 8}, {0, 1, 1}, {1, 1, 1});
    EXPECT_TRUE(along(out, data, idx));
    // The total is one lend for each entry of kThreadCounts plus one for along(), so it has to
    // change when that list does.
    EXPECT_EQ(counting.lends(), 4);  // the indices tile, once per step
}

TEST_F(GatherTest, AlongAxisOnePicksPerBatchRows) {
    const size_t batch = 3, seq = 7, width = 6, picks = 4;
    const std::vector<float> dv = randomValues(batch * seq * width, 7);
    const std::vector<float> iv = randomIndices(batch * picks, seq, 8);
    std::vector<float> want;
    for (size_t b = 0; b < batch; ++b)
        for (size_t l = 0; l < picks; ++l) {
            const size_t s = size_t(iv[b * picks + l]);
            // An index counts rows within its own batch. For b = 1 and s = 2 the row starts at (1
            // * 7 + 2) * 6 = 54.
            const auto row = dv.begin() + long((b * seq + s) * width);
            want.insert(want.end(), row, row + long(width));
        }
    const uint32_t idx = indices({batch, picks}, {batch, picks}, iv);
    // The second tiling leaves edge tiles on both leading axes (3 = 2 + 1 and 7 = 3 + 3 + 1), and
    // the third puts each row in a tile of its own.
    for (const Sizes& data_tile : {Sizes{3, 7, 6}, Sizes{2, 3, 6}, Sizes{1, 1, 6}}) {
        const uint32_t data = tensor(DType::f32, {batch, seq, width}, data_tile, dv);
        for (const Sizes& out_tile : {Sizes{3, 4, 6}, Sizes{2, 3, 6}}) {
            const uint32_t out = make(DType::f32, {batch, picks, width}, out_tile);
            ASSERT_TRUE(along(out, data, idx));
            EXPECT_EQ(read(out), want);
        }
    }
}

TEST_F(GatherTest, AlongAxisRefusals) {
    const uint32_t data = tensor(DType::f32, {2, 5, 4}, {2, 5, 4}, randomValues(40, 9));
    const uint32_t out = make(DType::f32, {2, 2, 4}, {2, 2, 4});
    // Index 4 is the last of the five rows, so this tensor is valid at the upper edge. The
    // refusals below use 5 and -1.
    const uint32_t good = indices({2, 2}, {2, 2}, {0, 4, 1, 2});
    EXPECT_EQ(errorOf(along(out, data, good, 0, 1)), Error::InvalidArgument);
    EXPECT_EQ(errorOf(along(out, data, good, 2, 1)), Error::InvalidArgument);
    EXPECT_EQ(errorOf(along(out, data, good, 1, 0)), Error::InvalidArgument);
    EXPECT_EQ(errorOf(along(out, data, indices({2, 2}, {2, 2}, {0, 5, 1, 2}))), Error::InvalidArgument);
    EXPECT_EQ(errorOf(along(out, data, indices({2, 2}, {2, 2}, {0, 1, -1, 2}))), Error::InvalidArgument);
    // The operands refused above under other axis arguments now succeed, so those refusals came
    // from the arguments alone.
    EXPECT_TRUE(along(out, data, good));
}

// ---- row scatter --------------------------------------------------------------------

TEST_F(GatherTest, ScatterWritesOneRowFromTheFirstIndexOnly) {
    const uint32_t buf = tensor(DType::f32, {4, 2, 3}, {4, 2, 3}, std::vector<float>(24, 0.0f));
    const uint32_t src = tensor(DType::f32, {1, 2, 3}, {1, 2, 3}, {1, 2, 3, 4, 5, 6});
    // Three indices are given and only the leading 2 counts. Row 2 holds 2 * 3 elements and starts
    // at 2 * 6 = 12, so rows 0 and 1 must stay zero.
    ASSERT_TRUE(scatter(buf, indices({3}, {3}, {2, 0, 1}), src));
    std::vector<float> want(24, 0.0f);
    for (size_t i = 0; i < 6; ++i) want[12 + i] = float(i + 1);
    EXPECT_EQ(read(buf), want);

    // An i8 buffer moves m bytes per row.
    const uint32_t b8 = tensor(DType::i8, {3, 4}, {3, 4}, std::vector<float>(12, 0.0f));
    const uint32_t s8 = tensor(DType::i8, {4}, {4}, {-1, 2, -3, 4});
    // Row 1 of width 4 is elements 4 to 7. The source here has no leading axis of one, unlike the
    // f32 source above, and is accepted as well.
    ASSERT_TRUE(scatter(b8, indices({1}, {1}, {1}), s8));
    EXPECT_EQ(read(b8), (std::vector<float>{0, 0, 0, 0, -1, 2, -3, 4, 0, 0, 0, 0}));
}

TEST_F(GatherTest, ScatterRefusalsWriteNothing) {
    const std::vector<float> zeros(12, 0.0f);
    const uint32_t src = tensor(DType::f32, {4}, {4}, {1, 2, 3, 4});
    struct Case {
        const char* what;
        uint32_t buf, idx, src;
    };
    // Most cases share this buffer, so a stray write by one of them would also show up in those
    // after it.
    const uint32_t buf = tensor(DType::f32, {3, 4}, {3, 4}, zeros);
    // In the cases about tiling, types and source length the index is a valid 0, which leaves the
    // named fault as the reason for refusal.
    const Case cases[] = {
        {"index -1", buf, indices({1}, {1}, {-1}), src},
        {"index equal to rows", buf, indices({1}, {1}, {3}), src},
        {"multi-tile buffer", tensor(DType::f32, {3, 4}, {2, 4}, zeros), indices({1}, {1}, {0}), src},
        {"src of another element type", buf, indices({1}, {1}, {0}), tensor(DType::i32, {4}, {4}, {1, 2, 3, 4})},
        {"src shorter than a row", buf, indices({1}, {1}, {0}), tensor(DType::f32, {3}, {3}, {1, 2, 3})},
        {"f32 index", buf, tensor(DType::f32, {1}, {1}, {0}), src},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf(scatter(c.buf, c.idx, c.src)), Error::InvalidArgument) << c.what;
        EXPECT_EQ(read(c.buf), zeros) << c.what;
    }
}

}  // namespace
}  // namespace tazu::cpu_test
