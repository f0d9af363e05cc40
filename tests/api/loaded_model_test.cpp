// Loaded-model creation: signatures and their accessors, aliases, roles,
// sequence-cache policies and sites, load options, lifetime.
#include <cstring>

#include "model_fixture.h"
#include "support/failing_allocator.h"

using namespace tazu;
using namespace tazu::test;
using tazu_file::InputRoleKind;

namespace {

// Creates models from small graphs and checks what creation settles: signatures, state aliases,
// roles, cache policies, append sites and symbol defaults. Most tests describe a Net, then call
// make for a model or tryMake where a refusal is expected, and look at the resulting fields. Two
// tests call Model::init directly, because they need to hold its arguments or its allocator. The
// shared builder kvNet makes a cache fed by an append, with switches that hide the rows or the
// start from the graph's inputs. The last two tests cover the conversion of C load options and the
// way each entry point treats the error message.
class CreateTest : public ModelTest {
protected:
    // cache [1, cap, 2, 4] -> SequenceAppend(cache, rows [1, w, 2, 4], start) -> new_cache,
    // new_cache aliased to the cache. Inputs in value order: cache 0, rows 1, start 2.
    // Symbols: cap 0, w 1.
    void kvNet(Net& net, bool start_in_graph = false, bool public_rows = true) {
        const uint32_t cache = net.input("cache", DType::f32, {1, 8, 2, 4});
        net.symbol(cache, 1, "cap");
        // Without public rows they come from a reshape of a flat input, 1 * 3 * 2 * 4 = 24 values,
        // so no graph input carries the width w. The flat input still takes index 1, so start
        // keeps index 2.
        uint32_t rows;
        if (public_rows) {
            rows = net.input("rows", DType::f32, {1, 3, 2, 4});
            net.symbol(rows, 1, "w");
        } else {
            rows = *net.b.reshape(net.input("flat", DType::f32, {24}), std::vector<uint64_t>{1, 3, 2, 4});
        }
        // The same idea for the start: start2 is a graph input, but the append sees the reshaped
        // value, which no caller can bind.
        uint32_t start;
        if (start_in_graph) {
            start = *net.b.reshape(net.input("start2", DType::i32, {1, 1}), std::vector<uint64_t>{1});
        } else {
            start = net.input("start", DType::i32, {1});
        }
        net.output("new_cache", *net.b.sequenceAppend(cache, rows, start));
        net.alias(0, 0);
    }
};

// Growable cache options with a growth factor of 3/2. The initial size may exceed the capacity;
// creation has to cut it down.
LoadModelOptions growableOpts(size_t capacity, size_t initial) {
    LoadModelOptions o;
    o.cache.capacity_tokens = capacity;
    o.cache.growable = CacheGrowth{initial, 3, 2};
    return o;
}

}  // namespace

