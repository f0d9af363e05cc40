// Whole programs on the CPU: graphs made with the builder, compiled for the
// CPU target, run through a CPU session at one, two and several threads and
// compared with double-precision references computed here. Every run goes
// through a counting store, so a tile lent and never given back shows.
//
// Inputs are multiples of 1/8 in [-1, 1]: exact in f16, and the products and
// sums of the smaller cases are exact in f32, so a wrong tile, edge or index
// shows as a gross error while rounding stays within a tight allowance.
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/cpu/cpu_backend.h"
#include "cpu_fixture.h"
#include "graph/builder.h"
#include "graph/compile/compile.h"
#include "graph/tiling_defaults.h"
#include "storage/half.h"
#include "storage/storage_manager.h"

namespace tazu::test {
namespace {

constexpr size_t kThreadCounts[] = {1, 2, 3, 8};

// ---- host references ---------------------------------------------------------------

// A value as the reference sees it. `mag` bounds, per element, the sum of the
// magnitudes of the terms behind it; the rounding allowance scales with it.
struct Ref {
    Sizes shape;
    std::vector<double> v;
    std::vector<double> mag;
    DType dtype = DType::f32;

    size_t count() const {
        size_t n = 1;
        for (size_t d : shape) n *= d;
        return n;
    }
    static Ref zeros(Sizes shape, DType dt) {
        Ref r{shape, {}, {}, dt};
        r.v.assign(r.count(), 0.0);
        r.mag.assign(r.count(), 0.0);
        return r;
    }
};

Sizes stridesOf(const Sizes& shape) {
    Sizes s(shape.size(), 1);
    for (size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
    return s;
}

Sizes unravel(size_t flat, const Sizes& shape) {
    Sizes idx(shape.size());
    for (size_t i = shape.size(); i-- > 0;) {
        idx[i] = flat % shape[i];
        flat /= shape[i];
    }
    return idx;
}

size_t ravel(const Sizes& idx, const Sizes& shape) {
    size_t flat = 0;
    for (size_t i = 0; i < shape.size(); ++i) flat = flat * shape[i] + idx[i];
    return flat;
}

// C = alpha·A·B (or A·Bᵀ with B stored [N, K]); A's batch axes broadcast
// against B's right-aligned ones, as the graph does; an A of lower rank is
// first padded with leading 1s, as the builder does.
Ref refMatMul(Ref a, const Ref& b, double alpha, bool nt, DType out_dt) {
    while (!nt && a.shape.size() < b.shape.size()) a.shape.insert(a.shape.begin(), 1);
    const size_t r = a.shape.size(), rb = b.shape.size();
    const size_t m = a.shape[r - 2], k = a.shape[r - 1];
    const size_t n = nt ? b.shape[0] : b.shape[rb - 1];
    Sizes out;
    const size_t lag = r - rb;
    for (size_t i = 0; i + 2 < r; ++i) {
        const size_t da = a.shape[i], db = nt || i < lag ? 1 : b.shape[i - lag];
        out.push_back(std::max(da, db));
    }
    out.push_back(m);
    out.push_back(n);
    Ref c = Ref::zeros(out, out_dt);
    const Sizes a_batch(a.shape.begin(), a.shape.end() - 2);
    const Sizes b_batch(b.shape.begin(), b.shape.end() - 2);
    size_t batches = 1;
    for (size_t i = 0; i + 2 < r; ++i) batches *= out[i];
    for (size_t bi = 0; bi < batches; ++bi) {
        Sizes bidx = unravel(bi, Sizes(out.begin(), out.end() - 2));
        Sizes ai(bidx), bj;
        for (size_t i = 0; i < ai.size(); ++i)
            if (a_batch[i] == 1) ai[i] = 0;
        if (!nt)
            for (size_t i = lag; i + 2 < r; ++i) bj.push_back(b_batch[i - lag] == 1 ? 0 : bidx[i]);
        const size_t a_off = (a_batch.empty() ? 0 : ravel(ai, a_batch)) * m * k;
        const size_t b_off = (b_batch.empty() || nt ? 0 : ravel(bj, b_batch)) * k * n;
        for (size_t i = 0; i < m; ++i)
            for (size_t j = 0; j < n; ++j) {
                double s = 0, g = 0;
                for (size_t kk = 0; kk < k; ++kk) {
                    const size_t ia = a_off + i * k + kk;
                    const size_t ib = nt ? j * k + kk : b_off + kk * n + j;
                    s += a.v[ia] * b.v[ib];
                    g += a.mag[ia] * b.mag[ib];
                }
                c.v[(bi * m + i) * n + j] = alpha * s;
                c.mag[(bi * m + i) * n + j] = std::abs(alpha) * g;
            }
    }
    return c;
}

Ref refReshape(Ref a, Sizes shape) {
    a.shape = std::move(shape);
    return a;
}

Ref refTranspose(const Ref& a) {
    const size_t r = a.shape[0], c = a.shape[1];
    Ref o = Ref::zeros({c, r}, a.dtype);
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < c; ++j) {
            o.v[j * r + i] = a.v[i * c + j];
            o.mag[j * r + i] = a.mag[i * c + j];
        }
    return o;
}

Ref refSlice(const Ref& a, const Sizes& starts, const Sizes& lens) {
    Ref o = Ref::zeros(lens, a.dtype);
    for (size_t f = 0; f < o.count(); ++f) {
        Sizes idx = unravel(f, lens);
        for (size_t i = 0; i < idx.size(); ++i) idx[i] += starts[i];
        const size_t src = ravel(idx, a.shape);
        o.v[f] = a.v[src];
        o.mag[f] = a.mag[src];
    }
    return o;
}

Ref refConcat(const std::vector<Ref>& xs, size_t axis) {
    Sizes shape = xs[0].shape;
    shape[axis] = 0;
    for (const Ref& x : xs) shape[axis] += x.shape[axis];
    Ref o = Ref::zeros(shape, xs[0].dtype);
    size_t base = 0;
    for (const Ref& x : xs) {
        for (size_t f = 0; f < x.count(); ++f) {
            Sizes idx = unravel(f, x.shape);
            idx[axis] += base;
            const size_t dst = ravel(idx, shape);
            o.v[dst] = x.v[f];
            o.mag[dst] = x.mag[f];
        }
        base += x.shape[axis];
    }
    return o;
}

// Sum or mean over every element (shape [1]) or over one axis, which the
// result drops (a rank-1 input gives [1]).
Ref refReduce(const Ref& a, ReduceOp op, std::optional<size_t> axis) {
    const bool mean = op == ReduceOp::mean;
    if (!axis) {
        Ref o = Ref::zeros({1}, a.dtype);
        for (size_t f = 0; f < a.count(); ++f) o.v[0] += a.v[f], o.mag[0] += a.mag[f];
        if (mean) o.v[0] /= double(a.count()), o.mag[0] /= double(a.count());
        return o;
    }
    Sizes shape;
    for (size_t i = 0; i < a.shape.size(); ++i)
        if (i != *axis) shape.push_back(a.shape[i]);
    if (shape.empty()) shape.push_back(1);
    Ref o = Ref::zeros(shape, a.dtype);
    for (size_t f = 0; f < a.count(); ++f) {
        Sizes idx = unravel(f, a.shape);
        idx.erase(idx.begin() + ptrdiff_t(*axis));
        const size_t dst = idx.empty() ? 0 : ravel(idx, shape);
        o.v[dst] += a.v[f];
        o.mag[dst] += a.mag[f];
    }
    if (mean)
        for (size_t f = 0; f < o.count(); ++f) o.v[f] /= double(a.shape[*axis]), o.mag[f] /= double(a.shape[*axis]);
    return o;
}

// ---- graph and reference side by side ------------------------------------------------

// A graph value with its reference. `tensor` is set for inputs, whose data a
// test may rewrite between runs.
struct Val {
    uint32_t id = 0;
    Ref ref;
    std::optional<uint32_t> tensor;
};

// Builds graph nodes and computes their references in one go. With `build`
// off only references are computed (loop bodies are replayed that way).
class Dsl {
public:
    Dsl(Builder& b, StorageManager& mgr) : b_(b), mgr_(mgr) {}

