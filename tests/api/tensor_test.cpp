// Tensor entry points: creation, packed reads and writes, shape and device
// queries, moves between host memory and a device, handle lifetime.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/c_api_common.h"
#include "api_fixture.h"
#include "support/failing_allocator.h"
#include "support/host_device_memory.h"

using namespace tazu;
using tazu::test::ApiTest;
using tazu::test::lastError;

namespace {

// A recognisable non-null pointer that is never dereferenced. Putting it in an out-pointer before
// a call lets a test tell an out-pointer that was left alone from one that was cleared to null;
// starting from null would hide the difference.
TazuTensor* const kPoison = reinterpret_cast<TazuTensor*>(uintptr_t(0x4321));

}  // namespace

TEST_F(ApiTest, CreateAndReadBack) {
    TazuTensor* t = f32({2, 3}, {1, 2, 3, 4, 5, 6});
    float out[6] = {};
    ASSERT_EQ(tazu_tensor_read(t, TAZU_DTYPE_F32, out, 6), TAZU_OK);
    EXPECT_EQ(std::vector<float>(out, out + 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(tazu_tensor_rank(t), 2u);
    size_t dims[2];
    ASSERT_EQ(tazu_tensor_shape(t, dims, 2), TAZU_OK);
    EXPECT_EQ(dims[0], 2u);
    EXPECT_EQ(dims[1], 3u);

    // Every unquantized type round-trips its own bytes.
    const size_t shape[] = {3};
    // The values cover a negative number, zero and a large positive one. They are compared with
    // memcmp below, so the check is on the stored bits and not on values after some conversion.
    const int32_t ints[] = {-7, 0, 1 << 30};
    TazuTensor* i = nullptr;
    ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_I32, 1, shape, ints, 3, &i), TAZU_OK);
    keep(i);
    EXPECT_EQ(tazu_tensor_dtype(i), TAZU_DTYPE_I32);
    int32_t back[3];
    ASSERT_EQ(tazu_tensor_read(i, TAZU_DTYPE_I32, back, 3), TAZU_OK);
    EXPECT_EQ(std::memcmp(back, ints, sizeof ints), 0);
    const uint16_t halves[] = {0x3C00, 0xC000, 0x7BFF};
    TazuTensor* h = nullptr;
    ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F16, 1, shape, halves, 3, &h), TAZU_OK);
    keep(h);
    const int8_t bytes[] = {-128, 5, 127};
    TazuTensor* b = nullptr;
    ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_I8, 1, shape, bytes, 3, &b), TAZU_OK);
    keep(b);
    int8_t bytes_back[3];
    ASSERT_EQ(tazu_tensor_read(b, TAZU_DTYPE_I8, bytes_back, 3), TAZU_OK);
    EXPECT_EQ(std::memcmp(bytes_back, bytes, 3), 0);

    // Overwrite, then read a one-element tensor of any rank as a scalar.
    const float six[] = {6, 5, 4, 3, 2, 1};
    // A write must state exactly the element count, here 6 for [2, 3]. The refusal table further
    // down has 5 and 7 turned away, unlike creation, which accepts surplus values.
    ASSERT_EQ(tazu_tensor_write(t, TAZU_DTYPE_F32, six, 6), TAZU_OK);
    ASSERT_EQ(tazu_tensor_read(t, TAZU_DTYPE_F32, out, 6), TAZU_OK);
    EXPECT_EQ(out[0], 6.0f);
    EXPECT_EQ(out[5], 1.0f);
    TazuTensor* s = f32({1, 1, 1}, {2.5f});
    float v = 0;
    ASSERT_EQ(tazu_tensor_read_scalar(s, TAZU_DTYPE_F32, &v), TAZU_OK);
    EXPECT_EQ(v, 2.5f);
}