// Accessors answer from the signature alone, with no binding or run. The message planted first
// must still be there at the end, after good and refused calls alike.
TEST_F(CreateTest, SignatureAccessors) {
    Net net(ctx);
    const uint32_t a = net.input("alpha", DType::f32, {2, 3});
    const uint32_t b = net.input("beta_input", DType::i32, {4});
    net.output("sum", *net.b.reduce(ReduceOp::sum, a));
    net.output("b_out", *net.b.reshape(b, std::vector<uint64_t>{2, 2}));
    TazuLoadedModel* m = make(net);
    ASSERT_NE(m, nullptr);
    plantMessage(ctx);

    EXPECT_EQ(tazu_loaded_model_input_count(m), 2u);
    EXPECT_EQ(tazu_loaded_model_output_count(m), 2u);
    EXPECT_EQ(tazu_loaded_model_input_count(nullptr), 0u);
    EXPECT_EQ(tazu_loaded_model_output_count(nullptr), 0u);

    // The name beta_input has 10 bytes and the buffer 8: seven bytes and the terminator are
    // written, while len reports the full 10 so a caller can see the cut.
    char buf[8];
    size_t len = 0;
    ASSERT_EQ(tazu_loaded_model_input_name(m, 1, buf, sizeof buf, &len), TAZU_OK);
    EXPECT_EQ(len, 10u);
    EXPECT_STREQ(buf, "beta_in");  // cut to cap - 1 bytes
    // A null buffer of size 0 asks only for the length.
    ASSERT_EQ(tazu_loaded_model_output_name(m, 0, nullptr, 0, &len), TAZU_OK);
    EXPECT_EQ(len, 3u);

    size_t rank = 0;
    TazuDType dt = TAZU_DTYPE_F32;
    ASSERT_EQ(tazu_loaded_model_input_rank(m, 0, &rank), TAZU_OK);
    EXPECT_EQ(rank, 2u);
    ASSERT_EQ(tazu_loaded_model_input_dtype(m, 1, &dt), TAZU_OK);
    EXPECT_EQ(dt, TAZU_DTYPE_I32);
    ASSERT_EQ(tazu_loaded_model_output_rank(m, 1, &rank), TAZU_OK);
    EXPECT_EQ(rank, 2u);
    ASSERT_EQ(tazu_loaded_model_output_dtype(m, 0, &dt), TAZU_OK);
    EXPECT_EQ(dt, TAZU_DTYPE_F32);

    // Index equal to the count, null handles and null out-pointers.
    EXPECT_EQ(tazu_loaded_model_input_name(m, 2, buf, sizeof buf, &len), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_output_name(m, 2, buf, sizeof buf, &len), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_input_rank(m, 2, &rank), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_output_rank(m, 2, &rank), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_input_dtype(m, 2, &dt), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_output_dtype(m, 2, &dt), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_input_rank(m, 0, nullptr), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_output_dtype(m, 0, nullptr), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_input_name(nullptr, 0, buf, sizeof buf, &len), TAZU_INVALID_ARGUMENT);
    // Starts at a value that is neither 0 nor 1, so the check shows that the call wrote its
    // answer.
    uint8_t state = 7;
    EXPECT_EQ(tazu_loaded_model_output_is_state(m, 2, &state), TAZU_INVALID_ARGUMENT);
    ASSERT_EQ(tazu_loaded_model_output_is_state(m, 1, &state), TAZU_OK);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(tazu_loaded_model_input_is_state(m, 2, &state), TAZU_INVALID_ARGUMENT);
    EXPECT_EQ(tazu_loaded_model_input_is_state(m, 0, nullptr), TAZU_INVALID_ARGUMENT);
    state = 7;
    ASSERT_EQ(tazu_loaded_model_input_is_state(m, 0, &state), TAZU_OK);
    EXPECT_EQ(state, 0);
    // None of them touches the message.
    EXPECT_EQ(lastError(ctx), kPlanted);
}

