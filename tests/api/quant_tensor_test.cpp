// Quantized tensors: packed blocks in, f32 values quantized to q8_0, the
// block layout both exchange, and the refusals of both entries.
#include <cmath>
#include <functional>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "storage/half.h"
#include "storage/storage_manager.h"

using namespace tazu;
using tazu::test::ApiTest;
using tazu::test::lastError;

namespace {

// The first two bytes of a block hold its scale as binary16 bits, low byte first: the bytes 00 3C
// read back as 0x3C00, which is 1.0. The result is a bit pattern, so tests compare it with
// f32ToF16 values or hex constants, not with floats.
uint16_t scaleOf(const uint8_t* block) { return uint16_t(block[0] | (block[1] << 8)); }

}  // namespace

// Makes tensors through the C entries and checks the bytes the store holds for them. The tests do
// not dequantize, so a wrong scale and a wrong element show up separately.
class QuantTest : public ApiTest {
protected:
    // The stored blocks of a quantized tensor in packed block order.
    std::vector<uint8_t> blocks(const TazuTensor* t) {
        // The size comes from the stored shape, not from the caller: (64, 4) holds 256 values, 256
        // / 32 = 8 blocks, and at 34 bytes each that is 272. The division is exact because
        // quantized tensors have one axis whose extent is a multiple of 32. A failed read is
        // recorded as a test failure and the buffer is still returned.
        const TiledTensor& s = stored(t);
        size_t n = 1;
        for (size_t e : s.shape) n *= e;
        std::vector<uint8_t> out(n / 32 * dtypeInfo(s.dtype).block_bytes);
        EXPECT_TRUE(store().readToPackedQuant(t->tensor.id, out));
        return out;
    }
    // Runs the quantizing entry with the shape and the values as given. The value count passed is
    // the vector's own length, so v must hold exactly the product of the shape. EXPECT is used
    // because a gtest ASSERT cannot return from a function that has a result.
    TazuTensor* quantize(std::vector<size_t> shape, size_t q, const std::vector<float>& v) {
        TazuTensor* t = nullptr;
        EXPECT_EQ(tazu_tensor_quantize(ctx, TAZU_DTYPE_Q8_0, shape.size(), shape.data(), q, v.data(), v.size(), &t),
                  TAZU_OK);
        return keep(t);
    }
};