    bool build = true;

    // An input tensor (a graph parameter) filled with multiples of 1/8 in
    // [-1, 1]; tiled by the CPU's default unless `tile` is given.
    Val input(DType dt, Sizes shape, Sizes tile = {}) {
        Val x;
        x.ref = Ref::zeros(shape, dt);
        for (double& e : x.ref.v) {
            seed_ = seed_ * 1664525u + 1013904223u;
            e = double(int32_t(seed_ >> 8) % 9) / 8.0;
        }
        for (size_t f = 0; f < x.ref.count(); ++f) x.ref.mag[f] = std::abs(x.ref.v[f]);
        x.tensor = makeTensor(dt, shape, tile);
        write(*x.tensor, x.ref);
        x.id = param(*x.tensor, dt, shape);
        return x;
    }
    Val inputI32(Sizes shape, const std::vector<int32_t>& values) {
        Val x;
        x.ref = Ref::zeros(shape, DType::i32);
        for (size_t i = 0; i < values.size(); ++i) x.ref.v[i] = values[i];
        x.tensor = makeTensor(DType::i32, shape, {});
        write(*x.tensor, x.ref);
        x.id = param(*x.tensor, DType::i32, shape);
        return x;
    }
    // Rewrites an input's data (and its reference).
    void set(Val& x, const std::vector<double>& values) {
        x.ref.v = values;
        for (size_t f = 0; f < values.size(); ++f) x.ref.mag[f] = std::abs(values[f]);
        write(*x.tensor, x.ref);
    }