// An alias that cannot fit is dropped and creation goes on; two that compete for one input fail
// the creation. Pairs read input first, then output: {1, 0} would feed the f32 output 0 into the
// f16 input 1.
TEST_F(CreateTest, AliasesNeedMatchingSignaturesAndNoSharing) {
    struct Case {
        const char* name;
        std::vector<tazu_file::IoAlias> aliases;
        bool ok;
        std::vector<uint32_t> input_alias;  // per input
    } cases[] = {
        {"f32 state into f32 input", {{0, 0}}, true, {0, Model::kNone}},
        {"f32 output into f16 input is dropped", {{1, 0}}, true, {Model::kNone, Model::kNone}},
        {"input index beyond the inputs is dropped", {{2, 0}}, true, {Model::kNone, Model::kNone}},
        {"rank mismatch is dropped", {{0, 1}}, true, {Model::kNone, Model::kNone}},
        {"two aliases onto one input", {{0, 0}, {0, 2}}, false, {}},
        {"one output feeding two inputs", {{0, 0}, {1, 0}, {0, 0}}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Net net(ctx);
        const uint32_t s = net.input("s", DType::f32, {1, 4});
        net.input("h", DType::f16, {1, 4});
        // The three outputs hold the same values in different shapes. Output 1 has rank 1 and
        // cannot feed s; output 2 has rank 2 like s, which is what makes the pair {0, 0}, {0, 2} a
        // real conflict.
        net.output("s_next", *net.b.reshape(s, std::vector<uint64_t>{1, 4}));  // f32 [1, 4]
        net.output("flat", *net.b.reshape(s, std::vector<uint64_t>{4}));      // f32 [4]
        net.output("again", *net.b.reshape(s, std::vector<uint64_t>{4, 1}));   // f32 [4, 1]
        net.aliases = c.aliases;
        auto m = tryMake(net);
        ASSERT_EQ(m.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(m.error(), Error::InvalidArgument);
            // A refused creation leaves no model to look into.
            continue;
        }
        const auto mm = model(*m);
        for (size_t i = 0; i < c.input_alias.size(); ++i) EXPECT_EQ(mm.input_alias_output_indices[i], c.input_alias[i]);
        uint8_t st = 9;
        ASSERT_EQ(tazu_loaded_model_output_is_state(*m, 0, &st), TAZU_OK);
        // Output 0 counts as state just when its alias onto input 0 was kept, so a dropped alias
        // leaves a plain output.
        EXPECT_EQ(st, c.input_alias[0] == 0 ? 1 : 0);
    }
}

// The role's history and flags, the load options and the graph decide together. A history gives a
// rolling cache whose capacity symbol defaults to one more, 64 + 1 = 65. Growable needs the flag,
// a capacity and a start the caller can bind, and begins at the smaller of the initial size and
// the capacity: 4096 against 1000 gives 1000, 16 gives 16. If the flag or the start is missing,
// the full capacity 1000 becomes a fixed default.
TEST_F(CreateTest, SequenceCacheRolesSetPoliciesAndCapacityDefaults) {
    struct Case {
        const char* name;
        LoadModelOptions opts;
        uint32_t history;
        uint8_t flags;
        bool start_in_graph;
        std::optional<CachePolicy> policy;
        std::optional<uint64_t> cap_default;
        size_t initial = 0;
    } cases[] = {
        {"growable starts at the capacity when the initial one is larger",
         growableOpts(1000, 4096), 0, tazu_file::kRoleAllowGrowable, false, CachePolicy::growable, 1000, 1000},
        {"growable with a smaller initial capacity", growableOpts(1000, 16), 0, tazu_file::kRoleAllowGrowable, false,
         CachePolicy::growable, 16, 16},
        {"rolling needs no load option", LoadModelOptions{}, 64, 0, false, CachePolicy::rolling, 65},
        {"without allow_growable the capacity is fixed", growableOpts(1000, 16), 0, 0, false, std::nullopt, 1000},
        {"start positions made in the graph give a fixed capacity", growableOpts(1000, 16), 0,
         tazu_file::kRoleAllowGrowable, true, std::nullopt, 1000},
        {"no capacity, no history: nothing", LoadModelOptions{}, 0, tazu_file::kRoleAllowGrowable, false,
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Net net(ctx);
        kvNet(net, c.start_in_graph);
        net.role(0, InputRoleKind::sequence_cache, 1, /*capacity symbol*/ 0, c.history, c.flags);
        TazuLoadedModel* m = make(net, c.opts);
        ASSERT_NE(m, nullptr);
        const auto mm = model(m);
        const auto& p = mm.state_input_policies[0];
        EXPECT_EQ(p.has_value(), c.policy.has_value());
        // The mismatch above is only an EXPECT and the test goes on, so both have to be present
        // before either is dereferenced.
        if (p && c.policy) {
            EXPECT_EQ(p->tag, *c.policy);
            if (p->tag == CachePolicy::growable) {
                EXPECT_EQ(p->growable.initial_capacity_tokens, c.initial);
                EXPECT_EQ(p->growable.max_capacity_tokens, 1000u);
            }
            if (p->tag == CachePolicy::rolling) EXPECT_EQ(p->rolling.history_tokens, 64u);
        }
        // Symbol 0 is cap, the length axis of the cache. Its default gives an unbound cache its
        // size.
        EXPECT_EQ(mm.symbol_defaults[0], c.cap_default);
        // A policy configures the context's sequence cache, which then stays.
        if (c.policy) EXPECT_TRUE(store().cache.has_value());
    }
}

// Indexes in a role are checked at creation. kvNet has inputs 0 to 2 and symbols 0 and 1, so input
// 3 and symbol 2 are each the first one past the end. The third case has valid indexes but puts a
// rolling cache on axis 2.
TEST_F(CreateTest, RoleRefusals) {
    struct Case {
        const char* name;
        uint32_t input;
        uint32_t capacity_symbol;
        uint32_t history;
        uint8_t axis;
    } cases[] = {
        {"role input beyond the inputs", 3, tazu_file::kNone, 0, 1},
        {"capacity symbol beyond the symbols", 0, 2, 0, 1},
        {"rolling cache not on axis 1", 0, 0, 8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Net net(ctx);
        kvNet(net);
        net.role(c.input, InputRoleKind::sequence_cache, c.axis, c.capacity_symbol, c.history);
        auto m = tryMake(net);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), Error::InvalidArgument);
    }
    // A rolling cache must be rank 4.
    Net net(ctx);
    // Axis 1 and the capacity symbol are valid here, so the rank of 2 is what gets the role
    // refused.
    const uint32_t s = net.input("s", DType::f32, {2, 8});
    net.symbol(s, 1, "cap");
    net.output("o", *net.b.reshape(s, std::vector<uint64_t>{16}));
    net.role(0, InputRoleKind::sequence_cache, 1, 0, 8);
    auto m = tryMake(net);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), Error::InvalidArgument);
}

