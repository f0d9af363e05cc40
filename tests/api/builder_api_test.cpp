// Builder entry points: the check order of every entry (null handle, cleared
// message, argument refusals, failures of the work with their message),
// naming, scopes, constants, operations, regions and the model interface.
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "api/builder_handle.h"
#include "api_fixture.h"
#include "support/failing_allocator.h"

using namespace tazu;
using tazu::test::ApiTest;
using tazu::test::kPlanted;
using tazu::test::lastError;
using tazu::test::plantMessage;

namespace {

// The text expected when a call is refused at the entry itself: the earlier message has been
// cleared and no new one written. The tables use it next to a failing status and a plain empty
// literal next to TAZU_OK, so a reader can tell a silent refusal from a success. lastError returns
// a std::string, so the comparison is by content and not by pointer.
constexpr const char* kNoMessage = "";

// A C enumeration argument holding any number, as a C caller may pass it
// (a C++ cast or load of such a number would itself be undefined).
template <class E>
E cArg(uint32_t v) {
    // bit_cast compiles when both types have the same size, so an enumeration that is not 32 bits
    // wide stops the build here instead of losing the upper bits. The number reaches the entry
    // unchanged: 256 arrives as 256, which is what the cases about a matching low byte depend on.
    return std::bit_cast<E>(v);
}

// Gives a test one builder `b` in the fixture's context, and short helpers around the entries.
// Helpers that return an id or a text check with EXPECT, because gtest allows ASSERT in void
// functions only; after a failed call they go on with the starting value, such as id 0. `op` hands
// its status back instead, so it also serves the refusals. The counting helpers read the builder's
// graph directly, to see what a refused call left behind.
class BuilderApiTest : public ApiTest {
protected:
    // The base must run first: the builder is created inside `ctx`, which ApiTest::SetUp makes.
    void SetUp() override {
        ApiTest::SetUp();
        ASSERT_EQ(tazu_builder_create(ctx, &b), TAZU_OK);
    }
    // The reverse of SetUp. The builder goes while its context and the tensors lent to it as
    // parameters still exist; the base then destroys the tensors in `owned` and the context last.
    void TearDown() override {
        tazu_builder_destroy(b);
        ApiTest::TearDown();
    }

    // The rank is the number of extents given, so a call cannot pass a rank that disagrees with
    // its shape. Tests of such a mismatch, or of rank 0, call the entry directly.
    TazuValueId input(std::vector<size_t> shape, TazuDType t = TAZU_DTYPE_F32) {
        TazuValueId v = 0;
        EXPECT_EQ(tazu_builder_input(b, t, shape.size(), shape.data(), &v), TAZU_OK);
        return v;
    }
    // Adds the tensor without a name of its own; the builder then names the value after its id,
    // with the open scope in front. The handle stays with the fixture, which destroys it after the
    // builder.
    TazuValueId param(TazuTensor* t) {
        TazuValueId v = 0;
        EXPECT_EQ(tazu_builder_param(b, t, &v), TAZU_OK);
        return v;
    }
    // Makes a tensor from type and shape alone and passes it to `keep`, so TearDown destroys it.
    // The tests that use it look at shapes, types, names and refusals, not at the elements.
    TazuTensor* zeros(std::vector<size_t> shape, TazuDType t = TAZU_DTYPE_F32) {
        TazuTensor* h = nullptr;
        EXPECT_EQ(tazu_tensor_create_empty(ctx, t, shape.size(), shape.data(), &h), TAZU_OK);
        return keep(h);
    }
    // The entry reports the full length even when the copy is cut, so building the string from
    // `len` is right for names that fit the 256 bytes with their NUL. An id without a value is
    // answered with TAZU_OK too, so this helper does not prove that a value exists.
    std::string name(TazuValueId v) {
        char buf[256];
        size_t len = 0;
        EXPECT_EQ(tazu_builder_value_name(b, v, buf, sizeof buf, &len), TAZU_OK);
        return std::string(buf, len);
    }
    // The path of the open scopes joined by '/', for example "a/b"; at the root it is empty. It
    // has the same limit on length as `name`.
    std::string scopePath() {
        char buf[256];
        size_t len = 0;
        EXPECT_EQ(tazu_builder_scope_path(b, buf, sizeof buf, &len), TAZU_OK);
        return std::string(buf, len);
    }
    // Asks for the rank first, because value_shape refuses a count that differs from the value's
    // rank. A value without a shape, or an unknown id, gives an empty vector and records no
    // failure here; the comparison in the test then fails against the extents it expects.
    std::vector<size_t> shape(TazuValueId v) {
        size_t rank = 0;
        if (tazu_builder_value_rank(b, v, &rank) != TAZU_OK) return {};
        std::vector<size_t> dims(rank);
        EXPECT_EQ(tazu_builder_value_shape(b, v, dims.data(), rank), TAZU_OK);
        return dims;
    }
    // `in` is a parameter held by value, so the pointer stored in the spec stays good until the
    // call returns. An empty list is passed as a null pointer with count 0. `kind` goes through
    // cArg, which lets a test ask for an operation number that the enumeration does not have.
    // Attributes that a test leaves out are zero.
    TazuStatus op(uint32_t kind, std::vector<TazuValueId> in, TazuValueId* out, TazuOpAttr attr = {}) {
        TazuOpSpec spec{};
        spec.op = cArg<TazuOp>(kind);
        spec.inputs = in.empty() ? nullptr : in.data();
        spec.inputs_len = in.size();
        spec.attr = attr;
        return tazu_builder_op(b, &spec, out);
    }
    // Adds one node to the graph or to the open region. Its output takes the next automatic
    // "add#n" name of the current scope, unless that id was named beforehand. Many tests call it
    // just to use up a node, an id or a number.
    TazuValueId add(TazuValueId x, TazuValueId y) {
        TazuOpAttr at{};
        at.elemwise.op = TAZU_BINARY_ADD;
        TazuValueId out = 0;
        EXPECT_EQ(op(TAZU_OP_ELEMWISE, {x, y}, &out, at), TAZU_OK);
        return out;
    }
    // Counts the top-level nodes. A node added while a region is open is stored in that region and
    // does not change this number.
    size_t nodeCount() const { return b->builder.graph.nodes.size(); }
    // Ids are handed out in order from 0, so this count is also the id that the next value will
    // get, and count - 1 is the newest value.
    size_t valueCount() const { return b->builder.graph.values.size(); }
    // Needs at least one top-level node. It refers into the graph's own list, so the tests read it
    // before they add another operation.
    const Node& lastNode() const { return b->builder.graph.nodes.back(); }

    TazuBuilder* b = nullptr;
};

// ---------------------------------------------------------------------------
// Check order shared by every entry

TEST_F(BuilderApiTest, NullBuilderIsRefusedWithoutTouchingTheMessage) {
    // Targets for the out-arguments of the table below. The calls get real places to write to, and
    // a real tensor where one is taken, so that the null handle is what gets them refused. For
    // "create" the null handle is the context, since there is no builder yet.
    TazuValueId v = 0;
    TazuValueId vs[2] = {};
    TazuRegionId r = 0;
    size_t n = 0;
    uint8_t found = 0;
    uint32_t kind = 0;
    TazuDType dt = TAZU_DTYPE_F32;
    char buf[8];
    TazuLoadedModel* m = nullptr;
    const size_t shp[] = {2};
    TazuOpSpec spec{};
    TazuTensor* t = zeros({2});
    struct Case {
        const char* name;
        std::function<TazuStatus()> call;
    } cases[] = {
        {"create", [&] { return tazu_builder_create(nullptr, &b); }},
        {"input", [&] { return tazu_builder_input(nullptr, TAZU_DTYPE_F32, 1, shp, &v); }},
        {"param", [&] { return tazu_builder_param(nullptr, t, &v); }},
        {"param_named", [&] { return tazu_builder_param_named(nullptr, t, "w", &v); }},
        {"has_param_named", [&] { return tazu_builder_has_param_named(nullptr, "w", &found); }},
        {"param_kind", [&] { return tazu_builder_param_kind(nullptr, 0, &kind); }},
        {"constant", [&] { return tazu_builder_constant(nullptr, 1.0f, &v); }},
        {"filled_vec", [&] { return tazu_builder_filled_vec(nullptr, 4, 1.0f, &v); }},
        {"name", [&] { return tazu_builder_name(nullptr, 0, "x"); }},
        {"begin_scope", [&] { return tazu_builder_begin_scope(nullptr, "s", &n); }},
        {"begin_auto_scope", [&] { return tazu_builder_begin_auto_scope(nullptr, "s", &n, buf, 8, &n); }},
        {"end_scope", [&] { return tazu_builder_end_scope(nullptr, 0); }},
        {"scope_path", [&] { return tazu_builder_scope_path(nullptr, buf, 8, &n); }},
        {"value_dtype", [&] { return tazu_builder_value_dtype(nullptr, 0, &dt); }},
        {"value_rank", [&] { return tazu_builder_value_rank(nullptr, 0, &n); }},
        {"value_shape", [&] { return tazu_builder_value_shape(nullptr, 0, &n, 1); }},
        {"value_name", [&] { return tazu_builder_value_name(nullptr, 0, buf, 8, &n); }},
        {"value_dim_symbol", [&] { return tazu_builder_value_dim_symbol(nullptr, 0, 0, buf, 8, &n); }},
        {"symbol_size", [&] { return tazu_builder_symbol_size(nullptr, "s", &n); }},
        {"add_metadata", [&] { return tazu_builder_add_metadata(nullptr, "k", "v"); }},
        {"add_dim_symbol", [&] { return tazu_builder_add_dim_symbol(nullptr, 0, 0, "s"); }},
        {"begin_region", [&] { return tazu_builder_begin_region(nullptr); }},
        {"end_region", [&] { return tazu_builder_end_region(nullptr, &v, 1, &r); }},
        {"if", [&] { return tazu_builder_if(nullptr, 0, 0, 0, &v); }},
        {"loop", [&] { return tazu_builder_loop(nullptr, &v, 1, 0, 1, 0, 0, 0, vs); }},
        {"mark_output", [&] { return tazu_builder_mark_output(nullptr, 0, "y"); }},
        {"clear_outputs", [&] { return tazu_builder_clear_outputs(nullptr); }},
        {"add_output_alias", [&] { return tazu_builder_add_output_alias(nullptr, 0, 0); }},
        {"add_input_role",
         [&] { return tazu_builder_add_input_role(nullptr, 0, TAZU_ROLE_STATE, 0, 0, nullptr, 0, 0, 0); }},
        {"compile", [&] { return tazu_builder_compile(nullptr, TAZU_DEVICE_CPU, 0, &m); }},
        {"export_path", [&] { return tazu_builder_export_path(nullptr, "x.tazu"); }},
        {"export_path_absolute", [&] { return tazu_builder_export_path_absolute(nullptr, "/tmp/x.tazu"); }},
        {"op", [&] { return tazu_builder_op(nullptr, &spec, &v); }},
        {"topk", [&] { return tazu_builder_topk(nullptr, 0, 1, 0, 1, &vs[0], &vs[1]); }},
    };
    // The message is planted again before each call, so one entry that touched it cannot hide
    // behind another. A null handle leads to no context, so the call has no place to clear or
    // write a message, and the planted text must still be there afterwards.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plantMessage(ctx);
        EXPECT_EQ(c.call(), TAZU_INVALID_ARGUMENT);
        EXPECT_EQ(lastError(ctx), kPlanted);
    }
    tazu_builder_destroy(nullptr);  // accepted, does nothing
}

// Entries that clear the message: each case runs on a fresh builder holding
// x (f32 [2,3]) as value 0, after a message has been planted.
struct Expect {
    // Shown by SCOPED_TRACE with a failure, which otherwise would point at the shared loop in
    // `run`.
    const char* name;
    // Receives the case's own builder and the context it was made in. Steps that must come before
    // the tested call are made inside the function, and the status of its last call is what it
    // returns.
    std::function<TazuStatus(TazuBuilder*, TazuContext*)> call;
    TazuStatus status;
    // The whole text expected afterwards, compared exactly. Empty means that the planted message
    // was cleared and nothing took its place.
    const char* message;
};

// Runs table cases against entries that clear the message. The planted text is the probe: if it is
// still there after the call, the entry did not clear it; an empty text means it was cleared and
// nothing was written; anything else must be the expected text of the failure.
class BuilderEntryTable : public BuilderApiTest {
protected:
    // Works on builders of its own and leaves the fixture's `b` alone. The ASSERTs return from
    // this function, so a failing setup ends the remaining cases of the table.
    void run(const std::vector<Expect>& cases) {
        for (const Expect& c : cases) {
            SCOPED_TRACE(c.name);
            // A new builder for each case, since some cases leave a region open, mark an output or
            // add a role, and the next one must not see that.
            TazuBuilder* fresh = nullptr;
            ASSERT_EQ(tazu_builder_create(ctx, &fresh), TAZU_OK);
            const size_t shp[] = {2, 3};
            // Starts at 99 so that the check for 0 proves the entry wrote the id. The cases refer
            // to this input by the literal 0, and to the next value they create by 1.
            TazuValueId x = 99;
            ASSERT_EQ(tazu_builder_input(fresh, TAZU_DTYPE_F32, 2, shp, &x), TAZU_OK);
            ASSERT_EQ(x, 0u);
            // Planted after the setup calls, which clear the message themselves; placed earlier,
            // the text would be gone before the tested call.
            plantMessage(ctx);
            EXPECT_EQ(c.call(fresh, ctx), c.status);
            EXPECT_EQ(lastError(ctx), c.message);
            tazu_builder_destroy(fresh);
        }
    }
};

