// Sequence-cache settling: required capacity per policy, state slots seeded
// from the bound cache, growth that keeps every token or the retained ring.
#include "model_fixture.h"
#include "support/failing_allocator.h"

using namespace tazu;
using namespace tazu::test;
using tazu_file::InputRoleKind;

namespace {

constexpr size_t kRow = 8;  // floats per token: [.., .., 2, 4]

// Most tests call settleSequenceCaches directly on the model behind the handle and then read the
// state slot from the store. This separates the settling from planning and execution.
class SettleTest : public ModelTest {
protected:
    // new_cache = SequenceAppend(cache [b, cap, 2, 4], rows [b, w, 2, 4], start [b]),
    // aliased to the cache. Runs skip the program (no executor needed).
    TazuLoadedModel* kvModel() {
        // Inputs are numbered cache 0, rows 1, start 2, and the symbols b, cap, w in the order
        // they first appear. The tests index the model's arrays by these numbers, so a new input
        // or symbol placed earlier would shift them.
        Net net(ctx);
        const uint32_t cache = net.input("cache", DType::f32, {1, 8, 2, 4});
        net.symbol(cache, 0, "b");
        net.symbol(cache, 1, "cap");
        const uint32_t rows = net.input("rows", DType::f32, {1, 3, 2, 4});
        net.symbol(rows, 0, "b");
        net.symbol(rows, 1, "w");
        const uint32_t start = net.input("start", DType::i32, {1});
        net.symbol(start, 0, "b");
        net.output("new_cache", *net.b.sequenceAppend(cache, rows, start));
        net.alias(0, 0);
        ProbeBackend& probe = newProbe();
        // Since the program is not executed, nothing is appended to the slot. Whatever the tests
        // read there was put there by the settling.
        probe.run_programs = false;
        return make(net, {}, &probe);
    }
    // Token p of every batch row holds the value p + 1.
    TazuTensor* cacheTensor(size_t batch, size_t cap) {
        std::vector<float> v(batch * cap * kRow);
        // Values start at 1, not 0, so the token at position 0 can be told from the zero fill of a
        // grown cache.
        for (size_t b = 0; b < batch; ++b)
            for (size_t p = 0; p < cap; ++p)
                for (size_t k = 0; k < kRow; ++k) v[(b * cap + p) * kRow + k] = float(p + 1);
        return f32({batch, cap, 2, 4}, v);
    }
    void bind(TazuLoadedModel* m, size_t batch, size_t cap, size_t width, std::vector<int32_t> starts) {
        // An ASSERT in a helper leaves only the helper, and the test itself goes on. The length of
        // starts is not tied to batch, which the refusal tests use to pass too few.
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "cache", cacheTensor(batch, cap)), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "rows", f32({batch, width, 2, 4}, iota(batch * width * kRow))),
                  TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "start", i32({starts.size()}, starts)), TAZU_OK);
    }
    void bindStart(TazuLoadedModel* m, std::vector<int32_t> starts) {
        // Replaces the start alone. The cache is not bound again, so the slot's contents stay the
        // current state and are not overwritten by the bound tensor.
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "start", i32({starts.size()}, starts)), TAZU_OK);
    }
    void bindRows(TazuLoadedModel* m, size_t batch, size_t width) {
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "rows", f32({batch, width, 2, 4}, iota(batch * width * kRow))),
                  TAZU_OK);
    }
    void setPolicy(TazuLoadedModel* m, uint32_t kind, uint64_t num, uint64_t den, uint64_t max, uint64_t hist) {
        // Kind 1 is the growable policy with growth factor num/den, and kind 2 is the rolling one,
        // which uses hist. A max of 0 sets no upper limit.
        ASSERT_EQ(tazu_loaded_model_set_state_input_policy(m, "cache", kind, 8, num, den, max, hist), TAZU_OK);
    }
    // Read again on every call, because growth or a new shape can replace the slot and with it the
    // id.
    uint32_t slot(TazuLoadedModel* m) { return model(m).aliased_state_tids[0]; }
    size_t capacity(TazuLoadedModel* m) { return shapeOf(slot(m))[1]; }
    // The first float of each token of batch row 0.
    std::vector<float> tokens(TazuLoadedModel* m) {
        const uint32_t id = slot(m);
        const std::vector<size_t> s = shapeOf(id);
        std::vector<float> all(s[0] * s[1] * kRow);
        // Reads all batch rows in packed order. The loop below takes every eighth float and stops
        // after the capacity, so only batch row 0 is returned.
        EXPECT_TRUE(store().readToPackedScalar(id, {reinterpret_cast<uint8_t*>(all.data()), all.size() * 4}));
        std::vector<float> out(s[1]);
        for (size_t p = 0; p < s[1]; ++p) out[p] = all[p * kRow];
        return out;
    }
};

}  // namespace

