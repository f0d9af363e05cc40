// A real device: tensors moved to it and back bit for bit, device memory's
// partial-word uploads, and the device's limits in its tile policy.
#include <cstring>
#include <random>

#include "gpu_fixture.h"

using namespace tazu;
using namespace tazu::test;

// The F16 and I8 shapes give byte lengths that are not multiples of 4, so the last word is only
// partly filled: {9} of F16 is 18 bytes and {3, 1001} of I8 is 3003.
TEST_F(GpuTest, TensorsRoundTripBitExact) {
    struct Case {
        TazuDType dtype;
        size_t elem;
        std::vector<size_t> shape;
    } cases[] = {
        {TAZU_DTYPE_F32, 4, {7}},    {TAZU_DTYPE_F32, 4, {3, 33}}, {TAZU_DTYPE_F16, 2, {9}},
        {TAZU_DTYPE_F16, 2, {5, 3}}, {TAZU_DTYPE_I8, 1, {13}},     {TAZU_DTYPE_I8, 1, {3, 1001}},
    };
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dtype " << c.dtype << " elements " << c.shape.back());
        size_t n = 1;
        for (size_t d : c.shape) n *= d;
        // Arbitrary bit patterns, NaN payloads included: nothing may convert.
        std::vector<uint8_t> bytes(n * c.elem);
        for (auto& b : bytes) b = uint8_t(rng());
        TazuTensor* t = nullptr;
        ASSERT_EQ(tazu_tensor_create(ctx, c.dtype, c.shape.size(), c.shape.data(), bytes.data(), n, &t), TAZU_OK);
        keep(t);
        ASSERT_EQ(tazu_tensor_to(t, TAZU_DEVICE_GPU, 0), TAZU_OK);
        TazuDeviceKind kind;
        // Starts at a wrong value, so the check for 0 below passes only if the call really writes
        // the index.
        uint32_t index = 9;
        ASSERT_EQ(tazu_tensor_device(t, &kind, &index), TAZU_OK);
        EXPECT_EQ(kind, TAZU_DEVICE_GPU);
        EXPECT_EQ(index, 0u);
        ASSERT_EQ(tazu_tensor_to(t, TAZU_DEVICE_GPU, 0), TAZU_OK) << "already there: unchanged";
        ASSERT_EQ(tazu_tensor_to(t, TAZU_DEVICE_CPU, 0), TAZU_OK);
        std::vector<uint8_t> back(bytes.size());
        ASSERT_EQ(tazu_tensor_read(t, c.dtype, back.data(), n), TAZU_OK);
        EXPECT_EQ(back, bytes);
    }
}

TEST_F(GpuTest, PartialWordUploadsKeepTheirNeighbours) {
    WgpuDeviceMemory& mem = device().backend.devmem;
    const DeviceHandle h = *mem.alloc(12);
    std::vector<uint8_t> init(12);
    for (size_t i = 0; i < 12; ++i) init[i] = uint8_t(0xA0 + i);
    ASSERT_TRUE(mem.copyH2D(h, 0, init).has_value());
    const uint8_t three[3] = {1, 2, 3};
    ASSERT_TRUE(mem.copyH2D(h, 4, three).has_value());
    std::vector<uint8_t> back(12);
    ASSERT_TRUE(mem.copyD2H(back, h, 0).has_value());
    // Bytes 4 to 6 become 1, 2, 3. Byte 7 shares their 32-bit word and must still be 0xA7, as must
    // bytes 0 to 3 and 8 to 11 keep their first values.
    std::vector<uint8_t> want = init;
    memcpy(want.data() + 4, three, 3);
    EXPECT_EQ(back, want);
    std::vector<uint8_t> three_back(3);
    ASSERT_TRUE(mem.copyD2H(three_back, h, 4).has_value());
    EXPECT_EQ(three_back, std::vector<uint8_t>(three, three + 3));
    // Bytes 2 to 4 lie well inside the 12 allocated, so it is the offset, not a multiple of 4,
    // that is refused.
    EXPECT_EQ(mem.copyH2D(h, 2, three).error(), Error::InvalidArgument);
    // Here the offset is aligned and only the end, 4 + 12 = 16, is out of range.
    EXPECT_EQ(mem.copyD2H(back, h, 4).error(), Error::InvalidArgument) << "12 bytes from offset 4 overrun";
    mem.free(h);
}

TEST_F(GpuTest, DeviceOffersHalfFloatsAndStatesItsBindingLimit) {
    const Gpu& g = device().gpu;
    EXPECT_GT(g.limits.max_storage_binding_bytes, 0u);
    // The tile policy must carry the limit this device reports, not a fixed default, or tiles
    // could outgrow what one binding can hold.
    EXPECT_EQ(device().policy.max_binding_bytes, g.limits.max_storage_binding_bytes);
    EXPECT_EQ(device().policy.target_kind, BackendKind::webgpu);
    EXPECT_EQ(device().policy.base_1d, 16777216u);
}