// Covers inputs, parameters, constants, names, scopes, metadata and dimension symbols. For most
// entries an accepted call stands beside refusals that change one argument of it, so a refusal can
// be traced to that argument.
TEST_F(BuilderEntryTable, ValueEntries) {
    TazuTensor* w = zeros({3, 4});
    // A second context with a tensor of the same shape and type as `w`. The two param cases that
    // pass `foreign` differ from the accepted ones in the owner of the tensor alone.
    TazuContext* other = nullptr;
    ASSERT_EQ(tazu_context_create_cpu(1, &other), TAZU_OK);
    TazuTensor* foreign = nullptr;
    const size_t fshape[] = {3, 4};
    ASSERT_EQ(tazu_tensor_create_empty(other, TAZU_DTYPE_F32, 2, fshape, &foreign), TAZU_OK);
    TazuValueId v = 0;
    size_t depth = 0;
    TazuBuilder* made = nullptr;
    const size_t s2[] = {2, 3};
    // Nine extents of 1. Each extent is valid by itself, so what is wrong with the rank 9 case is
    // the rank.
    const size_t s9[] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    const char* inv = "builder_input: InvalidArgument";
    // All refusals here share the status TAZU_INVALID_ARGUMENT, and the text tells where they
    // happened. Null pointers, unknown type numbers and foreign tensors stop at the entry and
    // leave the text empty. Rank 0, an empty name, a fill of 0.5 or NaN, or a bad axis get as far
    // as the work, which writes a message. Its prefix need not equal the entry's name:
    // tazu_builder_add_dim_symbol reports as "add_dim_symbol".
    run({
        {"create: ok", [&](TazuBuilder*, TazuContext* c) { return tazu_builder_create(c, &made); }, TAZU_OK, ""},
        {"create: null out", [](TazuBuilder*, TazuContext* c) { return tazu_builder_create(c, nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"input: ok", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_input(x, TAZU_DTYPE_I32, 2, s2, &v); },
         TAZU_OK, ""},
        {"input: null out", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_input(x, TAZU_DTYPE_F32, 2, s2, nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"input: null shape",
         [&](TazuBuilder* x, TazuContext*) { return tazu_builder_input(x, TAZU_DTYPE_F32, 2, nullptr, &v); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"input: dtype 6",
         [&](TazuBuilder* x, TazuContext*) { return tazu_builder_input(x, cArg<TazuDType>(6), 2, s2, &v); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"input: dtype 256 (low byte f32)",
         [&](TazuBuilder* x, TazuContext*) { return tazu_builder_input(x, cArg<TazuDType>(256), 2, s2, &v); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"input: rank 0", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_input(x, TAZU_DTYPE_F32, 0, s2, &v); },
         TAZU_INVALID_ARGUMENT, inv},
        {"input: rank 9", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_input(x, TAZU_DTYPE_F32, 9, s9, &v); },
         TAZU_INVALID_ARGUMENT, inv},
        {"param: ok", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_param(x, w, &v); }, TAZU_OK, ""},
        {"param: null tensor", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_param(x, nullptr, &v); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"param: null out", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_param(x, w, nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"param: tensor of another context", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_param(x, foreign, &v); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"param_named: ok", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_param_named(x, w, "w", &v); },
         TAZU_OK, ""},
        {"param_named: null name",
         [&](TazuBuilder* x, TazuContext*) { return tazu_builder_param_named(x, w, nullptr, &v); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"param_named: tensor of another context",
         [&](TazuBuilder* x, TazuContext*) { return tazu_builder_param_named(x, foreign, "w", &v); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"param_named: empty name", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_param_named(x, w, "", &v); },
         TAZU_INVALID_ARGUMENT, "builder_param_named: InvalidArgument"},
        {"constant: ok", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_constant(x, 2.0f, &v); }, TAZU_OK,
         ""},
        {"constant: null out", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_constant(x, 2.0f, nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"filled_vec: ok", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_filled_vec(x, 4, 0.0f, &v); },
         TAZU_OK, ""},
        {"filled_vec: null out",
         [&](TazuBuilder* x, TazuContext*) { return tazu_builder_filled_vec(x, 4, 0.0f, nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"filled_vec: fill 0.5", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_filled_vec(x, 4, 0.5f, &v); },
         TAZU_INVALID_ARGUMENT, "builder_filled_vec: InvalidArgument"},
        {"filled_vec: fill NaN",
         [&](TazuBuilder* x, TazuContext*) { return tazu_builder_filled_vec(x, 4, std::nanf(""), &v); },
         TAZU_INVALID_ARGUMENT, "builder_filled_vec: InvalidArgument"},
        {"filled_vec: dim 0", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_filled_vec(x, 0, 1.0f, &v); },
         TAZU_INVALID_ARGUMENT, "builder_filled_vec: InvalidArgument"},
        {"name: ok", [](TazuBuilder* x, TazuContext*) { return tazu_builder_name(x, 0, "x"); }, TAZU_OK, ""},
        {"name: null name", [](TazuBuilder* x, TazuContext*) { return tazu_builder_name(x, 0, nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"begin_scope: ok (null depth allowed)",
         [](TazuBuilder* x, TazuContext*) { return tazu_builder_begin_scope(x, "s", nullptr); }, TAZU_OK, ""},
        {"begin_scope: null name",
         [&](TazuBuilder* x, TazuContext*) { return tazu_builder_begin_scope(x, nullptr, &depth); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"begin_auto_scope: ok",
         [](TazuBuilder* x, TazuContext*) { return tazu_builder_begin_auto_scope(x, "s", nullptr, nullptr, 0, nullptr); },
         TAZU_OK, ""},
        {"begin_auto_scope: null base",
         [](TazuBuilder* x, TazuContext*) {
             // Differs from the accepted case above in the base alone. That one passes null for
             // the depth, the buffer and the length as well, so those three are optional and the
             // base is not.
             return tazu_builder_begin_auto_scope(x, nullptr, nullptr, nullptr, 0, nullptr);
         },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"add_metadata: ok", [](TazuBuilder* x, TazuContext*) { return tazu_builder_add_metadata(x, "k", "v"); },
         TAZU_OK, ""},
        {"add_metadata: null key", [](TazuBuilder* x, TazuContext*) { return tazu_builder_add_metadata(x, nullptr, "v"); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"add_metadata: null value",
         [](TazuBuilder* x, TazuContext*) { return tazu_builder_add_metadata(x, "k", nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"add_dim_symbol: ok", [](TazuBuilder* x, TazuContext*) { return tazu_builder_add_dim_symbol(x, 0, 1, "n"); },
         TAZU_OK, ""},
        {"add_dim_symbol: null name",
         [](TazuBuilder* x, TazuContext*) { return tazu_builder_add_dim_symbol(x, 0, 1, nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"add_dim_symbol: unknown value",
         [](TazuBuilder* x, TazuContext*) { return tazu_builder_add_dim_symbol(x, 1, 0, "n"); },
         TAZU_INVALID_ARGUMENT, "add_dim_symbol: InvalidArgument"},
        {"add_dim_symbol: axis beyond the rank",
         [](TazuBuilder* x, TazuContext*) { return tazu_builder_add_dim_symbol(x, 0, 2, "n"); },
         TAZU_INVALID_ARGUMENT, "add_dim_symbol: InvalidArgument"},
    });
    // `made` lives in the fixture's context and must go before TearDown destroys that. The foreign
    // tensor is destroyed before the context that owns it.
    tazu_builder_destroy(made);
    tazu_tensor_destroy(foreign);
    tazu_context_destroy(other);
}

// Covers regions, If, Loop and the lists that describe the model's interface. The bodies of the
// accepted role and alias cases show that these calls mostly record what they are given; whether
// it fits the graph is decided at compile or export.
TEST_F(BuilderEntryTable, StructureAndInterfaceEntries) {
    // Seventeen slots, so the cases that pass a count of 17 have that many behind the pointer, and
    // the count itself is what gets refused. The ids in the list below are all 0 and so name the
    // input x.
    TazuValueId v = 0, outs[17] = {};
    TazuRegionId r = 0;
    const TazuValueId ids[17] = {};
    // Opens and closes a region without nodes whose outputs are all the input x. `n_out` may be 1
    // or 2, as `o` holds two ids. On a fresh builder the first call returns region 0 and the
    // second region 1. It uses EXPECT because it returns a value.
    auto closedRegion = [](TazuBuilder* x, size_t n_out) {
        const TazuValueId o[2] = {0, 0};
        TazuRegionId id = 0;
        EXPECT_EQ(tazu_builder_begin_region(x), TAZU_OK);
        EXPECT_EQ(tazu_builder_end_region(x, o, n_out, &id), TAZU_OK);
        return id;
    };
    // A count of 0 or 17, like a null pointer, is refused at the entry without a text. A region
    // that is not there, a trip count of 0, or a body that does not match the carried values is
    // found by the work and named in the message.
    run({
        {"begin_region: ok", [](TazuBuilder* x, TazuContext*) { return tazu_builder_begin_region(x); }, TAZU_OK, ""},
        {"begin_region: already open",
         [](TazuBuilder* x, TazuContext*) {
             // The first opening must succeed; the second is the call under test, and its status
             // is returned.
             EXPECT_EQ(tazu_builder_begin_region(x), TAZU_OK);
             return tazu_builder_begin_region(x);
         },
         TAZU_INVALID_ARGUMENT, "begin_region: InvalidArgument"},
        {"end_region: no region open",
         [&](TazuBuilder* x, TazuContext*) { return tazu_builder_end_region(x, ids, 1, &r); }, TAZU_INVALID_ARGUMENT,
         "end_region: InvalidArgument"},
        {"end_region: null out", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_end_region(x, ids, 1, nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"end_region: null outputs",
         [&](TazuBuilder* x, TazuContext*) { return tazu_builder_end_region(x, nullptr, 1, &r); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"end_region: 0 outputs", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_end_region(x, ids, 0, &r); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"end_region: 17 outputs", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_end_region(x, ids, 17, &r); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"if: null out",
         [&](TazuBuilder* x, TazuContext*) {
             // Both branches get a region that exists, so the refusal is not the one for an
             // unknown region, which would have left a text.
             const TazuRegionId t = closedRegion(x, 1);
             return tazu_builder_if(x, 0, t, t, nullptr);
         },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"if: no such region", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_if(x, 0, 0, 0, &v); },
         TAZU_INVALID_ARGUMENT, "builder_if: InvalidArgument"},
        {"if: branch with two outputs",
         [&](TazuBuilder* x, TazuContext*) {
             // The two declarators run from left to right, so `one` is region 0 and `two` is
             // region 1. An If gives back one value, so a branch with two outputs has no place for
             // the second.
             const TazuRegionId one = closedRegion(x, 1), two = closedRegion(x, 2);
             return tazu_builder_if(x, 0, one, two, &v);
         },
         TAZU_INVALID_ARGUMENT, "builder_if: InvalidArgument"},
        {"loop: null carried",
         [&](TazuBuilder* x, TazuContext*) { return tazu_builder_loop(x, nullptr, 1, 0, 1, 0, 0, 0, outs); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"loop: null out", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_loop(x, ids, 1, 0, 1, 0, 0, 0, nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"loop: 0 carried", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_loop(x, ids, 0, 0, 1, 0, 0, 0, outs); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"loop: 17 carried", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_loop(x, ids, 17, 0, 1, 0, 0, 0, outs); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"loop: trip 0",
         [&](TazuBuilder* x, TazuContext*) {
             // The body has one output for the one carried value, which leaves the trip count of 0
             // as the thing that is wrong.
             const TazuRegionId body = closedRegion(x, 1);
             return tazu_builder_loop(x, ids, 1, body, 0, 0, 0, 0, outs);
         },
         TAZU_INVALID_ARGUMENT, "builder_loop: InvalidArgument"},
        {"loop: body output count differs",
         [&](TazuBuilder* x, TazuContext*) {
             // One value is carried but the body returns two. The counts must be equal, since the
             // outputs of one pass are the carried values of the next. The trip count of 4 is
             // valid.
             const TazuRegionId body = closedRegion(x, 2);
             return tazu_builder_loop(x, ids, 1, body, 4, 0, 0, 0, outs);
         },
         TAZU_INVALID_ARGUMENT, "builder_loop: InvalidArgument"},
        {"mark_output: ok", [](TazuBuilder* x, TazuContext*) { return tazu_builder_mark_output(x, 0, "y"); }, TAZU_OK,
         ""},
        {"mark_output: null name", [](TazuBuilder* x, TazuContext*) { return tazu_builder_mark_output(x, 0, nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"clear_outputs: clears", [](TazuBuilder* x, TazuContext*) { return tazu_builder_clear_outputs(x); }, TAZU_OK,
         ""},
        {"add_output_alias: nothing checked",
         [](TazuBuilder* x, TazuContext*) { return tazu_builder_add_output_alias(x, 7, 9); }, TAZU_OK, ""},
        {"add_input_role: ok with symbol",
         [](TazuBuilder* x, TazuContext*) {
             // The symbol "n" has not been registered on this builder, and the call still
             // succeeds: the role is recorded as given. The alias between values 7 and 9 above,
             // neither of which exists, is taken in the same way.
             return tazu_builder_add_input_role(x, 0, TAZU_ROLE_SEQUENCE_CACHE, 1, 1, "n", 1, 0, 0);
         },
         TAZU_OK, ""},
        {"add_input_role: kind 0",
         [](TazuBuilder* x, TazuContext*) {
             // Together with the case for 7 this checks a number on either side of the known
             // kinds. The refusal comes from the entry, so no text is left.
             return tazu_builder_add_input_role(x, 0, cArg<TazuInputRoleKind>(0), 0, 0, nullptr, 0, 0, 0);
         },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"add_input_role: kind 7",
         [](TazuBuilder* x, TazuContext*) {
             return tazu_builder_add_input_role(x, 0, cArg<TazuInputRoleKind>(7), 0, 0, nullptr, 0, 0, 0);
         },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"add_input_role: kind 257 (low byte 1)",
         [](TazuBuilder* x, TazuContext*) {
             // 257 is 0x101. If the kind were cut to one byte before the check it would become 1
             // and pass, so the whole number has to be compared.
             return tazu_builder_add_input_role(x, 0, cArg<TazuInputRoleKind>(257), 0, 0, nullptr, 0, 0, 0);
         },
         TAZU_INVALID_ARGUMENT, kNoMessage},
    });
}

// Covers tazu_builder_op and topk. Three kinds of outcome are told apart: a null spec or
// out-pointer is refused without a text, an operation or attribute that the call cannot take is
// InvalidArgument with the entry's name, and a failure inside the graph comes back as
// TAZU_INTERNAL_ERROR with its own reason in the message.
TEST_F(BuilderEntryTable, OperationEntries) {
    TazuValueId v = 0, vi = 0;
    // Returns the call itself, to be made later by `run`. It captures by value because the
    // arguments of `spec` are gone by then; the captured vector also keeps the ids alive behind
    // the pointer in the spec while the entry reads them. The output id is dropped.
    auto spec = [](uint32_t o, std::vector<TazuValueId> in, TazuOpAttr at = {}) {
        return [o, in, at](TazuBuilder* x, TazuContext*) {
            TazuOpSpec s{};
            s.op = cArg<TazuOp>(o);
            s.inputs = in.empty() ? nullptr : in.data();
            s.inputs_len = in.size();
            s.attr = at;
            TazuValueId out = 0;
            return tazu_builder_op(x, &s, &out);
        };
    };
    // Zeroed attributes with just the operator set. The parameter is a plain number so that 10 and
    // 256 can be passed as well as the named operators.
    auto elem = [](uint32_t o) {
        TazuOpAttr at{};
        at.elemwise.op = cArg<TazuBinaryOp>(o);
        return at;
    };
    auto unary = [](uint32_t o) {
        TazuOpAttr at{};
        at.unary.op = cArg<TazuUnaryOp>(o);
        return at;
    };
    TazuOpAttr cast256{};
    // Here the number of the target type carries more than one byte. If it were narrowed before
    // the check it would pass for f32, as the name of its case says.
    cast256.cast.to_dtype = cArg<TazuDType>(256);
    TazuOpAttr norm_null{};
    // A length of 1 with the pointer left null: reading the shape would go through a null pointer,
    // so the call has to refuse it first.
    norm_null.norm.normalized_shape_len = 1;
    TazuOpAttr stft_hop0{};
    // The hop is left at 0 while the transform size is set, so the hop is the size that is
    // missing.
    stft_hop0.stft.n_fft = 4;
    const char* inv = "builder_op: InvalidArgument";
    // The cases 27, 31 and 256 give the operation two valid inputs, so the unknown number is what
    // they are refused for. Value 0 is the f32 input [2, 3], and {0, 0} uses it as both operands,
    // which fits an element-wise operation.
    run({
        {"op: ok", spec(TAZU_OP_ELEMWISE, {0, 0}, elem(TAZU_BINARY_MUL)), TAZU_OK, ""},
        {"op: null spec", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_op(x, nullptr, &v); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"op: null out",
         [](TazuBuilder* x, TazuContext*) {
             // The spec is complete and would be accepted, which makes the null out-pointer the
             // reason.
             const TazuValueId in[2] = {0, 0};
             TazuOpSpec s{};
             s.op = TAZU_OP_ELEMWISE;
             s.inputs = in;
             s.inputs_len = 2;
             return tazu_builder_op(x, &s, nullptr);
         },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"op 27", spec(27, {0, 0}), TAZU_INVALID_ARGUMENT, inv},
        {"op 31", spec(31, {0, 0}), TAZU_INVALID_ARGUMENT, inv},
        {"op 256 (low byte matmul)", spec(256, {0, 0}), TAZU_INVALID_ARGUMENT, inv},
        {"elemwise: one input", spec(TAZU_OP_ELEMWISE, {0}), TAZU_INVALID_ARGUMENT, inv},
        {"elemwise: null inputs with a count",
         [](TazuBuilder* x, TazuContext*) {
             // The count says 2 and the pointer stays null from the zeroed spec. Unlike a null
             // spec, this is refused with the text of builder_op.
             TazuOpSpec s{};
             s.op = TAZU_OP_ELEMWISE;
             s.inputs_len = 2;
             TazuValueId out = 0;
             return tazu_builder_op(x, &s, &out);
         },
         TAZU_INVALID_ARGUMENT, inv},
        {"elemwise: operator 10 (internal gate)", spec(TAZU_OP_ELEMWISE, {0, 0}, elem(10)), TAZU_INVALID_ARGUMENT,
         inv},
        {"elemwise: operator 256 (low byte add)", spec(TAZU_OP_ELEMWISE, {0, 0}, elem(256)), TAZU_INVALID_ARGUMENT,
         inv},
        {"unary: operator 7", spec(TAZU_OP_UNARY, {0}, unary(7)), TAZU_INVALID_ARGUMENT, inv},
        {"unary: operator 256 (low byte relu)", spec(TAZU_OP_UNARY, {0}, unary(256)), TAZU_INVALID_ARGUMENT, inv},
        {"cast: dtype 256 (low byte f32)", spec(TAZU_OP_CAST, {0}, cast256), TAZU_INVALID_ARGUMENT, inv},
        {"layernorm: null normalized shape", spec(TAZU_OP_LAYERNORM, {0, 0, 0}, norm_null), TAZU_INVALID_ARGUMENT,
         inv},
        {"stft: hop 0", spec(TAZU_OP_STFT, {0, 0}, stft_hop0), TAZU_INVALID_ARGUMENT, inv},
        {"elemwise: shapes that do not broadcast",
         [&](TazuBuilder* x, TazuContext*) {
             // The new input gets id 1 and has shape [4, 5]. Against x of shape [2, 3] the extents
             // at axis 0 are 2 and 4; neither is 1, so they do not broadcast. The context argument
             // of the returned call is unused, so null can be passed for it.
             const size_t s[] = {4, 5};
             TazuValueId y = 0;
             EXPECT_EQ(tazu_builder_input(x, TAZU_DTYPE_F32, 2, s, &y), TAZU_OK);
             return spec(TAZU_OP_ELEMWISE, {0, y})(x, nullptr);
         },
         TAZU_INTERNAL_ERROR,
         "builder_op: ShapeMismatch (element-wise operands [2, 3] and [4, 5] do not broadcast: extents 2 and 4 meet at "
         "axis 0)"},
        {"elemwise: input id beyond the graph", spec(TAZU_OP_ELEMWISE, {0, 5}), TAZU_INTERNAL_ERROR,
         "builder_op: InvalidGraph"},
        {"topk: ok", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_topk(x, 0, 2, 1, 1, &v, &vi); }, TAZU_OK,
         ""},
        {"topk: null values", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_topk(x, 0, 2, 1, 1, nullptr, &vi); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"topk: null indices", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_topk(x, 0, 2, 1, 1, &v, nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"topk: k 0", [&](TazuBuilder* x, TazuContext*) { return tazu_builder_topk(x, 0, 0, 1, 1, &v, &vi); },
         TAZU_INVALID_ARGUMENT, "builder_topk: InvalidArgument"},
        {"topk: input id beyond the graph",
         [&](TazuBuilder* x, TazuContext*) { return tazu_builder_topk(x, 9, 2, 1, 1, &v, &vi); }, TAZU_INTERNAL_ERROR,
         "builder_topk: InvalidGraph"},
    });
}

// Accessors that only read stored values keep an earlier message, whether
// they succeed or refuse.
TEST_F(BuilderApiTest, ReadOnlyEntriesLeaveTheMessageAlone) {
    // The first value on `b`, so its id is 0 and the id 1 in the cases below does not exist.
    const TazuValueId x = input({2, 3});
    // Registers "n" for an axis of x, so the symbol_size case has something to find, while "m"
    // stays unregistered.
    ASSERT_EQ(tazu_builder_add_dim_symbol(b, x, 0, "n"), TAZU_OK);
    size_t n = 0;
    uint8_t found = 0;
    uint32_t kind = 0;
    TazuDType dt = TAZU_DTYPE_F32;
    char buf[16];
    // Room for exactly the two extents of x. The case that claims three must be refused before
    // anything is copied.
    size_t dims[2];
    // Unknown ids are treated in two ways. param_kind and value_name answer with TAZU_OK for id
    // 1000, while the type, rank, shape and dim-symbol entries refuse an id without a value.
    // end_scope with depth 5 succeeds although no scope is open.
    struct Case {
        const char* name;
        std::function<TazuStatus()> call;
        TazuStatus status;
    } cases[] = {
        {"has_param_named", [&] { return tazu_builder_has_param_named(b, "w", &found); }, TAZU_OK},
        {"has_param_named: null name", [&] { return tazu_builder_has_param_named(b, nullptr, &found); },
         TAZU_INVALID_ARGUMENT},
        {"has_param_named: null out", [&] { return tazu_builder_has_param_named(b, "w", nullptr); },
         TAZU_INVALID_ARGUMENT},
        {"param_kind", [&] { return tazu_builder_param_kind(b, 1000, &kind); }, TAZU_OK},
        {"param_kind: null out", [&] { return tazu_builder_param_kind(b, 0, nullptr); }, TAZU_INVALID_ARGUMENT},
        {"end_scope", [&] { return tazu_builder_end_scope(b, 5); }, TAZU_OK},
        {"scope_path", [&] { return tazu_builder_scope_path(b, buf, sizeof buf, &n); }, TAZU_OK},
        {"value_dtype", [&] { return tazu_builder_value_dtype(b, x, &dt); }, TAZU_OK},
        {"value_dtype: unknown id", [&] { return tazu_builder_value_dtype(b, 1, &dt); }, TAZU_INVALID_ARGUMENT},
        {"value_dtype: null out", [&] { return tazu_builder_value_dtype(b, x, nullptr); }, TAZU_INVALID_ARGUMENT},
        {"value_rank", [&] { return tazu_builder_value_rank(b, x, &n); }, TAZU_OK},
        {"value_rank: unknown id", [&] { return tazu_builder_value_rank(b, 1, &n); }, TAZU_INVALID_ARGUMENT},
        {"value_rank: null out", [&] { return tazu_builder_value_rank(b, x, nullptr); }, TAZU_INVALID_ARGUMENT},
        {"value_shape", [&] { return tazu_builder_value_shape(b, x, dims, 2); }, TAZU_OK},
        {"value_shape: rank one too large", [&] { return tazu_builder_value_shape(b, x, dims, 3); },
         TAZU_INVALID_ARGUMENT},
        {"value_shape: rank one too small", [&] { return tazu_builder_value_shape(b, x, dims, 1); },
         TAZU_INVALID_ARGUMENT},
        {"value_shape: null dims", [&] { return tazu_builder_value_shape(b, x, nullptr, 2); }, TAZU_INVALID_ARGUMENT},
        {"value_shape: unknown id", [&] { return tazu_builder_value_shape(b, 1, dims, 2); }, TAZU_INVALID_ARGUMENT},
        {"value_name: unknown id", [&] { return tazu_builder_value_name(b, 1000, buf, sizeof buf, &n); }, TAZU_OK},
        {"value_dim_symbol", [&] { return tazu_builder_value_dim_symbol(b, x, 1, buf, sizeof buf, &n); }, TAZU_OK},
        {"value_dim_symbol: axis beyond the rank",
         [&] { return tazu_builder_value_dim_symbol(b, x, 2, buf, sizeof buf, &n); }, TAZU_INVALID_ARGUMENT},
        {"value_dim_symbol: unknown id", [&] { return tazu_builder_value_dim_symbol(b, 1, 0, buf, sizeof buf, &n); },
         TAZU_INVALID_ARGUMENT},
        {"symbol_size", [&] { return tazu_builder_symbol_size(b, "n", &n); }, TAZU_OK},
        {"symbol_size: unregistered", [&] { return tazu_builder_symbol_size(b, "m", &n); }, TAZU_INVALID_ARGUMENT},
        {"symbol_size: null name", [&] { return tazu_builder_symbol_size(b, nullptr, &n); }, TAZU_INVALID_ARGUMENT},
        {"symbol_size: null out", [&] { return tazu_builder_symbol_size(b, "n", nullptr); }, TAZU_INVALID_ARGUMENT},
    };
    // The cases share the fixture's builder, unlike the table fixture above, because reading
    // leaves nothing behind for the next case. Planting a message works on a tensor of the context
    // and does not touch the builder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plantMessage(ctx);
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(lastError(ctx), kPlanted);
    }
}

TEST_F(BuilderApiTest, AccessorsReportWhatWasBuilt) {
    // The type is i32 while `dt` starts as f32, so a call that wrote nothing would be noticed.
    const TazuValueId x = input({2, 3}, TAZU_DTYPE_I32);
    TazuDType dt = TAZU_DTYPE_F32;
    ASSERT_EQ(tazu_builder_value_dtype(b, x, &dt), TAZU_OK);
    EXPECT_EQ(dt, TAZU_DTYPE_I32);
    EXPECT_EQ(shape(x), (std::vector<size_t>{2, 3}));
    // The dim-symbol copy-out: the named axis, and the empty text for the other.
    ASSERT_EQ(tazu_builder_add_dim_symbol(b, x, 1, "seq"), TAZU_OK);
    char buf[8];
    // A starting length of 99 shows that both calls below store the length, including the 0 for
    // the axis that has no symbol.
    size_t len = 99;
    ASSERT_EQ(tazu_builder_value_dim_symbol(b, x, 1, buf, sizeof buf, &len), TAZU_OK);
    EXPECT_EQ(std::string(buf, len), "seq");
    ASSERT_EQ(tazu_builder_value_dim_symbol(b, x, 0, buf, sizeof buf, &len), TAZU_OK);
    EXPECT_EQ(len, 0u);
    EXPECT_STREQ(buf, "");
    // An operation output whose inference failed has no dtype or shape yet.
    TazuValueId out = 0;
    // Value 7 does not exist, so inference cannot give the output a type. The output value has
    // been added by then and stays, which makes it the newest one; its id is the value count minus
    // 1.
    ASSERT_EQ(op(TAZU_OP_ELEMWISE, {x, 7}, &out), TAZU_INTERNAL_ERROR);
    const TazuValueId stray = TazuValueId(valueCount() - 1);
    size_t rank = 0;
    EXPECT_EQ(tazu_builder_value_dtype(b, stray, &dt), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_builder_value_rank(b, stray, &rank), TAZU_INVALID_ARGUMENT);
}

// The value-name copy-out follows the common rule: the full length always,
// at most cap-1 bytes and a NUL.
TEST_F(BuilderApiTest, ValueNameCopyOut) {
    // The table walks the capacity down from ample to none. 10 is the exact fit for nine bytes and
    // the NUL, 5 leaves room for "toke", and 1 holds the NUL alone. With capacity 0 or a null
    // buffer nothing may be written.
    const TazuValueId x = input({2});
    ASSERT_EQ(tazu_builder_name(b, x, "tokens_in"), TAZU_OK);  // 9 bytes
    struct Case {
        size_t cap;
        bool with_buf;
        std::string want;
    } cases[] = {{32, true, "tokens_in"}, {10, true, "tokens_in"}, {5, true, "toke"},
                 {1, true, ""},           {0, true, "untouched"},  {32, false, "untouched"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        char buf[32];
        // A known text in the buffer separates "nothing was written" from "an empty text was
        // written", which the capacities 0 and 1 would otherwise show alike. It is filled again
        // for each case.
        std::strcpy(buf, "untouched");
        size_t len = 0;
        ASSERT_EQ(tazu_builder_value_name(b, x, c.with_buf ? buf : nullptr, c.cap, &len), TAZU_OK);
        // The length is that of the name and not of the cut copy, so a caller can ask with no
        // buffer, allocate length + 1 bytes and ask again.
        EXPECT_EQ(len, 9u);
        EXPECT_EQ(std::string(buf), c.want);
    }
}

// ---------------------------------------------------------------------------
// Values, parameters and constants

TEST_F(BuilderApiTest, ConstantsAreSharedByBitPattern) {
    // A constant is looked up by the 32 bits of its float, and those bits in hexadecimal, without
    // leading zeros, form its name. 1.0f is 3f800000 and gives one shared value for both calls.
    // The two zeros compare equal as floats but differ in the sign bit, so they are separate
    // values named "0" and "80000000".
    TazuValueId one_a = 0, one_b = 0, pz = 0, nz = 0;
    ASSERT_EQ(tazu_builder_constant(b, 1.0f, &one_a), TAZU_OK);
    ASSERT_EQ(tazu_builder_constant(b, 1.0f, &one_b), TAZU_OK);
    ASSERT_EQ(tazu_builder_constant(b, 0.0f, &pz), TAZU_OK);
    ASSERT_EQ(tazu_builder_constant(b, -0.0f, &nz), TAZU_OK);
    EXPECT_EQ(one_a, one_b);
    EXPECT_NE(pz, nz);
    EXPECT_EQ(name(one_a), "const.scalar.3f800000");
    EXPECT_EQ(name(pz), "const.scalar.0");
    EXPECT_EQ(name(nz), "const.scalar.80000000");
    EXPECT_EQ(shape(one_a), (std::vector<size_t>{1}));

    // Filled vectors are shared by length and fill: both calls with length 4 and fill 1 give the
    // same value, "const.ones.4". The fill is compared as a number here, so -0.0f gives the zeros
    // vector, unlike the scalar constants above, where it has a value of its own.
    TazuValueId v1 = 0, v2 = 0, z = 0;
    ASSERT_EQ(tazu_builder_filled_vec(b, 4, 1.0f, &v1), TAZU_OK);
    ASSERT_EQ(tazu_builder_filled_vec(b, 4, 1.0f, &v2), TAZU_OK);
    ASSERT_EQ(tazu_builder_filled_vec(b, 4, -0.0f, &z), TAZU_OK);  // either zero selects zeros
    EXPECT_EQ(v1, v2);
    EXPECT_EQ(name(v1), "const.ones.4");
    EXPECT_EQ(name(z), "const.zeros.4");
    // Constants are written into the context at once, whatever the scope.
    ASSERT_EQ(tazu_builder_begin_scope(b, "enc", nullptr), TAZU_OK);
    // Made inside the scope "enc", yet the name has no "enc/" in front. With a prefix, the same
    // number used in two scopes would get two names instead of one shared constant.
    TazuValueId half = 0;
    ASSERT_EQ(tazu_builder_constant(b, 0.5f, &half), TAZU_OK);
    EXPECT_EQ(name(half), "const.scalar.3f000000");
    float got = 0.0f;
    // A handle put together on the stack around the tensor that the value refers to, so that the
    // element can be read through the public entry. tazu_tensor_create did not make it, so it is
    // not added to `owned` or destroyed like the others.
    TazuTensor h{ctx, *Tensor::of(store(), *b->builder.graph.values[half].external)};
    ASSERT_EQ(tazu_tensor_read(&h, TAZU_DTYPE_F32, &got, 1), TAZU_OK);
    EXPECT_EQ(got, 0.5f);
}

// The ids matter here: x is 0, the parameter 1 and the constant 2. The kind is 1 for a parameter,
// 2 for a constant, and 0 for an input as well as for an id that has no value.
TEST_F(BuilderApiTest, ParameterKindsAndScopedNames) {
    TazuTensor* w = zeros({4, 4});
    const TazuValueId x = input({4});
    const TazuValueId p = param(w);
    TazuValueId c = 0;
    ASSERT_EQ(tazu_builder_constant(b, 3.0f, &c), TAZU_OK);
    struct Case {
        TazuValueId v;
        uint32_t kind;
    } kinds[] = {{p, 1}, {c, 2}, {x, 0}, {1000, 0}};
    for (const Case& k : kinds) {
        // 9 is none of the expected kinds, so an answer of 0 must have been written by the call.
        uint32_t got = 9;
        ASSERT_EQ(tazu_builder_param_kind(b, k.v, &got), TAZU_OK);
        EXPECT_EQ(got, k.kind) << k.v;
    }
    EXPECT_EQ(name(p), "param@1");

    ASSERT_EQ(tazu_builder_begin_scope(b, "enc", nullptr), TAZU_OK);
    // Ids 0 to 2 are taken by x, p and c, so these four inputs use 3 to 6. The check below guards
    // the number in "enc/param@7": it fails first if a step above begins to add more values.
    for (int i = 0; i < 4; ++i) (void)input({1});  // brings the next id to 7
    ASSERT_EQ(valueCount(), 7u);
    // An unnamed parameter is named after its own id, 7, and a named one keeps the given name.
    // Both get the scope that is open when they are added.
    const TazuValueId unnamed = param(w);
    TazuValueId named = 0;
    ASSERT_EQ(tazu_builder_param_named(b, w, "w", &named), TAZU_OK);
    EXPECT_EQ(name(unnamed), "enc/param@7");
    EXPECT_EQ(name(named), "enc/w");
    uint8_t found = 9;
    // The lookup wants the full name. "enc" is still the open scope here, and "w" alone is not
    // found, so the current scope is not put in front of the name that is asked for.
    ASSERT_EQ(tazu_builder_has_param_named(b, "enc/w", &found), TAZU_OK);
    EXPECT_EQ(found, 1);
    ASSERT_EQ(tazu_builder_has_param_named(b, "w", &found), TAZU_OK);
    EXPECT_EQ(found, 0);
    // The parameter takes the tensor's shape and type, not a copy of its data.
    EXPECT_EQ(shape(named), (std::vector<size_t>{4, 4}));
    // The value refers to the same stored tensor id as the handle. Both parameters made from `w`
    // in this scope therefore stand for one tensor.
    EXPECT_EQ(*b->builder.graph.values[named].external, w->tensor.id);
}

TEST_F(BuilderApiTest, RefusedInputLeavesNoValueBehind) {
    const TazuValueId x = input({2});
    const size_t s[] = {2};
    // The starting value must survive: a refused call leaves the out-argument as it was. The next
    // accepted input then gets x + 1, which shows that no id was used up either.
    TazuValueId v = 77;
    ASSERT_EQ(tazu_builder_input(b, TAZU_DTYPE_F32, 0, s, &v), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(valueCount(), 1u);
    EXPECT_EQ(input({3}), x + 1);
}

TEST_F(BuilderApiTest, NameBeforeTheValueExists) {
    const TazuValueId x = input({2});
    // The name is kept under the id and waits there. The values that follow are a with id 1,
    // `named` with id 2 and c with id 3, so the second addition finds its name already set.
    ASSERT_EQ(tazu_builder_name(b, 2, "late"), TAZU_OK);  // id 2 does not exist yet
    const TazuValueId a = add(x, x);
    const TazuValueId named = add(x, x);
    const TazuValueId c = add(x, x);
    EXPECT_EQ(named, 2u);
    EXPECT_EQ(name(a), "add#0");
    EXPECT_EQ(name(named), "late");  // consumed no automatic number
    EXPECT_EQ(name(c), "add#1");
    // An explicit name replaces an automatic one, exactly as given.
    ASSERT_EQ(tazu_builder_begin_scope(b, "s", nullptr), TAZU_OK);
    // The open scope "s" is not put in front here, unlike for a named parameter. The name goes in
    // as given and replaces "add#0".
    ASSERT_EQ(tazu_builder_name(b, a, "plain"), TAZU_OK);
    EXPECT_EQ(name(a), "plain");
}

TEST_F(BuilderApiTest, SymbolSizeAnswersFromTheFirstValidRegistration) {
    const TazuValueId x = input({3, 5});
    const TazuValueId y = input({7, 9});
    // Refused (axis beyond rank) but recorded; then two valid ones.
    ASSERT_EQ(tazu_builder_add_dim_symbol(b, x, 4, "n"), TAZU_INVALID_ARGUMENT);
    // The first registration that fits: axis 1 of x, whose extent is 5. The refused one before it,
    // axis 4 of a rank-2 value, is recorded but skipped by the lookup. The later one on y would
    // give 7; the two sizes disagree, and the call still accepts both.
    ASSERT_EQ(tazu_builder_add_dim_symbol(b, x, 1, "n"), TAZU_OK);
    ASSERT_EQ(tazu_builder_add_dim_symbol(b, y, 0, "n"), TAZU_OK);
    size_t size = 0;
    ASSERT_EQ(tazu_builder_symbol_size(b, "n", &size), TAZU_OK);
    EXPECT_EQ(size, 5u);
}

// ---------------------------------------------------------------------------
// Scopes and automatic names

TEST_F(BuilderApiTest, ScopesNumberOperationsPerScope) {
    const TazuValueId x = input({2});
    // Declarators are evaluated from left to right, so the three additions take the numbers 0, 1
    // and 2 in this order.
    const TazuValueId r0 = add(x, x), r1 = add(x, x), r2 = add(x, x);
    size_t depth = 99;
    // The depth handed out is the one before the scope was opened, 0 at the root. Passing it to
    // end_scope closes this scope and whatever was opened inside it.
    ASSERT_EQ(tazu_builder_begin_scope(b, "s", &depth), TAZU_OK);
    EXPECT_EQ(depth, 0u);
    const TazuValueId in_s = add(x, x);
    ASSERT_EQ(tazu_builder_end_scope(b, depth), TAZU_OK);
    // The count of the root goes on where it stopped: it gives 3, neither starting again nor
    // counting the addition made inside "s".
    const TazuValueId r3 = add(x, x);
    EXPECT_EQ(name(r0), "add#0");
    EXPECT_EQ(name(r1), "add#1");
    EXPECT_EQ(name(r2), "add#2");
    EXPECT_EQ(name(in_s), "s/add#0");
    EXPECT_EQ(name(r3), "add#3");
}

TEST_F(BuilderApiTest, EndScopeCutsBackToADepth) {
    // Both start at 9 so that 0 and 1 are seen to be written. Each is the number of scopes that
    // were open before the call.
    size_t da = 9, db = 9;
    ASSERT_EQ(tazu_builder_begin_scope(b, "a", &da), TAZU_OK);
    ASSERT_EQ(tazu_builder_begin_scope(b, "b", &db), TAZU_OK);
    EXPECT_EQ(da, 0u);
    EXPECT_EQ(db, 1u);
    EXPECT_EQ(scopePath(), "a/b");
    ASSERT_EQ(tazu_builder_end_scope(b, 5), TAZU_OK);  // not below the depth: nothing
    EXPECT_EQ(scopePath(), "a/b");
    // The argument is the number of scopes to keep and not the number to close: with "a/b" open, 1
    // leaves "a" and 0 leaves the root.
    ASSERT_EQ(tazu_builder_end_scope(b, 1), TAZU_OK);
    EXPECT_EQ(scopePath(), "a");
    ASSERT_EQ(tazu_builder_end_scope(b, 0), TAZU_OK);
    EXPECT_EQ(scopePath(), "");
}

TEST_F(BuilderApiTest, AutoScopesNumberPerBaseAndEnclosingPath) {
    // Opens a numbered scope, keeps the name it was given and closes it again through the depth it
    // got. Closing does not give the number back, so three calls in a row return block#0, block#1
    // and block#2.
    auto enter = [&](const char* base) {
        char buf[32];
        size_t len = 0, depth = 0;
        EXPECT_EQ(tazu_builder_begin_auto_scope(b, base, &depth, buf, sizeof buf, &len), TAZU_OK);
        std::string got(buf, len);
        EXPECT_EQ(tazu_builder_end_scope(b, depth), TAZU_OK);
        return got;
    };
    EXPECT_EQ(enter("block"), "block#0");
    EXPECT_EQ(enter("block"), "block#1");
    EXPECT_EQ(enter("block"), "block#2");
    // Another enclosing path has its own count, so the same base begins at 0 again. The scope
    // stays open for the rest of the test, which is why the next one is block#1 inside "other".
    ASSERT_EQ(tazu_builder_begin_scope(b, "other", nullptr), TAZU_OK);
    EXPECT_EQ(enter("block"), "block#0");
    // The copy-out gives the scope's own name, the path holds the whole.
    char buf[4];
    size_t len = 0;
    // "block#1" has 7 bytes and the buffer holds 4, so three characters and the NUL are copied
    // while the length still says 7.
    ASSERT_EQ(tazu_builder_begin_auto_scope(b, "block", nullptr, buf, sizeof buf, &len), TAZU_OK);
    EXPECT_EQ(len, 7u);
    EXPECT_STREQ(buf, "blo");
    EXPECT_EQ(scopePath(), "other/block#1");
}

// ---------------------------------------------------------------------------
// Operations

TEST_F(BuilderApiTest, InputCountsOfOperations) {
    const TazuValueId x = input({2, 4, 2, 8});  // batch, sequence, heads, head size
    const TazuValueId pos = input({2, 4}, TAZU_DTYPE_I32);
    const TazuValueId lens = input({2}, TAZU_DTYPE_I32);
    TazuValueId out = 0;

    // A third input of an element-wise operation is ignored.
    TazuOpAttr mul{};
    mul.elemwise.op = TAZU_BINARY_MUL;
    // The id 12345 does not exist. The call succeeds because the node keeps the two operands it
    // needs and does not look at the rest.
    ASSERT_EQ(op(TAZU_OP_ELEMWISE, {x, x, 12345}, &out, mul), TAZU_OK);
    EXPECT_EQ(lastNode().inputs.size(), 2u);

    // Attention takes exactly three inputs plus one per flag.
    TazuOpAttr at{};
    at.attention.scale = 0.5f;
    at.attention.window = {0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    at.attention.has_query_positions = 1;
    // One flag is set, so four inputs are wanted: three are too few, and the five of the next call
    // are too many. A surplus input is refused here, unlike the one of the element-wise operation
    // above, since the flags decide what an extra input means.
    EXPECT_EQ(op(TAZU_OP_ATTENTION, {x, x, x}, &out, at), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(op(TAZU_OP_ATTENTION, {x, x, x, pos, lens}, &out, at), TAZU_INVALID_ARGUMENT);
    ASSERT_EQ(op(TAZU_OP_ATTENTION, {x, x, x, pos}, &out, at), TAZU_OK);
    EXPECT_TRUE(lastNode().op.attention.has_query_positions);
    EXPECT_FALSE(lastNode().op.attention.has_kv_lengths);
    at.attention.has_kv_lengths = 1;
    EXPECT_EQ(op(TAZU_OP_ATTENTION, {x, x, x, pos}, &out, at), TAZU_INVALID_ARGUMENT);
    // With both flags set the order of the extra inputs is fixed: the query positions at index 3,
    // then the lengths at index 4.
    ASSERT_EQ(op(TAZU_OP_ATTENTION, {x, x, x, pos, lens}, &out, at), TAZU_OK);
    EXPECT_EQ(lastNode().inputs[4], lens);

    // Concatenation: 1 to 16 inputs.
    TazuOpAttr cat{};
    cat.concat.axis = 0;
    // Taken before the refusals, so the check after them shows that neither 17 inputs nor an empty
    // list left a node.
    const size_t before = nodeCount();
    EXPECT_EQ(op(TAZU_OP_CONCAT, std::vector<TazuValueId>(17, x), &out, cat), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(op(TAZU_OP_CONCAT, {}, &out, cat), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(nodeCount(), before);
    // Sixteen is the largest count accepted. Joining sixteen values of extent 2 along axis 0 gives
    // 32, and the other extents stay as they are.
    ASSERT_EQ(op(TAZU_OP_CONCAT, std::vector<TazuValueId>(16, x), &out, cat), TAZU_OK);
    EXPECT_EQ(shape(out), (std::vector<size_t>{32, 4, 2, 8}));
}

// Forms a caller may not build are refused at the call with what the
// operation takes and what it was given, under the status of the mistake,
// and leave no node behind for a later compile to trip over.
TEST_F(BuilderApiTest, RefusedOperationFormsSayWhy) {
    // These are inputs and parameters only, so the graph still has no node when the table begins.
    // The shapes suit the operations they are used with, which leaves the rank, the element types
    // or the count as the ground for each refusal.
    const TazuValueId x3 = input({2, 3, 4});
    const TazuValueId a = input({2, 64});
    const TazuValueId a16 = input({2, 64}, TAZU_DTYPE_F16);
    const TazuValueId q4 = param(zeros({64, 64}, TAZU_DTYPE_Q4_0));
    const TazuValueId w16 = param(zeros({64, 64}, TAZU_DTYPE_F16));
    const TazuValueId s16 = input({1, 8, 4}, TAZU_DTYPE_F16);
    const TazuValueId k16 = param(zeros({3, 4, 4}, TAZU_DTYPE_F16));
    const TazuValueId k32 = param(zeros({3, 4, 4}));
    struct Case {
        const char* name;
        uint32_t op;
        std::vector<TazuValueId> in;
        // The status depends on the mistake. A wrong rank or count is TAZU_INVALID_ARGUMENT, a
        // combination that the operation does not offer is TAZU_UNSUPPORTED, and a mix of element
        // types within a plain product comes back as TAZU_INTERNAL_ERROR with DTypeMismatch in the
        // text.
        TazuStatus status;
        const char* message;
    };
    const Case cases[] = {
        {"transpose2d of rank 3", TAZU_OP_TRANSPOSE2D, {x3}, TAZU_INVALID_ARGUMENT,
         "builder_op: InvalidArgument (transpose2d swaps the axes of a rank-2 value; this one is f32 [2, 3, 4])"},
        {"q4_0 B transposed", TAZU_OP_MATMUL_NT, {a, q4}, TAZU_UNSUPPORTED,
         "builder_op: Unsupported (a product with B transposed takes an f32 A and an f32 or q8_0 B; A is f32, B is "
         "q4_0; a q4_0 weight goes in a plain product as [K, N], blocked along K)"},
        {"f16 A, B transposed", TAZU_OP_MATMUL_NT, {a16, w16}, TAZU_UNSUPPORTED,
         "builder_op: Unsupported (a product with B transposed takes an f32 A and an f32 or q8_0 B; A is f16, B is "
         "f16)"},
        {"f32 A, f16 B", TAZU_OP_MATMUL, {a, w16}, TAZU_INTERNAL_ERROR,
         "builder_op: DTypeMismatch (an f16 B takes an f16 A; A is f32: cast it to f16, or give B as f32)"},
        {"f16 A, q4_0 B", TAZU_OP_MATMUL, {a16, q4}, TAZU_INTERNAL_ERROR,
         "builder_op: DTypeMismatch (a q4_0 B takes an f32 A; A is f16)"},
        {"f16 conv1d", TAZU_OP_CONV1D, {s16, k16}, TAZU_UNSUPPORTED,
         "builder_op: Unsupported (conv1d takes an f32 input and weight; the input is f16, the weight f16)"},
        {"conv1d of f16 over f32", TAZU_OP_CONV1D, {s16, k32}, TAZU_UNSUPPORTED,
         "builder_op: Unsupported (conv1d takes an f32 input and weight; the input is f16, the weight f32)"},
        {"concat of 17", TAZU_OP_CONCAT, std::vector<TazuValueId>(17, a), TAZU_INVALID_ARGUMENT,
         "builder_op: InvalidArgument (concat joins 1 to 16 values; 17 were given)"},
        {"concat of none", TAZU_OP_CONCAT, {}, TAZU_INVALID_ARGUMENT,
         "builder_op: InvalidArgument (concat joins 1 to 16 values; 0 were given)"},
    };
    const size_t nodes = nodeCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TazuValueId out = 0;
        TazuOpAttr at{};
        // The conv1d cases need attributes that would be accepted, so that the element types are
        // what they fail on. Concatenation gets zeroed attributes back on the next line, which
        // means axis 0.
        at.conv1d = {1, 1, 0, 0, 1, TAZU_PAD_ZERO};
        if (c.op == TAZU_OP_CONCAT) at = {};
        EXPECT_EQ(op(c.op, c.in, &out, at), c.status);
        EXPECT_EQ(lastError(ctx), c.message);
        // Compared with the count from before the loop, so a node left by an earlier case would
        // also show up in the later ones.
        EXPECT_EQ(nodeCount(), nodes);
    }
    // What the refusals left is a graph that compiles.
    TazuValueId t = 0;
    // The same operation that was refused for rank 3, now on the rank-2 value `a`. Compile checks
    // the nodes of the graph again, so a refused node that had stayed behind would make it fail.
    ASSERT_EQ(op(TAZU_OP_TRANSPOSE2D, {a}, &t), TAZU_OK);
    ASSERT_EQ(tazu_builder_mark_output(b, t, "t"), TAZU_OK);
    TazuLoadedModel* m = nullptr;
    ASSERT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &m), TAZU_OK) << lastError(ctx);
    tazu_loaded_model_destroy(m);
}

TEST_F(BuilderApiTest, LstmBiasesComeInPairs) {
    // Sizes for 3 input features and a hidden size of 2. The weights and the bias have 8 columns
    // because an LSTM cell computes four gates of the hidden size at once: 4 x 2.
    const TazuValueId xt = input({1, 3});
    const TazuValueId h = input({1, 2});
    const TazuValueId c = input({1, 2});
    const TazuValueId wih = input({3, 8});
    const TazuValueId whh = input({2, 8});
    const TazuValueId bias = input({8});
    TazuValueId out = 0;
    // Six inputs, hence one bias. It is dropped without an error: the node keeps five inputs and
    // its bias flag is off. With a seventh input both biases are stored and the flag is set.
    ASSERT_EQ(op(TAZU_OP_LSTM_CELL, {xt, h, c, wih, whh, bias}, &out), TAZU_OK);
    EXPECT_FALSE(lastNode().op.lstm_cell.has_bias);
    EXPECT_EQ(lastNode().inputs.size(), 5u);
    ASSERT_EQ(op(TAZU_OP_LSTM_CELL, {xt, h, c, wih, whh, bias, bias}, &out), TAZU_OK);
    EXPECT_TRUE(lastNode().op.lstm_cell.has_bias);
    EXPECT_EQ(lastNode().inputs.size(), 7u);
}

TEST_F(BuilderApiTest, EnumerationConversions) {
    const TazuValueId x = input({2, 16, 6});  // batch, length, channels
    const TazuValueId w = input({3, 6, 4});   // kernel, channels in, channels out
    TazuValueId out = 0;
    TazuOpAttr red{};
    // The reduction and padding modes are read as zero or non-zero, so 5 is accepted as the mean.
    // This differs from the element-wise and unary operators, where an unknown number is refused.
    red.reduce.op = cArg<TazuReduceOp>(5);  // any non-zero: mean
    ASSERT_EQ(op(TAZU_OP_REDUCE, {x}, &out, red), TAZU_OK);
    EXPECT_EQ(lastNode().op.reduce.op, ReduceOp::mean);
    EXPECT_FALSE(lastNode().op.reduce.axis.has_value());
    EXPECT_EQ(name(out), "reduce#0");
    red.reduce.op = TAZU_REDUCE_SUM;
    // The axis counts because has_axis is set; in the first call it was left at 0 and the node
    // stored no axis. The choice also shows in the automatic name, "reduce" against "reduce_axis".
    red.reduce.axis = -1;
    red.reduce.has_axis = 1;
    ASSERT_EQ(op(TAZU_OP_REDUCE, {x}, &out, red), TAZU_OK);
    EXPECT_EQ(lastNode().op.reduce.op, ReduceOp::sum);
    EXPECT_EQ(name(out), "reduce_axis#1");

    TazuOpAttr conv{};
    conv.conv1d = {1, 1, 1, 1, 1, cArg<TazuPadMode>(7)};  // any non-zero: reflect
    // This node takes automatic number 2, which the test does not check. The number is shared by
    // all kinds of operations in a scope, so the comparison below is "ge#3" and the logarithm
    // "log#4".
    ASSERT_EQ(op(TAZU_OP_CONV1D, {x, w}, &out, conv), TAZU_OK);
    EXPECT_EQ(lastNode().op.conv1d.pad_mode, PadMode::reflect);

    // Operator numbers map one to one, with their names.
    TazuOpAttr ge{};
    ge.elemwise.op = TAZU_BINARY_GE;
    const TazuValueId ix = input({3}, TAZU_DTYPE_I32);  // comparisons take i32
    ASSERT_EQ(op(TAZU_OP_ELEMWISE, {ix, ix}, &out, ge), TAZU_OK);
    EXPECT_EQ(lastNode().op.elemwise_binary.op, ElemwiseBinaryOp::ge);
    EXPECT_EQ(name(out), "ge#3");
    TazuOpAttr lg{};
    lg.unary.op = TAZU_UNARY_LOG;
    ASSERT_EQ(op(TAZU_OP_UNARY, {x}, &out, lg), TAZU_OK);
    EXPECT_EQ(lastNode().op.unary.op, UnaryOp::log);
    EXPECT_EQ(name(out), "log#4");
}

TEST_F(BuilderApiTest, UnknownNumbersAddNothing) {
    const TazuValueId x = input({2, 3});
    // Both counts are kept. An operation that fails in inference leaves an output value behind,
    // while an unknown number must be refused before a node or a value is made.
    const size_t nodes = nodeCount(), values = valueCount();
    TazuValueId out = 0;
    TazuOpAttr big{};
    big.elemwise.op = cArg<TazuBinaryOp>(256);
    EXPECT_EQ(op(27, {x, x}, &out), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(op(TAZU_OP_ELEMWISE, {x, x}, &out, big), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "builder_op: InvalidArgument");
    EXPECT_EQ(nodeCount(), nodes);
    EXPECT_EQ(valueCount(), values);
}

TEST_F(BuilderApiTest, MatmulPadsTheLowerRankOperand) {
    // `a` has rank 2 and `bb` rank 4, so two axes of extent 1 are put in front of `a`, with one
    // unsqueeze node for each. These take the ids 2 and 3 and the automatic numbers 0 and 1, and
    // the product gets id 4 and number 2.
    const TazuValueId a = input({4, 8});
    const TazuValueId bb = input({2, 3, 8, 5});
    TazuValueId out = 0;
    TazuOpAttr mm{};
    mm.matmul = {1.0f, 0.0f};
    ASSERT_EQ(op(TAZU_OP_MATMUL, {a, bb}, &out, mm), TAZU_OK);
    ASSERT_EQ(nodeCount(), 3u);
    EXPECT_EQ(name(a + 2), "unsqueeze#0");
    EXPECT_EQ(name(a + 3), "unsqueeze#1");
    EXPECT_EQ(out, a + 4);
    EXPECT_EQ(name(out), "matmul#2");
    // The padded operand is [1, 1, 4, 8]. Its leading axes broadcast to 2 and 3, and the product
    // of [4, 8] and [8, 5] gives the last two extents, 4 and 5.
    EXPECT_EQ(shape(out), (std::vector<size_t>{2, 3, 4, 5}));
    // The B-transposed product never pads.
    const TazuValueId bt = input({5, 8});
    EXPECT_EQ(op(TAZU_OP_MATMUL_NT, {a, bt}, &out, mm), TAZU_OK);
    // The node reads `a` itself. Had the operand been padded, this would be the id of an unsqueeze
    // output.
    EXPECT_EQ(lastNode().inputs[0], a);
}

TEST_F(BuilderApiTest, SymbolicReshapeAndSlice) {
    const TazuValueId x = input({4, 6});
    ASSERT_EQ(tazu_builder_add_dim_symbol(b, x, 0, "batch"), TAZU_OK);
    TazuValueId out = 0;
    // 4 x 2 x 3 is 24, the same number of elements as the 4 x 6 input. The list of symbols runs
    // parallel to this one, with null for an axis of fixed size.
    const size_t new_shape[] = {4, 2, 3};
    const char* syms[] = {"batch", nullptr, nullptr};
    TazuOpAttr rs{};
    rs.reshape = {new_shape, 3, syms};
    ASSERT_EQ(op(TAZU_OP_RESHAPE, {x}, &out, rs), TAZU_OK);
    EXPECT_EQ(name(out), "reshape#0");
    char buf[16];
    size_t len = 0;
    ASSERT_EQ(tazu_builder_value_dim_symbol(b, out, 0, buf, sizeof buf, &len), TAZU_OK);
    EXPECT_EQ(std::string(buf, len), "batch");
    // An entry holds a value where a symbol was given and is empty elsewhere. The reference points
    // into the newest node, so it is read before another operation is added.
    const auto& fd = lastNode().op.view_reshape.free_dims;
    ASSERT_EQ(fd.size(), 3u);
    EXPECT_EQ(fd[0], std::optional<uint32_t>(0));
    EXPECT_FALSE(fd[1].has_value());

    // An unregistered symbol is found only after the node was added; it stays.
    const size_t nodes = nodeCount();
    // The symbols are resolved after the reshape itself, so this call is refused with its node
    // already in the graph. That is why the count below grows by 1 here, unlike for the refusals
    // that are found before the work.
    const char* bad[] = {"nope", nullptr, nullptr};
    rs.reshape.shape_symbols = bad;
    EXPECT_EQ(op(TAZU_OP_RESHAPE, {x}, &out, rs), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "builder_op: InvalidArgument");
    EXPECT_EQ(nodeCount(), nodes + 1);

    // Takes all four rows and, from the columns, two starting at index 1. The result is [4, 2],
    // and axis 0 carries the symbol on into the slice.
    const size_t starts[] = {0, 1}, lens[] = {4, 2};
    const char* lsyms[] = {"batch", nullptr};
    TazuOpAttr sl{};
    sl.slice = {starts, lens, 2, lsyms};
    ASSERT_EQ(op(TAZU_OP_SLICE, {x}, &out, sl), TAZU_OK);
    EXPECT_EQ(shape(out), (std::vector<size_t>{4, 2}));
    EXPECT_EQ(lastNode().op.view_slice_nd.free_dims[0], std::optional<uint32_t>(0));
    // The count still says 2, so with a null pointer there would be nothing to read the starts
    // from; the call is refused.
    sl.slice.starts = nullptr;
    EXPECT_EQ(op(TAZU_OP_SLICE, {x}, &out, sl), TAZU_INVALID_ARGUMENT);
}

TEST_F(BuilderApiTest, StftZeroSizesAreRefusedBeforeAnyNode) {
    const TazuValueId sig = input({1, 64});
    const TazuValueId win = input({16});
    TazuValueId out = 0;
    TazuOpAttr st{};
    // The fields are the transform size, the hop and one more value. First the hop is 0 and below
    // the transform size. Frames are laid out by stepping the hop along the signal, so a hop of 0
    // would give no frame count; both sizes are checked before a node or a value is added.
    st.stft = {16, 0, 1};
    const size_t nodes = nodeCount(), values = valueCount();
    EXPECT_EQ(op(TAZU_OP_STFT, {sig, win}, &out, st), TAZU_INVALID_ARGUMENT);
    st.stft = {0, 4, 1};
    EXPECT_EQ(op(TAZU_OP_STFT, {sig, win}, &out, st), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(nodeCount(), nodes);
    EXPECT_EQ(valueCount(), values);
    // The same call with both sizes set. The window of 16 matches the transform size, so the two
    // zeros were the reason for the refusals.
    st.stft = {16, 4, 1};
    ASSERT_EQ(op(TAZU_OP_STFT, {sig, win}, &out, st), TAZU_OK);
    EXPECT_EQ(lastNode().op.stft.hop_length, 4u);
}

TEST_F(BuilderApiTest, DimAndIotaReadTheAxisFromTheFirstAttributeBytes) {
    const TazuValueId x = input({3, 5});
    TazuValueId d = 0, i = 0;
    TazuOpAttr at{};
    // dim and iota have no attribute member used here; the axis is read from where the other
    // members keep theirs. It is written once through `gather` and once through `softmax`, so
    // moving the axis away from the front of either member would break these callers.
    at.gather.axis = 1;  // any member whose axis comes first will do
    ASSERT_EQ(op(TAZU_OP_DIM, {x}, &d, at), TAZU_OK);
    EXPECT_EQ(lastNode().op.dim.axis, 1);
    EXPECT_EQ(name(d), "dim#0");
    at.softmax.axis = 0;
    ASSERT_EQ(op(TAZU_OP_IOTA, {x}, &i, at), TAZU_OK);
    EXPECT_EQ(lastNode().op.iota.axis, 0);
    EXPECT_EQ(name(i), "iota#1");
}

TEST_F(BuilderApiTest, TopkGivesTwoConsecutiveNamedOutputs) {
    const TazuValueId x = input({2, 10});
    (void)add(x, x);  // takes automatic number 0
    TazuValueId vals = 0, idx = 0;
    // Asks for the 4 largest along the last axis, so [2, 10] becomes [2, 4]. The operation has two
    // outputs and each takes an automatic number, 1 for the values and 2 for the indices.
    ASSERT_EQ(tazu_builder_topk(b, x, 4, -1, 1, &vals, &idx), TAZU_OK);
    EXPECT_EQ(idx, vals + 1);
    EXPECT_EQ(name(vals), "topk_values#1");
    EXPECT_EQ(name(idx), "topk_indices#2");
    EXPECT_EQ(shape(vals), (std::vector<size_t>{2, 4}));
    TazuDType dt = TAZU_DTYPE_F32;
    ASSERT_EQ(tazu_builder_value_dtype(b, idx, &dt), TAZU_OK);
    EXPECT_EQ(dt, TAZU_DTYPE_I32);
    EXPECT_EQ(lastNode().op.topk.k, 4u);
    EXPECT_TRUE(lastNode().op.topk.largest);
}

// ---------------------------------------------------------------------------
// Regions, If and Loop

TEST_F(BuilderApiTest, RegionsOpenOneAtATime) {
    const TazuValueId x = input({2});
    ASSERT_EQ(tazu_builder_begin_region(b), TAZU_OK);
    // The body may use x, which was made outside the region. The node is stored with the region,
    // and the count of top-level nodes stays at 0.
    const TazuValueId inside = add(x, x);
    EXPECT_EQ(tazu_builder_begin_region(b), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "begin_region: InvalidArgument");
    const TazuValueId many[17] = {};
    TazuRegionId r0 = 9, r1 = 9;
    // Too many outputs are refused at the entry: the message from the second opening is cleared
    // and no new one written. The region must remain open after this, or the next end_region would
    // fail.
    EXPECT_EQ(tazu_builder_end_region(b, many, 17, &r0), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "");
    // Still open: the node went into the region, not the top level.
    EXPECT_EQ(nodeCount(), 0u);
    ASSERT_EQ(tazu_builder_end_region(b, &inside, 1, &r0), TAZU_OK);
    ASSERT_EQ(tazu_builder_begin_region(b), TAZU_OK);
    // The second region has no node and two outputs, which makes it unfit as the branch of an If.
    const TazuValueId two[2] = {x, x};
    ASSERT_EQ(tazu_builder_end_region(b, two, 2, &r1), TAZU_OK);
    EXPECT_EQ(r0, 0u);
    EXPECT_EQ(r1, 1u);
    EXPECT_EQ(b->builder.graph.regions[0].nodes.size(), 1u);

    const TazuValueId cond = input({1}, TAZU_DTYPE_I32);
    TazuValueId out = 0;
    // r0 has one output and r1 has two, so the pair is refused. Using r0 for both branches is
    // accepted, and the result takes the shape of its output.
    EXPECT_EQ(tazu_builder_if(b, cond, r0, r1, &out), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "builder_if: InvalidArgument");
    ASSERT_EQ(tazu_builder_if(b, cond, r0, r0, &out), TAZU_OK);
    // Number 0 went to the addition inside the region: nodes in a region draw from the same count
    // as the top level. The refused call above used no number.
    EXPECT_EQ(name(out), "if#1");
    EXPECT_EQ(shape(out), (std::vector<size_t>{2}));
}

TEST_F(BuilderApiTest, LoopOutputsAreConsecutiveAndNamed) {
    const TazuValueId i = input({1}, TAZU_DTYPE_I32);
    const TazuValueId acc = input({4});
    const TazuValueId flag = input({1}, TAZU_DTYPE_I32);
    ASSERT_EQ(tazu_builder_begin_region(b), TAZU_OK);
    const TazuValueId next = add(acc, acc);
    // The order must be that of `carried`: output k of the body becomes carried value k of the
    // next pass. `i` and `flag` are handed through unchanged.
    const TazuValueId body_out[3] = {i, next, flag};
    TazuRegionId body = 0;
    ASSERT_EQ(tazu_builder_end_region(b, body_out, 3, &body), TAZU_OK);

    const TazuValueId carried[3] = {i, acc, flag};
    TazuValueId outs[3] = {};
    // The condition is given as an index into the three carried values, so 3 is one too far. 2
    // picks `flag` and is accepted by the next call. The two ones after the index say that it is
    // set and that it is tested before a pass.
    EXPECT_EQ(tazu_builder_loop(b, carried, 3, body, 8, 3, 1, 1, outs), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "builder_loop: InvalidArgument");
    ASSERT_EQ(tazu_builder_loop(b, carried, 3, body, 8, 2, 1, 1, outs), TAZU_OK);
    EXPECT_EQ(outs[1], outs[0] + 1);
    EXPECT_EQ(outs[2], outs[0] + 2);
    // The addition in the body took number 0, so the three outputs get 1, 2 and 3, one number for
    // each output.
    EXPECT_EQ(name(outs[0]), "loop#1");
    EXPECT_EQ(name(outs[2]), "loop#3");
    const LoopAttrs& la = lastNode().op.loop;
    EXPECT_EQ(la.static_max_trip_count, 8u);
    EXPECT_EQ(la.cond_carry, std::optional<uint64_t>(2));
    EXPECT_TRUE(la.check_before);
    // Without has_cond_carry the index is ignored.
    ASSERT_EQ(tazu_builder_loop(b, carried, 3, body, 8, 99, 0, 0, outs), TAZU_OK);
    EXPECT_FALSE(lastNode().op.loop.cond_carry.has_value());
}

// ---------------------------------------------------------------------------
// Model interface lists

TEST_F(BuilderApiTest, MarkedOutputsAliasesRolesAndMetadata) {
    const TazuValueId x = input({2});
    const TazuValueId y = add(x, x);
    ASSERT_EQ(tazu_builder_mark_output(b, y, "first"), TAZU_OK);
    // Marking the same value again appends a second entry and does not replace the first. The
    // value itself takes the name of the latest marking, while the entries keep the names they
    // were marked with.
    ASSERT_EQ(tazu_builder_mark_output(b, y, "second"), TAZU_OK);
    ASSERT_EQ(b->outputs.size(), 2u);  // duplicates kept
    EXPECT_EQ(b->outputs[0].name, "first");
    EXPECT_EQ(b->outputs[1].tensor.value, y);
    EXPECT_EQ(name(y), "second");
    ASSERT_EQ(tazu_builder_clear_outputs(b), TAZU_OK);
    EXPECT_EQ(b->outputs.size(), 0u);
    EXPECT_EQ(name(y), "second");  // names stay

    ASSERT_EQ(tazu_builder_add_output_alias(b, x, y), TAZU_OK);
    ASSERT_EQ(b->aliases.size(), 1u);
    EXPECT_EQ(b->aliases[0].input.value, x);
    EXPECT_EQ(b->aliases[0].output.value, y);

    // Kind as given, axis cut to its low byte, flags as booleans.
    std::string sym = "cap";
    // 0x101 loses its upper bits and is stored as axis 1. The 2 for the zero-fill flag becomes
    // true, the 0 for growing becomes false, and 64 is kept as a number.
    ASSERT_EQ(tazu_builder_add_input_role(b, x, TAZU_ROLE_SEQUENCE_CACHE, 0x101, 1, sym.c_str(), 2, 0, 64), TAZU_OK);
    // has_axis is 0 here, so the 3 is ignored and no axis is stored. A null symbol likewise gives
    // an empty capacity symbol, and the 5 counts as true.
    ASSERT_EQ(tazu_builder_add_input_role(b, x, TAZU_ROLE_POSITIONS, 3, 0, nullptr, 0, 5, 0), TAZU_OK);
    sym = "xxx";  // the builder keeps its own copy
    ASSERT_EQ(b->roles.size(), 2u);
    const InputRoleDecl& r0 = b->roles[0];
    EXPECT_EQ(r0.kind, tazu_file::InputRoleKind::sequence_cache);
    EXPECT_EQ(r0.axis, std::optional<uint8_t>(1));
    EXPECT_EQ(r0.capacity_symbol, std::optional<std::string_view>("cap"));
    EXPECT_TRUE(r0.zero_init);
    EXPECT_FALSE(r0.allow_growable);
    EXPECT_EQ(r0.retained_history_tokens, 64u);
    const InputRoleDecl& r1 = b->roles[1];
    EXPECT_FALSE(r1.axis.has_value());
    EXPECT_FALSE(r1.capacity_symbol.has_value());
    EXPECT_TRUE(r1.allow_growable);

    std::string key = "k", val = "v1";
    ASSERT_EQ(tazu_builder_add_metadata(b, key.c_str(), val.c_str()), TAZU_OK);
    // The key is the same as before. Both entries are kept, in the order they were added, and an
    // empty value is accepted, whereas a null one is refused.
    ASSERT_EQ(tazu_builder_add_metadata(b, "k", ""), TAZU_OK);
    // Changing the caller's strings after the call shows that the stored entries are copies. The
    // first entry must still read "k" and "v1".
    key = "?";
    val = "??";
    ASSERT_EQ(b->metadata.size(), 2u);
    EXPECT_EQ(b->metadata[0].key, "k");
    EXPECT_EQ(b->metadata[0].value, "v1");
    EXPECT_EQ(b->metadata[1].value, "");
}

// ---------------------------------------------------------------------------
// Compilation and export

// A small model: y = 2 * (x @ w), x f32 [2, 3], w a [3, 2] parameter.
class CompileTest : public BuilderApiTest {
protected:
    // `w` is made once and lent to each builder that gets the model; as a tensor of the fixture it
    // is destroyed after them.
    void SetUp() override {
        BuilderApiTest::SetUp();
        w = f32({3, 2}, {1, 2, 3, 4, 5, 6});
        buildModel();
    }
    // On the current builder `b`.
    void buildModel() {
        // On a new builder the ids come out the same each time: x is 0, the parameter 1 and y 2.
        // The tests that build the model again rely on it, and so do the expected messages that
        // speak of value 2 or of 3 values made.
        x = input({2, 3});
        ASSERT_EQ(tazu_builder_name(b, x, "x"), TAZU_OK);
        TazuValueId wv = 0;
        ASSERT_EQ(tazu_builder_param_named(b, w, "w", &wv), TAZU_OK);
        TazuOpAttr mm{};
        // The first field is the factor on the product, so y is twice x @ w.
        mm.matmul = {2.0f, 0.0f};
        ASSERT_EQ(op(TAZU_OP_MATMUL, {x, wv}, &y, mm), TAZU_OK);
    }
    // The models go first, while the builder, the tensors bound to them and the context still
    // exist. Removing a file that was not written just fails and is ignored, so a test may
    // register a path before it knows whether the export succeeds.
    void TearDown() override {
        for (TazuLoadedModel* m : models) tazu_loaded_model_destroy(m);
        for (const std::string& f : files) std::remove(f.c_str());
        BuilderApiTest::TearDown();
    }

    // Returns the status unjudged, so it serves for successes and refusals. A model that was made
    // is stored in `models` even if the caller does not ask for it, and TearDown destroys it;
    // callers must not destroy it themselves.
    TazuStatus compile(TazuLoadedModel** out = nullptr, TazuDeviceKind kind = TAZU_DEVICE_CPU, uint32_t index = 0) {
        TazuLoadedModel* m = nullptr;
        const TazuStatus s = tazu_builder_compile(b, kind, index, &m);
        if (m) models.push_back(m);
        if (out) *out = m;
        return s;
    }
    // The process id keeps test processes that run at the same time from writing to one file. The
    // same stem gives the same path again within a process, which lets a later export replace an
    // earlier one.
    std::string file(const char* stem) {
        std::string f = testing::TempDir() + "/" + stem + "_" + std::to_string(::getpid()) + ".tazu";
        files.push_back(f);
        return f;
    }
    // Binds x = [[1, 1, 1], [2, 2, 2]], runs, and reads the 2 x 2 output y.
    void runOnX(TazuLoadedModel* m, std::vector<float>& got) {
        // Must be void for the ASSERTs, which leave this function but not the test; callers wrap
        // it in ASSERT_NO_FATAL_FAILURE so that they stop too. The input and the output handle
        // both go to `owned` and outlive the model.
        TazuTensor* in = f32({2, 3}, {1, 1, 1, 2, 2, 2});
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", in), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
        TazuTensor* out = nullptr;
        ASSERT_EQ(tazu_loaded_model_output_tensor(m, "y", &out), TAZU_OK);
        keep(out);
        got.assign(4, 0.0f);
        ASSERT_EQ(tazu_tensor_read(out, TAZU_DTYPE_F32, got.data(), 4), TAZU_OK);
    }
    static std::string outputName(const TazuLoadedModel* m, size_t i) {
        char buf[64];
        size_t len = 0;
        EXPECT_EQ(tazu_loaded_model_output_name(m, i, buf, sizeof buf, &len), TAZU_OK);
        return std::string(buf, len);
    }
    static std::string inputName(const TazuLoadedModel* m, size_t i) {
        char buf[64];
        size_t len = 0;
        EXPECT_EQ(tazu_loaded_model_input_name(m, i, buf, sizeof buf, &len), TAZU_OK);
        return std::string(buf, len);
    }

    // Value ids, not handles: they are valid on whichever builder buildModel ran on last, and on
    // other builders that hold the same model.
    TazuValueId x = 0, y = 0;
    TazuTensor* w = nullptr;
    std::vector<TazuLoadedModel*> models;
    std::vector<std::string> files;
};

TEST_F(CompileTest, CompiledModelRunsWithTheParameterData) {
    ASSERT_EQ(tazu_builder_mark_output(b, y, "y"), TAZU_OK);
    TazuLoadedModel* m = nullptr;
    ASSERT_EQ(compile(&m), TAZU_OK);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(lastError(ctx), "");
    ASSERT_EQ(tazu_loaded_model_input_count(m), 1u);
    ASSERT_EQ(tazu_loaded_model_output_count(m), 1u);
    EXPECT_EQ(inputName(m, 0), "x");
    EXPECT_EQ(outputName(m, 0), "y");

    std::vector<float> got;
    ASSERT_NO_FATAL_FAILURE(runOnX(m, got));
    // The first row of x is all ones, so x @ w adds up the columns of w: 1 + 3 + 5 = 9 and 2 + 4 +
    // 6 = 12. The factor 2 gives 18 and 24, and the second row of x is twice the first, which
    // gives 36 and 48.
    EXPECT_EQ(got, (std::vector<float>{18, 24, 36, 48}));

    // The builder stays usable: it compiles again, also after growing.
    TazuLoadedModel* again = nullptr;
    ASSERT_EQ(compile(&again), TAZU_OK);
    EXPECT_NE(again, m);
    const TazuValueId z = add(y, y);
    ASSERT_EQ(tazu_builder_mark_output(b, z, "z"), TAZU_OK);
    // The handle of the second model is overwritten here, but `compile` has stored it, so it is
    // still destroyed. The output z comes in addition to y, hence the count of 2.
    ASSERT_EQ(compile(&again), TAZU_OK);
    EXPECT_EQ(tazu_loaded_model_output_count(again), 2u);
}

TEST_F(CompileTest, OutputsKeepTheirMarkedNamesAndInputsGetDefaultNames) {
    const TazuValueId unnamed = input({2, 2});
    const TazuValueId sum = add(y, unnamed);
    ASSERT_EQ(tazu_builder_mark_output(b, sum, "first"), TAZU_OK);
    // Renaming the value after it was marked must not reach the model: the list of outputs keeps
    // the name it was given at the marking.
    ASSERT_EQ(tazu_builder_name(b, sum, "renamed"), TAZU_OK);
    TazuLoadedModel* m = nullptr;
    ASSERT_EQ(compile(&m), TAZU_OK);
    EXPECT_EQ(outputName(m, 0), "first");
    // Compilation names an unnamed input by its position among the inputs.
    ASSERT_EQ(tazu_loaded_model_input_count(m), 2u);
    EXPECT_EQ(inputName(m, 1), "input1");
    // Export insists on named inputs.
    EXPECT_EQ(tazu_builder_export_path(b, file("unnamed").c_str()), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "builder_export: InvalidArgument (input value " + std::to_string(unnamed) +
                                  " has no name: a package names every input; name it with tazu_builder_name)");
}

// An input marked as an output keeps its name, in the compiled model and in
// the exported package; the output takes the marked name.
TEST_F(CompileTest, AnInputMarkedAsOutputKeepsItsName) {
    // Marking the result of an operation also names that value. An input is an exception, because
    // its name is how callers bind it; here it must stay "x" while the output is called "x_out".
    ASSERT_EQ(tazu_builder_mark_output(b, x, "x_out"), TAZU_OK);
    ASSERT_EQ(tazu_builder_mark_output(b, y, "y"), TAZU_OK);
    EXPECT_EQ(name(x), "x");
    TazuLoadedModel* compiled = nullptr;
    ASSERT_EQ(compile(&compiled), TAZU_OK);
    const std::string path = file("input_out");
    ASSERT_EQ(tazu_builder_export_path_absolute(b, path.c_str()), TAZU_OK) << lastError(ctx);
    TazuLoadedModel* loaded = nullptr;
    ASSERT_EQ(tazu_loaded_model_load_path_absolute(ctx, path.c_str(), nullptr, &loaded), TAZU_OK);
    models.push_back(loaded);
    // The same checks on both models. Output 0 is the input passed through, and the run reads y,
    // so an output that is also an input must not disturb the computed one.
    for (TazuLoadedModel* m : {compiled, loaded}) {
        EXPECT_EQ(inputName(m, 0), "x");
        EXPECT_EQ(outputName(m, 0), "x_out");
        std::vector<float> got;
        ASSERT_NO_FATAL_FAILURE(runOnX(m, got));
        EXPECT_EQ(got, (std::vector<float>{18, 24, 36, 48}));
    }
}

// Inputs are bound and outputs read by name, so compile refuses a name used
// twice among them, as export does.
TEST_F(CompileTest, ANameUsedTwiceIsRefusedByCompileAndExport) {
    struct Case {
        const char* what;
        const char* first;
        const char* second;
    };
    // In the first pair both outputs are called "d". In the second the names of the outputs
    // differ, but one of them is that of the input x. In both pairs the name that clashes is
    // `second`, which the expected message quotes.
    for (const Case& c : {Case{"two outputs", "d", "d"}, Case{"an input and an output", "y_out", "x"}}) {
        SCOPED_TRACE(c.what);
        // Both passes work on one builder, so the outputs of the first must be taken away. The
        // additions it made stay in the graph without harm, since they are not marked.
        ASSERT_EQ(tazu_builder_clear_outputs(b), TAZU_OK);
        ASSERT_EQ(tazu_builder_mark_output(b, y, c.first), TAZU_OK);
        ASSERT_EQ(tazu_builder_mark_output(b, add(y, y), c.second), TAZU_OK);
        EXPECT_EQ(compile(), TAZU_INVALID_ARGUMENT);
        EXPECT_EQ(lastError(ctx), "builder_compile: InvalidArgument (two inputs or outputs are named '" +
                                      std::string(c.second) + "')");
        const std::string path = file("twice");
        // Export has a check of its own, so the test asks for a failure without fixing its status
        // or text.
        EXPECT_NE(tazu_builder_export_path_absolute(b, path.c_str()), TAZU_OK);
    }
}

// Code that reads outputs by name works on a compiled model and on the
// package exported from the same builder.
TEST_F(CompileTest, CompiledAndExportedModelsNameOutputsAlike) {
    const TazuValueId doubled = add(y, y);
    // `doubled` is marked before y, so it is output 0 although it was computed later; outputs keep
    // the order of their marking. The new name given on the next line must show up in neither
    // model.
    ASSERT_EQ(tazu_builder_mark_output(b, doubled, "marked"), TAZU_OK);
    ASSERT_EQ(tazu_builder_name(b, doubled, "renamed_after"), TAZU_OK);
    ASSERT_EQ(tazu_builder_mark_output(b, y, "y"), TAZU_OK);
    TazuLoadedModel* compiled = nullptr;
    ASSERT_EQ(compile(&compiled), TAZU_OK);
    const std::string path = file("names");
    ASSERT_EQ(tazu_builder_export_path_absolute(b, path.c_str()), TAZU_OK);
    TazuLoadedModel* loaded = nullptr;
    ASSERT_EQ(tazu_loaded_model_load_path_absolute(ctx, path.c_str(), nullptr, &loaded), TAZU_OK);
    models.push_back(loaded);
    // Checked first, because the loop below counts by the loaded model and reads the same index
    // from the compiled one.
    ASSERT_EQ(tazu_loaded_model_output_count(compiled), tazu_loaded_model_output_count(loaded));
    for (size_t i = 0; i < tazu_loaded_model_output_count(loaded); ++i)
        EXPECT_EQ(outputName(compiled, i), outputName(loaded, i)) << "output " << i;
    // Ties the name to a fixed text. The loop alone would also pass if both models had taken
    // "renamed_after".
    EXPECT_EQ(outputName(compiled, 0), "marked");
}

// Check order of compile and export: refusals of the entry leave the message
// empty and the out-pointer null; failures of the work, and the caller
// mistakes that a bare refusal would not explain, are written.
TEST_F(CompileTest, CompileAndExportRefusals) {
    const std::string missing_dir = testing::TempDir() + "/no_such_dir_" + std::to_string(::getpid()) + "/m.tazu";
    const std::string no_folder =
        "builder_export: IoFailure (No such file or directory: opening the folder of " + missing_dir + ")";
    // Ends in a slash and exists, so the export finds a directory where it should write a file.
    // The other path lies in a folder that is not there, and the two fail with different reasons.
    const std::string folder = testing::TempDir() + "/";
    const std::string is_folder =
        "builder_export: IoFailure (a directory, not a regular file: replacing " + folder + ")";
    constexpr const char* no_output = " (no output is marked: mark one with tazu_builder_mark_output)";
    // These strings have to live as long as the table, because the cases hold pointers from
    // c_str() into them.
    const std::string compile_no_output = std::string("builder_compile: InvalidArgument") + no_output;
    const std::string export_no_output = std::string("builder_export: InvalidArgument") + no_output;
    struct Case {
        const char* name;
        // Brings the builder into the state under test before the message is planted. It returns
        // nothing, so the ASSERTs inside it are allowed.
        std::function<void(TazuBuilder*)> prepare;  // on a builder holding the model, no output marked
        std::function<TazuStatus(TazuBuilder*)> call;
        TazuStatus status;
        const char* message;
    };
    // Uses the fixture's `y` on the builder it is given. That is right because the builder has
    // just been through buildModel, which gives y the same id each time.
    auto markY = [this](TazuBuilder* x) { ASSERT_EQ(tazu_builder_mark_output(x, y, "y"), TAZU_OK); };
    auto compileOn = [](uint32_t kind, uint32_t index) {
        return [kind, index](TazuBuilder* x) {
            // A pointer that is neither null nor a model. It is never followed; compile must
            // replace it with null when it fails, so that a caller who ignores the status does not
            // destroy a stale handle.
            TazuLoadedModel* m = reinterpret_cast<TazuLoadedModel*>(0x1);
            const TazuStatus s = tazu_builder_compile(x, cArg<TazuDeviceKind>(kind), index, &m);
            EXPECT_EQ(m, nullptr);
            return s;
        };
    };
    const Case cases[] = {
        {"compile: null out", markY,
         [](TazuBuilder* x) { return tazu_builder_compile(x, TAZU_DEVICE_CPU, 0, nullptr); }, TAZU_INVALID_ARGUMENT,
         kNoMessage},
        {"compile: no marked output", [](TazuBuilder*) {}, compileOn(TAZU_DEVICE_CPU, 0), TAZU_INVALID_ARGUMENT,
         compile_no_output.c_str()},
        {"compile: outputs cleared", [&](TazuBuilder* x) {
             markY(x);
             ASSERT_EQ(tazu_builder_clear_outputs(x), TAZU_OK);
         },
         compileOn(TAZU_DEVICE_CPU, 0), TAZU_INVALID_ARGUMENT, compile_no_output.c_str()},
        {"compile: GPU 0 of a context without GPUs", markY, compileOn(TAZU_DEVICE_GPU, 0), TAZU_INVALID_ARGUMENT,
         "builder_compile: InvalidArgument"},
        {"compile: any kind but 0 means a GPU", markY, compileOn(7, 0),
         TAZU_INVALID_ARGUMENT, "builder_compile: InvalidArgument"},
        {"compile: GPU index above 255", markY, compileOn(TAZU_DEVICE_GPU, 256), TAZU_INVALID_ARGUMENT,
         "builder_compile: InvalidArgument"},
        // Refused at the call, not by a bare compile afterwards.
        {"mark_output: a value that does not exist", [](TazuBuilder*) {},
         [](TazuBuilder* x) { return tazu_builder_mark_output(x, 500, "ghost"); }, TAZU_INVALID_ARGUMENT,
         "mark_output: InvalidArgument (value 500 does not exist: the builder has made 3 values)"},
        {"input: a zero extent", [](TazuBuilder*) {},
         [](TazuBuilder* x) {
             // The first zero is at axis 1, which the message names. It is refused when the input
             // is made, before a value exists.
             const size_t s[] = {2, 0, 4};
             TazuValueId v = 0;
             return tazu_builder_input(x, TAZU_DTYPE_F32, 3, s, &v);
         },
         TAZU_INVALID_ARGUMENT, "builder_input: InvalidArgument (axis 1 has extent 0; every extent is at least 1)"},
        {"compile: a node left by failed inference",
         [&](TazuBuilder* x) {
             markY(x);
             const size_t s[] = {5};
             // Shapes are lined up from the right: [5] meets the last axis of y, [2, 2], where 2
             // and 5 do not fit. The node of the failed operation stays in the graph, so compile
             // runs into it again and repeats the reason.
             TazuValueId v = 0, out = 0;
             ASSERT_EQ(tazu_builder_input(x, TAZU_DTYPE_F32, 1, s, &v), TAZU_OK);
             TazuOpAttr at{};
             const TazuValueId in[2] = {y, v};
             const TazuOpSpec spec{TAZU_OP_ELEMWISE, in, 2, at};
             ASSERT_EQ(tazu_builder_op(x, &spec, &out), TAZU_INTERNAL_ERROR);
         },
         compileOn(TAZU_DEVICE_CPU, 0), TAZU_INTERNAL_ERROR,
         "builder_compile: ShapeMismatch (element-wise operands [2, 2] and [5] do not broadcast: extents 2 and 5 meet "
         "at axis 1)"},
        {"compile: a refused dimension symbol",
         [&](TazuBuilder* x) {
             markY(x);
             // The call accepts a symbol on an axis that y has. That y is the result of an
             // operation and not an input is checked by compile, which sees the whole graph.
             ASSERT_EQ(tazu_builder_add_dim_symbol(x, y, 0, "n"), TAZU_OK);  // an operation output
         },
         compileOn(TAZU_DEVICE_CPU, 0), TAZU_INVALID_ARGUMENT,
         "builder_compile: InvalidArgument (size symbol 'n' on value 2, which is not a graph input)"},
        {"compile: alias input that is no graph input",
         [&](TazuBuilder* x) {
             markY(x);
             ASSERT_EQ(tazu_builder_add_output_alias(x, y, y), TAZU_OK);
         },
         compileOn(TAZU_DEVICE_CPU, 0), TAZU_INVALID_ARGUMENT,
         "builder_compile: InvalidArgument (an output alias into value 2, which is not an input)"},
        {"compile: alias output that is not marked",
         [&](TazuBuilder* x) {
             markY(x);
             // `x` is the builder in this function and hides the fixture's member, so the value id
             // needs `this->`. The alias starts from a real input, but its output side was not
             // marked.
             ASSERT_EQ(tazu_builder_add_output_alias(x, this->x, this->x), TAZU_OK);
         },
         compileOn(TAZU_DEVICE_CPU, 0), TAZU_INVALID_ARGUMENT,
         "builder_compile: InvalidArgument (an output alias from value 0, which is not a marked output)"},
        {"compile: role on a value that is no graph input",
         [&](TazuBuilder* x) {
             markY(x);
             ASSERT_EQ(tazu_builder_add_input_role(x, y, TAZU_ROLE_STATE, 0, 0, nullptr, 0, 0, 0), TAZU_OK);
         },
         compileOn(TAZU_DEVICE_CPU, 0), TAZU_INVALID_ARGUMENT,
         "builder_compile: InvalidArgument (a role for value 2, which is not an input)"},
        {"export: null path", markY, [](TazuBuilder* x) { return tazu_builder_export_path(x, nullptr); },
         TAZU_INVALID_ARGUMENT, kNoMessage},
        {"export: no marked output", [](TazuBuilder*) {},
         [this](TazuBuilder* x) { return tazu_builder_export_path(x, file("none").c_str()); }, TAZU_INVALID_ARGUMENT,
         export_no_output.c_str()},
        {"export: an existing folder named with a slash", markY,
         [&](TazuBuilder* x) { return tazu_builder_export_path(x, folder.c_str()); }, TAZU_INTERNAL_ERROR,
         is_folder.c_str()},
        {"export: missing directory", markY,
         [&](TazuBuilder* x) { return tazu_builder_export_path(x, missing_dir.c_str()); }, TAZU_INTERNAL_ERROR,
         no_folder.c_str()},
        {"export absolute: missing directory", markY,
         [&](TazuBuilder* x) { return tazu_builder_export_path_absolute(x, missing_dir.c_str()); },
         TAZU_INTERNAL_ERROR, no_folder.c_str()},
        {"export: empty path", markY, [](TazuBuilder* x) { return tazu_builder_export_path(x, ""); },
         TAZU_INTERNAL_ERROR, "builder_export: IoFailure (the path is empty)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a builder of its own holding the model.
        TazuBuilder* fresh = nullptr;
        ASSERT_EQ(tazu_builder_create(ctx, &fresh), TAZU_OK);
        // buildModel and the helpers work on `b`, so the new builder takes its place for the case.
        // It is swapped back before it is destroyed, so TearDown finds the fixture's own builder
        // again.
        std::swap(fresh, b);
        buildModel();
        c.prepare(b);
        // After buildModel and prepare, because their calls clear or write the message themselves,
        // among them the failing operation of one case.
        plantMessage(ctx);
        EXPECT_EQ(c.call(b), c.status);
        EXPECT_EQ(lastError(ctx), c.message);
        std::swap(fresh, b);
        tazu_builder_destroy(fresh);
    }
}
// Compilation accepts exactly the aliases and roles a written package may
// hold: a set the package validation refuses is refused by compile too,
// rather than losing an alias or a role on the way into the model.
TEST_F(BuilderApiTest, CompileRefusesTheAliasAndRoleSetsExportRefuses) {
    struct Alias {
        // The two sides of an alias by the names given to the values below; they are looked up in
        // `v` when the case runs.
        const char* in;
        const char* out;
    };
    struct Role {
        const char* in;
        TazuInputRoleKind kind;
        int axis;  // -1: none
        // Tokens of history to keep. It belongs with a capacity symbol on a sequence cache, and
        // the cases with 4 and 64 show it refused elsewhere.
        uint32_t retained;
    };
    struct Case {
        const char* name;
        std::vector<Alias> aliases;
        std::vector<Role> roles;
        const char* refusal;  // compile's reason; null: accepted
    };
    // The inputs and outputs are the same for all cases, so what is accepted or refused is the set
    // of aliases and roles. The two accepted sets come first. For an alias compile quotes both
    // names, and for a role the name of the input, so the reason can be checked word for word.
    const Case cases[] = {
        {"state on an aliased input", {{"cache", "cache_out"}}, {{"cache", TAZU_ROLE_STATE, -1, 0}}, nullptr},
        {"decoder roles", {{"cache", "cache_out"}},
         {{"tokens", TAZU_ROLE_TOKENS, 1, 0}, {"pos", TAZU_ROLE_POSITIONS, 1, 0},
          {"wpos", TAZU_ROLE_CACHE_WRITE_INDEX, -1, 0}, {"cache", TAZU_ROLE_SEQUENCE_CACHE, 1, 0}},
         nullptr},
        {"alias between dtypes", {{"tokens", "fout"}}, {},
         "output 'fout' aliased into input 'tokens': they differ in element type or rank"},
        {"alias between ranks", {{"cache", "fout"}}, {},
         "output 'fout' aliased into input 'cache': they differ in element type or rank"},
        {"two aliases of one input", {{"cache", "cache_out"}, {"cache", "cache_out2"}}, {},
         "output 'cache_out2' aliased into input 'cache': the input is in another alias too"},
        {"two aliases of one output", {{"cache", "cache_out"}, {"cache2", "cache_out"}}, {},
         "output 'cache_out' aliased into input 'cache2': the output is in another alias too"},
        {"tokens on an f32 input", {}, {{"fpos", TAZU_ROLE_TOKENS, 1, 0}},
         "the role of input 'fpos': the role takes an i32 input"},
        {"two positions roles", {}, {{"pos", TAZU_ROLE_POSITIONS, 1, 0}, {"tokens", TAZU_ROLE_POSITIONS, 1, 0}},
         "the role of input 'tokens': a second input of a role a model has once"},
        {"positions without an axis", {}, {{"pos", TAZU_ROLE_POSITIONS, -1, 0}},
         "the role of input 'pos': its axis is not an axis of the input"},
        {"positions axis beyond the rank", {}, {{"pos", TAZU_ROLE_POSITIONS, 2, 0}},
         "the role of input 'pos': its axis is not an axis of the input"},
        {"tokens retaining history", {}, {{"tokens", TAZU_ROLE_TOKENS, 1, 4}},
         "the role of input 'tokens': a capacity or a retained history on a role that has none"},
        {"two roles on one input", {}, {{"pos", TAZU_ROLE_POSITIONS, 1, 0}, {"pos", TAZU_ROLE_CACHE_VISIBLE_END, -1, 0}},
         "input 'pos' is given a second role"},
        {"state on an input without alias", {}, {{"cache", TAZU_ROLE_STATE, -1, 0}},
         "the role of input 'cache': a state input that no output feeds"},
        {"sequence cache without alias", {}, {{"cache", TAZU_ROLE_SEQUENCE_CACHE, 1, 0}},
         "the role of input 'cache': a sequence cache that no output feeds"},
        {"sequence cache without an axis", {{"cache", "cache_out"}}, {{"cache", TAZU_ROLE_SEQUENCE_CACHE, -1, 0}},
         "the role of input 'cache': its axis is not an axis of the input"},
        {"sequence cache retaining history without a symbol", {{"cache", "cache_out"}},
         {{"cache", TAZU_ROLE_SEQUENCE_CACHE, 1, 64}},
         "the role of input 'cache': a retained history without a capacity symbol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TazuBuilder* mine = nullptr;
        ASSERT_EQ(tazu_builder_create(ctx, &mine), TAZU_OK);
        std::swap(mine, b);
        // From a name to its value id, so that the table can refer to inputs and outputs by name.
        // Lookups for the cases use `at`, which throws on a misspelt name and does not quietly add
        // id 0.
        std::map<std::string, TazuValueId> v;
        auto in = [&](const char* n, std::vector<size_t> s, TazuDType t) {
            v[n] = input(s, t);
            ASSERT_EQ(tazu_builder_name(b, v[n], n), TAZU_OK);
        };
        // The inputs differ where the cases need it. "tokens" and "fpos" have the same shape and
        // different types, and "cache" has one axis more than "fpos", which gives one alias that
        // differs in type and one that differs in rank.
        in("cache", {1, 4, 2}, TAZU_DTYPE_F32);
        in("cache2", {1, 4, 2}, TAZU_DTYPE_F32);
        in("tokens", {1, 4}, TAZU_DTYPE_I32);
        in("pos", {1, 4}, TAZU_DTYPE_I32);
        in("wpos", {1}, TAZU_DTYPE_I32);
        in("fpos", {1, 4}, TAZU_DTYPE_F32);
        // A copy of an input, marked as an output. "cache_out" thus has the type and rank of
        // "cache" and may be aliased into it, while "fout" follows the f32 "fpos".
        auto out = [&](const char* n, TazuValueId src) {
            TazuValueId o = 0;
            ASSERT_EQ(op(TAZU_OP_COPY, {src}, &o), TAZU_OK);
            ASSERT_EQ(tazu_builder_mark_output(b, o, n), TAZU_OK);
            v[n] = o;
        };
        out("cache_out", v["cache"]);
        out("cache_out2", v["cache2"]);
        out("fout", v["fpos"]);
        for (const Alias& a : c.aliases)
            ASSERT_EQ(tazu_builder_add_output_alias(b, v.at(a.in), v.at(a.out)), TAZU_OK);
        // A negative axis stands for none: 0 is passed with has_axis off. No symbol is given in
        // any case, which the last one needs for its retained history to be refused.
        for (const Role& r : c.roles)
            ASSERT_EQ(tazu_builder_add_input_role(b, v.at(r.in), r.kind, uint32_t(r.axis < 0 ? 0 : r.axis),
                                                  r.axis >= 0, nullptr, 0, 0, r.retained),
                      TAZU_OK);

        TazuLoadedModel* m = nullptr;
        const TazuStatus compiled = tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &m);
        // Copied at once, since the export below clears the message or writes its own over it.
        const std::string compile_msg = lastError(ctx);
        tazu_loaded_model_destroy(m);
        const std::string path = testing::TempDir() + "/roles_" + std::to_string(::getpid()) + ".tazu";
        const TazuStatus exported = tazu_builder_export_path(b, path.c_str());
        const std::string export_msg = lastError(ctx);
        std::remove(path.c_str());
        if (!c.refusal) {
            EXPECT_EQ(compiled, TAZU_OK) << compile_msg;
            EXPECT_EQ(exported, TAZU_OK) << export_msg;
        } else {
            EXPECT_EQ(compiled, TAZU_INVALID_ARGUMENT);
            EXPECT_EQ(compile_msg, std::string("builder_compile: InvalidArgument (") + c.refusal + ")");
            EXPECT_EQ(exported, TAZU_INVALID_ARGUMENT);
            // Export reports the fault as an invalid format, in words of its own, so just the
            // beginning is fixed. The rule tested is that both calls refuse the same sets.
            EXPECT_TRUE(export_msg.starts_with("builder_export: InvalidFormat (invalid ")) << export_msg;
        }
        std::swap(mine, b);
        tazu_builder_destroy(mine);
    }
}

TEST_F(CompileTest, ExportWritesAPackageThatLoadsBack) {
    ASSERT_EQ(tazu_builder_mark_output(b, y, "y"), TAZU_OK);
    ASSERT_EQ(tazu_builder_add_metadata(b, "arch", "toy"), TAZU_OK);
    const std::string path = file("roundtrip");
    ASSERT_EQ(tazu_builder_export_path(b, path.c_str()), TAZU_OK) << lastError(ctx);
    EXPECT_EQ(lastError(ctx), "");
    // A second export replaces the file.
    TazuValueId z = 0;
    TazuOpAttr mm{};
    mm.matmul = {1.0f, 0.0f};
    // Input 1 of the first node is the parameter `w`, so this reuses the value instead of adding
    // the tensor a second time. With the factor 1, z is half of y.
    ASSERT_EQ(op(TAZU_OP_MATMUL, {x, b->builder.graph.nodes[0].inputs[1]}, &z, mm), TAZU_OK);
    ASSERT_EQ(tazu_builder_mark_output(b, z, "z"), TAZU_OK);
    ASSERT_EQ(tazu_builder_export_path_absolute(b, path.c_str()), TAZU_OK) << lastError(ctx);
    EXPECT_EQ(compile(), TAZU_OK);  // export leaves the builder usable

    TazuLoadedModel* m = nullptr;
    ASSERT_EQ(tazu_loaded_model_load_path(ctx, path.c_str(), nullptr, &m), TAZU_OK) << lastError(ctx);
    models.push_back(m);
    // The first export had one output and this file has two, so it is the second package that was
    // loaded. Running it checks that the data of the parameter came back from the file as well.
    EXPECT_EQ(tazu_loaded_model_output_count(m), 2u);
    EXPECT_EQ(outputName(m, 1), "z");
    std::vector<float> got;
    ASSERT_NO_FATAL_FAILURE(runOnX(m, got));
    EXPECT_EQ(got, (std::vector<float>{18, 24, 36, 48}));
}

TEST_F(CompileTest, CapacitySymbolRolesExportButDoNotCompile) {
    // A growing cache input: [1, n, 2] with n a symbol, fed back as state.
    const TazuValueId cache = input({1, 4, 2});
    ASSERT_EQ(tazu_builder_name(b, cache, "cache"), TAZU_OK);
    ASSERT_EQ(tazu_builder_add_dim_symbol(b, cache, 1, "n"), TAZU_OK);
    TazuValueId next = 0;
    // The copy stands for the updated cache. It has the type and rank of the input, which the
    // alias between them needs.
    ASSERT_EQ(op(TAZU_OP_COPY, {cache}, &next), TAZU_OK);
    ASSERT_EQ(tazu_builder_mark_output(b, y, "y"), TAZU_OK);
    ASSERT_EQ(tazu_builder_mark_output(b, next, "cache_out"), TAZU_OK);
    ASSERT_EQ(tazu_builder_add_output_alias(b, cache, next), TAZU_OK);
    // The role puts the axis with the symbol "n" at index 1 and allows growing. The same symbol
    // was registered for that axis of the input above.
    ASSERT_EQ(tazu_builder_add_input_role(b, cache, TAZU_ROLE_SEQUENCE_CACHE, 1, 1, "n", 0, 1, 0), TAZU_OK);
    EXPECT_EQ(compile(), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(lastError(ctx), "builder_compile: InvalidArgument (the role of input 'cache' names a capacity symbol, "
                              "which only an export takes)");
    // The builder that compile has just refused is exported as it is: the refusal changed nothing
    // in it, and a package may carry a capacity that is still a symbol.
    EXPECT_EQ(tazu_builder_export_path(b, file("symbolic").c_str()), TAZU_OK) << lastError(ctx);
    EXPECT_EQ(lastError(ctx), "");
}

// ---------------------------------------------------------------------------
// Exhausted memory: every growth reports OutOfMemory under the entry's name.

class BuilderMemoryTest : public ::testing::Test {
protected:
    // Makes the context through the C++ function and not through ApiTest, because it has to take
    // its memory from `alloc`. The builder and the input are made while the allocator still grants
    // requests.
    void SetUp() override {
        auto made = createContext(&alloc, 1, {});
        ASSERT_TRUE(made.has_value());
        ctx = *made;
        ASSERT_EQ(tazu_builder_create(ctx, &b), TAZU_OK);
        const size_t s[] = {2};
        ASSERT_EQ(tazu_builder_input(b, TAZU_DTYPE_F32, 1, s, &x), TAZU_OK);
    }
    void TearDown() override {
        tazu_builder_destroy(b);
        destroyContext(ctx);
    }

    // Declared before the context, and a member of the fixture, so it is still there when TearDown
    // gives the last blocks back. failAfter(k) grants k more requests and refuses the next; -1
    // ends the refusing.
    test::FailingAllocator alloc{pageAllocator()};
    TazuContext* ctx = nullptr;
    TazuBuilder* b = nullptr;
    TazuValueId x = 0;
};

TEST_F(BuilderMemoryTest, EveryGrowingEntryReportsOutOfMemory) {
    // The cases run on one builder in turn. As each call fails, none may leave a half-added entry
    // for the next one.
    TazuValueId v = 0;
    TazuBuilder* other = nullptr;
    struct Case {
        const char* name;
        std::function<TazuStatus()> call;
        const char* message;
    } cases[] = {
        {"create", [&] { return tazu_builder_create(ctx, &other); }, "builder_alloc: OutOfMemory"},
        {"name", [&] { return tazu_builder_name(b, x, "some name"); }, "builder_name: OutOfMemory"},
        {"mark_output", [&] { return tazu_builder_mark_output(b, x, "out"); }, "mark_output: OutOfMemory"},
        {"add_output_alias", [&] { return tazu_builder_add_output_alias(b, x, x); }, "add_output_alias: OutOfMemory"},
        {"add_input_role: symbol copy",
         [&] { return tazu_builder_add_input_role(b, x, TAZU_ROLE_STATE, 0, 0, "cap", 0, 0, 0); },
         "add_input_role: OutOfMemory"},
        {"add_input_role: append",
         [&] { return tazu_builder_add_input_role(b, x, TAZU_ROLE_STATE, 0, 0, nullptr, 0, 0, 0); },
         "add_input_role: OutOfMemory"},
        {"add_metadata: text copy (status only)", [&] { return tazu_builder_add_metadata(b, "k", "v"); }, ""},
        {"constant", [&] { return tazu_builder_constant(b, 2.0f, &v); }, "builder_constant: OutOfMemory"},
        {"filled_vec", [&] { return tazu_builder_filled_vec(b, 8, 1.0f, &v); }, "builder_filled_vec: OutOfMemory"},
        {"begin_scope", [&] { return tazu_builder_begin_scope(b, "s", nullptr); },
         "builder_begin_scope: OutOfMemory"},
        {"add_dim_symbol", [&] { return tazu_builder_add_dim_symbol(b, x, 0, "n"); }, "add_dim_symbol: OutOfMemory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first request made by the call is refused. Refusing ends right after the call,
        // before the message is read. The text must have been stored without that memory, as it
        // was written while requests were still being refused.
        alloc.failAfter(0);
        EXPECT_EQ(c.call(), TAZU_OUT_OF_MEMORY);
        alloc.failAfter(-1);
        EXPECT_EQ(test::lastError(ctx), c.message);
    }
    // A failed create must not write a handle to its out-argument.
    EXPECT_EQ(other, nullptr);
    // The builder still works once memory is back.
    EXPECT_EQ(tazu_builder_mark_output(b, x, "out"), TAZU_OK);
    // One output and not two: the attempt that failed in the table did not leave an entry in the
    // list.
    EXPECT_EQ(b->outputs.size(), 1u);
}

// Compilation with memory running out at each of its allocations in turn:
// always a failure with a null model, never a crash; out of memory for the
// handle alone is reported under the handle's own operation name.
TEST_F(BuilderMemoryTest, CompileFailsCleanlyAtEveryAllocation) {
    // y = row @ col, with a parameter beside it.
    ASSERT_EQ(tazu_builder_name(b, x, "x"), TAZU_OK);
    const size_t s12[] = {1, 2}, s21[] = {2, 1};
    TazuValueId row = 0, col = 0, c = 0, y = 0;
    ASSERT_EQ(tazu_builder_input(b, TAZU_DTYPE_F32, 2, s12, &row), TAZU_OK);
    ASSERT_EQ(tazu_builder_input(b, TAZU_DTYPE_F32, 2, s21, &col), TAZU_OK);
    ASSERT_EQ(tazu_builder_name(b, row, "row"), TAZU_OK);
    ASSERT_EQ(tazu_builder_name(b, col, "col"), TAZU_OK);
    ASSERT_EQ(tazu_builder_constant(b, 3.0f, &c), TAZU_OK);
    TazuOpAttr mm{};
    mm.matmul = {1.0f, 0.0f};
    const TazuValueId in[2] = {row, col};
    const TazuOpSpec spec{TAZU_OP_MATMUL, in, 2, mm};
    ASSERT_EQ(tazu_builder_op(b, &spec, &y), TAZU_OK);
    ASSERT_EQ(tazu_builder_mark_output(b, y, "y"), TAZU_OK);

    TazuLoadedModel* m = nullptr;
    // A first compile counts the requests that a success needs, N of them. The loop then refuses
    // request 0, 1 and so on up to N - 1, which works as long as compiling the same graph asks for
    // memory the same number of times.
    const long before = alloc.allocations();
    ASSERT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &m), TAZU_OK);
    const long needed = alloc.allocations() - before;
    tazu_loaded_model_destroy(m);
    ASSERT_GT(needed, 1);
    for (long k = 0; k < needed; ++k) {
        SCOPED_TRACE(k);
        // Set again for each round, so the null found afterwards was written by this call and not
        // left from the one before.
        m = reinterpret_cast<TazuLoadedModel*>(0x1);
        alloc.failAfter(k);
        const TazuStatus st = tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &m);
        alloc.failAfter(-1);
        EXPECT_NE(st, TAZU_OK);
        EXPECT_EQ(m, nullptr);
        // The last request is the one for the handle, made once the model itself is complete. Its
        // failure has a fixed status and text, while for the earlier ones the test asks just for a
        // failure and a null model.
        if (k == needed - 1) {
            EXPECT_EQ(st, TAZU_OUT_OF_MEMORY);
            EXPECT_EQ(test::lastError(ctx), "loaded_model_handle_alloc: OutOfMemory");
        }
        if (m != nullptr && m != reinterpret_cast<TazuLoadedModel*>(0x1)) tazu_loaded_model_destroy(m);
    }
    // And it compiles again once memory is back.
    ASSERT_EQ(tazu_builder_compile(b, TAZU_DEVICE_CPU, 0, &m), TAZU_OK);
    tazu_loaded_model_destroy(m);
}

TEST_F(BuilderMemoryTest, MetadataAppendFailureWritesTheMessage) {
    // Fill the list's first block, then let the two text copies succeed and
    // the growth of the list fail.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(tazu_builder_add_metadata(b, "key", "value"), TAZU_OK);
    // Guards the setup: the next entry makes the list grow only if it is full. Should its first
    // block get another size, this fails and not the check further down.
    ASSERT_EQ(b->metadata.size(), b->metadata.capacity());
    alloc.failAfter(0);
    EXPECT_EQ(tazu_builder_add_metadata(b, "k", "v"), TAZU_OUT_OF_MEMORY);
    alloc.failAfter(-1);
    // The text tells this failure from the one in the table above, where the copy of the key or
    // value fails and a status alone is returned. The list must still hold its four entries.
    EXPECT_EQ(test::lastError(ctx), "add_metadata: OutOfMemory");
    EXPECT_EQ(b->metadata.size(), 4u);
}

// A name for the largest id asks for a name table no allocator can give:
// refused as OutOfMemory, and the builder goes on.
class RefusesHugeBlocks final : public Allocator {
public:
    // Refuses single blocks above 1 GiB and passes the rest on, so ordinary work goes through
    // while one huge request fails in the same way on machines with any amount of memory.
    void* rawAlloc(size_t len, size_t align) noexcept override {
        return len > (size_t(1) << 30) ? nullptr : pageAllocator().rawAlloc(len, align);
    }
    // A refused request returned null, so what comes back here was handed out by the page
    // allocator and goes back to it with the same length and alignment.
    void rawFree(void* p, size_t len, size_t align) noexcept override { pageAllocator().rawFree(p, len, align); }
};

TEST(BuilderNameTable, GrowthThatCannotBeMetIsOutOfMemory) {
    // Lives on the stack of the test and is declared before the context, which is destroyed at the
    // end of the body while the allocator still exists.
    RefusesHugeBlocks alloc;
    auto made = createContext(&alloc, 1, {});
    ASSERT_TRUE(made.has_value());
    TazuContext* ctx = *made;
    TazuBuilder* b = nullptr;
    ASSERT_EQ(tazu_builder_create(ctx, &b), TAZU_OK);
    // Names are kept in a table by id, so this id needs 2^32 entries. Even at one byte each that
    // is 4 GiB, above the limit of the allocator.
    EXPECT_EQ(tazu_builder_name(b, 0xFFFFFFFFu, "far"), TAZU_OUT_OF_MEMORY);
    EXPECT_EQ(test::lastError(ctx), "builder_name: OutOfMemory");
    // A small id works afterwards, so the failed growth left the table usable. No value 3 exists;
    // its name can be stored and read back all the same.
    EXPECT_EQ(tazu_builder_name(b, 3, "near"), TAZU_OK);
    char buf[8];
    size_t len = 0;
    ASSERT_EQ(tazu_builder_value_name(b, 3, buf, sizeof buf, &len), TAZU_OK);
    EXPECT_EQ(std::string(buf, len), "near");
    tazu_builder_destroy(b);
    destroyContext(ctx);
}

}  // namespace
