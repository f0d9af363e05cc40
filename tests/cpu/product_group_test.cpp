// Products of one activation run together: which later products a step
// takes along, and that a program run so gives the bits of one thread.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "backend/cpu/product_siblings.h"
#include "storage/half.h"
#include "cpu_fixture.h"

using namespace tazu;
using namespace tazu::test;

namespace {

constexpr size_t kK = 64, kN = 128;

// The operands of the programs: a decoding step's (one row by q8_0
// weights) or an f16 prompt's ([1, 40, K] by f16 weights, rows in tiles of
// 16).
struct Operands {
    uint32_t a = 0, a2 = 0, u = 0, v = 0;
    uint32_t ws[5] = {}, cs[5] = {};
};

class ProductGroupTest : public CpuTest {
protected:
    Operands make(bool prompt) {
        Operands o;
        const size_t m = prompt ? 40 : 1;
        const Sizes a_shape = prompt ? Sizes{1, m, kK} : Sizes{1, kK}, a_tile = prompt ? Sizes{1, 16, 32} : Sizes{1, 32};
        const Sizes c_shape = prompt ? Sizes{1, m, kN} : Sizes{1, kN}, c_tile = prompt ? Sizes{1, 16, 32} : Sizes{1, 32};
        const auto activation = [&](Sizes shape, Sizes tile, std::vector<float> values) {
            return prompt ? f16(shape, tile, values) : f32(shape, tile, values);
        };
        o.a = activation(a_shape, a_tile, iota(m * kK, -20.0f));
        o.a2 = activation(a_shape, a_tile, iota(m * kK, 3.0f));
        for (uint32_t& w : o.ws) w = prompt ? f16({kK, kN}, {32, 32}, halfWeights()) : q8({kK, kN}, {32, 32});
        const std::vector<float> zeros(m * kN, 0.0f);
        for (uint32_t& c : o.cs) c = activation(c_shape, c_tile, zeros);
        o.u = activation(c_shape, c_tile, zeros);
        o.v = activation(c_shape, c_tile, zeros);
        return o;
    }

    // A q8_0 weight blocked along K: scales of 1/64, random integers.
    uint32_t q8(Sizes shape, Sizes tile) {
        auto id = mgr.createTiledTensor(DType::q8_0, shape, tile, {64, 0});
        EXPECT_TRUE(id.has_value());
        std::vector<uint8_t> bytes(shape[0] / 32 * shape[1] * 34);
        std::mt19937 rng{*id};
        for (size_t blk = 0; blk < bytes.size() / 34; ++blk) {
            bytes[blk * 34] = 0x00, bytes[blk * 34 + 1] = 0x24;  // f16 1/64
            for (size_t i = 2; i < 34; ++i) bytes[blk * 34 + i] = uint8_t(rng());
        }
        EXPECT_TRUE(mgr.writeFromPackedQuant(*id, bytes));
        return id.value_or(0);
    }

    std::vector<float> halfWeights() {
        std::vector<float> w(kK * kN);
        std::mt19937 rng{uint32_t(w.size() + ++weights_made)};
        for (float& x : w) x = float(int(rng() % 129) - 64) / 64.0f;
        return w;
    }

    uint32_t f16(Sizes shape, Sizes tile, const std::vector<float>& values) {
        auto id = mgr.createTiledTensor(DType::f16, shape, tile, {64, 0});
        EXPECT_TRUE(id.has_value());
        std::vector<uint16_t> halves(values.size());
        for (size_t i = 0; i < values.size(); ++i) halves[i] = f32ToF16(values[i]);
        EXPECT_TRUE(mgr.writeFromPackedScalar(
            *id, {reinterpret_cast<const uint8_t*>(halves.data()), halves.size() * sizeof(uint16_t)}));
        return id.value_or(0);
    }

    // A tensor's elements as stored, in packed order.
    std::vector<uint8_t> bytesOf(uint32_t id) {
        const TiledTensor* t = *mgr.getConst(id);
        size_t n = t->dtype == DType::f16 ? 2 : 4;
        for (size_t d : t->shape) n *= d;
        std::vector<uint8_t> out(n);
        EXPECT_TRUE(mgr.readToPackedScalar(id, out));
        return out;
    }

    static Step mm(uint32_t c, uint32_t x, uint32_t w) { return StepMatMulTiled{c, x, w, 1.0f, 0.0f}; }
    static Step relu(uint32_t out, uint32_t x) { return StepUnaryTiled{out, x, UnaryOp::relu}; }

    std::vector<size_t> group(const std::vector<Step>& steps, std::vector<uint32_t> outputs = {}) {
        std::vector<PlacedStep> list;
        for (const Step& s : steps) list.push_back(placed(s));
        const ProductGroup g = productGroup(mgr.tensorStore(), list, outputs, 0);
        return std::vector<size_t>(g.at, g.at + g.count);
    }

    uint32_t weights_made = 0;
};

}  // namespace

