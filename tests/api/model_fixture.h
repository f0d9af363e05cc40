// Loaded-model tests: graphs built with the graph builder, collected into
// template parts the way the builder's compile does, and turned into models
// on the CPU backend (optionally behind a session that counts and fails on
// demand); standard-error capture for the trace lines.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "api/loaded_model.h"
#include "package/export/collect.h"
#include "api_fixture.h"
#include "graph/builder.h"
#include "support/scoped_env.h"

namespace tazu::test {

// Wraps a backend: counts retireResources and execute calls, can fail the
// next executions, and can skip running programs (for runs whose steps have
// no CPU executor yet).
struct ProbeBackend {
    Backend inner;
    int retire_calls = 0;
    int execute_calls = 0;
    int sessions_alive = 0;
    std::optional<Error> fail_execute;
    bool run_programs = true;

    // The returned handle holds the address of this probe, so the probe must stay in place and
    // outlive the models and sessions made through it.
    Backend backend() { return {this, &kVTable}; }

    // One of these is allocated for each session created and freed by deinitS. It pairs the
    // wrapped session, which does the work, with the probe whose counters it updates.
    struct Sess {
        ProbeBackend* owner;
        Session inner;
    };
    static ProbeBackend& self(void* c) { return *static_cast<ProbeBackend*>(c); }
    // The kind comes from the wrapped backend, so a model on a probe over the CPU sees a CPU
    // backend. `inner` must therefore be set before the handle is used.
    static BackendKind kind(void* c) { return self(c).inner.vtable->kind(self(c).inner.ctx); }
    static std::string_view name(void*) { return "probe"; }
    // Unlike the kind, the capabilities are not forwarded: callers see a default-constructed set,
    // whatever the wrapped backend offers.
    static BackendCaps caps(void*) { return {}; }
    // Nothing is torn down here, since the probe belongs to the fixture and the wrapped backend
    // was only borrowed from the context's device.
    static void deinitB(void*) {}
    static Result<Session> createSession(void* c, TensorStore store) {
        ProbeBackend& b = self(c);
        // A failure here returns before the counter moves, so sessions_alive counts only sessions
        // that were really created.
        Session in = TZ_TRY(b.inner.createSession(store));
        ++b.sessions_alive;
        return Session{new Sess{&b, in}, &kSessVTable};
    }
    static Status execute(void* c, const ExecutableProgram& p) {
        Sess& s = *static_cast<Sess*>(c);
        // Counted before the two early returns, so failed and skipped executions are included.
        ++s.owner->execute_calls;
        // The error is copied and stays set, so executions keep failing until the test resets it.
        // It also wins over run_programs.
        if (s.owner->fail_execute) return fail(*s.owner->fail_execute);
        // Reports success without touching the program's outputs, so their contents mean nothing
        // after such a run.
        if (!s.owner->run_programs) return ok();
        return s.inner.execute(p);
    }
    static void retire(void* c) {
        Sess& s = *static_cast<Sess*>(c);
        ++s.owner->retire_calls;
        s.inner.retireResources();
    }
    static void deinitS(void* c) {
        Sess* s = static_cast<Sess*>(c);
        // The owner is used here, at the very end of a session's life, which is why probes must
        // outlive the models that use them.
        --s->owner->sessions_alive;
        s->inner.deinit();
        delete s;
    }
    // Entries are positional and must follow the field order of the vtable type. Handles keep a
    // pointer to the table, so it has to be static.
    static constexpr Backend::VTable kVTable{kind, name, caps, deinitB, createSession};
    static constexpr Session::VTable kSessVTable{execute, retire, deinitS};
};

// A graph under construction with the model interface to give it.
struct Net {
    // The builder works in the context's own store, the same one tryMake gives the model, so
    // tensor ids in the graph stay meaningful to the model.
    explicit Net(TazuContext* ctx) : b(*ctx->allocator, ctx->ctx.store) {}