TEST_F(SettleTest, GrowableCapacity) {
    // The need is start plus width. 14 + 3 = 17 exceeds 16 and forces growth, 38 + 3 = 41 exceeds
    // the maximum of 40 and fails, and 10 + 6 = 16 fills the cache exactly and needs no growth.
    struct Case {
        const char* name;
        uint64_t max;
        int32_t start;
        size_t width;
        std::optional<size_t> want;  // none: InvalidArgument
    } cases[] = {
        {"17 tokens in 16 grow to 64 (target 24, power 32, four times 16)", 0, 14, 3, 64},
        {"a maximum of 40 caps the growth", 40, 14, 3, 40},
        {"needing more than the maximum fails", 40, 38, 3, std::nullopt},
        {"enough room: no growth", 0, 10, 6, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, so that no slot from an earlier case affects the capacity.
        TazuLoadedModel* m = kvModel();
        setPolicy(m, 1, 3, 2, c.max, 0);
        bind(m, 1, 16, c.width, {c.start});
        const Status s = model(m).settleSequenceCaches();
        if (!c.want) {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error(), Error::InvalidArgument);
            continue;
        }
        ASSERT_TRUE(s.has_value()) << errorName(s.error());
        EXPECT_EQ(capacity(m), *c.want);
        // Every stored token keeps its position; the new ones are zero.
        std::vector<float> want(*c.want, 0.0f);
        for (size_t p = 0; p < 16; ++p) want[p] = float(p + 1);
        EXPECT_EQ(tokens(m), want);
    }
}

TEST_F(SettleTest, RollingGrowthKeepsTheRing) {
    TazuLoadedModel* m = kvModel();
    setPolicy(m, 2, 0, 0, 0, /*history*/ 8);
    // Of the ten tokens written so far the history keeps eight. Together with the width of 4 that
    // makes 12, more than the capacity of 8, so the ring has to grow.
    bind(m, 1, 8, 4, {10});
    ASSERT_TRUE(model(m).settleSequenceCaches());
    ASSERT_EQ(capacity(m), 32u);
    // Positions 2..9 lived in slots 2..7, 0, 1 (values 3..8, 1, 2) and move to slots 2..9.
    std::vector<float> want(32, 0.0f);
    const float old_slot_value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A position p lives in slot p modulo the capacity, so a larger ring moves the tokens that had
    // wrapped. Position 9 was in old slot 9 % 8 = 1 with value 2 and moves to slot 9. Copying slot
    // by slot would leave it at 1, where position 9 is no longer looked up.
    for (size_t p = 2; p <= 9; ++p) want[p] = old_slot_value[p % 8];
    EXPECT_EQ(tokens(m), want);
}

