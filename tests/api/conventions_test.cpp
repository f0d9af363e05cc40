// Status mapping, the last-error message and copy-out of text.
#include <cstring>
#include <string>

#include "api/c_api_common.h"
#include "api_fixture.h"

using namespace tazu;
using tazu::test::ApiTest;
using tazu::test::lastError;

TEST(StatusAndVersion, TextsAndVersion) {
    EXPECT_STREQ(tazu_status_string(TAZU_OUT_OF_MEMORY), "TAZU_OUT_OF_MEMORY");
    EXPECT_STREQ(tazu_status_string(TAZU_OK), "TAZU_OK");
    // Unknown values get a fixed text, never null.
    for (int v : {5, -1, 1000}) {
        const char* s = tazu_status_string(static_cast<TazuStatus>(v));
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s, "TAZU_UNKNOWN_STATUS");
    }
    // The version is spelled out by hand as 0.0.1, so a change of the library's version has to be
    // made here too.
    EXPECT_EQ(tazu_version_major(), 0u);
    EXPECT_EQ(tazu_version_minor(), 0u);
    EXPECT_EQ(tazu_version_patch(), 1u);
}

// A hand-written table: an Error added later goes untested until it gets a row. Of the errors
// listed, just OutOfMemory becomes TAZU_OUT_OF_MEMORY; OutOfMemoryRam and OutOfDeviceMemory are
// reported as internal errors despite their names.
TEST(MapError, EveryErrorHasItsStatus) {
    struct Case { Error e; TazuStatus s; } cases[] = {
        {Error::InvalidArgument, TAZU_INVALID_ARGUMENT}, {Error::InvalidFormat, TAZU_INVALID_ARGUMENT},
        {Error::OutOfMemory, TAZU_OUT_OF_MEMORY},         {Error::UnsupportedVersion, TAZU_UNSUPPORTED},
        {Error::UnsupportedFeature, TAZU_UNSUPPORTED},     {Error::Unsupported, TAZU_UNSUPPORTED},
        {Error::BackendUnavailable, TAZU_UNSUPPORTED},     {Error::OutOfDeviceMemory, TAZU_INTERNAL_ERROR},
        {Error::OutOfMemoryRam, TAZU_INTERNAL_ERROR},      {Error::CacheLimitExceeded, TAZU_INTERNAL_ERROR},
        {Error::IoFailure, TAZU_INTERNAL_ERROR},           {Error::ExecutionFailed, TAZU_INTERNAL_ERROR},
        {Error::InvalidGraph, TAZU_INTERNAL_ERROR},        {Error::ShapeMismatch, TAZU_INTERNAL_ERROR},
        {Error::Unexpected, TAZU_INTERNAL_ERROR},
    };
    for (const Case& c : cases) EXPECT_EQ(capi::mapError(c.e), c.s) << errorName(c.e);
}