// A policy has to know how many rows a run will append, which it reads from the extent of an
// input. When the rows are computed inside the graph there is no such extent, and creation fails
// unless a tokens role supplies the count.
TEST_F(CreateTest, PolicyInputsNeedASettleableSite) {
    // Rows made inside the graph: the append has no public width input.
    {
        Net net(ctx);
        kvNet(net, false, /*public_rows=*/false);
        net.role(0, InputRoleKind::sequence_cache, 1, 0, /*history*/ 16);
        auto m = tryMake(net);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), Error::InvalidArgument);
    }
    // The same input with a fixed capacity has no policy and is accepted.
    {
        Net net(ctx);
        kvNet(net, false, false);
        // History 0 and no growable flag: the capacity 100 becomes the default of the cap symbol,
        // and no append width is needed.
        net.role(0, InputRoleKind::sequence_cache, 1, 0, 0);
        LoadModelOptions o;
        o.cache.capacity_tokens = 100;
        TazuLoadedModel* m = make(net, o);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(model(m).symbol_defaults[0], 100u);
    }
    // A tokens role stands in for the missing width input.
    {
        Net net(ctx);
        kvNet(net, false, false);
        net.role(0, InputRoleKind::sequence_cache, 1, 0, 16);
        // Input 1 is the flat input. With the tokens role on its axis 0 it gives the width that
        // the append itself cannot name.
        net.role(1, InputRoleKind::tokens, 0);
        EXPECT_NE(make(net), nullptr);
    }
}

// A site records the append's operands as input indexes. They are found from the graph itself:
// this model declares no roles.
TEST_F(CreateTest, CacheSitesNameTheAppendOperands) {
    Net net(ctx);
    kvNet(net);
    TazuLoadedModel* m = make(net);
    ASSERT_NE(m, nullptr);
    const auto mm = model(m);
    ASSERT_EQ(mm.cache_sites.size(), 1u);
    EXPECT_EQ(mm.cache_sites[0].cache_input, 0u);
    EXPECT_EQ(mm.cache_sites[0].width_input, 1u);
    EXPECT_EQ(mm.cache_sites[0].start_input, 2u);
}