    Val matmul(const Val& a, const Val& b, float alpha = 1.0f) {
        return node(refMatMul(a.ref, b.ref, alpha, false, a.ref.dtype),
                    [&] { return b_.matmul(a.id, b.id, alpha, 0); });
    }
    Val matmulNT(const Val& a, const Val& b, float alpha = 1.0f) {
        return node(refMatMul(a.ref, b.ref, alpha, true, DType::f32),
                    [&] { return b_.matmulNT(a.id, b.id, alpha, 0); });
    }
    Val reshape(const Val& a, Sizes shape) {
        std::vector<uint64_t> s(shape.begin(), shape.end());
        return node(refReshape(a.ref, shape), [&] { return b_.reshape(a.id, s); });
    }
    Val unsqueeze(const Val& a, int32_t axis) {
        Sizes s = a.ref.shape;
        s.insert(s.begin() + axis, 1);
        return node(refReshape(a.ref, s), [&] { return b_.unsqueeze(a.id, axis); });
    }
    Val squeeze(const Val& a, int32_t axis) {
        Sizes s = a.ref.shape;
        s.erase(s.begin() + axis);
        return node(refReshape(a.ref, s), [&] { return b_.squeeze(a.id, axis); });
    }
    Val transpose(const Val& a) { return node(refTranspose(a.ref), [&] { return b_.transpose2d(a.id); }); }
    Val slice(const Val& a, Sizes starts, Sizes lens) {
        std::vector<uint64_t> st(starts.begin(), starts.end()), ln(lens.begin(), lens.end());
        return node(refSlice(a.ref, starts, lens), [&] { return b_.slice(a.id, st, ln); });
    }
    Val concat(const std::vector<Val>& xs, int32_t axis) {
        std::vector<Ref> refs;
        std::vector<uint32_t> ids;
        for (const Val& x : xs) refs.push_back(x.ref), ids.push_back(x.id);
        const size_t ax = axis < 0 ? size_t(int32_t(xs[0].ref.shape.size()) + axis) : size_t(axis);
        return node(refConcat(refs, ax), [&] { return b_.concat(ids, axis); });
    }
    Val reduce(const Val& a, ReduceOp op, std::optional<int32_t> axis = std::nullopt) {
        std::optional<size_t> ax;
        if (axis) ax = *axis < 0 ? size_t(int32_t(a.ref.shape.size()) + *axis) : size_t(*axis);
        return node(refReduce(a.ref, op, ax),
                    [&] { return axis ? b_.reduceAxis(op, a.id, *axis) : b_.reduce(op, a.id); });
    }

    Builder& builder() { return b_; }

private:
    template <class F>
    Val node(Ref ref, F&& add) {
        Val out{0, std::move(ref), std::nullopt};
        if (!build) return out;
        Result<uint32_t> r = add();
        if (!r) ADD_FAILURE() << "builder refused a node: " << errorName(r.error());
        out.id = r.value_or(0);
        return out;
    }

    uint32_t makeTensor(DType dt, const Sizes& shape, Sizes tile) {
        if (tile.empty()) {
            tile.resize(shape.size());
            EXPECT_TRUE(fillDefaultTileShape(mgr_.cpu_policy, dt, shape, tile));
        }
        auto id = mgr_.createTiledTensor(dt, shape, tile, {64, 0});
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }
    uint32_t param(uint32_t tensor, DType dt, const Sizes& shape) {
        TensorHandle h{&mgr_, tensor, dt, uint8_t(shape.size()), {}};
        for (size_t i = 0; i < shape.size(); ++i) h.shape_mem[i] = shape[i];
        auto v = b_.param(h);
        EXPECT_TRUE(v.has_value());
        return v.value_or(0);
    }
    void write(uint32_t tensor, const Ref& r) {
        std::vector<uint8_t> bytes;
        auto append = [&](const auto& x) {
            const auto* p = reinterpret_cast<const uint8_t*>(&x);
            bytes.insert(bytes.end(), p, p + sizeof x);
        };
        for (double e : r.v) {
            if (r.dtype == DType::f32) append(float(e));
            else if (r.dtype == DType::f16) append(f32ToF16(float(e)));
            else append(int32_t(e));
        }
        EXPECT_TRUE(mgr_.writeFromPackedScalar(tensor, bytes));
    }

    Builder& b_;
    StorageManager& mgr_;
    uint32_t seed_ = 12345;
};

// ---- compile and run -------------------------------------------------------------------

bool hasStep(const ExecutableProgram& p, StepTag tag) {
    for (const PlacedStep& s : p.steps)
        if (s.op.tag == tag) return true;
    for (const Block& b : p.blocks)
        for (const PlacedStep& s : b.steps)
            if (s.op.tag == tag) return true;
    return false;
}

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd() : alloc(pageAllocator()), mgr(alloc), b(alloc, mgr), g(b, mgr) {
        mgr.cpu_policy = TilePolicy::cpuDefault();
    }
    ~EndToEnd() override {
        prog.deinit();
        b.deinit();
        mgr.deinit();
        EXPECT_EQ(alloc.liveBlocks(), 0) << "allocator blocks leaked";
    }

    // Marks the outputs and compiles the graph for the CPU.
    void compile(const std::vector<Val>& outs) {
        std::vector<uint32_t> ids;
        for (const Val& o : outs) ids.push_back(o.id);
        ASSERT_TRUE(b.graph.setOutputs(ids));
        auto r = compileGraph(alloc, &b.graph, mgr, Target::init(TilePolicy::cpuDefault(), kHostDevice));
        ASSERT_TRUE(r.has_value()) << "compile: " << errorName(r.error());
        prog = std::move(*r);
        ASSERT_EQ(prog.outputs.size(), outs.size());
    }

