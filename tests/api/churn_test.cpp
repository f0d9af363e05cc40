// A context used the way a long-running service uses it: tensors, compiled
// models and loaded packages made and destroyed over and over. The table of
// tensors, resident memory and the cost of one cycle stay where they were
// after the first cycles.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "support/sanitizers.h"

namespace tazu::test {
namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
    std::fclose(f);
    return kib;
}

// Resident growth allowed over a loop that gives everything back: what
// AddressSanitizer's quarantine keeps of freed blocks, or ThreadSanitizer's
// tables, comes on top.
#if TAZU_TEST_ASAN || TAZU_TEST_TSAN
constexpr long kFlatKiB = 32 * 1024;
#else
constexpr long kFlatKiB = 1024;
#endif

class ChurnTest : public ApiTest {
protected:
    struct Figures {
        size_t table_growth;  // slots added after the warm-up
        long resident_kib;    // resident growth after the warm-up
        double slowdown;      // cost of a cycle at the end over the start
    };

    // Runs `cycle` `warm` times, then `chunks` chunks of `per_chunk`; the
    // cost of a cycle is the cheapest chunk of the first three and of the
    // last three (the cheapest shrugs off a busy machine).
    Figures churn(size_t warm, size_t chunks, size_t per_chunk, const std::function<void()>& cycle) {
        for (size_t i = 0; i < warm; ++i) cycle();
        const size_t table = store().tensorCount();
        const long resident = statusKiB("VmRSS");
        std::vector<double> cost;
        for (size_t c = 0; c < chunks; ++c) {
            const auto t0 = std::chrono::steady_clock::now();
            for (size_t i = 0; i < per_chunk; ++i) cycle();
            cost.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        const double start = *std::min_element(cost.begin(), cost.begin() + 3);
        const double end = *std::min_element(cost.end() - 3, cost.end());
        return {store().tensorCount() - table, statusKiB("VmRSS") - resident, end / start};
    }

    // y = x[rows, k] · W[k, n] through the C builder, W given as a caller tensor.
    TazuBuilder* productBuilder(TazuTensor* w, size_t k) {
        TazuValueId y = 0, z = 0;
        TazuBuilder* b = productOfInput(ctx, w, 1, k, &y);
        // Halved by a constant the builder makes for itself.
        TazuValueId half = 0;
        EXPECT_EQ(tazu_builder_constant(b, 0.5f, &half), TAZU_OK);
        const TazuValueId prod[] = {y, half};
        TazuOpSpec mul{};
        mul.op = TAZU_OP_ELEMWISE;
        mul.inputs = prod;
        mul.inputs_len = 2;
        mul.attr.elemwise.op = TAZU_BINARY_MUL;
        EXPECT_EQ(tazu_builder_op(b, &mul, &z), TAZU_OK) << lastError(ctx);
        EXPECT_EQ(tazu_builder_mark_output(b, z, "y"), TAZU_OK);
        return b;
    }

    // Binds a fresh x of ones, runs, and checks y against the sum of W's
    // columns (halved).
    void runOnes(TazuLoadedModel* m, size_t k, size_t n, float w_value) {
        std::vector<float> ones(k, 1.0f);
        const size_t xs[] = {1, k};
        TazuTensor* x = nullptr;
        ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, xs, ones.data(), k, &x), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", x), TAZU_OK);
        tazu_tensor_destroy(x);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
        std::vector<float> y(n);
        ASSERT_EQ(tazu_loaded_model_output_read(m, 0, TAZU_DTYPE_F32, y.data(), n), TAZU_OK);
        EXPECT_EQ(y[n - 1], 0.5f * w_value * float(k));
    }

    TazuTensor* filled(size_t k, size_t n, float v) {
        std::vector<float> w(k * n, v);
        const size_t ws[] = {k, n};
        TazuTensor* t = nullptr;
        EXPECT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, ws, w.data(), w.size(), &t), TAZU_OK);
        return t;
    }
};

// Before, every pair left its record in the table and a release scanned the
// whole table: memory grew by a record per pair and the cost with the count.
TEST_F(ChurnTest, CreateDestroyPairs) {
    const size_t shape[] = {16};
    const Figures f = churn(100, 20, 1000, [&] {
        TazuTensor* t = nullptr;
        ASSERT_EQ(tazu_tensor_create_empty(ctx, TAZU_DTYPE_F32, 1, shape, &t), TAZU_OK);
        tazu_tensor_destroy(t);
    });
    EXPECT_LE(f.table_growth, 1u);
    EXPECT_LT(f.resident_kib, kFlatKiB);
    EXPECT_LT(f.slowdown, 3.0);
}

// Build, compile, run and destroy a small model with a fresh weight each
// time: the weight, the builder's constant, the plan's tensors and the
// model's own tensors all go back.
TEST_F(ChurnTest, CompileRunDestroyCycles) {
    constexpr size_t k = 64, n = 32;
    const Figures f = churn(20, 12, 40, [&] {
        TazuTensor* w = filled(k, n, 2.0f);
        TazuBuilder* b = productBuilder(w, k);
        tazu_tensor_destroy(w);
        TazuLoadedModel* m = nullptr;
        ASSERT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &m), TAZU_OK) << lastError(ctx);
        tazu_builder_destroy(b);
        runOnes(m, k, n, 2.0f);
        tazu_loaded_model_destroy(m);
    });
    EXPECT_EQ(f.table_growth, 0u);
    EXPECT_LT(f.resident_kib, kFlatKiB);
    EXPECT_LT(f.slowdown, 3.0);
    EXPECT_EQ(store().liveTensorCount(), 0u);
}