TEST_F(QuantTest, QuantizedValues) {
    // All zeros: eight blocks of scale 1.0 and zero bytes.
    TazuTensor* z = quantize({64, 4}, 0, std::vector<float>(256, 0.0f));
    EXPECT_EQ(tazu_tensor_dtype(z), TAZU_DTYPE_Q8_0);
    std::vector<uint8_t> b = blocks(z);
    // 34 bytes per block are 2 for the scale and 32 signed values. This has to be an ASSERT, since
    // the loop below indexes by that size.
    ASSERT_EQ(b.size(), 8u * 34);
    for (size_t k = 0; k < 8; ++k) {
        // A largest magnitude of 0 gives no usable scale, because dividing by it has no result.
        // The expected block therefore carries 1.0, not 0.
        EXPECT_EQ(scaleOf(&b[k * 34]), 0x3C00);
        for (size_t j = 0; j < 32; ++j) EXPECT_EQ(b[k * 34 + 2 + j], 0);
    }

    // 0..31 along the blocks of a (32, 1) column: scale 31/127 in half
    // precision, each value divided by that stored scale, halves away from 0.
    std::vector<float> ramp(32);
    for (int i = 0; i < 32; ++i) ramp[i] = float(i);
    b = blocks(quantize({32, 1}, 0, ramp));
    const uint16_t s = f32ToF16(31.0f / 127.0f);
    EXPECT_EQ(scaleOf(b.data()), s);
    // The divisor is the scale after rounding to half precision, and the difference is visible.
    // 31/127 is about 0.244094 and is stored as 0.244140625, whose inverse is 4.096. The value 26
    // then gives 106.496 and stores 106, while the unrounded scale would give 106.516 and store
    // 107.
    const float inv = 1.0f / f16ToF32(s);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(int8_t(b[2 + i]), int8_t(std::round(float(i) * inv))) << i;
    EXPECT_EQ(int8_t(b[2 + 31]), 127);

    // Largest magnitude -1.0: scale 1/127, and that element stores -127.
    std::vector<float> neg(32, 0.25f);
    neg[5] = -1.0f;
    // The shape is (1, 32) with axis 1, so the single block runs along the second axis. The scale
    // comes from the magnitude and stays positive, and the sign is carried by the stored byte
    // alone.
    b = blocks(quantize({1, 32}, 1, neg));
    EXPECT_EQ(scaleOf(b.data()), f32ToF16(1.0f / 127.0f));
    EXPECT_EQ(int8_t(b[2 + 5]), -127);

    // A block too large for a half-precision scale keeps its values as far as
    // the largest finite scale allows instead of becoming all zeros.
    std::vector<float> big(32, 65504.0f * 50.0f);
    big[0] = std::numeric_limits<float>::infinity();
    big[1] = -65504.0f * 200.0f;
    b = blocks(quantize({32}, 0, big));
    // 0x7BFF is 65504, the largest finite binary16 value. The next pattern up is infinity, and
    // dividing by that would turn every finite value into 0.
    EXPECT_EQ(scaleOf(b.data()), 0x7BFF);
    // With the scale held at 65504, infinity saturates at 127, -200 is clamped to -128, and the
    // remaining values divide to 50. The lower clamp is the int8 limit, although a block whose
    // scale fits reaches only -127.
    EXPECT_EQ(int8_t(b[2]), 127);
    EXPECT_EQ(int8_t(b[3]), -128);
    EXPECT_EQ(int8_t(b[4]), 50);
}

TEST_F(QuantTest, BlockLayoutOfWeightsAndRowTables) {
    // K×N weight, q = 0: block kb·N + j holds rows 32kb..32kb+31 of column j.
    const size_t K = 64, N = 3;
    std::vector<float> w(K * N);
    // Every block gets its own magnitude, so a block stored in the wrong place shows in its scale.
    // Block 4 (kb = 1, j = 1) holds plus and minus 5 and has scale 5/127. The sign alternates by
    // row.
    for (size_t k = 0; k < K; ++k)
        for (size_t j = 0; j < N; ++j) w[k * N + j] = float((k / 32) * N + j + 1) * (k % 2 ? -1.0f : 1.0f);
    std::vector<uint8_t> b = blocks(quantize({K, N}, 0, w));
    for (size_t kb = 0; kb < K / 32; ++kb)
        for (size_t j = 0; j < N; ++j) {
            const uint8_t* blk = &b[(kb * N + j) * 34];
            EXPECT_EQ(scaleOf(blk), f32ToF16(float(kb * N + j + 1) / 127.0f)) << kb << "," << j;
            // The alternating signs show that the 32 bytes follow the rows of one column. Had the
            // block run across columns instead, the pattern would differ.
            for (size_t t = 0; t < 32; ++t) EXPECT_EQ(int8_t(blk[2 + t]), t % 2 ? -127 : 127);
        }
    // Row table (R, 64), q = 1: blocks 2r and 2r+1 are the halves of row r.
    const size_t R = 3;
    std::vector<float> rows(R * 64);
    for (size_t r = 0; r < R; ++r)
        for (size_t c = 0; c < 64; ++c) rows[r * 64 + c] = float(r * 2 + c / 32 + 1);
    b = blocks(quantize({R, 64}, 1, rows));
    for (size_t blk = 0; blk < 2 * R; ++blk) EXPECT_EQ(scaleOf(&b[blk * 34]), f32ToF16(float(blk + 1) / 127.0f));
}