// Three things have to hold: a tokens input, at least one of positions, write index or visible
// end, and the load option. The state role serves as a filler that counts for neither side.
TEST_F(CreateTest, AutomaticPositionsNeedTokensAndAPositionRole) {
    struct Case {
        const char* name;
        std::vector<InputRoleKind> roles;  // roles of inputs 0, 1, ...
        bool auto_positions;
        bool enabled;
    } cases[] = {
        {"tokens and positions", {InputRoleKind::tokens, InputRoleKind::positions}, true, true},
        {"tokens and write index", {InputRoleKind::tokens, InputRoleKind::cache_write_index}, true, true},
        {"tokens and visible end", {InputRoleKind::tokens, InputRoleKind::cache_visible_end}, true, true},
        {"tokens alone", {InputRoleKind::tokens, InputRoleKind::state}, true, false},
        {"positions without tokens", {InputRoleKind::state, InputRoleKind::positions}, true, false},
        {"switched off", {InputRoleKind::tokens, InputRoleKind::positions}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Net net(ctx);
        const uint32_t t = net.input("tokens", DType::i32, {1, 3});
        const uint32_t p = net.input("positions", DType::i32, {3});
        // The tokens are flattened from [1, 3] to [3] so that they can be joined with the rank-1
        // positions, which keeps both inputs in use.
        net.output("o", *net.b.concat(std::vector<uint32_t>{*net.b.reshape(t, std::vector<uint64_t>{3}), p}, 0));
        for (size_t i = 0; i < c.roles.size(); ++i) net.role(uint32_t(i), c.roles[i], 1);
        LoadModelOptions o;
        o.auto_positions = c.auto_positions;
        TazuLoadedModel* m = make(net, o);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(model(m).auto_positions_enabled, c.enabled);
    }
}

// Init takes its arguments as rvalues but must not empty them when it fails, so the caller can
// still use or release them. The test builds the parts by hand to keep hold of owner and params.
TEST_F(CreateTest, FailedCreationLeavesOwnerAndParamsWithTheCaller) {
    Net net(ctx);
    const uint32_t x = net.input("x", DType::f32, {4});
    net.output("y", *net.b.reshape(x, std::vector<uint64_t>{2, 2}));
    net.alias(0, 0);
    net.alias(0, 0);  // the second alias onto input 0 fails the creation
    Allocator& a = *ctx->allocator;
    package_export::Parts parts = *package_export::collect(a, net.b, net.outputs, false);
    for (const auto& al : net.aliases) ASSERT_TRUE(parts.io_aliases.push(al));
    // Rank mismatch drops the first alias; make both acceptable.
    parts.outputs[0].value = x;
    // The parameters are moved out first, since the rest of the parts goes to the owner below.
    // Both counts are taken before that second move, while parts still holds its values.
    Params params{std::move(parts.params)};
    const size_t n_params = params.by_value.size();
    const size_t n_values = parts.values.size();
    TemplateOwner owner = TemplateOwner::fromParts(std::move(parts));
    const Device dev = *ctx->ctx.resolveDevice(DeviceSelector::cpu());
    auto m = Model::init(a, dev.backend, store(), dev.target(), std::move(owner), std::move(params), 0, {});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), Error::InvalidArgument);
    // std::move is only a cast, so the owner still holds its parts if init did not take them. The
    // check that n_values is above 0 keeps the comparison from passing on an empty owner.
    EXPECT_EQ(owner.parts.values.size(), n_values);
    EXPECT_GT(n_values, 0u);
    EXPECT_EQ(params.by_value.size(), n_params);
}

// Round n makes the allocation after the first n fail, until creation gets through. The rolling
// role with history 16 brings the cache policy and its site into the creation, so their
// allocations are covered as well.
TEST_F(CreateTest, OutOfMemoryAtAnyAllocationReleasesEverything) {
    Net net(ctx);
    kvNet(net);
    net.role(0, InputRoleKind::sequence_cache, 1, 0, 16);
    net.role(2, InputRoleKind::tokens, 0);
    FailingAllocator fa(*ctx->allocator);
    const Device dev = *ctx->ctx.resolveDevice(DeviceSelector::cpu());
    for (long n = 0;; ++n) {
        // Collected afresh in each round, because init is handed temporaries that do not survive
        // the call. This uses the context's allocator, so it is not touched by the planned
        // failure.
        package_export::Parts parts = *package_export::collect(*ctx->allocator, net.b, net.outputs, false);
        for (const auto& al : net.aliases) ASSERT_TRUE(parts.io_aliases.push(al));
        for (const auto& r : net.roles) ASSERT_TRUE(parts.input_roles.push(r));
        Params params{std::move(parts.params)};
        fa.failAfter(n);
        // The number of live blocks before creation is the mark to return to. A failed init that
        // kept anything would leave the count higher.
        const long live = fa.liveBlocks();
        auto m = Model::init(fa, dev.backend, store(), dev.target(), TemplateOwner::fromParts(std::move(parts)),
                             std::move(params), 0, {});
        if (m) break;
        EXPECT_EQ(m.error(), Error::OutOfMemory) << n;
        EXPECT_EQ(fa.liveBlocks(), live) << n;
        // Stops the test if creation never succeeds.
        ASSERT_LT(n, 200);
    }
}

