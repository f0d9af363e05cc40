// Decoder-state steps on a real device (row scatter, sequence append,
// batched and row gathers) against host references, over split operands and
// the word and half-float row paths. An index the CPU refuses fails the run
// with InvalidArgument and leaves the destination untouched.
#include "cpu_reference.h"

using namespace tazu;
using namespace tazu::test;

namespace {

std::vector<float> iota(size_t n, float from = 1) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from + float(i);
    return v;
}

TensorSpec floats(DType dt, Shape s, Shape t, float from) {
    const std::vector<float> v = iota(elemCount(s), from);
    return {dt, s, t, dt == DType::f16 ? halves(v) : bytesOf(v)};
}

TensorSpec indices(Shape s, std::vector<int32_t> v) { return {DType::i32, s, s, bytesOf(v)}; }

}  // namespace

class DecodeSteps : public CpuReferenceTest {
protected:
    // Runs the step on the device over tensors made from `specs`; `want`
    // maps the packed bytes of every tensor to the expected bytes of the
    // last one (the destination), or the run must fail with `err` (with
    // `untouched`, writing nothing).
    void expect(const std::vector<TensorSpec>& specs, const std::function<Step(std::vector<uint32_t>&)>& make,
                const std::function<std::vector<uint8_t>()>& want, Error err = Error{}, bool untouched = false) {
        std::vector<uint32_t> ids;
        for (const TensorSpec& t : specs) ids.push_back(tensor(t, true));
        Status r = runStep(true, make(ids));
        const std::vector<uint8_t> got = contents(ids.back(), specs.back());
        if (err != Error{}) {
            EXPECT_EQ(r ? Error{} : r.error(), err);
            std::vector<uint8_t> before = specs.back().bytes;
            before.resize(got.size());
            if (untouched) EXPECT_EQ(got, before) << "a refused index wrote data";
            return;
        }
        ASSERT_TRUE(r.has_value()) << errorName(r.error());
        EXPECT_EQ(got, want());
    }
};