// A package with 4 MiB of weights loaded, run and destroyed again and again:
// each load's weights (and their re-tiled copies) go with its model.
TEST_F(ChurnTest, LoadRunDestroyCycles) {
    constexpr size_t k = 1024, n = 1024;
    const std::string path = ::testing::TempDir() + "churn_" + std::to_string(getpid()) + ".tazu";
    {
        TazuTensor* w = filled(k, n, 0.25f);
        TazuBuilder* b = productBuilder(w, k);
        ASSERT_EQ(tazu_builder_export_path(b, path.c_str()), TAZU_OK) << lastError(ctx);
        tazu_builder_destroy(b);
        tazu_tensor_destroy(w);
    }
    const Figures f = churn(2, 6, 3, [&] {
        TazuLoadedModel* m = nullptr;
        ASSERT_EQ(tazu_loaded_model_load_path(ctx, path.c_str(), nullptr, &m), TAZU_OK) << lastError(ctx);
        runOnes(m, k, n, 0.25f);
        tazu_loaded_model_destroy(m);
    });
    std::remove(path.c_str());
    EXPECT_EQ(f.table_growth, 0u);
    EXPECT_LT(f.resident_kib, 6 * 1024 + kFlatKiB) << "18 loads of 4 MiB each";
    EXPECT_EQ(store().liveTensorCount(), 0u);
}

// What a destroyed model shared stays: the weight and the builder's constant
// another model compiled from the same builder still uses, the caller's bound
// input, and an output whose handle the caller keeps; the rest goes with the
// last of them.
TEST_F(ChurnTest, WhatAModelSharesStaysWhenItGoes) {
    constexpr size_t k = 64, n = 32;
    const size_t live = store().liveTensorCount();
    TazuTensor* w = filled(k, n, 2.0f);
    TazuBuilder* b = productBuilder(w, k);
    tazu_tensor_destroy(w);
    TazuLoadedModel* first = nullptr;
    TazuLoadedModel* second = nullptr;
    ASSERT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &first), TAZU_OK);
    ASSERT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &second), TAZU_OK);
    tazu_builder_destroy(b);

    std::vector<float> ones(k, 1.0f);
    const size_t xs[] = {1, k};
    TazuTensor* x = nullptr;
    ASSERT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_F32, 2, xs, ones.data(), k, &x), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_bind_input(first, "x", x), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(first), TAZU_OK);
    TazuTensor* y = nullptr;
    ASSERT_EQ(tazu_loaded_model_output_tensor(first, "y", &y), TAZU_OK);
    tazu_loaded_model_destroy(first);

    std::vector<float> got(n);
    ASSERT_EQ(tazu_tensor_read(y, TAZU_DTYPE_F32, got.data(), n), TAZU_OK);
    EXPECT_EQ(got, std::vector<float>(n, 64.0f));
    std::vector<float> input(k);
    ASSERT_EQ(tazu_tensor_read(x, TAZU_DTYPE_F32, input.data(), k), TAZU_OK);
    EXPECT_EQ(input, ones);
    runOnes(second, k, n, 2.0f);
    tazu_loaded_model_destroy(second);
    EXPECT_EQ(store().liveTensorCount(), live + 2) << "the caller's input and output remain";
    tazu_tensor_destroy(y);
    tazu_tensor_destroy(x);
    EXPECT_EQ(store().liveTensorCount(), live);
}

// A tensor far larger than memory is refused at once, before tables
// proportional to its tile count are built: 2^40 f32 elements (4 TiB), and
// 2^34 (64 GiB), whose tile table alone would fit. Each runs in a child whose
// address space is capped 1 GiB above what it uses.
TEST(HugeTensor, RefusedAtOnceUnderAnAddressSpaceLimit) {
    struct Case {
        const char* name;
        size_t rows, cols;
    } cases[] = {{"2^40 elements", size_t(1) << 20, size_t(1) << 20}, {"2^34 elements", size_t(1) << 17, size_t(1) << 17}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(60);  // a child stuck building tables is killed
            TazuContext* ctx = nullptr;
            if (tazu_context_create_cpu(1, &ctx) != TAZU_OK) _exit(10);
            const long vm = statusKiB("VmSize");
            const rlim_t bytes = rlim_t(vm + 1024 * 1024) * 1024;
            const rlimit cap{bytes, bytes};
            if (vm < 0 || setrlimit(RLIMIT_AS, &cap) != 0) _exit(11);
            // The peak starts again from what is resident now.
            if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
                std::fputs("5", f);
                std::fclose(f);
            }
            const long resident = statusKiB("VmRSS");
            const size_t shape[] = {c.rows, c.cols};
            TazuTensor* t = nullptr;
            const TazuStatus s = tazu_tensor_create_empty(ctx, TAZU_DTYPE_F32, 2, shape, &t);
            const long grown = statusKiB("VmHWM") - resident;
            if (s != TAZU_OUT_OF_MEMORY || t != nullptr) _exit(12);
            if (grown > 16 * 1024) _exit(13);
            tazu_context_destroy(ctx);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_NE(WEXITSTATUS(status), 12) << "not refused as out of memory";
        EXPECT_NE(WEXITSTATUS(status), 13) << "memory proportional to the request was touched";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
}  // namespace tazu::test