TEST_F(SettleTest, RollingNeedsStartPlusWidthBelowTheHistory) {
    struct Case {
        int32_t start;
        size_t width;
        size_t want;
    } cases[] = {
        {3, 5, 8},    // 3 + 5 fits
        {3, 6, 32},   // 3 + 6 needs growth
        {20, 4, 16},  // min(20, history 12) + 4 = 16 fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        TazuLoadedModel* m = kvModel();
        setPolicy(m, 2, 0, 0, 0, c.start == 20 ? 12 : 8);
        // The third case uses a capacity of 16 and a history of 12. Start plus width would be 24,
        // yet nothing grows, since a rolling cache needs room only for the retained tokens and the
        // new ones.
        bind(m, 1, c.start == 20 ? 16 : 8, c.width, {c.start});
        ASSERT_TRUE(model(m).settleSequenceCaches());
        EXPECT_EQ(capacity(m), c.want);
    }
}

TEST_F(SettleTest, StartRefusals) {
    struct Case {
        const char* name;
        size_t batch;
        std::vector<int32_t> starts;
    } cases[] = {
        {"a negative start", 1, {-1}},
        {"fewer starts than batch rows", 2, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TazuLoadedModel* m = kvModel();
        setPolicy(m, 1, 3, 2, 0, 0);
        // In the second case the cache and rows have batch 2 but only one start is given, so the
        // second row has no append position.
        bind(m, c.batch, 8, 2, c.starts);
        const Status s = model(m).settleSequenceCaches();
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error(), Error::InvalidArgument);
        // The public entry has to report the same refusal as a status.
        EXPECT_EQ(tazu_loaded_model_run(m), TAZU_INVALID_ARGUMENT);
    }
}

// Setting the policy takes any growth terms; a zero term fails the settling.
TEST_F(SettleTest, ZeroGrowthTermFailsTheRun) {
    TazuLoadedModel* m = kvModel();
    setPolicy(m, 1, 0, 2, 0, 0);
    // 7 + 2 = 9 exceeds the capacity of 8, so growth is needed and the zero term comes into use.
    // With a start that fits, this case would not test the growth terms.
    bind(m, 1, 8, 2, {7});
    const Status s = model(m).settleSequenceCaches();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::InvalidArgument);
}

TEST_F(SettleTest, BoundCacheIsCopiedIntoTheSlotOnce) {
    TazuLoadedModel* m = kvModel();
    setPolicy(m, 1, 3, 2, 0, 0);
    // Start 0 with width 2 fits into 8, so the slot keeps the bound shape and the comparison sees
    // the copy alone.
    bind(m, 1, 8, 2, {0});
    ASSERT_TRUE(model(m).settleSequenceCaches());
    const uint32_t first = slot(m);
    EXPECT_EQ(tokens(m), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    // A slot is up to date when its synced version equals the version of the binding. A new
    // binding makes them differ, and that is what triggers the next copy.
    EXPECT_EQ(model(m).aliased_state_synced_versions[0], model(m).aliased_input_bind_versions[0]);
    // What the slot holds now survives a second settling without a new binding.
    ASSERT_TRUE(store().zeroTensorData(first));
    ASSERT_TRUE(model(m).settleSequenceCaches());
    EXPECT_EQ(tokens(m), std::vector<float>(8, 0.0f));
    // The policy was registered for the slot.
    ASSERT_TRUE(store().sequenceCachePolicy(first).has_value());
    EXPECT_EQ(store().sequenceCachePolicy(first)->tag, CachePolicy::growable);

    // A cache of another shape replaces the slot, then is copied in.
    ASSERT_EQ(tazu_loaded_model_bind_input(m, "cache", cacheTensor(1, 12)), TAZU_OK);
    // Counted after the new cache tensor is made, so that tensor is already included. Replacing
    // the slot then adds one tensor and removes one, and the count stays the same.
    const size_t live = store().liveTensorCount();
    ASSERT_TRUE(model(m).settleSequenceCaches());
    EXPECT_EQ(capacity(m), 12u);
    EXPECT_EQ(tokens(m)[11], 12.0f);
    // Nothing read the old slot any more: the new one took its place.
    EXPECT_EQ(store().liveTensorCount(), live);
    // The policy is registered per tensor, so the replacement slot needs its own registration.
    ASSERT_TRUE(store().sequenceCachePolicy(slot(m)).has_value());
    EXPECT_EQ(store().sequenceCachePolicy(slot(m))->tag, CachePolicy::growable);
}

// The grown capacity is what the next plan is specialised for.
TEST_F(SettleTest, RunsCompileForTheGrownCapacity) {
    TazuLoadedModel* m = kvModel();
    setPolicy(m, 1, 3, 2, 0, 0);
    // 14 + 3 = 17 tokens do not fit into 16, so the run has to grow the cache before it chooses a
    // plan.
    bind(m, 1, 16, 3, {14});
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
    const auto mm = model(m);
    EXPECT_EQ(capacity(m), 64u);
    const CacheEntry& e = mm.cache_entries[*mm.last_run_cache_index];
    // The input shapes lie one after another in a flat list, and the cache comes first, so index 1
    // is its capacity. The bound tensor still has 16; a plan built from it would not match the
    // slot.
    EXPECT_EQ(e.input_shapes[1], 64u);  // cache dimension 1
    EXPECT_EQ(e.symbol_values[1], 64u);  // cap
    EXPECT_EQ(e.input_slots[0], slot(m));
    // The next run appends at 17 and still fits: the same plan.
    bindStart(m, {17});
    ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK);
    EXPECT_EQ(mm.cache_build_count, 1u);
}