TEST_F(ApiTest, ValuesCountsAndZeroFill) {
    const size_t shape[] = {2, 3};
    const float seven[] = {1, 2, 3, 4, 5, 6, 7};
    // More values than elements: the first six are used.
    TazuTensor* t = nullptr;
    // The count is how many values the caller offers, not how many the shape needs: 7 are offered
    // for 2 · 3 = 6 elements, so the last one is ignored and out[5] reads 6.
    ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, shape, seven, 7, &t), TAZU_OK);
    keep(t);
    float out[6];
    ASSERT_EQ(tazu_tensor_read(t, TAZU_DTYPE_F32, out, 6), TAZU_OK);
    EXPECT_EQ(out[5], 6.0f);
    // Fewer values than elements: the storage refuses, with a message.
    EXPECT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, shape, seven, 5, &t), TAZU_INVALID_ARGUMENT);
    // Here t still held the handle from the successful call above, so finding null shows that the
    // failing call itself cleared the out-pointer. The earlier handle was already passed to keep,
    // so overwriting t does not lose it.
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(lastError(ctx), "tensor_create: InvalidArgument");
    // No values (null pointer with 0, or a pointer with 0): zero-filled.
    for (const void* p : {static_cast<const void*>(nullptr), static_cast<const void*>(seven)}) {
        TazuTensor* z = nullptr;
        ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, shape, p, 0, &z), TAZU_OK);
        keep(z);
        // Bytes of 0xFF make every float a NaN, which compares unequal to 0. An element the read
        // failed to fill would therefore fail the check below instead of passing on zeros left by
        // the previous round.
        std::memset(out, 0xFF, sizeof out);
        ASSERT_EQ(tazu_tensor_read(z, TAZU_DTYPE_F32, out, 6), TAZU_OK);
        for (float x : out) EXPECT_EQ(x, 0.0f);
    }
    // A quantized tensor without values is zero-filled; with values it is refused.
    const size_t qshape[] = {64};
    // 64 elements fill two whole blocks of 32. A count that is not a multiple of 32 is refused for
    // this type, as the [2, 3] case in the refusal table shows, so a new quantized shape here has
    // to keep to that multiple.
    TazuTensor* q = nullptr;
    ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_Q8_0, 1, qshape, nullptr, 0, &q), TAZU_OK);
    keep(q);
    EXPECT_EQ(tazu_tensor_dtype(q), TAZU_DTYPE_Q8_0);
}

// Copies of 4 MiB and more go in bands of rows over the context's workers:
// every element lands where the one-thread conversion puts it, both ways,
// whatever the tiling (ragged tiles, leading axes, one tile, rank 1) and
// however many workers share the rows.
TEST(TensorCopies, LargeCopiesKeepEveryElementInPlaceOnAnyWorkerCount) {
    // Each shape must hold at least 1,048,576 elements, which is 4 MiB of i32. For example 1030 ·
    // 1031 = 1,061,930 elements pass narrowly. With 64 × 64 tiles that shape leaves 6 rows and 7
    // columns over, so the last tiles are ragged on both axes; 1,100,003 elements in tiles of 4096
    // leave a ragged tail of 2275.
    struct Case {
        std::vector<size_t> shape, tile;
    } cases[] = {
        {{1030, 1031}, {64, 64}},
        {{3, 700, 600}, {1, 64, 128}},
        {{2050, 520}, {2050, 520}},
        {{1100003}, {4096}},
    };
    // The worker count is fixed when a context is created, so each count gets its own context, and
    // every tensor made in it is destroyed before the context is.
    for (size_t threads : {1u, 3u, 8u}) {
        TazuContext* ctx = nullptr;
        ASSERT_EQ(tazu_context_create_cpu(threads, &ctx), TAZU_OK);
        // The store is reached directly so that its scalar packed routines can serve as the
        // reference against which the C entries are checked.
        StorageManager& store = ctx->ctx.store;
        for (const Case& c : cases) {
            const std::string what = std::to_string(c.shape[0]) + "x.. tile " + std::to_string(c.tile[0]) + ", " +
                                     std::to_string(threads) + " threads";
            TazuTensor* t = nullptr;
            ASSERT_EQ(tazu_tensor_create_empty_tiled(ctx, TAZU_DTYPE_I32, c.shape.size(), c.shape.data(),
                                                     c.tile.data(), &t),
                      TAZU_OK);
            size_t n = 1;
            for (size_t e : c.shape) n *= e;
            // Guards the table: a shape edited to fall below 4 MiB would no longer take the banded
            // copy, and the test would pass without exercising it.
            ASSERT_GE(n * 4, size_t(4) << 20) << what;
            std::vector<int32_t> values(n), back(n);
            // The multiplier is odd, so multiplying by it modulo 2^32 maps different indices to
            // different values. No two elements of a case are equal, and any swapped or misplaced
            // element shows up in the comparison.
            for (size_t i = 0; i < n; ++i) values[i] = int32_t(i * 2654435761u);
            ASSERT_EQ(tazu_tensor_write(t, TAZU_DTYPE_I32, values.data(), n), TAZU_OK) << what;
            // One side of each round trip is the C entry and the other the store's scalar routine:
            // first the entry writes and the scalar reads, then the roles swap. If the entry both
            // wrote and read, the same misplacement in both directions would cancel out and go
            // unseen.
            ASSERT_TRUE(store.readToPackedScalar(t->tensor.id, {reinterpret_cast<uint8_t*>(back.data()), n * 4}));
            EXPECT_EQ(back, values) << what;
            // Inverting the bits changes every element, so neither the tensor's old contents nor
            // the old contents of back can satisfy the second comparison.
            for (int32_t& v : values) v = ~v;
            ASSERT_TRUE(store.writeFromPackedScalar(t->tensor.id, {reinterpret_cast<const uint8_t*>(values.data()), n * 4}));
            ASSERT_EQ(tazu_tensor_read(t, TAZU_DTYPE_I32, back.data(), n), TAZU_OK) << what;
            EXPECT_EQ(back, values) << what;
            tazu_tensor_destroy(t);
            // Made from values: the default tiling, filled the same way.
            ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_I32, c.shape.size(), c.shape.data(), values.data(), n, &t),
                      TAZU_OK);
            ASSERT_TRUE(store.readToPackedScalar(t->tensor.id, {reinterpret_cast<uint8_t*>(back.data()), n * 4}));
            EXPECT_EQ(back, values) << what;
            tazu_tensor_destroy(t);
        }
        tazu_context_destroy(ctx);
    }
}

