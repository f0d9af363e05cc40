// Runs of loaded models end to end: binding, plans, automatic inputs and
// positions, state outputs.
#include <cstring>

#include "model_fixture.h"

using namespace tazu;
using namespace tazu::test;
using tazu_file::InputRoleKind;

namespace {

class RunTest : public ModelTest {};

}  // namespace

TEST_F(RunTest, MatMulMatchesReference) {
    Net net(ctx);
    const uint32_t x = net.input("x", DType::f32, {2, 4});
    net.symbol(x, 0, "n");
    const std::vector<float> w = iota(12, -1.0f, 0.25f);
    const uint32_t wv = net.param(f32({4, 3}, w));
    net.output("y", *net.b.matmul(x, wv, 1.0f, 0.0f));
    TazuLoadedModel* m = make(net);
    ASSERT_NE(m, nullptr);

    for (size_t rows : {2, 5}) {
        SCOPED_TRACE(rows);
        const std::vector<float> xs = iota(rows * 4, 0.5f, 0.5f);
        ASSERT_EQ(tazu_loaded_model_bind_input(m, "x", f32({rows, 4}, xs)), TAZU_OK);
        ASSERT_EQ(tazu_loaded_model_run(m), TAZU_OK) << lastError(ctx);
        EXPECT_EQ(readF32(output(m, "y")), matmulRef(xs, w, rows, 4, 3));
    }
    EXPECT_EQ(model(m).cache_build_count, 2u);
}
