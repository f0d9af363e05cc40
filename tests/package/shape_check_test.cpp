// The load-time check of stored value shapes against what the graph's own
// operations give: fixed and symbolic shapes, element types, and a refusal
// that comes before any weight tensor is made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "core/error_note.h"
#include "package/load.h"
#include "package/shape_check.h"
#include "package_fixture.h"
#include "sample_packages.h"
#include "storage/storage_manager.h"

namespace tazu::test {
namespace {

using K = DimExpr::Kind;

// y = conv2d(x [1, 12, 12, 3], w [3, 3, 3, 4]) with `pad` on every side;
// y's stored shape is {1, stored_h, 12, 4} in `stored_dt`.
void conv(PackageMaker& m, uint64_t pad, uint64_t stored_h, DType stored_dt = DType::f32) {
    const uint32_t x = m.input("x", DType::f32, PackageMaker::constants({1, 12, 12, 3}));
    const uint32_t w = m.weight(DType::f32, {3, 3, 3, 4});
    const uint32_t y = m.value(stored_dt, 4, ValueSource::produced, PackageMaker::constants({1, stored_h, 12, 4}));
    Op op = opOf(OpTag::Conv2D);
    op.conv2d.pad_top = op.conv2d.pad_bottom = pad;
    op.conv2d.pad_left = op.conv2d.pad_right = 1;
    m.node(op, {x, w}, y);
    m.output("y", y);
}

// y = x [n, 32] · w [32, 16], y stored as {rows, 16}; `rows` builds the
// term from n's expression.
void product(PackageMaker& m, const std::function<ShapeTerm(PackageMaker&, uint32_t)>& rows) {
    const uint32_t n = m.expr(DimExpr::sym(m.symbol("n")));
    const uint32_t x = m.input("x", DType::f32, {ShapeTerm::expr(n), ShapeTerm::constant(32)});
    const uint32_t w = m.weight(DType::f32, {32, 16});
    const uint32_t y = m.value(DType::f32, 2, ValueSource::produced, {rows(m, n), ShapeTerm::constant(16)});
    m.node(opOf(OpTag::MatMul), {x, w}, y);
    m.output("y", y);
}

TEST(StoredShapes, MustBeWhatTheOperationsGive) {
    struct Case {
        const char* what;
        std::function<void(PackageMaker&)> make;
        bool loads;
    };
    const Case cases[] = {
        {"conv as stored", [](PackageMaker& m) { conv(m, 1, 12); }, true},
        {"conv padding blown up", [](PackageMaker& m) { conv(m, 46593, 12); }, false},
        {"conv rows claimed one more", [](PackageMaker& m) { conv(m, 1, 13); }, false},
        {"conv stored as f16", [](PackageMaker& m) { conv(m, 1, 12, DType::f16); }, false},
        {"product rows symbolic", [](PackageMaker& m) { product(m, [](PackageMaker&, uint32_t n) {
             return ShapeTerm::expr(n); }); }, true},
        {"product rows through an equal expression", [](PackageMaker& m) { product(m, [](PackageMaker& p, uint32_t n) {
             const uint32_t twice = p.expr(DimExpr::binary(K::mul, ShapeTerm::expr(n), ShapeTerm::constant(2)));
             return ShapeTerm::expr(p.expr(DimExpr::binary(K::floor_div, ShapeTerm::expr(twice),
                                                           ShapeTerm::constant(2)))); }); }, true},
        // A symbolic package's sizes are checked by its runs.
        {"product rows one more", [](PackageMaker& m) { product(m, [](PackageMaker& p, uint32_t n) {
             return ShapeTerm::expr(p.expr(DimExpr::binary(K::add, ShapeTerm::expr(n), ShapeTerm::constant(1)))); }); },
         true},
        {"product rows fixed", [](PackageMaker& m) { product(m, [](PackageMaker&, uint32_t) {
             return ShapeTerm::constant(16); }); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingAllocator a;
        {
            PackageMaker m(a);
            c.make(m);
            ASSERT_TRUE(m.pkg.validate());
            const Status s = package_load::checkStoredShapes(a, m.pkg);
            EXPECT_EQ(s.has_value(), c.loads);
            if (!s) EXPECT_EQ(s.error(), Error::InvalidFormat);
        }
        EXPECT_EQ(a.live(), 0u);
    }
}

// Sizes are the run's to check where the package has symbols: a fixed
// slice of a symbolic axis, a broadcast that holds only at size 1, and a
// product of x with itself, [n, 32] . [n, 32], which holds at n = 32, all
// load. Over fixed sizes that do not hold them the graph can never run and
// is refused.
TEST(StoredShapes, SymbolicSizesAreLeftToTheRun) {
    enum class Form { slice, broadcast, self_product };
    struct Case {
        const char* what;
        bool symbolic;
        Form form;
        uint64_t len;
        bool loads;
    };
    const Case cases[] = {
        {"slice of 1,000 rows of 8", false, Form::slice, 1000, false},
        {"slice of 1,000 rows of n", true, Form::slice, 1000, true},
        {"slice of 100,000 rows of n", true, Form::slice, 100000, true},
        {"[n, 4] + [3, 4]", true, Form::broadcast, 0, true},
        {"[n, 32] . [n, 32]", true, Form::self_product, 0, true},
        {"[8, 32] . [8, 32]", false, Form::self_product, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingAllocator a;
        {
            PackageMaker m(a);
            const ShapeTerm rows = c.symbolic ? ShapeTerm::expr(m.expr(DimExpr::sym(m.symbol("n"))))
                                              : ShapeTerm::constant(8);
            const uint64_t width = c.form == Form::self_product ? 32 : 4;
            const uint32_t x = m.input("x", DType::f32, {rows, ShapeTerm::constant(width)});
            uint32_t y;
            if (c.form == Form::slice) {
                y = m.value(DType::f32, 2, ValueSource::produced, PackageMaker::constants({c.len, 4}));
                const uint64_t starts[] = {0, 0}, lens[] = {c.len, 4};
                Op op = opOf(OpTag::ViewSliceND);
                op.view_slice_nd = {starts, lens, {}};
                m.node(op, {x}, y);
            } else if (c.form == Form::broadcast) {
                y = m.produced(DType::f32, 2);
                m.node(opOf(OpTag::ElemwiseBinary), {x, m.weight(DType::f32, {3, 4})}, y);
            } else {
                y = m.produced(DType::f32, 2);
                m.node(opOf(OpTag::MatMul), {x, x}, y);
            }
            m.output("y", y);
            ASSERT_TRUE(m.pkg.validate());
            clearErrorNote();
            const Status s = package_load::checkStoredShapes(a, m.pkg);
            EXPECT_EQ(s.has_value(), c.loads);
            if (!s) {
                EXPECT_EQ(s.error(), Error::InvalidFormat);
                EXPECT_STREQ(errorNote(Error::InvalidFormat),
                             "the graph cannot be inferred at its fixed sizes: ShapeMismatch");
            }
        }
        EXPECT_EQ(a.live(), 0u);
    }
}

// What no size can mend is refused at load, over symbolic shapes too, and
// the note says which node broke which rule: an element type, a rank or an
// axis. The sound forms beside them load.
TEST(StoredShapes, OperandRulesThatHoldForEverySize) {
    struct Case {
        const char* what;
        std::function<void(PackageMaker&, uint32_t x)> make;  // x: f32 [n, 8]
        const char* note;  // null: loads
    };
    auto softmax = [](DType stored, uint8_t rank, int32_t axis) {
        return [=](PackageMaker& m, uint32_t x) {
            const uint32_t y = m.produced(stored, rank);
            Op op = opOf(OpTag::Softmax);
            op.softmax.axis = axis;
            m.node(op, {x}, y);
            m.output("y", y);
        };
    };
    // w: [rows, cols], or [rows] when cols is 0.
    auto binary = [](OpTag tag, DType wt, uint64_t rows, uint64_t cols, DType stored) {
        return [=](PackageMaker& m, uint32_t x) {
            const uint32_t w = cols ? m.weight(wt, {rows, cols}) : m.weight(wt, {rows});
            const uint32_t y = m.produced(stored, 2);
            m.node(opOf(tag), {x, w}, y);
            m.output("y", y);
        };
    };
    const Case cases[] = {
        {"softmax as stored", softmax(DType::f32, 2, -1), nullptr},
        {"softmax stored as f16", softmax(DType::f16, 2, -1),
         "node 0 (Softmax): its result is stored as f16, the operation gives f32"},
        {"softmax stored with rank 3", softmax(DType::f32, 3, -1),
         "node 0 (Softmax): its result is stored with rank 3, the operation gives rank 2"},
        {"softmax over axis 2 of two", softmax(DType::f32, 2, 2), "node 0 (Softmax): an axis outside its operand"},
        {"product", binary(OpTag::MatMul, DType::f32, 8, 4, DType::f32), nullptr},
        {"product by a vector", binary(OpTag::MatMul, DType::f32, 8, 0, DType::f32),
         "node 0 (MatMul): a matrix product of an operand below rank 2"},
        {"product by f16", binary(OpTag::MatMul, DType::f16, 8, 4, DType::f32),
         "node 0 (MatMul): a matrix product of mixed element types"},
        {"f32 plus i32", binary(OpTag::ElemwiseBinary, DType::i32, 8, 0, DType::f32),
         "node 0 (ElemwiseBinary): operands of different element types"},
        {"a branch of mixed types",
         [](PackageMaker& m, uint32_t x) {
             const uint32_t cond = m.input("cond", DType::i32, PackageMaker::constants({1}));
             const uint32_t w = m.weight(DType::i32, {8});
             const uint32_t t = m.produced(DType::f32, 2), e = m.produced(DType::f32, 2);
             const uint32_t then_r = m.region({m.makeNode(opOf(OpTag::ElemwiseBinary), {x, w}, t)}, {t});
             const uint32_t else_r = m.region({m.makeNode(opOf(OpTag::Copy), {x}, e)}, {e});
             Op op = opOf(OpTag::If);
             op.if_ = {then_r, else_r};
             const uint32_t y = m.produced(DType::f32, 2);
             m.node(op, {cond, t, e}, y);
             m.output("y", y);
         },
         "region 0 node 0 (ElemwiseBinary): operands of different element types"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingAllocator a;
        {
            PackageMaker m(a);
            const uint32_t x = m.input("x", DType::f32,
                                       {ShapeTerm::expr(m.expr(DimExpr::sym(m.symbol("n")))), ShapeTerm::constant(8)});
            c.make(m, x);
            ASSERT_TRUE(m.pkg.validate());
            clearErrorNote();
            const Status s = package_load::checkStoredShapes(a, m.pkg);
            EXPECT_EQ(s.has_value(), c.note == nullptr);
            if (!s) {
                EXPECT_EQ(s.error(), Error::InvalidFormat);
                EXPECT_STREQ(errorNote(Error::InvalidFormat), c.note);
            }
        }
        EXPECT_EQ(a.live(), 0u);
    }
}

// Any zero padding the reader admits loads, also past both the input's
// extent and the dilated kernel, over fixed and symbolic extents alike: what
// it costs is the plan's, which each run's memory check bounds. The
// output's shape is not stored.
TEST(StoredShapes, ConvolutionPaddingOfAnyAdmittedCountLoads) {
    struct Case {
        const char* what;
        bool conv2d, symbolic;
        uint64_t pad, dilation;
    };
    const Case cases[] = {
        {"2-D, padding of the kernel", true, false, 3, 1},
        {"2-D, padding of the input", true, false, 12, 1},
        {"2-D, padding past both", true, false, 13, 1},
        {"2-D, padding of a dilated kernel", true, false, 41, 20},
        {"2-D, padding past both over a symbolic extent", true, true, 46593, 1},
        {"1-D, padding of the input", false, false, 16, 1},
        {"1-D, padding past both", false, false, 17, 1},
        {"1-D, padding at the reader's bound", false, false, tazu_file::kMaxAttrCount, 1},
        {"1-D, padding past both over a symbolic extent", false, true, 4096, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingAllocator a;
        {
            PackageMaker m(a);
            const ShapeTerm len = c.symbolic ? ShapeTerm::expr(m.expr(DimExpr::sym(m.symbol("len"))))
                                             : ShapeTerm::constant(c.conv2d ? 12 : 16);
            const uint32_t y = m.produced(DType::f32, c.conv2d ? 4 : 3);
            Op op = opOf(c.conv2d ? OpTag::Conv2D : OpTag::Conv1D);
            if (c.conv2d) {
                const uint32_t x = m.input("x", DType::f32,
                                           {ShapeTerm::constant(1), len, ShapeTerm::constant(12), ShapeTerm::constant(3)});
                op.conv2d.pad_bottom = c.pad;
                op.conv2d.dilation_h = c.dilation;
                m.node(op, {x, m.weight(DType::f32, {3, 3, 3, 4})}, y);
            } else {
                const uint32_t x = m.input("x", DType::f32, {ShapeTerm::constant(1), len, ShapeTerm::constant(2)});
                op.conv1d.pad_left = c.pad;
                m.node(op, {x, m.weight(DType::f32, {5, 2, 4})}, y);
            }
            m.output("y", y);
            ASSERT_TRUE(m.pkg.validate());
            EXPECT_TRUE(package_load::checkStoredShapes(a, m.pkg).has_value());
        }
        EXPECT_EQ(a.live(), 0u);
    }
}

// Through the loader: a file whose stored shape is wrong is refused before
// any tensor is made for its weights; the sound one loads them.
TEST(StoredShapes, RefusedBeforeAnyWeightIsMade) {
    TempDir dir;
    for (const uint64_t pad : {uint64_t(1), uint64_t(46593)}) {
        SCOPED_TRACE(pad);
        CountingAllocator a;
        {
            StorageManager store(a);
            store.cpu_policy = TilePolicy::cpuDefault();
            PackageMaker m(a);
            conv(m, pad, 12);
            const std::string path = dir.file("conv.tazu");
            ASSERT_TRUE(writeWhole(path, encode(m.pkg)));
            const int fd = *tazu_file::openPackageFile(path.c_str());
            Result<package_load::LoadedPackage> lp = package_load::loadPackage(a, fd, store, store.cpu_policy);
            close(fd);
            EXPECT_EQ(lp.has_value(), pad == 1);
            if (!lp) EXPECT_EQ(lp.error(), Error::InvalidFormat);
            EXPECT_EQ(store.tensorCount() != 0, pad == 1);
            store.deinit();
        }
        EXPECT_EQ(a.live(), 0u);
    }
}

}  // namespace
}  // namespace tazu::test
