// One context used from several threads at once. Its in-use mark lets one
// thread inside at a time: the others are refused with TAZU_INVALID_ARGUMENT
// and their own message, and never touch the context's state or message.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/c_api_common.h"
#include "api_fixture.h"

using namespace tazu;
using test::lastError;

namespace {

constexpr size_t kDim = 32;
const size_t kRow[] = {1, kDim};

// Holds the context's mark from another thread, as a call running there would.
class OtherThreadInside {
public:
    explicit OtherThreadInside(const TazuContext& ctx)
        : thread_([this, &ctx] {
              const capi::Entry entry(ctx, nullptr);
              inside_.store(bool(entry));
              while (!release_.load()) std::this_thread::yield();
          }) {
        while (!inside_.load()) std::this_thread::yield();
    }
    ~OtherThreadInside() { leave(); }
    void leave() {
        release_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> inside_{false};
    std::atomic<bool> release_{false};
    std::thread thread_;
};

std::string refusal(const char* op) { return std::string(op) + ": " + capi::kInUseRefusal; }

// y = x @ (2 I): each output is exactly twice the input that produced it.
class ThreadRuleTest : public test::ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        std::vector<float> w(kDim * kDim, 0.0f);
        for (size_t i = 0; i < kDim; ++i) w[i * kDim + i] = 2.0f;
        TazuTensor* wt = f32({kDim, kDim}, w);
        ASSERT_EQ(tazu_builder_create(ctx, &b), TAZU_OK);
        TazuValueId x = 0, wv = 0, y = 0;
        ASSERT_EQ(tazu_builder_input(b, TAZU_DTYPE_F32, 2, kRow, &x), TAZU_OK);
        ASSERT_EQ(tazu_builder_name(b, x, "x"), TAZU_OK);
        ASSERT_EQ(tazu_builder_param(b, wt, &wv), TAZU_OK);
        TazuOpSpec spec{};
        spec.op = TAZU_OP_MATMUL;
        const TazuValueId ins[] = {x, wv};
        spec.inputs = ins;
        spec.inputs_len = 2;
        spec.attr.matmul = {1.0f, 0.0f};
        ASSERT_EQ(tazu_builder_op(b, &spec, &y), TAZU_OK);
        ASSERT_EQ(tazu_builder_mark_output(b, y, "y"), TAZU_OK);
        ASSERT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &m), TAZU_OK) << lastError(ctx);
    }
    void TearDown() override {
        tazu_loaded_model_destroy(m);
        tazu_builder_destroy(b);
        ApiTest::TearDown();
    }

    static std::vector<float> row(float base) {
        std::vector<float> v(kDim);
        for (size_t k = 0; k < kDim; ++k) v[k] = base + float(k);
        return v;
    }

    TazuBuilder* b = nullptr;
    TazuLoadedModel* m = nullptr;
};

TEST_F(ThreadRuleTest, CallsWhileAnotherThreadIsInsideAreRefusedAndTouchNothing) {
    TazuTensor* x = f32({1, kDim}, row(1.0f));
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    std::vector<float> out(kDim);
    TazuTensor* made = nullptr;
    TazuLoadedModel* loaded = nullptr;
    size_t dims[2];
    uint64_t pos = 0;
    size_t rank = 0;
    struct Case {
        const char* op;
        std::function<TazuStatus()> call;
    } cases[] = {
        {"tensor_create", [&] { return tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, kRow, nullptr, 0, &made); }},
        {"tensor_write", [&] { return tazu_tensor_write(x, TAZU_DTYPE_F32, out.data(), kDim); }},
        {"tensor_read", [&] { return tazu_tensor_read(x, TAZU_DTYPE_F32, out.data(), kDim); }},
        {"tensor_shape", [&] { return tazu_tensor_shape(x, dims, 2); }},
        {"bind_input", [&] { return tazu_loaded_model_bind_input(m, "x", x); }},
        {"loaded_model_run", [&] { return tazu_loaded_model_run(m); }},
        {"output_read", [&] { return tazu_loaded_model_output_read(m, 0, TAZU_DTYPE_F32, out.data(), kDim); }},
        {"output_tensor", [&] { return tazu_loaded_model_output_tensor(m, "y", &made); }},
        {"loaded_model_position", [&] { return tazu_loaded_model_position(m, &pos); }},
        {"builder_value_rank", [&] { return tazu_builder_value_rank(b, 0, &rank); }},
        {"builder_compile", [&] { return tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &loaded); }},
        {"load_model_path", [&] { return tazu_loaded_model_load_path(ctx, "missing.tazu", nullptr, &loaded); }},
    };

    test::plantMessage(ctx);
    {
        OtherThreadInside other(*ctx);
        // The context's message belongs to the thread inside: not readable now.
        size_t len = 77;
        EXPECT_EQ(tazu_context_last_error_message(ctx, nullptr, 0, &len), TAZU_INVALID_ARGUMENT);
        EXPECT_EQ(len, 77u);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.op);
            EXPECT_EQ(c.call(), TAZU_INVALID_ARGUMENT);
            // This thread reads its own refusal; the context's buffer is untouched.
            EXPECT_EQ(lastError(ctx), refusal(c.op));
            EXPECT_STREQ(ctx->last_err_buf, test::kPlanted);
        }
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(loaded, nullptr);
    }
    // Once the other thread has left, the refusal stays this thread's message
    // until its next call gets in; that call works as usual.
    EXPECT_EQ(lastError(ctx), refusal("load_model_path"));
    ASSERT_EQ(tazu_tensor_write(x, TAZU_DTYPE_F32, row(5.0f).data(), kDim), TAZU_OK);
    EXPECT_EQ(lastError(ctx), "");
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_output_read(m, 0, TAZU_DTYPE_F32, out.data(), kDim), TAZU_OK);
    std::vector<float> want = row(5.0f);
    for (float& v : want) v *= 2.0f;
    EXPECT_EQ(out, want);
    // Another thread's call after this one left also gets in.
    std::thread([&] { EXPECT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx); }).join();
}