    // Runs the program `rounds` times on a fresh backend of each thread count,
    // through a session over a counting store. Before each round `prepare`
    // may rewrite inputs; it returns the expected outputs. Outputs are filled
    // with NaN before every run, so each run must write all of them.
    void runEverywhere(size_t rounds, const std::function<std::vector<Ref>(size_t)>& prepare) {
        for (size_t threads : kThreadCounts) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            auto cpu = CpuBackend::initWithProbe(alloc, threads, hostProbe());
            ASSERT_TRUE(cpu.has_value());
            CountingStore rec(mgr.tensorStore());
            auto session = cpu->backend().createSession(rec.store());
            ASSERT_TRUE(session.has_value());
            for (size_t round = 0; round < rounds; ++round) {
                SCOPED_TRACE("round " + std::to_string(round));
                const std::vector<Ref> want = prepare(round);
                ASSERT_EQ(want.size(), prog.outputs.size());
                for (size_t i = 0; i < want.size(); ++i) poison(prog.outputs[i], want[i]);
                const long lends_before = rec.lends();
                const Status st = session->execute(prog);
                ASSERT_TRUE(st) << "execute: " << errorName(st.error());
                EXPECT_EQ(rec.outstanding(), 0) << "tiles lent and not given back";
                EXPECT_EQ(rec.badReleases(), 0);
                EXPECT_GT(rec.lends(), lends_before);
                for (size_t i = 0; i < want.size(); ++i) {
                    SCOPED_TRACE("output " + std::to_string(i));
                    check(prog.outputs[i], want[i]);
                }
            }
            session->deinit();
            cpu->deinit();
        }
    }
    void runEverywhere(const std::vector<Val>& outs) {
        std::vector<Ref> want;
        for (const Val& o : outs) want.push_back(o.ref);
        runEverywhere(2, [&](size_t) { return want; });
    }

    void poison(uint32_t id, const Ref& want) {
        const size_t elem = want.dtype == DType::f16 ? 2 : 4;
        std::vector<uint8_t> bytes(want.count() * elem, 0xFF);
        ASSERT_TRUE(mgr.writeFromPackedScalar(id, bytes));
    }

    void check(uint32_t id, const Ref& want) {
        const TiledTensor* t = *mgr.getConst(id);
        ASSERT_EQ(Sizes(t->shape.begin(), t->shape.end()), want.shape);
        ASSERT_EQ(t->dtype, want.dtype);
        const size_t n = want.count();
        std::vector<double> got(n);
        if (want.dtype == DType::f16) {
            std::vector<uint16_t> h(n);
            ASSERT_TRUE(mgr.readToPackedScalar(id, {reinterpret_cast<uint8_t*>(h.data()), n * 2}));
            for (size_t i = 0; i < n; ++i) got[i] = f16ToF32(h[i]);
        } else if (want.dtype == DType::i32) {
            std::vector<int32_t> v(n);
            ASSERT_TRUE(mgr.readToPackedScalar(id, {reinterpret_cast<uint8_t*>(v.data()), n * 4}));
            for (size_t i = 0; i < n; ++i) got[i] = v[i];
        } else {
            std::vector<float> v(n);
            ASSERT_TRUE(mgr.readToPackedScalar(id, {reinterpret_cast<uint8_t*>(v.data()), n * 4}));
            for (size_t i = 0; i < n; ++i) got[i] = v[i];
        }
        size_t bad = 0;
        for (size_t i = 0; i < n; ++i) {
            const double rel = want.dtype == DType::f16 ? 1.0 / 1024 : 0.0;
            const double tol = 1e-5 * want.mag[i] + rel * std::abs(want.v[i]) + 1e-30;
            if (std::abs(got[i] - want.v[i]) <= tol) continue;  // NaN fails here too
            if (++bad <= 5) {
                std::string at;
                for (size_t d : unravel(i, want.shape)) at += (at.empty() ? "" : ",") + std::to_string(d);
                ADD_FAILURE() << "[" << at << "]: got " << got[i] << ", want " << want.v[i];
            }
        }
        EXPECT_EQ(bad, 0u) << "of " << n << " elements";
    }

    FailingAllocator alloc;
    StorageManager mgr;
    Builder b;
    Dsl g;
    ExecutableProgram prog{alloc};
};

// ---- one operation family per case ------------------------------------------------------

struct OpCase {
    const char* name;
    std::function<std::vector<Val>(Dsl&)> build;
};