// Every refusal and failure of the tensor entries, in their check order:
// a null handle keeps the earlier message, argument refusals leave the
// message empty, failures of the work write "operation: ErrorName".
TEST_F(ApiTest, RefusalsAndFailuresInCheckOrder) {
    TazuTensor* t = f32({2, 3}, {1, 2, 3, 4, 5, 6});
    TazuTensor* one = f32({1}, {1});
    TazuTensor* q = nullptr;
    const size_t qshape[] = {64, 64};
    ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_Q8_0, 2, qshape, nullptr, 0, &q), TAZU_OK);
    keep(q);
    const size_t s23[] = {2, 3}, s9[] = {1, 1, 1, 1, 1, 1, 1, 1, 1}, bad_tile[] = {0, 3};
    // Eight floats, so the case that asks to read 8 of 6 values names a count the buffer really
    // has room for. The overflow case passes the same buffer with SIZE_MAX / 2 values: at 4 bytes
    // each the byte count does not fit in size_t, and it has to be refused before the buffer is
    // read.
    float buf[8] = {};
    // The forced alignment makes the offsets dependable: raw + 1 and raw + 2 can never be aligned
    // for a 4-byte float. The quantized read and write cases state 4096 elements over these 64
    // bytes, so they rely on the refusal coming before the buffer is touched.
    alignas(8) unsigned char raw[64] = {};
    const void* misaligned = raw + 1;
    TazuTensor* out = kPoison;
    const auto bad_dtype = static_cast<TazuDType>(6);
    // With the top bit set, the value turns negative if it is taken as a signed 32-bit number, and
    // a check that only compares against an upper limit would then let it through. Dtype 6 covers
    // the plain case of a small number that is out of range.
    const auto huge_dtype = static_cast<TazuDType>(0x80000000u);

    // What the context's last message must be after the call: still the planted one, empty, or
    // equal to the case's text. The text field is compared only for kWritten, so the other cases
    // leave it at its default.
    enum Expect { kKept, kEmpty, kWritten };
    struct Case {
        const char* name;
        // The call is stored and runs only in the loop below. The lambdas capture by reference, so
        // each one sees out as it was reset just before its own call, not as it was when the table
        // was built.
        std::function<TazuStatus()> call;
        TazuStatus status;
        Expect msg;
        std::string text = "";
    } cases[] = {
        // null handles
        {"create: null context", [&] { return tazu_tensor_create(nullptr, TAZU_DTYPE_F32, 2, s23, nullptr, 0, &out); },
         TAZU_INVALID_ARGUMENT, kKept},
        {"create_empty: null context",
         [&] { return tazu_tensor_create_empty(nullptr, TAZU_DTYPE_F32, 2, s23, &out); }, TAZU_INVALID_ARGUMENT, kKept},
        {"write: null handle", [&] { return tazu_tensor_write(nullptr, TAZU_DTYPE_F32, buf, 6); },
         TAZU_INVALID_ARGUMENT, kKept},
        {"read: null handle", [&] { return tazu_tensor_read(nullptr, TAZU_DTYPE_F32, buf, 6); },
         TAZU_INVALID_ARGUMENT, kKept},
        {"read_scalar: null handle", [&] { return tazu_tensor_read_scalar(nullptr, TAZU_DTYPE_F32, buf); },
         TAZU_INVALID_ARGUMENT, kKept},
        {"device: null handle", [&] { return tazu_tensor_device(nullptr, nullptr, nullptr); }, TAZU_INVALID_ARGUMENT,
         kKept},
        {"to: null handle", [&] { return tazu_tensor_to(nullptr, TAZU_DEVICE_CPU, 0); }, TAZU_INVALID_ARGUMENT, kKept},
        {"shape: null out_dims", [&] { return tazu_tensor_shape(t, nullptr, 2); }, TAZU_INVALID_ARGUMENT, kKept},
        {"shape: rank one short", [&] { size_t d[1]; return tazu_tensor_shape(t, d, 1); }, TAZU_INVALID_ARGUMENT,
         kKept},
        // argument refusals of the entries themselves
        {"create: null out", [&] { return tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, s23, nullptr, 0, nullptr); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"create: null shape", [&] { return tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, nullptr, nullptr, 0, &out); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"create: dtype 6", [&] { return tazu_tensor_create(ctx, bad_dtype, 2, s23, nullptr, 0, &out); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"create: dtype with the top bit", [&] { return tazu_tensor_create(ctx, huge_dtype, 2, s23, nullptr, 0, &out); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"create: null values with a count", [&] { return tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, s23, nullptr, 3, &out); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"create: misaligned f32 values", [&] { return tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, s23, misaligned, 6, &out); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"create: byte count overflows",
         [&] { return tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, s23, buf, SIZE_MAX / 2, &out); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"create_empty: dtype 6", [&] { return tazu_tensor_create_empty(ctx, bad_dtype, 2, s23, &out); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"create_empty_tiled: null tile shape",
         [&] { return tazu_tensor_create_empty_tiled(ctx, TAZU_DTYPE_F32, 2, s23, nullptr, &out); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"write: null values", [&] { return tazu_tensor_write(t, TAZU_DTYPE_F32, nullptr, 6); }, TAZU_INVALID_ARGUMENT,
         kEmpty},
        {"write: dtype 6", [&] { return tazu_tensor_write(t, bad_dtype, buf, 6); }, TAZU_INVALID_ARGUMENT, kEmpty},
        {"write: another dtype", [&] { return tazu_tensor_write(t, TAZU_DTYPE_I32, buf, 6); }, TAZU_INVALID_ARGUMENT,
         kEmpty},
        {"write: five of six values", [&] { return tazu_tensor_write(t, TAZU_DTYPE_F32, buf, 5); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"write: seven of six values", [&] { return tazu_tensor_write(t, TAZU_DTYPE_F32, buf, 7); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"write: misaligned", [&] { return tazu_tensor_write(t, TAZU_DTYPE_F32, misaligned, 6); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"write: quantized", [&] { return tazu_tensor_write(q, TAZU_DTYPE_Q8_0, raw, 64 * 64); }, TAZU_UNSUPPORTED, kEmpty},
        {"read: f16 from f32 (no conversion)", [&] { return tazu_tensor_read(t, TAZU_DTYPE_F16, buf, 6); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"read: null buffer", [&] { return tazu_tensor_read(t, TAZU_DTYPE_F32, nullptr, 6); }, TAZU_INVALID_ARGUMENT,
         kEmpty},
        {"read: count mismatch", [&] { return tazu_tensor_read(t, TAZU_DTYPE_F32, buf, 8); }, TAZU_INVALID_ARGUMENT,
         kEmpty},
        {"read: quantized", [&] { return tazu_tensor_read(q, TAZU_DTYPE_Q8_0, raw, 64 * 64); }, TAZU_UNSUPPORTED, kEmpty},
        {"read_scalar: misaligned", [&] { return tazu_tensor_read_scalar(one, TAZU_DTYPE_F32, raw + 2); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        {"to: device kind 2", [&] { return tazu_tensor_to(t, static_cast<TazuDeviceKind>(2), 0); },
         TAZU_INVALID_ARGUMENT, kEmpty},
        // failures of the work, and refusals a caller needs the reason of
        {"create: quantized values", [&] { return tazu_tensor_create(ctx, TAZU_DTYPE_Q8_0, 2, qshape, raw, 8, &out); },
         TAZU_UNSUPPORTED, kWritten,
         "tensor_create: Unsupported (q8_0 values come as packed blocks through tazu_tensor_create_quant, or as f32 "
         "values through tazu_tensor_quantize)"},
        {"read_scalar: two elements", [&] { TazuTensor* two = f32({2}, {1, 2}); return tazu_tensor_read_scalar(two, TAZU_DTYPE_F32, buf); },
         TAZU_INVALID_ARGUMENT, kWritten,
         "tensor_read_scalar: InvalidArgument (read_scalar reads a tensor of one element; this one is [2], 2 elements)"},
        {"create: rank 0", [&] { return tazu_tensor_create(ctx, TAZU_DTYPE_F32, 0, s23, nullptr, 0, &out); },
         TAZU_INVALID_ARGUMENT, kWritten, "tensor_create: InvalidArgument"},
        {"create: rank 9", [&] { return tazu_tensor_create(ctx, TAZU_DTYPE_F32, 9, s9, nullptr, 0, &out); },
         TAZU_INVALID_ARGUMENT, kWritten, "tensor_create: InvalidArgument"},
        {"create_empty: rank 9", [&] { return tazu_tensor_create_empty(ctx, TAZU_DTYPE_F32, 9, s9, &out); },
         TAZU_INVALID_ARGUMENT, kWritten, "tensor_create_empty: InvalidArgument"},
        {"create_empty: quantized count not a multiple of 32",
         [&] { return tazu_tensor_create_empty(ctx, TAZU_DTYPE_Q8_0, 2, s23, &out); }, TAZU_INVALID_ARGUMENT, kWritten,
         "tensor_create_empty: InvalidArgument"},
        {"create_empty_tiled: a tile extent of 0",
         [&] { return tazu_tensor_create_empty_tiled(ctx, TAZU_DTYPE_F32, 2, s23, bad_tile, &out); },
         TAZU_INVALID_ARGUMENT, kWritten, "tensor_create_empty_tiled: InvalidArgument"},
        {"create_empty_tiled: rank 9",
         [&] { return tazu_tensor_create_empty_tiled(ctx, TAZU_DTYPE_F32, 9, s9, s9, &out); }, TAZU_INVALID_ARGUMENT,
         kWritten, "tensor_create_empty_tiled: InvalidArgument"},
        {"to: GPU index 300", [&] { return tazu_tensor_to(t, TAZU_DEVICE_GPU, 300); }, TAZU_INVALID_ARGUMENT, kWritten,
         "tensor_to: InvalidArgument"},
        {"to: no GPU device 0 in this context", [&] { return tazu_tensor_to(t, TAZU_DEVICE_GPU, 0); },
         TAZU_INVALID_ARGUMENT, kWritten, "tensor_to: InvalidArgument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A known message is planted before every case, because otherwise a call that kept the
        // message and one that cleared it would both leave an empty string after a case that ended
        // empty.
        test::plantMessage(ctx);
        // Reset for every case, since an earlier create may have set it to null. Calls that do not
        // use out, or that refuse before touching it, leave the poison in place, and the check
        // after the switch accepts that or null, but no other pointer.
        out = kPoison;
        EXPECT_EQ(c.call(), c.status);
        switch (c.msg) {
            case kKept: EXPECT_EQ(lastError(ctx), test::kPlanted); break;
            case kEmpty: EXPECT_EQ(lastError(ctx), ""); break;
            case kWritten: EXPECT_EQ(lastError(ctx), c.text); break;
        }
        // Create functions clear the out-pointer once it is known to be valid.
        if (out != kPoison) EXPECT_EQ(out, nullptr);
    }
}

TEST_F(ApiTest, ElementCountOverflowIsReportedWithItsOwnOperation) {
    TazuTensor* t = f32({2, 3}, {1, 2, 3, 4, 5, 6});
    // A handle whose extents multiply past the machine word (the stored
    // tensor is small; only the handle's view is at stake here).
    static const size_t huge[] = {size_t(1) << 40, size_t(1) << 40};
    // A stack copy that shares the tensor id with t while its shape points at the huge extents.
    // 2^40 · 2^40 = 2^80 does not fit in 64 bits. The copy is never destroyed through the API; t
    // stays the one real handle.
    TazuTensor forged = *t;
    forged.tensor.shape = huge;
    float buf[6];
    EXPECT_EQ(tazu_tensor_read(&forged, TAZU_DTYPE_F32, buf, 6), TAZU_INVALID_ARGUMENT);
    // The message names the element count step and not the read or write, so the count is worked
    // out from the handle's shape, and fails, before the entry starts its own work.
    EXPECT_EQ(lastError(ctx), "tensor_elem_count: InvalidArgument");
    EXPECT_EQ(tazu_tensor_write(&forged, TAZU_DTYPE_F32, buf, 6), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "tensor_elem_count: InvalidArgument");
    // An id the storage manager does not have.
    TazuTensor stray = *t;
    // The shape is still the genuine [2, 3], so dtype and count agree with the call and only the
    // lookup by id can fail. That is why these messages carry the name of the entry itself.
    stray.tensor.id = 1000000;
    EXPECT_EQ(tazu_tensor_read(&stray, TAZU_DTYPE_F32, buf, 6), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "tensor_read: InvalidArgument");
    EXPECT_EQ(tazu_tensor_device(&stray, nullptr, nullptr), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "tensor_device: InvalidArgument");
    // A tensor already on the host needs no move, but an unknown id is still refused: the lookup
    // has to come before the shortcut for nothing to do.
    EXPECT_EQ(tazu_tensor_to(&stray, TAZU_DEVICE_CPU, 0), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "tensor_to: InvalidArgument");
}

TEST_F(ApiTest, DefaultTileShapesOnTheCpu) {
    struct Case { std::vector<size_t> shape; std::vector<size_t> tile; } cases[] = {
        {{1000, 10}, {1000, 10}},  // small: one tile
        {{1000, 1000}, {64, 64}},
        {{300000}, {256}},
        {{4, 100, 1000}, {1, 64, 64}},
        {{4, 3, 70000}, {1, 3, 3}},
        {{200000, 1}, {256, 1}},
    };
    // In the tiled cases of rank 2 and 3, leading axes get 1 and the last two share one side, at
    // most 64 and no longer than the shorter of them: 3 for 3 × 70000. Rank 1 and the
    // single-column shape use 256 along their long axis instead.
    for (const Case& c : cases) {
        TazuTensor* t = nullptr;
        ASSERT_EQ(tazu_tensor_create_empty(ctx, TAZU_DTYPE_F32, c.shape.size(), c.shape.data(), &t), TAZU_OK);
        keep(t);
        const TiledTensor& s = stored(t);
        EXPECT_EQ(std::vector<size_t>(s.tile_shape.begin(), s.tile_shape.end()), c.tile) << c.shape[0];
        EXPECT_EQ(s.tile_alignment, 64u);
    }
    // An explicit tiling is kept.
    const size_t shape[] = {10, 10}, tile[] = {4, 5};
    TazuTensor* t = nullptr;
    // The tile need not divide the shape: 10 rows in tiles of 4 split as 4 + 4 + 2. The requested
    // extents are stored as given, without rounding and without falling back to the one-tile
    // default that small tensors get.
    ASSERT_EQ(tazu_tensor_create_empty_tiled(ctx, TAZU_DTYPE_I32, 2, shape, tile, &t), TAZU_OK);
    keep(t);
    EXPECT_EQ(stored(t).tile_shape[0], 4u);
    EXPECT_EQ(stored(t).tile_shape[1], 5u);
}

TEST(ChooseTileShapeForTensor, GpuPoliciesAndQuantizedLayouts) {
    const TilePolicy cpu = TilePolicy::cpuDefault();
    const TilePolicy gpu = TilePolicy::gpuDefault(uint64_t(1) << 24);  // budget 12 MiB
    struct Case {
        const char* name;
        const TilePolicy* p;
        DType dtype;
        std::vector<size_t> shape;
        // The quantization axis, given as 0 for f32. For the shape [1000, 64], axis 1 is the last
        // one, so the tensor is laid out as a row table; in the rank 3 weight further down the
        // same number means the axis before the last, which selects the product layout.
        size_t q;
        std::vector<size_t> tile;
    } cases[] = {
        // (4096, 4096) halves on axis 0 until 4·rows·4096 ≤ 12 MiB: 512 rows
        {"GPU f32 8192²", &gpu, DType::f32, {8192, 8192}, 0, {512, 4096}},
        {"GPU leading axes kept whole", &gpu, DType::f32, {2, 300, 300}, 0, {2, 300, 300}},
        {"CPU q8_0 row table", &cpu, DType::q8_0, {1000, 64}, 1, {256, 64}},
        {"GPU q8_0 row table within the binding", &gpu, DType::q8_0, {1000, 64}, 1, {1000, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> tile(c.shape.size());
        // The tile is filled in through the last argument, whose length must equal the rank, so it
        // is sized from the shape first. The 8192² case traces as 1024 · 4096 · 4 = 16 MiB, over
        // the budget, then 512 rows give 8 MiB, which fits.
        ASSERT_TRUE(chooseTileShapeForTensor(*c.p, c.dtype, c.shape, c.q, tile));
        EXPECT_EQ(tile, c.tile);
    }
    // Row table rows: floor(floor(B/4)·3 / per_row), per_row = 2 blocks of 34 bytes.
    const TilePolicy tiny = TilePolicy::gpuDefault(4096);
    std::vector<size_t> shape = {1000, 64}, tile(2);
    ASSERT_TRUE(chooseTileShapeForTensor(tiny, DType::q8_0, shape, 1, tile));
    // The budget is 4096 / 4 · 3 = 3072 bytes. A q8_0 row of 64 elements takes 2 · 34 = 68 bytes,
    // which gives 45 rows; a q4_0 row takes 2 · 18 = 36 bytes, which gives 85. The row width
    // itself is never split.
    EXPECT_EQ(tile, (std::vector<size_t>{3072 / 68, 64}));
    ASSERT_TRUE(chooseTileShapeForTensor(tiny, DType::q4_0, shape, 1, tile));
    EXPECT_EQ(tile, (std::vector<size_t>{3072 / 36, 64}));
    // K-major weights (quantization axis r-2) take the product tiles tk × tn;
    // leading axes get 1.
    std::vector<size_t> w = {3, 4096, 1000}, wt(3);
    ASSERT_TRUE(chooseTileShapeForTensor(cpu, DType::q8_0, w, 1, wt));
    // The expected tile comes from the product's own chooser, so the check is that both choosers
    // agree and not that they give particular numbers. Mind the argument order: the 1000 columns
    // go before the 4096 rows, the reverse of their order in the shape.
    const MatMulTiles mt = chooseMatMulTiles(cpu, matMulMHint(cpu), 1000, 4096, DType::q8_0);
    EXPECT_EQ(wt, (std::vector<size_t>{1, mt.tk, mt.tn}));
    // Refusals: rank 0, rank 9, a tile of another length.
    std::vector<size_t> none, nine(9, 1), t2(2), t3(3);
    // The same vector is passed as shape and as tile in the first two calls, so the lengths match
    // and only the rank can be the cause of the refusal. The third call has a valid rank of 2 and
    // differs only in its tile of length 3.
    EXPECT_FALSE(chooseTileShapeForTensor(cpu, DType::f32, none, 0, none));
    EXPECT_FALSE(chooseTileShapeForTensor(cpu, DType::f32, nine, 0, nine));
    EXPECT_FALSE(chooseTileShapeForTensor(cpu, DType::f32, shape, 0, t3));
}

// A context with one device backed by host memory standing in for a GPU.
class DeviceTest : public ApiTest {
protected:
    // The base fixture has to run first, because it provides the context whose store is changed
    // here. The registry is given the address of the one entry, which is why the entry is a member
    // and not a local variable. Only device index 0 exists as a result.
    void SetUp() override {
        ApiTest::SetUp();
        entry = StorageManager::DeviceEntry{mem.iface(), TilePolicy::gpuDefault(uint64_t(1) << 20)};
        store().device_registry = {&entry, 1};
    }
    void TearDown() override {
        // Device buffers go back before the stand-in device does.
        ctx->ctx.store.deinit();
        ApiTest::TearDown();
    }
    test::HostDeviceMemory mem;
    // Declared after mem, so it is destroyed before it, and the interface taken from mem never
    // outlasts its owner. Both members outlive TearDown, so the device is still there when the
    // store hands its buffers back.
    StorageManager::DeviceEntry entry;
};

TEST_F(DeviceTest, MoveToADeviceAndBack) {
    std::vector<float> vals(400 * 400);
    // The period 977 is not a multiple of the row length 400 or of the tile side 64, so
    // neighbouring rows and tiles differ and a mix-up shows. All values are small whole numbers,
    // which f32 holds exactly, so the final comparison can be exact.
    for (size_t i = 0; i < vals.size(); ++i) vals[i] = float(i % 977);
    TazuTensor* t = f32({400, 400}, vals);
    EXPECT_EQ(stored(t).tile_shape[0], 64u);
    const uint32_t id = t->tensor.id;
    // Both variables start with values that are wrong for a host tensor, so the checks below pass
    // only if the call wrote each of them.
    TazuDeviceKind kind = TAZU_DEVICE_GPU;
    uint32_t index = 9;
    ASSERT_EQ(tazu_tensor_device(t, &kind, &index), TAZU_OK);
    EXPECT_EQ(kind, TAZU_DEVICE_CPU);
    EXPECT_EQ(index, 0u);
    // Already on the host: nothing moves.
    ASSERT_EQ(tazu_tensor_to(t, TAZU_DEVICE_CPU, 7), TAZU_OK);
    EXPECT_EQ(mem.allocations(), 0u);

    ASSERT_EQ(tazu_tensor_to(t, TAZU_DEVICE_GPU, 0), TAZU_OK);
    EXPECT_EQ(lastError(ctx), "");
    // The move changes where the data lives but keeps the tensor's id, so whatever refers to it by
    // id still finds it. The handle stays usable without being recreated.
    EXPECT_EQ(t->tensor.id, id);
    EXPECT_GT(mem.liveBuffers(), 0u);
    ASSERT_EQ(tazu_tensor_device(t, &kind, &index), TAZU_OK);
    EXPECT_EQ(kind, TAZU_DEVICE_GPU);
    EXPECT_EQ(index, 0u);
    // Re-tiled for the device: 160,000 f32 (640 KB) bind within ¾ of 1 MiB.
    EXPECT_EQ(stored(t).tile_shape[0], 400u);
    EXPECT_EQ(stored(t).tile_shape[1], 400u);
    // Data on a device is not read through the packed path.
    std::vector<float> back(vals.size());
    EXPECT_EQ(tazu_tensor_read(t, TAZU_DTYPE_F32, back.data(), back.size()), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "tensor_read: InvalidArgument");
    // Again to the same device: nothing happens.
    const size_t allocs = mem.allocations();
    ASSERT_EQ(tazu_tensor_to(t, TAZU_DEVICE_GPU, 0), TAZU_OK);
    EXPECT_EQ(mem.allocations(), allocs);
    // A device index the context does not have.
    EXPECT_EQ(tazu_tensor_to(t, TAZU_DEVICE_GPU, 1), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "tensor_to: InvalidArgument");

    ASSERT_EQ(tazu_tensor_to(t, TAZU_DEVICE_CPU, 0), TAZU_OK);
    // Coming back to the host must also release the device side: no buffer stays alive there, even
    // though the tensor itself lives on.
    EXPECT_EQ(mem.liveBuffers(), 0u);
    EXPECT_EQ(stored(t).tile_shape[0], 64u);  // the CPU's default again
    ASSERT_EQ(tazu_tensor_read(t, TAZU_DTYPE_F32, back.data(), back.size()), TAZU_OK);
    EXPECT_EQ(back, vals);
}

TEST_F(DeviceTest, FailedMoveWritesTheMessage) {
    TazuTensor* t = f32({4}, {1, 2, 3, 4});
    // Makes the device's first allocation fail, so the move stops before the tensor has any place
    // on the device. The host copy must not be given up until the new one exists, which the read
    // below confirms.
    mem.failAllocAfter(0);
    EXPECT_EQ(tazu_tensor_to(t, TAZU_DEVICE_GPU, 0), TAZU_OUT_OF_MEMORY);
    EXPECT_EQ(lastError(ctx), "tensor_to: OutOfMemory");
    // Still on the host and intact.
    float back[4];
    ASSERT_EQ(tazu_tensor_read(t, TAZU_DTYPE_F32, back, 4), TAZU_OK);
    EXPECT_EQ(back[3], 4.0f);
}

TEST(TensorHandleAlloc, OutOfMemoryForTheHandleGivesTheTensorBack) {
    test::FailingAllocator fa(pageAllocator());
    // The context itself is built on the failing allocator, while it is not yet set to fail. From
    // then on the store and the handles draw from it, and its count of live blocks can expose a
    // leak at the end.
    auto made = createContext(&fa, 1, {});
    ASSERT_TRUE(made);
    TazuContext* ctx = *made;
    const size_t shape[] = {2, 3};
    const float v[] = {1, 2, 3, 4, 5, 6};
    std::vector<std::string> seen;
    for (long n = 0; n < 100; ++n) {
        // Round n lets n allocations through and fails the next one, so successive rounds move the
        // failure step by step through the whole creation. The first round that succeeds has
        // outrun the last allocation and ends the loop; the limit of 100 only keeps it from
        // running on.
        fa.failAfter(n);
        TazuTensor* t = kPoison;
        const size_t live_before = ctx->ctx.store.liveTensorCount();
        const TazuStatus s = tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, shape, v, 6, &t);
        // Failure is switched off straight after the call, so that the destroy below and the next
        // round start from an allocator that works.
        fa.failAfter(-1);
        if (s == TAZU_OK) {
            tazu_tensor_destroy(t);
            break;
        }
        EXPECT_EQ(s, TAZU_OUT_OF_MEMORY);
        EXPECT_EQ(t, nullptr);
        const std::string msg = lastError(ctx);
        if (msg == "tensor_handle_alloc: OutOfMemory") {
            // Only the handle failed: the tensor, which nothing can reach,
            // goes back with its slot.
            EXPECT_EQ(ctx->ctx.store.liveTensorCount(), live_before);
        } else {
            EXPECT_EQ(msg, "tensor_create: OutOfMemory");
        }
        seen.push_back(msg);
    }
    ASSERT_FALSE(seen.empty());
    // The handle is the last thing allocated, so the last failing round must name it, and the
    // first round must fail inside the tensor's own creation. Checking both ends proves that the
    // loop reached both error paths.
    EXPECT_EQ(seen.back(), "tensor_handle_alloc: OutOfMemory");
    EXPECT_EQ(seen.front(), "tensor_create: OutOfMemory");
    destroyContext(ctx);
    // Counted only after the context is gone, since the store may keep grown tables until then.
    // Zero means that no failed round left a block behind.
    EXPECT_EQ(fa.liveBlocks(), 0);
}