    uint32_t input(const char* name, DType dt, std::vector<uint64_t> shape) {
        const uint32_t v = *b.input(dt, shape);
        EXPECT_TRUE(b.name(v, name));
        return v;
    }
    void symbol(uint32_t value, uint64_t axis, const char* name) { EXPECT_TRUE(b.symbolicDim(value, axis, name)); }
    uint32_t param(const TazuTensor* t) { return *b.param(t->tensor.handle()); }
    void output(const char* name, uint32_t value) { outputs.push_back(NamedTensorRef{name, TensorRef{value}}); }
    // Indices count inputs in the order of input() calls and outputs in the order of output()
    // calls; alias(0, 0) ties the first output to the first input.
    void alias(uint32_t input_index, uint32_t output_index) { aliases.push_back({input_index, output_index}); }
    void role(uint32_t input_index, tazu_file::InputRoleKind kind, uint8_t axis = tazu_file::kNoAxis,
              uint32_t capacity_symbol = tazu_file::kNone, uint32_t history = 0, uint8_t flags = 0) {
        // The fields are positional and in a different order from this method's parameters: the
        // two 32-bit values come before the kind and axis.
        roles.push_back(tazu_file::InputRole{input_index, capacity_symbol, history, kind, axis, flags});
    }

    Builder b;
    // Applied to the collected parts before the model is made.
    std::function<void(package_export::Parts&)> edit;
    // Outputs are handed to the collection step itself, while the aliases and roles below are
    // added to the parts after it.
    std::vector<NamedTensorRef> outputs;
    std::vector<tazu_file::IoAlias> aliases;
    std::vector<tazu_file::InputRole> roles;
};

// A model's internal state under the names tests use, for tests that check
// or arrange what the C interface does not show.
struct ModelInternals {
    // Binds references to the model's own members, so a view shows later changes too, and writing
    // through it changes the live model. It is valid only while the model exists. Renaming a
    // member of Model needs a change only in this list.
    explicit ModelInternals(Model& m)
        : model(m),
          params(m.params_),
          package_hash(m.package_hash_),
          target(m.target_),
          auto_init_inputs(m.auto_init_inputs_),
          symbol_defaults(m.symbol_defaults_),
          input_alias_output_indices(m.signatures_.input_alias_output_),
          bound_inputs(m.bindings_.bound_),
          role_input_tids(m.bindings_.role_tids_),
          auto_input_tids(m.bindings_.auto_tids_),
          auto_positions_enabled(m.state_.auto_positions_),
          aliased_state_tids(m.state_.slots_),
          aliased_input_bind_versions(m.state_.bind_versions_),
          aliased_state_synced_versions(m.state_.synced_versions_),
          state_input_policies(m.state_.policies_),
          cache_sites(m.state_.sites_),
          cache_entries(m.plans_.entries_),
          cache_workspace_budget_bytes(m.plans_.budget_),
          cache_workspace_bytes(m.plans_.bytes_),
          cache_build_count(m.plans_.builds_),
          cache_eviction_count(m.plans_.evictions_),
          last_run_cache_index(m.outputs_.last_run_),
          output_host_mirror_tids(m.outputs_.mirrors_) {}

    // Finds or builds a plan without running it and returns its index in cache_entries. The shapes
    // are passed as one flat list of dimensions, so a single [2, 4] input gives {2, 4}.
    Result<size_t> ensureCacheEntry(std::span<const uint64_t> symbol_values, std::span<const size_t> input_shapes,
                                    std::span<const uint32_t> direct_input_ids) {
        return model.ensureCacheEntry(symbol_values, input_shapes, direct_input_ids);
    }
    Result<uint32_t> ensureAliasedStateSlot(size_t input, std::span<const size_t> shape) {
        return model.ensureAliasedStateSlot(input, shape);
    }
    Status settleSequenceCaches() { return model.settleSequenceCaches(); }
    Status copyTensorInto(uint32_t dst, const BoundTensor& src) { return model.copyTensorInto(dst, src); }