TEST_F(QuantTest, PackedBlocksRoundTrip) {
    // 8 q8_0 blocks of a (64, 4) tensor need 272 bytes; bytes beyond are ignored.
    std::vector<uint8_t> packed(300);
    // The bytes step by 7 modulo 256, so no two of the blocks used here start alike and a swapped
    // or shifted block fails the comparison. The scale bytes are arbitrary too, which means the
    // entry has to store them untouched.
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = uint8_t(i * 7 + 1);
    const size_t shape[] = {64, 4};
    TazuTensor* t = nullptr;
    ASSERT_EQ(tazu_tensor_create_quant(ctx, TAZU_DTYPE_Q8_0, 2, shape, 0, packed.data(), 300, &t), TAZU_OK);
    keep(t);
    EXPECT_EQ(tazu_tensor_rank(t), 2u);
    std::vector<uint8_t> b = blocks(t);
    EXPECT_EQ(b, std::vector<uint8_t>(packed.begin(), packed.begin() + 272));
    EXPECT_EQ(stored(t).quant_axis, 0);
    // q4_0 blocks of 18 bytes along axis 1 of a (2, 64) table.
    const size_t tshape[] = {2, 64};
    // 2 * 64 = 128 values make 4 blocks, and 4 * 18 = 72 bytes, so this time the size given is
    // exactly the size needed. The variable t can be reused because keep has already been given
    // the first tensor.
    ASSERT_EQ(tazu_tensor_create_quant(ctx, TAZU_DTYPE_Q4_0, 2, tshape, 1, packed.data(), 72, &t), TAZU_OK);
    keep(t);
    EXPECT_EQ(blocks(t), std::vector<uint8_t>(packed.begin(), packed.begin() + 72));
    EXPECT_EQ(stored(t).tile_shape[1], 64u);  // whole rows
}

