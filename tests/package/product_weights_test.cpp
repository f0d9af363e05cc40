// The load-time check of quantized product weights: a product reads its
// weight's blocks along K, so a package whose product (in the graph, in a
// region, or through a copy) takes a weight blocked along N is refused,
// naming the node and the axis the product needs.
#include <gtest/gtest.h>

#include <string>

#include "core/error_note.h"
#include "package/product_weights.h"
#include "package_fixture.h"
#include "sample_packages.h"

namespace tazu::test {
namespace {

enum class Via { node, region, copy };

// y = x [2, 64] times a q8_0 weight [64, 64] blocked along `axis`, plain or
// transposed, read directly, by a region's node or through a copy.
void product(PackageMaker& m, OpTag tag, int32_t axis, Via via) {
    const uint32_t x = m.input("x", DType::f32, PackageMaker::constants({2, 64}));
    const uint32_t init = m.quantInitializer("q8_0", 34, axis, std::vector<uint8_t>(64 * 2 * 34));
    uint32_t w = m.value(DType::q8_0, 2, ValueSource::initializer, PackageMaker::constants({64, 64}), init);
    const uint32_t y = m.value(DType::f32, 2, ValueSource::produced, PackageMaker::constants({2, 64}));
    if (via == Via::copy) {
        const uint32_t c = m.value(DType::q8_0, 2, ValueSource::produced, PackageMaker::constants({64, 64}));
        m.node(opOf(OpTag::Copy), {w}, c);
        w = c;
    }
    if (via == Via::region) (void)m.region({m.makeNode(opOf(tag), {x, w}, y)}, {y});
    else m.node(opOf(tag), {x, w}, y);
    m.output("y", y);
}

TEST(ProductWeights, BlocksMustRunAlongK) {
    struct Case {
        OpTag tag;
        int32_t axis;
        Via via;
        const char* refusal;  // the start of the note, or null when the package loads
    };
    const Case cases[] = {
        {OpTag::MatMul, 0, Via::node, nullptr},
        {OpTag::MatMul, 1, Via::node, "node 0 (MatMul): the plain product reads its q8_0 weight [64, 64] in blocks "
                                      "along K, axis 0; this one is blocked along axis 1"},
        {OpTag::MatMulNT, 1, Via::node, nullptr},
        {OpTag::MatMulNT, 0, Via::node, "node 0 (MatMulNT): the transposed product reads its q8_0 weight [64, 64] "
                                        "in blocks along K, axis 1; this one is blocked along axis 0"},
        {OpTag::MatMul, 0, Via::region, nullptr},
        {OpTag::MatMul, 1, Via::region, "region 0 node 0 (MatMul): "},
        {OpTag::MatMul, 0, Via::copy, nullptr},
        {OpTag::MatMul, 1, Via::copy, "node 1 (MatMul): "},
        {OpTag::MatMulNT, 0, Via::copy, "node 1 (MatMulNT): "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << opTagName(c.tag) << " axis " << c.axis << " via " << int(c.via));
        CountingAllocator a;
        {
            PackageMaker m(a);
            product(m, c.tag, c.axis, c.via);
            clearErrorNote();
            const Status s = package_load::checkProductWeights(a, m.pkg);
            EXPECT_EQ(s.has_value(), c.refusal == nullptr);
            if (c.refusal) {
                EXPECT_EQ(s.error(), Error::InvalidFormat);
                const char* note = errorNote(Error::InvalidFormat);
                ASSERT_NE(note, nullptr);
                EXPECT_EQ(std::string(note).rfind(c.refusal, 0), 0u) << note;
            }
        }
        EXPECT_EQ(a.live(), 0u);
    }
}

}  // namespace
}  // namespace tazu::test