const OpCase kOpCases[] = {
    // CPU tiles are 64×64 with K cut at 256: every shape below leaves a
    // partial tile on each axis it has.
    {"MatMulF32",
     [](Dsl& g) {
         const Val a = g.input(DType::f32, {70, 300});
         const Val b = g.input(DType::f32, {300, 130});
         // A tiled unlike the product wants: re-tiled on the way in.
         const Val c = g.input(DType::f32, {131, 517}, {17, 100});
         const Val d = g.input(DType::f32, {517, 259});
         // Enough column groups to spread over every thread.
         const Val e = g.input(DType::f32, {300, 600});
         const Val f = g.input(DType::f32, {600, 500});
         return std::vector{g.matmul(a, b), g.matmul(c, d, 0.5f), g.matmul(e, f)};
     }},
    {"MatMulF32FewRowsOrColumns",
     [](Dsl& g) {
         const Val row = g.input(DType::f32, {1, 700});  // matrix-vector route
         const Val w = g.input(DType::f32, {700, 90});
         const Val three = g.input(DType::f32, {3, 300});
         const Val wide = g.input(DType::f32, {300, 300});
         const Val tall = g.input(DType::f32, {200, 64});
         const Val narrow = g.input(DType::f32, {64, 3});
         return std::vector{g.matmul(row, w), g.matmul(three, wide), g.matmul(tall, narrow)};
     }},
    {"MatMulF16",
     [](Dsl& g) {
         const Val a = g.input(DType::f16, {67, 530});  // K cut at 512
         const Val b = g.input(DType::f16, {530, 77});
         const Val row = g.input(DType::f16, {1, 100});
         const Val w = g.input(DType::f16, {100, 90});
         const Val ba = g.input(DType::f16, {2, 19, 40});
         const Val bb = g.input(DType::f16, {2, 40, 23});
         return std::vector{g.matmul(a, b), g.matmul(row, w), g.matmul(ba, bb)};
     }},
    {"MatMulBatched",
     [](Dsl& g) {
         const Val a3 = g.input(DType::f32, {3, 37, 45});
         const Val b2 = g.input(DType::f32, {45, 29});
         const Val a4 = g.input(DType::f32, {2, 3, 20, 33});
         const Val b3 = g.input(DType::f32, {3, 33, 17});
         const Val one = g.input(DType::f32, {1, 20, 30});  // A broadcast over B's batch
         const Val many = g.input(DType::f32, {3, 30, 10});
         const Val plain = g.input(DType::f32, {20, 30});  // padded to rank 3 by the builder
         const Val big = g.input(DType::f32, {2, 70, 80});
         const Val bigw = g.input(DType::f32, {2, 80, 150});
         return std::vector{g.matmul(a3, b2), g.matmul(a4, b3, 2.0f), g.matmul(one, many), g.matmul(plain, many),
                            g.matmul(big, bigw)};
     }},
    {"MatMulNT",
     [](Dsl& g) {
         const Val a = g.input(DType::f32, {37, 70});
         const Val b = g.input(DType::f32, {50, 70}, {16, 70});  // whole rows of K per tile
         const Val ab = g.input(DType::f32, {2, 5, 40});
         const Val bb = g.input(DType::f32, {33, 40}, {33, 40});
         // C tiles of over 256 KiB: one tile per parallel item.
         const Val tall = g.input(DType::f32, {520, 64});
         const Val bw = g.input(DType::f32, {300, 64}, {128, 64});
         return std::vector{g.matmulNT(a, b), g.matmulNT(ab, bb, 2.0f), g.matmulNT(tall, bw)};
     }},
    {"Views",
     [](Dsl& g) {
         const Val x = g.input(DType::f32, {6, 20});
         const Val t = g.input(DType::f32, {37, 70}, {16, 24});
         const Val a = g.input(DType::f32, {12, 30});
         const Val w = g.input(DType::f32, {15, 9});
         // A reshape between two compiler-made tensors, which the view pass may elide.
         const Val m = g.matmul(a, g.input(DType::f32, {30, 10}));
         const Val flat = g.reshape(m, {24, 5});
         const Val back = g.matmul(g.reshape(flat, {8, 15}), w);
         return std::vector{g.reshape(x, {4, 30}), g.transpose(t), g.squeeze(g.unsqueeze(x, 1), 1),
                            g.unsqueeze(g.transpose(x), 0), back};
     }},
    {"Slice",
     [](Dsl& g) {
         const Val x = g.input(DType::f32, {5, 40, 70}, {1, 16, 32});
         const Val a = g.input(DType::f32, {90, 20});
         const Val m = g.matmul(a, g.input(DType::f32, {20, 130}));
         return std::vector{g.slice(x, {1, 3, 10}, {3, 30, 50}), g.slice(m, {63, 60}, {20, 70}),
                            g.slice(x, {4, 39, 69}, {1, 1, 1})};
     }},
    {"Concat",
     [](Dsl& g) {
         const Val r1 = g.input(DType::f32, {5, 30});
         const Val r2 = g.input(DType::f32, {64, 30});
         const Val r3 = g.input(DType::f32, {7, 30});
         const Val c1 = g.input(DType::f32, {20, 10});
         const Val c2 = g.input(DType::f32, {20, 70});
         const Val d1 = g.input(DType::f32, {2, 3, 4});
         const Val d2 = g.input(DType::f32, {2, 3, 5}, {1, 2, 2});
         return std::vector{g.concat({r1, r2, r3}, 0), g.concat({c1, c2, c1}, 1), g.concat({d1, d2}, -1)};
     }},
    {"Reduce",
     [](Dsl& g) {
         const Val x = g.input(DType::f32, {33, 70});
         const Val y = g.input(DType::f32, {4, 33, 70});
         const Val big = g.input(DType::f32, {300, 300});
         const Val v = g.input(DType::f32, {77});
         return std::vector{g.reduce(x, ReduceOp::sum),           g.reduce(x, ReduceOp::mean),
                            g.reduce(big, ReduceOp::sum),         g.reduce(y, ReduceOp::sum, 0),
                            g.reduce(y, ReduceOp::sum, 1),        g.reduce(y, ReduceOp::mean, -1),
                            g.reduce(big, ReduceOp::mean, 0),     g.reduce(v, ReduceOp::sum, 0)};
     }},
};

