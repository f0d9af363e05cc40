// Package load entry points: option conversion at the boundary, the path as
// given, regular files only, and loaded models that run like compiled ones.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "package/export/export.h"
#include "model_fixture.h"

using namespace tazu;
using namespace tazu::test;
using tazu_file::InputRoleKind;

namespace {

// Gives each test a temporary directory, with helpers to write a package there and load it through
// the C interface.
class LoadTest : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tazu_load_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        // Models are destroyed first, and only then are the files they were loaded from removed.
        ModelTest::TearDown();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }

    // Exports y = x @ w (x [n, 4], n symbolic) to `name` in the test's directory.
    std::string exportMatMul(const char* name, const std::vector<float>& w,
                             const package_export::ExportModelOptions& opts = {}) {
        // The shape [2, 4] is only the size the graph is built with. Axis 0 is the symbol n, so
        // the loaded model takes other row counts. The weight is [4, 3], so `w` must hold 12
        // values.
        Net net(ctx);
        const uint32_t x = net.input("x", DType::f32, {2, 4});
        net.symbol(x, 0, "n");
        net.output("y", *net.b.matmul(x, net.param(f32({4, 3}, w)), 1.0f, 0.0f));
        const std::string path = dir + "/" + name;
        // A failed export is recorded but the path is still returned, so a later load of it fails
        // as well.
        EXPECT_TRUE(package_export::exportModelToPath(*ctx->allocator, store(), path.c_str(), net.b, net.outputs,
                                                      opts));
        return path;
    }
    TazuLoadedModel* load(const std::string& path, const TazuLoadModelOptions* opts = nullptr) {
        TazuLoadedModel* m = nullptr;
        EXPECT_EQ(tazu_loaded_model_load_path(ctx, path.c_str(), opts, &m), TAZU_OK) << lastError(ctx);
        // Registering the model here leaves its destruction to TearDown. On failure the caller
        // gets null and should check for it.
        if (m) models.push_back(m);
        return m;
    }

    std::string dir;
};

}  // namespace

TEST_F(LoadTest, LoadedPackageRunsLikeTheGraph) {
    const std::vector<float> w = iota(12, 0.5f, -0.125f);
    const std::string path = exportMatMul("mm.tazu", w);
    TazuLoadedModel* m = load(path);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(lastError(ctx), "");
    char name[8];
    ASSERT_EQ(tazu_loaded_model_input_name(m, 0, name, sizeof name, nullptr), TAZU_OK);
    EXPECT_STREQ(name, "x");
    // Neither row count is the 2 used at export, so both runs depend on n being taken from the
    // bound tensor.
    for (size_t rows : {1, 6}) {
        const std::vector<float> xs = iota(rows * 4, -2.0f, 0.75f);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({rows, 4}, xs)), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
        // Exact comparison works because the inputs are multiples of 1/4 and the weights multiples
        // of 1/8. Products are then small multiples of 1/32, which float holds without rounding,
        // so the order of summation does not matter. Other test values may need a tolerance.
        EXPECT_EQ(readF32(output(m, "y")), matmulRef(xs, w, rows, 4, 3));
    }
    // A second load of the same file: the same hash, its own weight tensors.
    TazuLoadedModel* again = nullptr;
    // Uses the other entry point, so the hash is also shown not to depend on which one loaded the
    // file.
    ASSERT_EQ(tazu_loaded_model_load_path_absolute(ctx, path.c_str(), nullptr, &again), TAZU_OK);
    models.push_back(again);
    EXPECT_NE(model(m).package_hash, 0u);
    EXPECT_EQ(model(again).package_hash, model(m).package_hash);
    // by_value has a slot per graph value, with kNone where there is no parameter tensor. This
    // graph has a single parameter, so the first real id is the weight. If neither model had one,
    // both results would be kNone and the comparison below would fail.
    auto weightOf = [](const ModelInternals& mm) {
        for (uint32_t id : mm.params.by_value)
            if (id != Model::kNone) return id;
        return Model::kNone;
    };
    EXPECT_NE(weightOf(model(again)), weightOf(model(m)));
}

TEST_F(LoadTest, PathIsTakenRelativeToTheWorkingDirectory) {
    exportMatMul("rel.tazu", iota(12));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    TazuLoadedModel* m = nullptr;
    // The status is only stored here. An assertion at this point could end the test with the
    // process still inside a directory that TearDown deletes, so the old working directory is
    // restored first.
    const TazuStatus st = tazu_loaded_model_load_path(ctx, "rel.tazu", nullptr, &m);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(st, TAZU_OK) << lastError(ctx);
    models.push_back(m);
}