// With a buffer and a cap above 0, at most cap - 1 bytes are copied and a NUL follows. For the
// 26-byte text, cap 27 holds all of it, while cap 26 gives up the last character to the NUL and
// keeps 25. The length reported is the full 26 in each case, so a caller can detect a cut and size
// a second call.
TEST(CopyStringToBuf, CopyOutRule) {
    const std::string text = "tensor_to: InvalidArgument";  // 26 bytes
    struct Case { const char* name; size_t cap; bool with_buf; std::string want; } cases[] = {
        {"whole text", 64, true, text},
        {"exactly fits with its NUL", 27, true, text},
        {"one byte short", 26, true, text.substr(0, 25)},
        {"cap 5", 5, true, "tens"},
        {"cap 1: only the NUL", 1, true, ""},
        {"cap 0: length only", 0, true, "untouched"},
        {"null buffer: length only", 64, false, "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[64];
        // The marker tells "nothing written" from "empty string written": cap 0 must leave it
        // whole, while cap 1 must put a NUL over its first letter.
        std::strcpy(buf, "untouched");
        // Starts at a wrong value, so the 26 below can only come from the call.
        size_t len = 999;
        capi::copyStringToBuf(text, c.with_buf ? buf : nullptr, c.cap, &len);
        EXPECT_EQ(len, 26u);
        EXPECT_EQ(std::string(buf), c.want);
    }
    char buf[8] = "xxxxxxx";
    // Cap 8 leaves room for seven characters and the NUL, hence "tensor_".
    capi::copyStringToBuf(text, buf, sizeof buf, nullptr);  // out_len may be null
    EXPECT_STREQ(buf, "tensor_");
}

// The message is the operation, ": " and the error name if that fits in 512 bytes, else the
// operation alone, else empty. ShapeMismatch has 13 letters, so an operation of 497 gives 497 + 2
// + 13 = 512 and fits, while 498 gives 513 and loses the error name.
TEST(SetLastError, FullTextOperationAloneOrNothing) {
    auto ctx_r = createContext(nullptr, 1, {});
    ASSERT_TRUE(ctx_r);
    TazuContext& ctx = **ctx_r;
    struct Case { size_t op_len; Error e; size_t want_len; bool op_only; } cases[] = {
        {16, Error::ShapeMismatch, 16 + 2 + 13, false},
        {497, Error::ShapeMismatch, 512, false},  // exactly 512 bytes: no NUL
        {498, Error::ShapeMismatch, 498, true},   // one too many: the operation alone
        {512, Error::InvalidArgument, 512, true},
        {513, Error::InvalidArgument, 0, false},  // not even that fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op_len);
        const std::string op(c.op_len, 'o');
        // Refilled each round so that a NUL left by an earlier, shorter message cannot satisfy the
        // terminator checks below.
        std::memset(ctx.last_err_buf, 'z', sizeof ctx.last_err_buf);
        ctx.setLastError(op.c_str(), c.e);
        ASSERT_EQ(ctx.last_err_len, c.want_len);
        // Built from an explicit length, because a message of 512 bytes has no NUL to stop at.
        const std::string got(ctx.last_err_buf, c.want_len);
        if (c.want_len == 0) {
            EXPECT_EQ(ctx.last_err_buf[0], '\0');
        } else if (c.op_only) {
            EXPECT_EQ(got, op);
        } else {
            EXPECT_EQ(got, op + ": " + errorName(c.e));
        }
        if (c.want_len < 512) EXPECT_EQ(ctx.last_err_buf[c.want_len], '\0');
        // The reader copies what is there, NUL or not.
        std::string read(600, '\0');
        size_t len = 0;
        // The 600-byte destination is larger than the longest message, so the reader has no cause
        // to truncate and the full text can be compared.
        ASSERT_EQ(tazu_context_last_error_message(&ctx, read.data(), read.size(), &len), TAZU_OK);
        EXPECT_EQ(len, c.want_len);
        EXPECT_EQ(read.substr(0, len), got);
    }
    destroyContext(&ctx);
}

TEST_F(ApiTest, LastErrorMessageReading) {
    EXPECT_EQ(lastError(ctx), "");  // empty at creation
    test::plantMessage(ctx);
    // cap 5 of the 26-byte message: four bytes and a NUL, full length reported
    char buf[8] = "#######";
    size_t len = 0;
    ASSERT_EQ(tazu_context_last_error_message(ctx, buf, 5, &len), TAZU_OK);
    EXPECT_EQ(len, 26u);
    EXPECT_STREQ(buf, "tens");
    // null buffer or cap 0: only the length, TAZU_OK
    len = 0;
    EXPECT_EQ(tazu_context_last_error_message(ctx, nullptr, 100, &len), TAZU_OK);
    EXPECT_EQ(len, 26u);
    EXPECT_EQ(tazu_context_last_error_message(ctx, buf, 0, nullptr), TAZU_OK);
    // Still the text of the cap 5 read above, which shows that cap 0 wrote nothing, not even a
    // NUL.
    EXPECT_STREQ(buf, "tens");
    // cap 1: only a NUL
    ASSERT_EQ(tazu_context_last_error_message(ctx, buf, 1, &len), TAZU_OK);
    EXPECT_EQ(buf[0], '\0');
    // null context: refused, out_len not written
    len = 77;
    EXPECT_EQ(tazu_context_last_error_message(nullptr, buf, sizeof buf, &len), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(len, 77u);
    // reading does not change the message
    EXPECT_EQ(lastError(ctx), test::kPlanted);
}

TEST_F(ApiTest, AccessorsKeepTheMessageAndFallibleCallsClearIt) {
    TazuTensor* t = f32({2, 3}, {1, 2, 3, 4, 5, 6});
    // This refusal supplies the message that the accessors below must leave alone.
    ASSERT_EQ(tazu_tensor_to(t, TAZU_DEVICE_GPU, 300), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "tensor_to: InvalidArgument");
    // Accessors leave it, also when they refuse.
    EXPECT_EQ(tazu_tensor_rank(t), 2u);
    EXPECT_EQ(tazu_tensor_dtype(t), TAZU_DTYPE_F32);
    size_t dims[2];
    EXPECT_EQ(tazu_tensor_shape(t, dims, 2), TAZU_OK);
    // One slot is too few for a rank 2 shape. The call returns an error status, yet as an accessor
    // it records no message.
    EXPECT_EQ(tazu_tensor_shape(t, dims, 1), TAZU_INVALID_ARGUMENT);
    tazu_tensor_destroy(nullptr);
    EXPECT_EQ(tazu_tensor_rank(nullptr), 0u);
    // The return type has no room for an error, so a null tensor reads the same as a real F32 one;
    // callers must check for null themselves.
    EXPECT_EQ(tazu_tensor_dtype(nullptr), TAZU_DTYPE_F32);
    EXPECT_EQ(lastError(ctx), "tensor_to: InvalidArgument");
    // A successful fallible call clears it.
    ASSERT_EQ(tazu_tensor_to(t, TAZU_DEVICE_CPU, 0), TAZU_OK);
    EXPECT_EQ(lastError(ctx), "");
}

// Both contexts are made with the same arguments, so the answer has to rest on which context owns
// the tensor, not on how the context is configured.
TEST(BelongsTo, TensorsOfAnotherContextAreTold) {
    TazuContext* a = nullptr;
    TazuContext* b = nullptr;
    ASSERT_EQ(tazu_context_create_cpu(1, &a), TAZU_OK);
    ASSERT_EQ(tazu_context_create_cpu(1, &b), TAZU_OK);
    const size_t shape[] = {2};
    TazuTensor* t = nullptr;
    ASSERT_EQ(tazu_tensor_create_empty(a, TAZU_DTYPE_F32, 1, shape, &t), TAZU_OK);
    EXPECT_TRUE(capi::belongsTo(*t, *a));
    EXPECT_FALSE(capi::belongsTo(*t, *b));
    tazu_tensor_destroy(t);
    tazu_context_destroy(a);
    tazu_context_destroy(b);
}