TEST_F(ThreadRuleTest, DestroyWaitsForTheThreadInside) {
    TazuTensor* t = nullptr;
    ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, kRow, nullptr, 0, &t), TAZU_OK);
    std::atomic<bool> destroyed{false};
    OtherThreadInside other(*ctx);
    std::thread destroyer([&] {
        tazu_tensor_destroy(t);
        destroyed.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(destroyed.load());
    other.leave();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

// Several threads drive one model with no lock of their own: no crash, every
// call either works or is refused as above, and every output read is a whole
// right output (twice some thread's input), never a torn or foreign mix.
TEST_F(ThreadRuleTest, ThreadsHammeringOneModelGetWholeOutputsOrRefusals) {
    constexpr int kThreads = 4;
    constexpr int kIters = 300;
    std::atomic<int> worked{0}, refused{0}, wrong{0};
    auto check = [&](TazuStatus s, const char* op) {
        if (s == TAZU_OK) return true;
        if (s != TAZU_INVALID_ARGUMENT || lastError(ctx) != refusal(op)) wrong.fetch_add(1);
        refused.fetch_add(1);
        return false;
    };
    // Twice a row base + k for a base some thread bound.
    auto whole = [](const std::vector<float>& y) {
        const float base = y[0] / 2.0f;
        for (size_t k = 0; k < kDim; ++k)
            if (y[k] != 2.0f * (base + float(k))) return false;
        return base >= 0.0f && base < float(kThreads * kIters) && base == float(int(base));
    };
    auto body = [&](int id) {
        std::vector<float> y(kDim);
        for (int i = 0; i < kIters; ++i) {
            const std::vector<float> x = row(float(id * kIters + i));
            TazuTensor* t = nullptr;
            if (!check(tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, kRow, x.data(), kDim, &t), "tensor_create"))
                continue;
            if (check(tazu_loaded_model_bind_input(m, "x", t), "bind_input") &&
                check(tazu_loaded_model_run(m), "loaded_model_run")) {
                bool read = false;
                if (i % 2 == 0) {
                    read = check(tazu_loaded_model_output_read(m, 0, TAZU_DTYPE_F32, y.data(), kDim), "output_read");
                } else {
                    TazuTensor* out = nullptr;
                    if (check(tazu_loaded_model_output_tensor(m, "y", &out), "output_tensor")) {
                        read = check(tazu_tensor_read(out, TAZU_DTYPE_F32, y.data(), kDim), "tensor_read");
                        tazu_tensor_destroy(out);
                    }
                }
                if (read) {
                    worked.fetch_add(1);
                    if (!whole(y)) wrong.fetch_add(1);
                }
            }
            tazu_tensor_destroy(t);
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) threads.emplace_back(body, id);
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(worked.load(), 0);
    // After the others have left, one thread gets its own answer.
    TazuTensor* x = f32({1, kDim}, row(7.0f));
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
    std::vector<float> y(kDim);
    ASSERT_EQ(tazu_loaded_model_output_read(m, 0, TAZU_DTYPE_F32, y.data(), kDim), TAZU_OK);
    EXPECT_EQ(y[kDim - 1], 2.0f * (7.0f + float(kDim - 1)));
    EXPECT_EQ(lastError(ctx), "");
}

}  // namespace