// A later product joins when nothing between writes what it reads or
// writes, or reads what it writes, compared by storage; at most four; no
// program output; control flow ends the search.
TEST_F(ProductGroupTest, LaterProductsJoinOnlyWhenNothingBetweenMeetsThem) {
    const auto [a, a2, u, v, ws, cs] = make(false);
    const uint32_t* w = ws;
    const uint32_t* c = cs;
    using V = std::vector<size_t>;
    EXPECT_EQ(group({mm(c[0], a, w[0]), relu(u, c[0]), mm(c[1], a, w[1]), mm(c[2], a, w[2])}), (V{0, 2, 3}));
    EXPECT_EQ(group({mm(c[0], a, w[0]), mm(c[1], a, w[1]), mm(c[2], a, w[2]), mm(c[3], a, w[3]), mm(c[4], a, w[4])}),
              (V{0, 1, 2, 3}));
    // Another A, or A written between.
    EXPECT_EQ(group({mm(c[0], a, w[0]), mm(c[1], a2, w[1])}), (V{0}));
    EXPECT_EQ(group({mm(c[0], a, w[0]), StepCopyTiled{a, a2}, mm(c[1], a, w[1])}), (V{0}));
    // The product feeding the next one's A is not a sibling either.
    EXPECT_EQ(group({mm(c[0], a, w[0]), mm(c[1], c[0], w[1])}), (V{0}));
    // A program output, or a transfer between.
    EXPECT_EQ(group({mm(c[0], a, w[0]), mm(c[1], a, w[1]), mm(c[2], a, w[2])}, {c[1]}), (V{0, 2}));
    EXPECT_EQ(group({mm(c[0], a, w[0]), StepTransfer{u, c[0], {}, {}}, mm(c[1], a, w[1])}), (V{0}));

    // u shares c[1]'s storage (a view, a workspace slot): a step between
    // that writes or reads u keeps the product in place, and so does a
    // sibling writing the same bytes.
    ASSERT_TRUE(mgr.aliasTensorBacking(u, c[1]));
    EXPECT_EQ(group({mm(c[0], a, w[0]), relu(u, c[0]), mm(c[1], a, w[1])}), (V{0}));
    EXPECT_EQ(group({mm(c[0], a, w[0]), relu(v, u), mm(c[1], a, w[1])}), (V{0}));
    EXPECT_EQ(group({mm(c[0], a, w[0]), mm(u, a, w[2]), mm(c[1], a, w[1])}), (V{0, 1}));
}

// Programs whose products may or may not join, at one thread and over a
// pool, top level and in a Loop body, for a decoding step and an f16
// prompt: every output bit for bit the same.
TEST_F(ProductGroupTest, GroupedProgramsGiveTheBitsOfOneThread) {
    for (const bool prompt : {false, true}) {
        const auto [a, a2, u, v, ws, cs] = make(prompt);
        const uint32_t* w = ws;
        const uint32_t* c = cs;
        // The last runs with u sharing c[1]'s storage: the product of c[1] must
        // come after the step writing u, and v read it.
        const std::vector<std::vector<Step>> programs = {
            {mm(c[0], a, w[0]), relu(u, c[0]), mm(c[1], a, w[1]), mm(c[2], a, w[2])},
            {mm(c[0], a, w[0]), mm(c[1], a, w[1]), mm(c[2], a, w[2]), mm(c[3], a, w[3]), mm(c[4], a, w[4])},
            {mm(c[0], a, w[0]), StepCopyTiled{a, a2}, mm(c[1], a, w[1]), relu(u, c[1])},
            {mm(c[0], a, w[0]), relu(u, c[0]), mm(c[1], a, w[1]), relu(v, u)},
        };
        const std::vector<uint8_t> a_start = bytesOf(a);
        for (size_t p = 0; p < programs.size(); ++p) {
            if (p + 1 == programs.size()) ASSERT_TRUE(mgr.aliasTensorBacking(u, c[1]));
            for (const bool in_loop : {false, true}) {
                std::vector<std::vector<uint8_t>> first;
                for (size_t threads : {1, 2, 4}) {
                    if (backend) backend->deinit();
                    prog.deinit();
                    prog = ExecutableProgram(alloc);
                    initBackend(threads);
                    ASSERT_TRUE(mgr.writeFromPackedScalar(a, a_start));
                    if (in_loop) {
                        const uint32_t body = block(programs[p]);
                        top(StepLoop::make(1, {}, {}, body, {}, {}, false).value());
                    } else {
                        for (const Step& s : programs[p]) top(s);
                    }
                    ASSERT_TRUE(run()) << "program " << p << ", " << threads << " threads";
                    std::vector<std::vector<uint8_t>> got;
                    for (uint32_t t : {c[0], c[1], c[2], c[3], c[4], v}) got.push_back(bytesOf(t));
                    if (p + 1 < programs.size()) got.push_back(bytesOf(u));  // else c[1]'s bytes
                    if (first.empty()) first = got;
                    EXPECT_EQ(got, first) << (prompt ? "f16 prompt, " : "decoding, ") << "program " << p
                                          << (in_loop ? " in a loop" : "") << ", " << threads << " threads";
                }
            }
        }
    }
}