    Model& model;
    Params& params;
    uint64_t& package_hash;
    Target& target;
    bool& auto_init_inputs;
    Vec<std::optional<uint64_t>>& symbol_defaults;
    Vec<uint32_t>& input_alias_output_indices;
    Vec<std::optional<BoundTensor>>& bound_inputs;
    // Indexed by input, like aliased_state_tids: element 2 is the tensor id for the third input.
    Vec<uint32_t>& role_input_tids;
    Vec<uint32_t>& auto_input_tids;
    bool& auto_positions_enabled;
    Vec<uint32_t>& aliased_state_tids;
    Vec<uint64_t>& aliased_input_bind_versions;
    Vec<uint64_t>& aliased_state_synced_versions;
    Vec<std::optional<SequenceCachePolicy>>& state_input_policies;
    Vec<sequence_cache::Site>& cache_sites;
    Vec<CacheEntry>& cache_entries;
    size_t& cache_workspace_budget_bytes;
    // The sum of workspace_bytes over cache_entries. A test that overwrites the entries' sizes
    // must set this to match. It can exceed the budget, since a plan larger than the budget is
    // still admitted when it is alone.
    size_t& cache_workspace_bytes;
    uint64_t& cache_build_count;
    uint64_t& cache_eviction_count;
    // A position in cache_entries, so eviction has to adjust it: with entry 1 evicted, 2 becomes
    // 1, 0 stays, and 1 itself is cleared.
    std::optional<size_t>& last_run_cache_index;
    Vec<uint32_t>& output_host_mirror_tids;
};

class ModelTest : public ApiTest {
protected:
    void TearDown() override {
        // Models go before the base class tears down, because they were made from its context and
        // use its store. A test that destroys a model itself must take it out of this list.
        for (TazuLoadedModel* m : models) tazu_loaded_model_destroy(m);
        ApiTest::TearDown();
    }

    // Collects the net and creates its model on the CPU (through `probe`
    // when given). Expects success.
    TazuLoadedModel* make(Net& net, const LoadModelOptions& opts = {}, ProbeBackend* probe = nullptr) {
        // A failure is recorded but does not stop the test, so callers must be ready for a null
        // result.
        auto m = tryMake(net, opts, probe);
        EXPECT_TRUE(m.has_value()) << (m ? "" : errorName(m.error()));
        return m ? *m : nullptr;
    }

    // Returns the error instead of recording a failure, for tests that expect a refusal. A given
    // `target` replaces the one the device would supply.
    Result<TazuLoadedModel*> tryMake(Net& net, const LoadModelOptions& opts = {}, ProbeBackend* probe = nullptr,
                                     std::optional<Target> target = std::nullopt) {
        Allocator& a = *ctx->allocator;
        package_export::Parts parts = TZ_TRY(package_export::collect(a, net.b, net.outputs, false));
        for (const auto& al : net.aliases) EXPECT_TRUE(parts.io_aliases.push(al));
        for (const auto& r : net.roles) EXPECT_TRUE(parts.input_roles.push(r));
        // Runs after the aliases and roles are in place, so an edit can change or spoil those as
        // well as the collected parts.
        if (net.edit) net.edit(parts);
        // Taken out in a statement of its own, before `parts` is moved into the template owner.
        // Within one call the order of the two moves would be unspecified.
        Params params{std::move(parts.params)};
        Device dev = *ctx->ctx.resolveDevice(DeviceSelector::cpu());
        if (probe) {
            // The real backend must be saved before it is replaced, or the probe would forward to
            // itself. Only the local device copy changes.
            probe->inner = dev.backend;
            dev.backend = probe->backend();
        }
        Model m = TZ_TRY(Model::init(a, dev.backend, ctx->ctx.store, target ? *target : dev.target(),
                                     TemplateOwner::fromParts(std::move(parts)), std::move(params), 0, opts));
        TazuLoadedModel* h = makeLoadedModelHandle(*ctx, std::move(m));
        EXPECT_NE(h, nullptr);
        // From here TearDown owns the handle.
        models.push_back(h);
        return h;
    }