// buf[idx] = src over a buffer split by rows, for word rows, odd half-float
// rows and i8 rows of whole words; an index outside the rows is refused.
TEST_F(DecodeSteps, ScatterRow) {
    struct Case {
        const char* name;
        DType dt;
        size_t row;
        int32_t idx;
        Error err;
    };
    const Case cases[] = {
        {"f32 into the middle tile", DType::f32, 6, 3, Error{}},
        {"odd f16 row by element", DType::f16, 5, 4, Error{}},
        {"i8 row of two words", DType::i8, 8, 0, Error{}},
        {"i8 row of six bytes", DType::i8, 6, 0, Error::Unsupported},
        {"negative index", DType::f32, 6, -3, Error::InvalidArgument},
        {"index past the rows", DType::f32, 6, 10, Error::InvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t e = dtypeInfo(c.dt).block_bytes;
        TensorSpec buf{c.dt, {5, c.row}, {2, c.row}, std::vector<uint8_t>(5 * c.row * e)};
        for (size_t i = 0; i < buf.bytes.size(); ++i) buf.bytes[i] = uint8_t(i * 7 + 1);
        TensorSpec src{c.dt, {1, c.row}, {1, c.row}, std::vector<uint8_t>(c.row * e)};
        for (size_t i = 0; i < src.bytes.size(); ++i) src.bytes[i] = uint8_t(200 - i);
        expect({src, indices({1}, {c.idx}), buf},
               [](auto& ids) { return StepScatterRow{.buf = ids[2], .idx = ids[1], .src = ids[0]}; },
               [&] {
                   std::vector<uint8_t> w = buf.bytes;
                   std::copy(src.bytes.begin(), src.bytes.end(), w.begin() + c.idx * c.row * e);
                   return w;
               },
               c.err, true);
    }
}

// out[b, l] = table[indices[b, l]] with the table split by rows and the
// output by batch rows; a row index outside the table is refused.
TEST_F(DecodeSteps, GatherRows) {
    struct Case {
        const char* name;
        DType dt;
        size_t d;
        std::vector<int32_t> idx;
        Error err;
    };
    const Case cases[] = {
        {"f32 words", DType::f32, 4, {6, 0, 3, 3, 5, 1}, Error{}},
        {"odd f16 rows", DType::f16, 5, {2, 2, 0, 6, 4, 1}, Error{}},
        {"even f16 rows by word", DType::f16, 6, {1, 5, 0, 6, 2, 3}, Error{}},
        {"index equal to the row count", DType::f32, 4, {6, 0, 3, 7, 5, 1}, Error::InvalidArgument},
        {"negative index", DType::f32, 4, {-1, 0, 3, 3, 5, 1}, Error::InvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t e = dtypeInfo(c.dt).block_bytes;
        const TensorSpec table = floats(c.dt, {7, c.d}, {3, c.d}, 1);
        const TensorSpec out{c.dt, {2, 3, c.d}, {1, 3, c.d}, std::vector<uint8_t>(6 * c.d * e, 0xEE)};
        expect({table, indices({2, 3}, c.idx), out},
               [](auto& ids) { return StepGatherRowsTiled{.out = ids[2], .table = ids[0], .indices = ids[1]}; },
               [&] {
                   std::vector<uint8_t> w;
                   for (int32_t r : c.idx)
                       w.insert(w.end(), table.bytes.begin() + r * c.d * e, table.bytes.begin() + (r + 1) * c.d * e);
                   return w;
               },
               c.err);
    }
}

// out[b, g] = data[b, indices[b, g]] with data split by batch and the output
// by batch and gathered rows; other axes are refused.
TEST_F(DecodeSteps, BatchedGather) {
    const size_t batch = 3, seq = 6, g = 5;
    std::vector<int32_t> idx(batch * g);
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = int32_t((i * 5 + 2) % seq);
    for (DType dt : {DType::f32, DType::f16}) {
        for (size_t w : {4, 3}) {
            SCOPED_TRACE(std::to_string(int(dt)) + " width " + std::to_string(w));
            const size_t e = dtypeInfo(dt).block_bytes;
            if (dt == DType::f32 && w == 3) continue;
            const TensorSpec data = floats(dt, {batch, seq, w}, {2, seq, w}, 1);
            const TensorSpec out{dt, {batch, g, w}, {2, 2, w}, std::vector<uint8_t>(batch * g * w * e)};
            expect({data, indices({batch, g}, idx), out},
                   [](auto& ids) {
                       return StepGatherTiled{.out = ids[2], .data = ids[0], .indices = ids[1], .axis = 1, .batch_dims = 1};
                   },
                   [&] {
                       std::vector<uint8_t> want;
                       for (size_t b = 0; b < batch; ++b)
                           for (size_t k = 0; k < g; ++k) {
                               const size_t row = b * seq + size_t(idx[b * g + k]);
                               want.insert(want.end(), data.bytes.begin() + row * w * e,
                                           data.bytes.begin() + (row + 1) * w * e);
                           }
                       return want;
                   });
        }
    }
    const TensorSpec data = floats(DType::f32, {batch, seq, 4}, {batch, seq, 4}, 1);
    const TensorSpec out{DType::f32, {batch, g, 4}, {batch, g, 4}, std::vector<uint8_t>(batch * g * 16)};
    std::vector<int32_t> bad = idx;
    bad[7] = int32_t(seq);
    expect({data, indices({batch, g}, bad), out},
           [](auto& ids) {
               return StepGatherTiled{.out = ids[2], .data = ids[0], .indices = ids[1], .axis = 1, .batch_dims = 1};
           },
           {}, Error::InvalidArgument);
    expect({data, indices({batch, g}, idx), out},
           [](auto& ids) {
               return StepGatherTiled{.out = ids[2], .data = ids[0], .indices = ids[1], .axis = 2, .batch_dims = 1};
           },
           {}, Error::Unsupported);
}

class SequenceAppend : public DecodeSteps {
protected:
    // Appends new_len tokens per batch at `ends` into a [2, cap, 2, hd]
    // cache split along time; returns the run's status and the cache.
    std::pair<Status, std::vector<uint8_t>> append(DType dt, size_t cap, size_t hd, size_t new_len,
                                                   std::vector<int32_t> ends, std::optional<CachePolicy> policy,
                                                   bool ends_on_gpu = true) {
        const size_t batch = 2, heads = 2;
        const TensorSpec cache{dt, {batch, cap, heads, hd}, {batch, 3, heads, hd}, {}};
        const TensorSpec kv = floats(dt, {batch, new_len, heads, hd}, {batch, new_len, heads, hd}, 1);
        const uint32_t cache_id = tensor(cache, true), kv_id = tensor(kv, true);
        const uint32_t end_id = tensor(indices({batch}, ends), ends_on_gpu);
        if (policy) {
            EXPECT_TRUE(ctx->ctx.store.configureCache({SIZE_MAX, 0}).has_value());
            const SequenceCachePolicy p = *policy == CachePolicy::rolling
                                              ? SequenceCachePolicy::makeRolling({cap})
                                              : SequenceCachePolicy::makeGrowable({cap, 2, 1, 0});
            EXPECT_TRUE(ctx->ctx.store.registerSequenceCachePolicy(cache_id, p).has_value());
        }
        Status r = runStep(true, StepSequenceAppendTiled{.cache = cache_id, .new_kv = kv_id, .end_index = end_id});
        return {r, contents(cache_id, cache)};
    }

    // The expected cache: token l of batch b in slot `slot(b, l)`, others 0.
    static std::vector<uint8_t> expected(DType dt, size_t cap, size_t hd, size_t new_len,
                                         const std::function<size_t(size_t, size_t)>& slot) {
        const size_t e = dtypeInfo(dt).block_bytes, row = 2 * hd * e;
        const TensorSpec kv = floats(dt, {2, new_len, 2, hd}, {2, new_len, 2, hd}, 1);
        std::vector<uint8_t> w(2 * cap * row);
        for (size_t b = 0; b < 2; ++b)
            for (size_t l = 0; l < new_len; ++l)
                std::copy_n(kv.bytes.begin() + (b * new_len + l) * row, row, w.begin() + (b * cap + slot(b, l)) * row);
        return w;
    }
};

// A rolling cache of 8 appended at 7 takes slots 7, 0 and 1; a cache without
// a policy takes positions in place, for word and odd half-float rows.
TEST_F(SequenceAppend, WritesTheSlotsOfEachBatch) {
    auto [r, got] = append(DType::f32, 8, 4, 3, {7, 2}, CachePolicy::rolling);
    ASSERT_TRUE(r.has_value()) << errorName(r.error());
    const size_t ends[2] = {7, 2};
    EXPECT_EQ(got, expected(DType::f32, 8, 4, 3, [&](size_t b, size_t l) { return (ends[b] + l) % 8; }));
    for (size_t hd : {5, 4}) {
        auto [r2, got2] = append(DType::f16, 7, hd, 2, {0, 5}, std::nullopt);
        ASSERT_TRUE(r2.has_value()) << errorName(r2.error());
        const size_t e2[2] = {0, 5};
        EXPECT_EQ(got2, expected(DType::f16, 7, hd, 2, [&](size_t b, size_t l) { return e2[b] + l; })) << hd;
    }
}

// Positions past a cache that does not wrap, and negative positions, fail the
// run as on the CPU instead of dropping tokens; end indices in host memory
// are not served.
TEST_F(SequenceAppend, RefusesWhatTheCacheCannotHold) {
    EXPECT_EQ(append(DType::f32, 8, 4, 3, {7, 2}, std::nullopt).first.error(), Error::InvalidArgument);
    EXPECT_EQ(append(DType::f32, 8, 4, 1, {-1, 2}, std::nullopt).first.error(), Error::InvalidArgument);
    EXPECT_EQ(append(DType::f32, 8, 4, 1, {1, 2}, std::nullopt, false).first.error(), Error::Unsupported);
    // The session stays usable after a refused run.
    auto [r, got] = append(DType::f32, 8, 4, 1, {1, 2}, std::nullopt);
    EXPECT_TRUE(r.has_value());
}

// A growable cache of initial capacity 2 (limit 9) appended to over several
// runs, on the device and on the CPU side by side, single-tile and split
// along time: every run grows it as the CPU does and leaves the same rows, and
// the append that passes the limit fails the same way, the cache kept.
TEST_F(SequenceAppend, GrowsAGrowableCacheAsTheCpuDoes) {
    const size_t batch = 2, heads = 2, hd = 4, new_len = 2;
    const SequenceCachePolicy policy = SequenceCachePolicy::makeGrowable({2, 2, 1, 9});
    ASSERT_TRUE(ctx->ctx.store.configureCache({SIZE_MAX, 0}).has_value());
    const std::vector<std::vector<int32_t>> runs = {{0, 1}, {2, 3}, {5, 4}, {7, 6}, {8, 7}};
    for (size_t time_tile : {2, 1}) {
        SCOPED_TRACE(time_tile == 2 ? "one tile" : "split along time");
        const TensorSpec cache{DType::f32, {batch, 2, heads, hd}, {batch, time_tile, heads, hd}, {}};
        uint32_t ids[2];
        for (bool on_gpu : {true, false}) {
            ids[on_gpu] = tensor(cache, on_gpu);
            ASSERT_TRUE(ctx->ctx.store.registerSequenceCachePolicy(ids[on_gpu], policy).has_value());
        }
        for (size_t run = 0; run < runs.size(); ++run) {
            SCOPED_TRACE(run);
            const TensorSpec kv =
                floats(DType::f32, {batch, new_len, heads, hd}, {batch, new_len, heads, hd}, float(100 * run));
            Error err[2];
            std::vector<uint8_t> got[2];
            for (bool on_gpu : {true, false}) {
                const uint32_t kv_id = tensor(kv, on_gpu), end_id = tensor(indices({batch}, runs[run]), on_gpu);
                const Status r =
                    runStep(on_gpu, StepSequenceAppendTiled{.cache = ids[on_gpu], .new_kv = kv_id, .end_index = end_id});
                err[on_gpu] = r ? Error{} : r.error();
                const TensorMeta m = *ctx->ctx.store.tensorStore().meta(ids[on_gpu]);
                got[on_gpu] = contents(ids[on_gpu], {DType::f32, {batch, m.shape[1], heads, hd}, {}, {}});
            }
            EXPECT_EQ(err[1], err[0]);
            EXPECT_EQ(got[1], got[0]);
            EXPECT_EQ(err[1], run + 1 < runs.size() ? Error{} : Error::InvalidArgument) << errorName(err[1]);
        }
        EXPECT_EQ(ctx->ctx.store.tensorStore().meta(ids[1])->shape[1], 9u);
    }
}

// Rotary embedding over tiles of batch and length against a double reference
// whose frequencies follow the CPU's repeated multiplication; the device
// raises the step to a power, which the tolerance allows for (angles here
// stay below 40 radians). Partial rotation copies the unrotated pairs and the
// last element of an odd head.
TEST_F(DecodeSteps, RotaryEmbedding) {
    struct Case {
        const char* name;
        DType dt;
        size_t hd;
        float proportion;
        double tol;
    };
    const Case cases[] = {
        {"half of 64 rotated", DType::f32, 64, 0.5f, 1e-4},
        {"odd head of 7 in f16", DType::f16, 7, 1.0f, 2e-3},
        {"full head of 8", DType::f32, 8, 1.0f, 1e-4},
    };
    const std::vector<int32_t> pos = {0, 3, 17, 1, 30, 9};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Shape s{2, 3, 2, c.hd}, t{1, 2, 2, c.hd};
        std::vector<float> v(elemCount(s));
        for (size_t i = 0; i < v.size(); ++i) v[i] = float((i * 37) % 23) / 11.0f - 1.0f;
        const TensorSpec x{c.dt, s, t, c.dt == DType::f16 ? halves(v) : bytesOf(v)};
        const TensorSpec positions{DType::i32, {2, 3}, {1, 2}, bytesOf(pos)};
        const TensorSpec out{c.dt, s, t, {}};
        const float base = 10000.0f, scale = 0.5f;
        const Outcome o = runOn(true, {x, positions}, {out}, [&](auto& ids) {
            return StepRoPE1DTiled{.out = ids[2], .x = ids[0], .positions = ids[1], .base_frequency = base,
                                   .scale_factor = scale, .rope_proportion = c.proportion};
        });
        ASSERT_EQ(o.error, Error{});
        const size_t half = c.hd / 2, pairs = size_t(std::floor(c.proportion * float(half)));
        const float step = float(std::pow(double(base), double(-2.0f / float(c.hd))));
        size_t bad = 0;
        for (size_t row = 0; row < 2 * 3 * 2; ++row) {
            float freq = scale;
            std::vector<double> want(c.hd);
            for (size_t h = 0; h < c.hd; ++h) want[h] = elemAt(c.dt, x.bytes, row * c.hd + h);
            for (size_t i = 0; i < pairs; ++i, freq *= step) {
                const double a = double(pos[row / 2]) * double(freq);
                const double l = want[i], r = want[half + i];
                want[i] = l * std::cos(a) - r * std::sin(a);
                want[half + i] = l * std::sin(a) + r * std::cos(a);
            }
            for (size_t h = 0; h < c.hd; ++h) {
                const double g = elemAt(c.dt, o.outs[0], row * c.hd + h);
                if (!close(g, want[h], c.tol) && bad++ < 4)
                    ADD_FAILURE() << "row " << row << " element " << h << ": gpu " << g << ", want " << want[h];
            }
        }
    }
    const TensorSpec x = floats(DType::f32, {1, 1, 1, 4}, {1, 1, 1, 4}, 1);
    const Outcome refused = runOn(true, {x, indices({1, 1}, {2})}, {{DType::f32, {1, 1, 1, 4}, {1, 1, 1, 4}, {}}},
                                  [](auto& ids) {
                                      return StepRoPE1DTiled{.out = ids[2], .x = ids[0], .positions = ids[1],
                                                             .base_frequency = 0.0f, .scale_factor = 1.0f,
                                                             .rope_proportion = 1.0f};
                                  });
    EXPECT_EQ(refused.error, Error::InvalidArgument) << "a base frequency of 0, as on the CPU";
}

// A q8_0 table dequantizes into f32 rows at every width the CPU serves
// (whole 32-value blocks): an odd block count puts every other block, and
// every other row, at a half-word; tables split into tiles along the rows.
TEST_F(DecodeSteps, GatherRowsFromQ8Table) {
    struct Case {
        size_t d, tile_rows;
    } cases[] = {{128, 5}, {96, 5}, {32, 5}, {96, 2}, {160, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.d) + " in tiles of " + std::to_string(c.tile_rows) + " rows");
        const size_t v = 5, d = c.d, blocks = d / 32;
        std::vector<uint8_t> table;
        std::vector<float> rows;
        for (size_t r = 0; r < v; ++r)
            for (size_t k = 0; k < blocks; ++k) {
                const uint16_t scale = f32ToF16(0.25f + 0.125f * float(r * blocks + k));
                table.push_back(uint8_t(scale));
                table.push_back(uint8_t(scale >> 8));
                for (size_t q = 0; q < 32; ++q) {
                    const int8_t val = int8_t(int(q * 9 + r * 5 + k) % 255 - 127);
                    table.push_back(uint8_t(val));
                    rows.push_back(f16ToF32(scale) * float(val));
                }
            }
        auto id = ctx->ctx.store.createTiledTensor(DType::q8_0, Shape{v, d}, Shape{c.tile_rows, d}, {64, 1, true});
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(ctx->ctx.store.writeFromPackedQuant(*id, table).has_value());
        ASSERT_TRUE(ctx->ctx.store
                        .moveTensor(*id, deviceRefFor(0), device().backend.devmem.iface(), Shape{c.tile_rows, d}, 64)
                        .has_value());
        const std::vector<int32_t> idx = {4, 0, 2, 3};
        const uint32_t ix = tensor(indices({2, 2}, idx), true);
        const TensorSpec out{DType::f32, {2, 2, d}, {1, 2, d}, {}};
        const uint32_t o = tensor(out, true);
        Status r = runStep(true, StepGatherRowsTiled{.out = o, .table = *id, .indices = ix});
        ASSERT_TRUE(r.has_value()) << errorName(r.error());
        std::vector<float> want;
        for (int32_t s : idx) want.insert(want.end(), rows.begin() + s * d, rows.begin() + (s + 1) * d);
        EXPECT_EQ(contents(o, out), bytesOf(want));
    }
}