// Growth that runs out of memory says so instead of blaming the arguments.
TEST_F(SettleTest, GrowthOutOfMemoryIsReportedAsSuch) {
    FailingAllocator fa(pageAllocator());
    TazuContext* own = *createContext(&fa, 1, {});
    TazuContext* saved = ctx;
    // The fixture's helpers create everything in ctx, so it is pointed at the context with the
    // failing allocator for the length of this test and put back at the end.
    ctx = own;
    TazuLoadedModel* m = kvModel();
    setPolicy(m, 1, 3, 2, 0, 0);
    bind(m, 1, 16, 2, {0});
    // The first settling makes the slot with capacity 16 while memory is still available. Only the
    // later growth is meant to fail.
    ASSERT_TRUE(model(m).settleSequenceCaches());
    bindStart(m, {15});
    // Set after the new start is bound, because making that tensor allocates as well. The next
    // start, 15 + 2 = 17, needs growth, and its allocation is the one refused.
    fa.failAfter(0);
    const Status s = model(m).settleSequenceCaches();
    // Allocation works again before anything else is checked or released.
    fa.failAfter(-1);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::OutOfMemory);
    // A failed growth leaves the old slot in place, so the model does not lose its state.
    EXPECT_EQ(capacity(m), 16u);

    // Tensors and models made in this context have to go before the context itself. Clearing the
    // lists keeps dangling pointers out of the fixture.
    for (TazuTensor* t : owned) tazu_tensor_destroy(t);
    owned.clear();
    for (TazuLoadedModel* x : models) tazu_loaded_model_destroy(x);
    models.clear();
    ctx = saved;
    destroyContext(own);
}