    // Tensor helpers over the C interface.
    TazuTensor* i32(std::vector<size_t> shape, const std::vector<int32_t>& values) {
        TazuTensor* t = nullptr;
        EXPECT_EQ(tazu_tensor_create(ctx, TAZU_DTYPE_I32, shape.size(), shape.data(), values.data(), values.size(),
                                     &t),
                  TAZU_OK);
        return keep(t);
    }
    std::vector<float> readF32(const TazuTensor* t) {
        std::vector<size_t> dims(tazu_tensor_rank(t));
        EXPECT_EQ(tazu_tensor_shape(t, dims.data(), dims.size()), TAZU_OK);
        // Starting from 1 makes a rank-0 tensor read as one value; a shape of [2, 3] gives 6.
        size_t n = 1;
        for (size_t d : dims) n *= d;
        std::vector<float> out(n);
        EXPECT_EQ(tazu_tensor_read(t, TAZU_DTYPE_F32, out.data(), n), TAZU_OK);
        return out;
    }
    // Takes a store id rather than a handle, to reach tensors that the model keeps to itself. The
    // dtype is not checked, so the id must name an i32 tensor.
    std::vector<int32_t> readI32(uint32_t id) {
        const TiledTensor& t = **store().getConst(id);
        size_t n = 1;
        for (size_t d : t.shape) n *= d;
        std::vector<int32_t> out(n);
        EXPECT_TRUE(store().readToPackedScalar(id, {reinterpret_cast<uint8_t*>(out.data()), n * 4}));
        return out;
    }
    std::vector<size_t> shapeOf(uint32_t id) {
        const TiledTensor& t = **store().getConst(id);
        return {t.shape.begin(), t.shape.end()};
    }
    // The output tensor of the last run, kept by the fixture.
    TazuTensor* output(TazuLoadedModel* m, const char* name) {
        TazuTensor* t = nullptr;
        EXPECT_EQ(tazu_loaded_model_output_tensor(m, name, &t), TAZU_OK) << lastError(ctx);
        return t ? keep(t) : nullptr;
    }
    static ModelInternals model(TazuLoadedModel* m) { return ModelInternals(m->model); }
    // A probe that outlives every model of the test.
    ProbeBackend& newProbe() { return probes.emplace_back(); }

    std::vector<TazuLoadedModel*> models;
    // A deque keeps references to its elements valid when more are added. A vector could move the
    // probes and leave backends pointing at their old addresses.
    std::deque<ProbeBackend> probes;
};

// Row-major reference product of an m×k and a k×n matrix.
inline std::vector<float> matmulRef(const std::vector<float>& a, const std::vector<float>& b, size_t m, size_t k,
                                    size_t n) {
    std::vector<float> c(m * n, 0.0f);
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            double s = 0;
            // Sums in double and rounds to float once at the end. For a = {1, 2}, b = {3, 4} with
            // m = 1, k = 2, n = 1 the result is 1*3 + 2*4 = 11.
            for (size_t p = 0; p < k; ++p) s += double(a[i * k + p]) * double(b[p * n + j]);
            c[i * n + j] = float(s);
        }
    return c;
}

inline std::vector<float> iota(size_t n, float start = 0.0f, float step = 1.0f) {
    std::vector<float> v(n);
    // Computed from the index rather than by repeated addition, so rounding does not build up.
    // iota(12, 0.5, -0.125) runs from 0.5 to -0.875.
    for (size_t i = 0; i < n; ++i) v[i] = start + step * float(i);
    return v;
}

// Collects what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() {
        // Sends text already buffered to the old destination, so that it is not captured.
        std::fflush(stderr);
        char path[] = "/tmp/tazu_stderr_XXXXXX";
        fd_ = mkstemp(path);
        // The open descriptor keeps the file usable, and the system reclaims it on close even if
        // the test aborts.
        unlink(path);
        saved_ = dup(2);
        // Redirects the descriptor rather than the stream, so output from the whole process is
        // caught, including direct writes to descriptor 2.
        dup2(fd_, 2);
    }
    ~StderrCapture() {
        restore();
        close(fd_);
    }
    // Ends the capture: what is written after this goes to the real standard error. Calling it
    // again rereads the same text.
    std::string text() {
        restore();
        std::string out;
        char buf[4096];
        // Descriptor 2 shared its file offset with fd_, so the offset stands after the last
        // captured byte. Without the rewind nothing would be read.
        lseek(fd_, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        return out;
    }
    // The captured lines that begin with `prefix`.
    std::vector<std::string> lines(const std::string& prefix = "") {
        std::vector<std::string> out;
        std::string all = text();
        size_t p = 0;
        while (p < all.size()) {
            size_t e = all.find('\n', p);
            // Keeps a last line that has no newline: "a\nb" gives "a" and "b".
            if (e == std::string::npos) e = all.size();
            std::string line = all.substr(p, e - p);
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
            p = e + 1;
        }
        return out;
    }

private:
    // Safe to repeat: saved_ drops to -1 after the first call, so the destructor does nothing more
    // once text() has run. The flush comes before the switch, so pending text still lands in the
    // capture.
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    int fd_ = -1;
    int saved_ = -1;
};

}  // namespace tazu::test