void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class OpFamilies : public EndToEnd, public ::testing::WithParamInterface<OpCase> {};

TEST_P(OpFamilies, MatchTheReferenceAtEveryThreadCount) {
    const std::vector<Val> outs = GetParam().build(g);
    ASSERT_NO_FATAL_FAILURE(compile(outs));
    runEverywhere(outs);
}

INSTANTIATE_TEST_SUITE_P(Cpu, OpFamilies, ::testing::ValuesIn(kOpCases),
                         [](const ::testing::TestParamInfo<OpCase>& i) { return std::string(i.param.name); });

// ---- control flow ---------------------------------------------------------------------------

// `If` in both directions on one program: the condition is rewritten between
// runs, and a node after the If reads its result.
TEST_F(EndToEnd, IfRunsTheBranchItsConditionPicks) {
    Val cond = g.inputI32({1}, {1});
    const Val x = g.input(DType::f32, {9, 20});
    const Val w1 = g.input(DType::f32, {20, 14});
    const Val w2 = g.input(DType::f32, {20, 30});

    ASSERT_TRUE(b.beginRegion());
    const Val t = g.matmul(x, w1);
    const uint32_t tout[] = {t.id};
    const uint32_t then_r = *b.endRegion(tout);
    ASSERT_TRUE(b.beginRegion());
    const Val e = g.slice(g.matmul(x, w2, 0.5f), {0, 3}, {9, 14});
    const uint32_t eout[] = {e.id};
    const uint32_t else_r = *b.endRegion(eout);
    Val picked{*b.ifThenElse(cond.id, then_r, else_r), t.ref, std::nullopt};
    const Val after = g.reduce(picked, ReduceOp::sum, 0);
    ASSERT_NO_FATAL_FAILURE(compile({picked, after}));

    const int32_t conds[] = {1, 0, 7, 0};
    runEverywhere(4, [&](size_t round) {
        g.set(cond, {double(conds[round])});
        const Ref& r = conds[round] ? t.ref : e.ref;
        return std::vector{r, refReduce(r, ReduceOp::sum, 0)};
    });
}

// A program's first run counts the bytes of its products' weights, the
// branches' included, once; weights that outgrow the level-3 cache (as a
// probe reports it; none reported: never) are read as streamed.
TEST_F(EndToEnd, ProductWeightBytesDecideTheStreamingReads) {
    Val cond = g.inputI32({1}, {1});
    const Val x = g.input(DType::f32, {1, 20});
    const Val w0 = g.input(DType::f32, {20, 20});
    const Val w1 = g.input(DType::f32, {20, 14});
    const Val w2 = g.input(DType::f32, {20, 30});
    const Val y = g.matmul(x, w0);
    ASSERT_TRUE(b.beginRegion());
    const Val t = g.matmul(x, w1);
    const uint32_t tout[] = {t.id};
    const uint32_t then_r = *b.endRegion(tout);
    ASSERT_TRUE(b.beginRegion());
    const Val e = g.slice(g.matmul(x, w2), {0, 3}, {1, 14});
    const uint32_t eout[] = {e.id};
    const uint32_t else_r = *b.endRegion(eout);
    Val picked{*b.ifThenElse(cond.id, then_r, else_r), t.ref, std::nullopt};
    ASSERT_NO_FATAL_FAILURE(compile({picked, y}));
    EXPECT_EQ(prog.product_b_bytes, UINT64_MAX);
    g.set(cond, {1.0});
    runEverywhere(1, [&](size_t) { return std::vector{t.ref, y.ref}; });
    const uint64_t bytes = (20 * 20 + 20 * 14 + 20 * 30) * 4;
    EXPECT_EQ(prog.product_b_bytes, bytes);
    for (const uint64_t l3 : {uint64_t(0), bytes - 1, bytes}) {
        CpuBackend::Probe probe = hostProbe();
        probe.cpu.l3_bytes = l3;
        auto cpu = CpuBackend::initWithProbe(alloc, 1, probe);
        ASSERT_TRUE(cpu.has_value());
        EXPECT_EQ(cpu->streamsWeights(prog), l3 == bytes - 1) << l3;
        cpu->deinit();
    }
}

// x' = ½·x·W and a history h' = [h's right half, x'], carried together;
// after the loop a reduction reads x.
std::vector<Val> historyBody(Dsl& g, const Val& x, const Val& h, const Val& w) {
    const Val next = g.matmul(x, w, 0.5f);
    const size_t n = x.ref.shape[1];
    return {next, g.concat({g.slice(h, {0, n}, {x.ref.shape[0], n}), next}, 1)};
}

class LoopTrips : public EndToEnd, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(LoopTrips, CarriedValuesAdvanceOncePerTrip) {
    const uint64_t trips = GetParam();
    const Val x0 = g.matmul(g.input(DType::f32, {5, 7}), g.input(DType::f32, {7, 12}));
    const Val h0 = g.transpose(g.input(DType::f32, {24, 5}));
    const Val w = g.input(DType::f32, {12, 12});