TEST_F(SettleTest, StateSlotsAreKeptWhileCompatible) {
    struct Case {
        const char* name;
        bool resizable;
        std::vector<size_t> request;
        bool kept;
    } cases[] = {
        {"resizable: fewer tokens fit", true, {1, 100, 8, 64}, true},
        {"resizable: more tokens than the capacity", true, {1, 300, 8, 64}, false},
        {"resizable: another batch", true, {2, 100, 8, 64}, false},
        {"fixed: any change replaces", false, {1, 100, 8, 64}, false},
        {"fixed: the same shape is kept", false, {1, 256, 8, 64}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TazuLoadedModel* m = kvModel();
        // Having a policy is what makes a slot resizable; without one, only the exact shape is
        // kept. For a resizable slot just the token dimension may differ, and only downwards: 100
        // fits into 256, while 300 or a second batch row does not.
        if (c.resizable) setPolicy(m, 1, 3, 2, 0, 0);
        const size_t first_shape[] = {1, 256, 8, 64};
        const uint32_t first = *model(m).ensureAliasedStateSlot(0, first_shape);
        // 5 is a marker. If the slot is kept, the number must survive; if it is replaced, it must
        // fall back to 0, because the new slot holds none of the bound data yet.
        model(m).aliased_state_synced_versions[0] = 5;
        const uint32_t again = *model(m).ensureAliasedStateSlot(0, c.request);
        // A replaced slot may take the freed id of the old one: its shape
        // and its synced version tell them apart.
        if (c.kept) {
            EXPECT_EQ(again, first);
            EXPECT_EQ(shapeOf(again), (std::vector<size_t>(std::begin(first_shape), std::end(first_shape))));
            EXPECT_EQ(model(m).aliased_state_synced_versions[0], 5u);
        } else {
            EXPECT_EQ(shapeOf(again), c.request);
            EXPECT_EQ(model(m).aliased_state_synced_versions[0], 0u);  // the next staging copies again
        }
    }
}

TEST_F(SettleTest, CopiesBetweenTilingsGoThroughPackedOrder) {
    TazuLoadedModel* m = kvModel();
    const uint16_t halves[] = {0x3C00, 0x4000, 0x4200, 0x4400, 0x4500, 0x4600};  // 1..6 in binary16
    struct Case {
        const char* name;
        std::vector<size_t> src_tile;
    } cases[] = {{"same tiling: one copy of the backing", {2, 3}}, {"another tiling", {1, 2}}};
    // The destination is a single tile. A source tiled {2, 3} is laid out the same way, while {1,
    // 2} cuts each row into a tile of two and a rest of one, so copying its backing byte for byte
    // would put values in the wrong places.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TazuTensor* src = nullptr;
        const size_t shape[] = {2, 3};
        ASSERT_EQ(tazu_tensor_create_empty_tiled(ctx, TAZU_DTYPE_F16, 2, shape, c.src_tile.data(), &src), TAZU_OK);
        keep(src);
        ASSERT_EQ(tazu_tensor_write(src, TAZU_DTYPE_F16, halves, 6), TAZU_OK);
        const uint32_t dst = *initializers::createTensorSingleTile(store(), DType::f16, shape, 64);
        ASSERT_TRUE(model(m).copyTensorInto(dst, BoundTensor{&store(), src->tensor.id, DType::f16, 2}));
        uint16_t got[6] = {};
        // Reading in packed order makes the check independent of both tilings.
        ASSERT_TRUE(store().readToPackedScalar(dst, {reinterpret_cast<uint8_t*>(got), sizeof got}));
        EXPECT_EQ(std::vector<uint16_t>(got, got + 6), std::vector<uint16_t>(halves, halves + 6));
    }
    // Another dtype or shape is refused.
    const size_t shape[] = {2, 3}, other[] = {3, 2};
    const uint32_t f32_dst = *initializers::createTensorSingleTile(store(), DType::f32, shape, 64);
    const uint32_t t_dst = *initializers::createTensorSingleTile(store(), DType::f16, other, 64);
    TazuTensor* src = nullptr;
    ASSERT_EQ(tazu_tensor_create_empty(ctx, TAZU_DTYPE_F16, 2, shape, &src), TAZU_OK);
    keep(src);
    const BoundTensor b{&store(), src->tensor.id, DType::f16, 2};
    EXPECT_EQ(model(m).copyTensorInto(f32_dst, b).error(), Error::InvalidArgument);
    EXPECT_EQ(model(m).copyTensorInto(t_dst, b).error(), Error::InvalidArgument);
    // An id that names no tensor is refused with the same error.
    EXPECT_EQ(model(m).copyTensorInto(0xFFFFFF, b).error(), Error::InvalidArgument);
}