TEST_F(LoadTest, OptionsReachTheModel) {
    const std::string path = exportMatMul("opts.tazu", iota(12));
    // Value-initialised, so fields not set below are zero.
    TazuLoadModelOptions o{};
    o.device_kind = TAZU_DEVICE_CPU;
    o.auto_init_inputs = 0;
    o.plan_cache_budget_bytes = 12345;
    TazuLoadedModel* m = load(path, &o);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(model(m).auto_init_inputs);
    EXPECT_EQ(model(m).cache_workspace_budget_bytes, 12345u);
    EXPECT_EQ(tazu_loaded_model_run(m), TAZU_INVALID_ARGUMENT);  // strict: x unbound
    // The CPU target keeps its default passes.
    EXPECT_EQ(model(m).target.passes, PassSet::defaults(BackendKind::cpu));
}

TEST_F(LoadTest, Refusals) {
    const std::string path = exportMatMul("ok.tazu", iota(12));
    TazuLoadModelOptions bad{};
    // A made-up non-null pointer that is never dereferenced. Finding null afterwards proves that
    // the failing call wrote to the output.
    TazuLoadedModel* m = reinterpret_cast<TazuLoadedModel*>(uintptr_t(8));

    // A device kind outside the enumeration fails with the call's own
    // message, never one left by an earlier call.
    for (uint32_t kind : {2u, 5u, 0xFFFFFFFFu}) {
        bad.device_kind = kind;
        SCOPED_TRACE(kind);
        // Leaves a known message in the context, so that a call which failed to replace it would
        // be noticed.
        plantMessage(ctx);
        EXPECT_EQ(tazu_loaded_model_load_path(ctx, path.c_str(), &bad, &m), TAZU_INVALID_ARGUMENT);
        // The message starts with the name of the entry point, which is how the two calls in this
        // loop are told apart.
        EXPECT_EQ(lastError(ctx), "load_model_path: InvalidArgument");
        EXPECT_EQ(m, nullptr);
        plantMessage(ctx);
        EXPECT_EQ(tazu_loaded_model_load_path_absolute(ctx, path.c_str(), &bad, &m), TAZU_INVALID_ARGUMENT);
        EXPECT_EQ(lastError(ctx), "load_model_path_absolute: InvalidArgument");
    }
    // Without a context there is nowhere to write.
    plantMessage(ctx);
    EXPECT_EQ(tazu_loaded_model_load_path(nullptr, path.c_str(), &bad, &m), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), kPlanted);
    EXPECT_EQ(tazu_loaded_model_load_path(nullptr, path.c_str(), nullptr, &m), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), kPlanted);
    EXPECT_EQ(tazu_loaded_model_load_path(ctx, path.c_str(), nullptr, nullptr), TAZU_INVALID_ARGUMENT);
    // The planted message was still there before this call, so an empty string shows that the call
    // cleared it even though it adds no text for a null argument.
    EXPECT_EQ(lastError(ctx), "");
    EXPECT_EQ(tazu_loaded_model_load_path(ctx, nullptr, nullptr, &m), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(lastError(ctx), "");

    // One refused load: `absolute` picks the entry point, and null `opts` means the call gets no
    // options at all.
    struct Case {
        const char* name;
        std::string path;
        bool absolute;
        TazuLoadModelOptions* opts;
        TazuStatus status;
        std::string message;
    };
    TazuLoadModelOptions gpu{};
    gpu.device_kind = TAZU_DEVICE_GPU;
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A path past 160 bytes shows its last 157 after "...".
    const std::string deep = dir + "/" + std::string(200, 'd') + "/missing.tazu";
    // File problems are reported as an internal error with the path and reason in the message,
    // while an unusable device is an invalid argument. The GPU row uses the valid package, so only
    // the device can cause its refusal. The shortened path comes to 3 + 157 = 160 characters.
    const Case cases[] = {
        {"no such file", dir + "/missing.tazu", false, nullptr, TAZU_INTERNAL_ERROR,
         "load_model_path: IoFailure (\"" + dir + "/missing.tazu\": No such file or directory)"},
        {"no such file, absolute entry", dir + "/missing.tazu", true, nullptr, TAZU_INTERNAL_ERROR,
         "load_model_path_absolute: IoFailure (\"" + dir + "/missing.tazu\": No such file or directory)"},
        {"a long path", deep, false, nullptr, TAZU_INTERNAL_ERROR,
         "load_model_path: IoFailure (\"..." + deep.substr(deep.size() - 157) + "\": No such file or directory)"},
        // Only regular files are read: a directory, and a FIFO without a
        // writer (which must not block the call).
        {"a directory", dir, false, nullptr, TAZU_INTERNAL_ERROR,
         "load_model_path: IoFailure (\"" + dir + "\": a directory, not a regular file)"},
        {"a FIFO", fifo, false, nullptr, TAZU_INTERNAL_ERROR,
         "load_model_path: IoFailure (\"" + fifo + "\": a FIFO, not a regular file)"},
        {"GPU 0 in a context without GPU devices", path, false, &gpu, TAZU_INVALID_ARGUMENT,
         "load_model_path: InvalidArgument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for every case, because the previous call left it null and the check below
        // would prove nothing.
        m = reinterpret_cast<TazuLoadedModel*>(uintptr_t(8));
        const TazuStatus st = c.absolute ? tazu_loaded_model_load_path_absolute(ctx, c.path.c_str(), c.opts, &m)
                                         : tazu_loaded_model_load_path(ctx, c.path.c_str(), c.opts, &m);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(lastError(ctx), c.message);
    }
    // The context stays usable.
    EXPECT_NE(load(path), nullptr);
}

TEST_F(LoadTest, ExportedRolesAndAliasesComeBack) {
    Net net(ctx);
    // Axis 1 is the cache's capacity, 8 here, and `rows` brings 3 more entries along the same
    // axis. Both are symbolic under separate names, so they can differ.
    const uint32_t cache = net.input("cache", DType::f32, {1, 8, 2, 4});
    net.symbol(cache, 1, "cap");
    const uint32_t rows = net.input("rows", DType::f32, {1, 3, 2, 4});
    net.symbol(rows, 1, "w");
    const uint32_t start = net.input("start", DType::i32, {1});
    const uint32_t out = *net.b.sequenceAppend(cache, rows, start);
    net.output("new_cache", out);
    // Export options refer to graph values, and to the capacity symbol by name, whereas Net::alias
    // and Net::role take indices.
    const package_export::OutputAlias aliases[] = {{TensorRef{cache}, TensorRef{out}}};
    package_export::InputRoleDecl role;
    role.capacity_symbol = "cap";
    role.input = TensorRef{cache};
    role.kind = InputRoleKind::sequence_cache;
    role.axis = 1;
    // Growth takes part on both sides: the package permits it here, and the load below requests it
    // with cache_growable.
    role.allow_growable = true;
    package_export::ExportModelOptions eo;
    eo.output_aliases = aliases;
    // This is a view of `role`, not a copy, so `role` must stay alive until the export returns.
    eo.input_roles = {&role, 1};
    const std::string path = dir + "/kv.tazu";
    ASSERT_TRUE(
        package_export::exportModelToPath(*ctx->allocator, store(), path.c_str(), net.b, net.outputs, eo));

    TazuLoadModelOptions o{};
    o.auto_init_inputs = 1;
    o.auto_positions = 1;
    // Differs from the exported capacity on purpose of the check below: the growable policy is
    // expected to start at 8, not at 1000.
    o.cache_capacity_tokens = 1000;
    o.cache_growable = 1;
    TazuLoadedModel* m = load(path, &o);
    ASSERT_NE(m, nullptr);
    const auto mm = model(m);
    uint8_t is_state = 0;
    ASSERT_EQ(tazu_loaded_model_output_is_state(m, 0, &is_state), TAZU_OK);
    // Output 0 counts as state because the exported alias ties it to the cache input.
    EXPECT_EQ(is_state, 1);
    ASSERT_TRUE(mm.state_input_policies[0].has_value());
    EXPECT_EQ(mm.state_input_policies[0]->tag, CachePolicy::growable);
    EXPECT_EQ(mm.state_input_policies[0]->growable.initial_capacity_tokens, 8u);
    // Together with the next check this is a ratio of 3/2, under which a capacity of 8 would
    // become 12.
    EXPECT_EQ(mm.state_input_policies[0]->growable.growth_numerator, 3u);
    EXPECT_EQ(mm.state_input_policies[0]->growable.growth_denominator, 2u);
    // "cap" was the first symbol declared, so it has index 0, and its default is the 8 from the
    // exported cache shape.
    EXPECT_EQ(mm.symbol_defaults[0], 8u);
}