    ASSERT_TRUE(b.beginRegion());
    const std::vector<Val> body = historyBody(g, x0, h0, w);
    const uint32_t bout[] = {body[0].id, body[1].id};
    const uint32_t region = *b.endRegion(bout);
    const uint32_t carried[] = {x0.id, h0.id};
    const auto outs = b.loopMulti(carried, region, trips, std::nullopt, false);
    ASSERT_TRUE(outs.has_value());

    Val x = x0, h = h0;
    g.build = false;
    for (uint64_t i = 0; i < trips; ++i) {
        const std::vector<Val> next = historyBody(g, x, h, w);
        x = next[0], h = next[1];
    }
    g.build = true;
    x.id = (*outs)[0];
    h.id = (*outs)[1];
    const Val after = g.reduce(x, ReduceOp::sum, 0);
    ASSERT_NO_FATAL_FAILURE(compile({x, h, after}));
    runEverywhere({x, h, after});
}

INSTANTIATE_TEST_SUITE_P(Cpu, LoopTrips, ::testing::Values(1u, 2u, 5u));

// Loops that stop on a carried condition: v rotates left by one each trip
// and c becomes the new v[0]; the loop ends when c is 0, checked after each
// trip or before it. The rotation's input is rewritten between runs, so one
// program runs different trip counts, none included.
std::vector<Val> rotateBody(Dsl& g, const Val& x, const Val& v, const Val& w) {
    const size_t n = v.ref.shape[0];
    return {g.matmul(x, w, 0.5f), g.concat({g.slice(v, {1}, {n - 1}), g.slice(v, {0}, {1})}, 0),
            g.slice(v, {1}, {1})};
}

TEST_F(EndToEnd, LoopStopsOnItsCarriedCondition) {
    constexpr uint64_t kMaxTrips = 5;
    Val vin = g.inputI32({6}, {1, 1, 0, 1, 1, 1});
    const Val xin = g.input(DType::f32, {4, 9});
    const Val w = g.input(DType::f32, {9, 9});

    struct Built {
        Val x0, v0, c0;
        uint32_t out_x, out_v;
    };
    auto buildLoop = [&](bool check_before) {
        Built l;
        l.x0 = g.matmul(xin, g.input(DType::f32, {9, 9}));
        l.v0 = g.slice(vin, {0}, {6});
        l.c0 = g.slice(vin, {0}, {1});
        EXPECT_TRUE(b.beginRegion());
        const std::vector<Val> body = rotateBody(g, l.x0, l.v0, w);
        const uint32_t bout[] = {body[0].id, body[1].id, body[2].id};
        const uint32_t region = *b.endRegion(bout);
        const uint32_t carried[] = {l.x0.id, l.v0.id, l.c0.id};
        const auto outs = b.loopMulti(carried, region, kMaxTrips, 2, check_before);
        EXPECT_TRUE(outs.has_value());
        l.out_x = (*outs)[0];
        l.out_v = (*outs)[1];
        return l;
    };
    const Built after = buildLoop(false);
    const Built before = buildLoop(true);
    ASSERT_NO_FATAL_FAILURE(compile({Val{after.out_x, {}, {}}, Val{after.out_v, {}, {}}, Val{before.out_x, {}, {}},
                                     Val{before.out_v, {}, {}}}));

    // Replays a loop on the references for the current v.
    auto replay = [&](const Built& l, bool check_before) {
        g.build = false;
        Val x = l.x0, v = g.slice(vin, {0}, {6}), c = g.slice(vin, {0}, {1});
        for (uint64_t i = 0; i < kMaxTrips; ++i) {
            if (check_before && c.ref.v[0] == 0) break;
            const std::vector<Val> next = rotateBody(g, x, v, w);
            x = next[0], v = next[1], c = next[2];
            if (!check_before && c.ref.v[0] == 0) break;
        }
        g.build = true;
        return std::pair{x.ref, v.ref};
    };
    const std::vector<std::vector<double>> patterns = {
        {1, 1, 0, 1, 1, 1},  // after: 2 trips; before: 2
        {0, 1, 1, 1, 1, 1},  // after: the cap; before: none
        {1, 0, 1, 1, 1, 1},  // after: 1; before: 1
        {1, 1, 1, 1, 1, 1},  // both: the cap
    };
    runEverywhere(patterns.size(), [&](size_t round) {
        g.set(vin, patterns[round]);
        const auto [ax, av] = replay(after, false);
        const auto [bx, bv] = replay(before, true);
        return std::vector{ax, av, bx, bv};
    });
}