TEST_F(QuantTest, RefusalsAndFailures) {
    // s48 serves two refusals: axis 0 has extent 48, which is more than one block but not a whole
    // number of them, and axis 1 has extent 2. The quantize case passes 96 = 48 * 2 values, so the
    // count is right and only the axis is wrong.
    const size_t s64x4[] = {64, 4}, s48[] = {48, 2}, s256[] = {256};
    std::vector<float> vals(256, 1.0f);
    std::vector<uint8_t> packed(300, 0);
    TazuTensor* out = nullptr;
    // The calls are wrapped in functions so that each one runs inside the loop, after the message
    // has been planted and out has been reset. All of them write to the same out.
    struct Case {
        const char* name;
        std::function<TazuStatus()> call;
        TazuStatus status;
        // Compared as a whole. An empty text means that the refusal must also remove the planted
        // message, not merely add nothing.
        std::string msg;
    } cases[] = {
        {"quantize: axis equal to the rank",
         [&] { return tazu_tensor_quantize(ctx, TAZU_DTYPE_Q8_0, 2, s64x4, 2, vals.data(), 256, &out); },
         TAZU_INVALID_ARGUMENT, "tensor_quantize: InvalidArgument (quant_axis 2 is not an axis of the rank-2 tensor)"},
        {"quantize: axis extent 48",
         [&] { return tazu_tensor_quantize(ctx, TAZU_DTYPE_Q8_0, 2, s48, 0, vals.data(), 96, &out); },
         TAZU_INVALID_ARGUMENT,
         "tensor_quantize: InvalidArgument (the blocks of 32 run along axis 0, whose extent 48 is not a multiple of "
         "32)"},
        {"quantize: 255 values for 256",
         [&] { return tazu_tensor_quantize(ctx, TAZU_DTYPE_Q8_0, 1, s256, 0, vals.data(), 255, &out); },
         TAZU_INVALID_ARGUMENT, "tensor_quantize: InvalidArgument (the shape holds 256 values; 255 were given)"},
        {"quantize: q4_0 has no quantizer",
         [&] { return tazu_tensor_quantize(ctx, TAZU_DTYPE_Q4_0, 1, s256, 0, vals.data(), 256, &out); },
         TAZU_UNSUPPORTED,
         "tensor_quantize: UnsupportedFeature (values are quantized to q8_0 only; q4_0 tensors come as packed blocks "
         "through tazu_tensor_create_quant)"},
        {"quantize: to f32",
         [&] { return tazu_tensor_quantize(ctx, TAZU_DTYPE_F32, 1, s256, 0, vals.data(), 256, &out); },
         TAZU_INVALID_ARGUMENT, "tensor_quantize: InvalidArgument"},
        {"quantize: dtype 6",
         [&] { return tazu_tensor_quantize(ctx, static_cast<TazuDType>(6), 1, s256, 0, vals.data(), 256, &out); },
         TAZU_INVALID_ARGUMENT, ""},
        {"quantize: null values",
         [&] { return tazu_tensor_quantize(ctx, TAZU_DTYPE_Q8_0, 1, s256, 0, nullptr, 256, &out); },
         TAZU_INVALID_ARGUMENT, ""},
        {"create_quant: f16",
         [&] { return tazu_tensor_create_quant(ctx, TAZU_DTYPE_F16, 2, s64x4, 0, packed.data(), 300, &out); },
         TAZU_INVALID_ARGUMENT, ""},
        {"create_quant: null blocks",
         [&] { return tazu_tensor_create_quant(ctx, TAZU_DTYPE_Q8_0, 2, s64x4, 0, nullptr, 300, &out); },
         TAZU_INVALID_ARGUMENT, ""},
        {"create_quant: null shape",
         [&] { return tazu_tensor_create_quant(ctx, TAZU_DTYPE_Q8_0, 2, nullptr, 0, packed.data(), 300, &out); },
         TAZU_INVALID_ARGUMENT, ""},
        {"create_quant: 271 of 272 bytes",
         [&] { return tazu_tensor_create_quant(ctx, TAZU_DTYPE_Q8_0, 2, s64x4, 0, packed.data(), 271, &out); },
         TAZU_INVALID_ARGUMENT,
         "tensor_create_quant: InvalidArgument (the q8_0 blocks of 256 values take 272 bytes; 271 were given)"},
        {"create_quant: axis not below the rank",
         [&] { return tazu_tensor_create_quant(ctx, TAZU_DTYPE_Q8_0, 2, s64x4, 2, packed.data(), 300, &out); },
         TAZU_INVALID_ARGUMENT,
         "tensor_create_quant: InvalidArgument (quant_axis 2 is not an axis of the rank-2 tensor)"},
        {"create_quant: axis extent not a multiple of 32",
         [&] { return tazu_tensor_create_quant(ctx, TAZU_DTYPE_Q8_0, 2, s48, 1, packed.data(), 300, &out); },
         TAZU_INVALID_ARGUMENT,
         "tensor_create_quant: InvalidArgument (the blocks of 32 run along axis 1, whose extent 2 is not a multiple of "
         "32)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::plantMessage(ctx);
        // A non-null marker that is never dereferenced. It proves that a refusing call writes null
        // to out; starting from null would prove nothing.
        out = reinterpret_cast<TazuTensor*>(uintptr_t(1));
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(lastError(ctx), c.msg);
        EXPECT_EQ(out, nullptr);
    }
    test::plantMessage(ctx);
    EXPECT_EQ(tazu_tensor_quantize(ctx, TAZU_DTYPE_Q8_0, 1, s256, 0, vals.data(), 256, nullptr),
              TAZU_INVALID_ARGUMENT);
    // The message is checked once, after both calls that have no place for the result.
    EXPECT_EQ(tazu_tensor_create_quant(ctx, TAZU_DTYPE_Q8_0, 2, s64x4, 0, packed.data(), 300, nullptr),
              TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "");
    // A null context keeps the earlier message.
    test::plantMessage(ctx);
    // Without a context there is nowhere to clear or record a message, so the text planted in ctx
    // has to outlive both calls and only the status reports the refusal.
    EXPECT_EQ(tazu_tensor_quantize(nullptr, TAZU_DTYPE_Q8_0, 1, s256, 0, vals.data(), 256, &out),
              TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_tensor_create_quant(nullptr, TAZU_DTYPE_Q8_0, 2, s64x4, 0, packed.data(), 300, &out),
              TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), test::kPlanted);
}