// The model uses the weight tensor during the run but does not own it: after the model is gone the
// caller's handle still reads the values it was made with.
TEST_F(CreateTest, DestroyedModelLeavesItsWeightsReadable) {
    TazuTensor* w = f32({4, 2}, iota(8));
    Net net(ctx);
    const uint32_t x = net.input("x", DType::f32, {1, 4});
    net.output("y", *net.b.matmul(x, net.param(w), 1.0f, 0.0f));
    TazuLoadedModel* m = make(net);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({1, 4}, {1, 1, 1, 1})), TAZU_OK);
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    // The model is taken off the fixture's list before it is destroyed by hand, so the list does
    // not keep a dead handle.
    models.clear();
    tazu_loaded_model_destroy(m);
    tazu_loaded_model_destroy(nullptr);
    EXPECT_EQ(readF32(w), iota(8));
}

// Needs no context, since the conversion only maps one struct to another. Null options mean the
// defaults, with both automatics on and a plan budget of 268435456 bytes, which is 256 MiB.
TEST(LoadOptions, ConversionFromC) {
    EXPECT_FALSE(loadOptionsFromC(nullptr)->cache.growable.has_value());
    const LoadModelOptions d = *loadOptionsFromC(nullptr);
    EXPECT_EQ(d.device.tag, DeviceSelector::Tag::cpu);
    EXPECT_TRUE(d.auto_init_inputs && d.auto_positions);
    EXPECT_EQ(d.cache.capacity_tokens, 0u);
    EXPECT_EQ(d.plan_cache_budget_bytes, 268435456u);
    EXPECT_FALSE(d.passes.has_value());

    TazuLoadModelOptions c{};
    // A device kind the conversion does not know gives no options at all instead of falling back
    // to the CPU.
    c.device_kind = 2;
    EXPECT_FALSE(loadOptionsFromC(&c).has_value());

    // Growth needs both the flag and a capacity. A zero in either growth term replaces the pair as
    // a whole: 5/0 becomes 3/2, and the 5 is not kept.
    struct Case {
        const char* name;
        uint64_t capacity;
        uint8_t growable;
        uint64_t initial, num, den;
        bool has_growth;
        size_t want_initial, want_num, want_den;
    } cases[] = {
        {"capacity 0 gives no growth", 0, 1, 16, 2, 1, false, 0, 0, 0},
        {"initial 0 means 8", 1000, 1, 0, 2, 1, true, 8, 2, 1},
        {"a zero growth term means 3/2", 1000, 1, 32, 5, 0, true, 32, 3, 2},
        {"not growable", 1000, 0, 32, 5, 4, false, 0, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Value initialization zeroes the fields not set below, the two automatic flags among
        // them. A caller who passes a struct therefore gets them off, unlike one who passes null.
        TazuLoadModelOptions o{};
        o.device_kind = TAZU_DEVICE_GPU;
        o.device_index = 3;
        o.cache_capacity_tokens = k.capacity;
        o.cache_growable = k.growable;
        o.cache_initial_capacity_tokens = k.initial;
        o.cache_growth_numerator = k.num;
        o.cache_growth_denominator = k.den;
        o.plan_cache_budget_bytes = 4096;
        const LoadModelOptions l = *loadOptionsFromC(&o);
        EXPECT_EQ(l.device.tag, DeviceSelector::Tag::gpu);
        EXPECT_EQ(l.device.index, 3u);
        EXPECT_FALSE(l.auto_init_inputs || l.auto_positions);
        EXPECT_EQ(l.cache.capacity_tokens, k.capacity);
        EXPECT_EQ(l.plan_cache_budget_bytes, 4096u);
        ASSERT_EQ(l.cache.growable.has_value(), k.has_growth);
        // Without growth the optional is empty and must not be dereferenced.
        if (k.has_growth) {
            EXPECT_EQ(l.cache.growable->initial_capacity_tokens, k.want_initial);
            EXPECT_EQ(l.cache.growable->growth_numerator, k.want_num);
            EXPECT_EQ(l.cache.growable->growth_denominator, k.want_den);
        }
    }
}

// The order of the checks of every loaded-model entry: a null handle is
// refused before the message is touched; other refused arguments come after
// the message was cleared; accessors never touch it.
TEST_F(CreateTest, CheckOrderOfTheEntryPoints) {
    Net net(ctx);
    net.output("s", *net.b.reduce(ReduceOp::sum, net.input("x", DType::f32, {4})));
    TazuLoadedModel* m = make(net);
    ASSERT_NE(m, nullptr);
    TazuTensor* t = f32({4}, iota(4));
    TazuTensor* out = nullptr;
    uint64_t pos = 0;
    uint8_t flag = 0;
    size_t rank = 0, len = 0;
    TazuDType dt = TAZU_DTYPE_F32;
    char buf[4];
    // The cases run in order on one model, and no case runs it successfully, so output_tensor
    // still finds nothing to read. The load with a null context is handed &m and must leave it
    // alone, since later cases use m again.
    struct Case {
        const char* name;
        std::function<TazuStatus()> call;
        TazuStatus status;
        const char* message;  // after a planted message; null: the planted one stays
    } cases[] = {
        {"bind_input, null model", [&] { return tazu_loaded_model_bind_input(nullptr, "x", t); },
         TAZU_INVALID_ARGUMENT, nullptr},
        {"bind_input, null name", [&] { return tazu_loaded_model_bind_input(m, nullptr, t); }, TAZU_INVALID_ARGUMENT,
         ""},
        {"bind_input, null tensor", [&] { return tazu_loaded_model_bind_input(m, "x", nullptr); },
         TAZU_INVALID_ARGUMENT, ""},
        {"bind_input, ok", [&] { return tazu_loaded_model_bind_input(m, "x", t); }, TAZU_OK, ""},
        {"set_state_input_policy, null model",
         [&] { return tazu_loaded_model_set_state_input_policy(nullptr, "x", 0, 0, 0, 0, 0, 0); },
         TAZU_INVALID_ARGUMENT, nullptr},
        {"set_state_input_policy, null name",
         [&] { return tazu_loaded_model_set_state_input_policy(m, nullptr, 0, 0, 0, 0, 0, 0); },
         TAZU_INVALID_ARGUMENT, ""},
        {"reset_state, null model", [&] { return tazu_loaded_model_reset_state(nullptr); }, TAZU_INVALID_ARGUMENT,
         nullptr},
        {"reset_state, ok", [&] { return tazu_loaded_model_reset_state(m); }, TAZU_OK, ""},
        {"run, null model", [&] { return tazu_loaded_model_run(nullptr); }, TAZU_INVALID_ARGUMENT, nullptr},
        {"output_tensor, null model", [&] { return tazu_loaded_model_output_tensor(nullptr, "s", &out); },
         TAZU_INVALID_ARGUMENT, nullptr},
        {"output_tensor, null out", [&] { return tazu_loaded_model_output_tensor(m, "s", nullptr); },
         TAZU_INVALID_ARGUMENT, ""},
        {"output_tensor, before a run", [&] { return tazu_loaded_model_output_tensor(m, "s", &out); },
         TAZU_INVALID_ARGUMENT,
         "output_tensor: InvalidArgument (no outputs to read: the model has not run, or its last run failed)"},
        {"load, null context", [&] { return tazu_loaded_model_load_path(nullptr, "x", nullptr, &m); },
         TAZU_INVALID_ARGUMENT, nullptr},
        {"load, null out", [&] { return tazu_loaded_model_load_path(ctx, "x", nullptr, nullptr); },
         TAZU_INVALID_ARGUMENT, ""},
        {"position", [&] { return tazu_loaded_model_position(m, &pos); }, TAZU_OK, nullptr},
        {"set_position", [&] { return tazu_loaded_model_set_position(m, 3); }, TAZU_OK, nullptr},
        {"output_is_state", [&] { return tazu_loaded_model_output_is_state(m, 0, &flag); }, TAZU_OK, nullptr},
        {"input_rank", [&] { return tazu_loaded_model_input_rank(m, 0, &rank); }, TAZU_OK, nullptr},
        {"input_dtype", [&] { return tazu_loaded_model_input_dtype(m, 0, &dt); }, TAZU_OK, nullptr},
        {"output_name", [&] { return tazu_loaded_model_output_name(m, 0, buf, sizeof buf, &len); }, TAZU_OK,
         nullptr},
        {"input_name, index out of range", [&] { return tazu_loaded_model_input_name(m, 1, buf, sizeof buf, &len); },
         TAZU_INVALID_ARGUMENT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Planted anew before each call, so a case is judged on its own effect: the planted text
        // left in place, cleared to empty, or replaced by a reason.
        plantMessage(ctx);
        EXPECT_EQ(c.call(), c.status);
        EXPECT_EQ(lastError(ctx), c.message ? c.message : kPlanted);
    }
}