// The same programs on the CPU executors: equal results, and the same
// InvalidArgument for indices outside the table, buffer or sequence.
TEST_F(DecodeSteps, MatchTheCpu) {
    const TensorSpec table = floats(DType::f32, {7, 4}, {3, 4}, 1);
    const TensorSpec rows_out{DType::f32, {2, 3, 4}, {1, 3, 4}, {}};
    const TensorSpec data = floats(DType::f16, {3, 6, 5}, {3, 6, 5}, 1);
    const TensorSpec gathered{DType::f16, {3, 2, 5}, {3, 2, 5}, {}};
    const TensorSpec buf = floats(DType::f32, {5, 6}, {5, 6}, 1), src = floats(DType::f32, {1, 6}, {1, 6}, 100);
    const Shape rs{2, 3, 2, 8};
    const TensorSpec rx = floats(DType::f32, rs, rs, -20), rout{DType::f32, rs, rs, {}};
    for (int32_t bad : {0, 1}) {
        SCOPED_TRACE(bad ? "an index out of range" : "indices in range");
        matchCpu({table, indices({2, 3}, {6, 0, 3, 3, 5, bad ? 7 : 1})}, {rows_out},
                 [](auto& ids) { return StepGatherRowsTiled{.out = ids[2], .table = ids[0], .indices = ids[1]}; },
                 0);
        matchCpu({data, indices({3, 2}, {5, 0, 2, 2, bad ? -1 : 4, 1})}, {gathered},
                 [](auto& ids) {
                     return StepGatherTiled{.out = ids[2], .data = ids[0], .indices = ids[1], .axis = 1, .batch_dims = 1};
                 },
                 0);
        const std::vector<uint32_t> ids = {tensor(src, true), tensor(indices({1}, {bad ? 5 : 2}), true), tensor(buf, true)};
        const std::vector<uint32_t> host = {tensor(src, false), tensor(indices({1}, {bad ? 5 : 2}), false),
                                            tensor(buf, false)};
        const Status g = runStep(true, StepScatterRow{.buf = ids[2], .idx = ids[1], .src = ids[0]});
        const Status c = runStep(false, StepScatterRow{.buf = host[2], .idx = host[1], .src = host[0]});
        EXPECT_EQ(g ? Error{} : g.error(), c ? Error{} : c.error());
        EXPECT_EQ(contents(ids[2], buf), contents(host[2], buf));
    }
    matchCpu({rx, indices({2, 3}, {0, 5, 9, 2, 31, 7})}, {rout},
             [](auto& ids) {
                 return StepRoPE1DTiled{.out = ids[2], .x = ids[0], .positions = ids[1], .base_frequency = 500.0f,
                                        .scale_factor = 1.0f, .rope_proportion = 0.75f};
             },
             1e-4);
}