// A branch result computed outside the branch, and a loop carrying a caller's
// tensor, are copied so that the program never hands out or overwrites
// storage it does not own: the input must read the same on every run.
TEST_F(EndToEnd, OuterValuesInRegionsAreCopiedNotShared) {
    Val cond = g.inputI32({1}, {0});
    const Val x = g.input(DType::f32, {6, 10});
    const Val w = g.input(DType::f32, {10, 10});
    const Val outer = g.matmul(x, w);

    ASSERT_TRUE(b.beginRegion());
    const Val t = g.matmul(outer, w, 0.5f);
    const uint32_t tout[] = {t.id};
    const uint32_t then_r = *b.endRegion(tout);
    ASSERT_TRUE(b.beginRegion());
    const uint32_t eout[] = {outer.id};
    const uint32_t else_r = *b.endRegion(eout);
    const uint32_t picked = *b.ifThenElse(cond.id, then_r, else_r);

    ASSERT_TRUE(b.beginRegion());
    const Val next = g.matmul(x, w, 0.5f);
    const uint32_t bout[] = {next.id};
    const uint32_t body = *b.endRegion(bout);
    const uint32_t carried[] = {x.id};
    const uint32_t looped = (*b.loopMulti(carried, body, 3, std::nullopt, false))[0];
    Val xs = x;
    g.build = false;
    for (int i = 0; i < 3; ++i) xs = g.matmul(xs, w, 0.5f);
    g.build = true;
    ASSERT_NO_FATAL_FAILURE(compile({Val{picked, {}, {}}, Val{looped, {}, {}}, outer}));

    runEverywhere(4, [&](size_t round) {
        g.set(cond, {double(round % 2)});
        return std::vector{round % 2 ? t.ref : outer.ref, xs.ref, outer.ref};
    });
    std::vector<float> now(x.ref.count());
    ASSERT_TRUE(mgr.readToPackedScalar(*x.tensor, {reinterpret_cast<uint8_t*>(now.data()), now.size() * 4}));
    for (size_t i = 0; i < now.size(); ++i) ASSERT_EQ(now[i], float(x.ref.v[i])) << "input changed at " << i;
}

// One program through every family: views, both products, a concatenation,
// an If, a Loop and reductions, with intermediate results as outputs too.
TEST_F(EndToEnd, ChainOfFamiliesInOneProgram) {
    Val cond = g.inputI32({1}, {1});
    const Val x = g.input(DType::f32, {3, 40, 50}, {1, 20, 50});
    const Val w1 = g.input(DType::f32, {50, 70});
    const Val bt = g.input(DType::f32, {30, 100}, {8, 100});
    const Val side = g.input(DType::f32, {50, 20});
    const Val w2 = g.input(DType::f32, {50, 50});
    const Val w3 = g.input(DType::f32, {50, 50});
    const Val w4 = g.input(DType::f32, {50, 6});

    const Val flat = g.reshape(x, {120, 50});
    const Val p = g.matmul(flat, w1, 0.125f);               // [120, 70]
    const Val window = g.slice(g.transpose(p), {10, 0}, {50, 100});  // [50, 100]
    const Val nt = g.matmulNT(window, bt, 0.125f);          // [50, 30]
    const Val joined = g.concat({nt, side}, 1);             // [50, 50]

    ASSERT_TRUE(b.beginRegion());
    const Val t = g.matmul(joined, w2, 0.125f);
    const uint32_t tout[] = {t.id};
    const uint32_t then_r = *b.endRegion(tout);
    ASSERT_TRUE(b.beginRegion());
    const Val e = g.transpose(joined);
    const uint32_t eout[] = {e.id};
    const uint32_t else_r = *b.endRegion(eout);
    Val picked{*b.ifThenElse(cond.id, then_r, else_r), t.ref, std::nullopt};

    constexpr int kTrips = 3;
    ASSERT_TRUE(b.beginRegion());
    const Val step = g.matmul(picked, w3, 0.125f);
    const uint32_t bout[] = {step.id};
    const uint32_t body = *b.endRegion(bout);
    const uint32_t carried[] = {picked.id};
    const uint32_t looped = (*b.loopMulti(carried, body, kTrips, std::nullopt, false))[0];

    // The tail is built once per branch so each has its reference; only the
    // first build adds nodes.
    struct Tail {
        Val loop, col_sums, mean, batched;
    };
    auto tail = [&](const Ref& branch) {
        Tail r;
        Val y{looped, branch, std::nullopt};
        const bool was = g.build;
        g.build = false;
        for (int i = 0; i < kTrips; ++i) y = g.matmul(y, w3, 0.125f);
        g.build = was;
        y.id = looped;
        r.loop = y;
        r.col_sums = g.reduce(y, ReduceOp::sum, 0);
        r.mean = g.reduce(y, ReduceOp::mean);
        r.batched = g.matmul(g.reshape(y, {2, 25, 50}), w4);
        return r;
    };
    const Tail on_then = tail(t.ref);
    g.build = false;
    const Tail on_else = tail(e.ref);
    g.build = true;
    // The If's result is not an output itself: the loop may then take its
    // tensor as the carried one instead of a copy.
    ASSERT_NO_FATAL_FAILURE(compile({joined, on_then.loop, on_then.col_sums, on_then.mean, on_then.batched}));
    EXPECT_FALSE(hasStep(prog, StepTag::CopyTiled));

    runEverywhere(2, [&](size_t round) {
        g.set(cond, {double(1 - round)});
        const Tail& r = round == 0 ? on_then : on_else;
        return std::vector{joined.ref, r.loop.ref, r.col_sums.ref, r.mean.ref, r.batched.ref};
    });
}

}  // namespace
}  // namespace tazu::test
