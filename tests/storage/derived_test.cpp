#include "storage/manager/derived.h"

#include <gtest/gtest.h>

#include <cstring>

#include "manager_fixture.h"

using namespace tazu;
using namespace tazu::test;

namespace {

constexpr size_t kBlock = 34;  // q8_0

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 13 + seed);
    return v;
}

// Two q8_0 weights [64, 3] and [64, 5] merged column-wise into [64, 8]: two
// block rows, each the first weight's 3 blocks followed by the second's 5.
class DerivedTest : public ManagerTest {
protected:
    void SetUp() override {
        s1 = create(DType::q8_0, {64, 3}, {64, 3});
        s2 = create(DType::q8_0, {64, 5}, {32, 5});
        r = create(DType::q8_0, {64, 8}, {32, 8});
        p1 = pattern(2 * 3 * kBlock, 1);
        p2 = pattern(2 * 5 * kBlock, 7);
        std::vector<uint8_t> merged;
        for (size_t row = 0; row < 2; ++row) {
            merged.insert(merged.end(), p1.begin() + row * 3 * kBlock, p1.begin() + (row + 1) * 3 * kBlock);
            merged.insert(merged.end(), p2.begin() + row * 5 * kBlock, p2.begin() + (row + 1) * 5 * kBlock);
        }
        ASSERT_TRUE(mgr.writeFromPackedQuant(s1, p1));
        ASSERT_TRUE(mgr.writeFromPackedQuant(s2, p2));
        ASSERT_TRUE(mgr.writeFromPackedQuant(r, merged));
        sources[0] = {v1, s1};
        sources[1] = {v2, s2};
        ASSERT_TRUE(mgr.derivedRecord(tiles, sources, r, kHostDevice));
    }

    std::vector<uint8_t> readPacked(uint32_t id) {
        std::vector<uint8_t> out(*rec(id).packedByteLen());
        EXPECT_TRUE(mgr.readPackedAtPlacement(id, out)) << "read failed";
        return out;
    }
    bool hasStorage(uint32_t id) { return StorageManager::tensorHasBacking(rec(id)); }

    uint32_t s1 = 0, s2 = 0, r = 0;
    std::vector<uint8_t> p1, p2;
    derived::View v1{2, 8, 0, 3, kBlock};
    derived::View v2{2, 8, 3, 5, kBlock};
    derived::Source sources[2];
    Sizes tiles{32, 8};
};

}  // namespace

TEST(DerivedView, Sizes) {
    derived::View v{2, 8, 3, 5, kBlock};
    EXPECT_EQ(*v.sourceBytes(), 340u);
    EXPECT_EQ(*v.derivedBytes(), 544u);
    derived::View huge{SIZE_MAX / 2, 8, 0, 4, kBlock};
    EXPECT_EQ(huge.sourceBytes().error(), Error::InvalidArgument);
    EXPECT_EQ(huge.derivedBytes().error(), Error::InvalidArgument);
}

TEST_F(DerivedTest, SourceReadsBackThroughTheDerivedTensor) {
    mgr.releaseTensorData(s2);
    EXPECT_FALSE(hasStorage(s2));
    EXPECT_EQ(readPacked(s2), p2);
    mgr.releaseTensorData(s1);
    EXPECT_EQ(readPacked(s1), p1);

    auto loc = mgr.derivedLocate(s2).next();
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->result, r);
    EXPECT_EQ(loc->view.offset, 3u);
    std::vector<uint8_t> wrong(339);
    EXPECT_EQ(fold::readDerivedPacked(mgr, *loc, wrong).error(), Error::InvalidArgument);
    // A window running past its derived row is refused rather than read.
    derived::Located past{{2, 8, 4, 5, kBlock}, r};
    std::vector<uint8_t> out(340);
    EXPECT_EQ(fold::readDerivedPacked(mgr, past, out).error(), Error::InvalidArgument);
}

TEST_F(DerivedTest, FindNeedsSameSourcesDeviceAndTiles) {
    const uint32_t ids[] = {s1, s2};
    const uint32_t reversed[] = {s2, s1};
    const uint32_t one[] = {s1};
    EXPECT_EQ(mgr.derivedFind(ids, tiles, kHostDevice), std::optional<uint32_t>(r));
    EXPECT_FALSE(mgr.derivedFind(reversed, tiles, kHostDevice));
    EXPECT_FALSE(mgr.derivedFind(one, tiles, kHostDevice));
    EXPECT_FALSE(mgr.derivedFind(ids, tiles, kDev0));
    EXPECT_FALSE(mgr.derivedFind(ids, Sizes{64, 8}, kHostDevice));
    EXPECT_FALSE(mgr.derivedFind(ids, Sizes{32, 8, 1}, kHostDevice));
    EXPECT_FALSE(mgr.derivedLocate(r).next());
    auto it = mgr.derivedLocate(s1);
    EXPECT_TRUE(it.next());
    EXPECT_FALSE(it.next());
}

TEST_F(DerivedTest, RecordRefusesADerivedSource) {
    uint32_t other = create(DType::q8_0, {64, 8}, {32, 8});
    const derived::Source bad[] = {{v1, r}};
    EXPECT_EQ(mgr.derivedRecord(tiles, bad, other, kHostDevice).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.derived.entries.size(), 1u);
    alloc.failAfter(0);
    EXPECT_EQ(mgr.derivedRecord(tiles, sources, other, kDev0).error(), Error::OutOfMemory);
    alloc.failAfter(-1);
    EXPECT_EQ(mgr.derived.entries.size(), 1u);
}

TEST_F(DerivedTest, CollectionFoldsAndUnfoldsOverPlanLifetimes) {
    // A plan uses only the derived tensor: the sources drop their storage.
    mgr.retainTensor(r);
    mgr.collectDerived();
    EXPECT_FALSE(hasStorage(s1));
    EXPECT_FALSE(hasStorage(s2));
    EXPECT_TRUE(hasStorage(r));
    EXPECT_EQ(readPacked(s1), p1);

    // A plan placing s1 gets it back, with its former contents, before it runs.
    mgr.retainTensor(s1);
    ASSERT_TRUE(mgr.unfoldTensor(s1));
    ASSERT_TRUE(hasStorage(s1));
    std::vector<uint8_t> own(p1.size());
    ASSERT_TRUE(mgr.readToPackedQuant(s1, own));
    EXPECT_EQ(own, p1);
    ASSERT_TRUE(mgr.unfoldTensor(s1));  // already whole: nothing to do
    mgr.collectDerived();
    EXPECT_TRUE(hasStorage(s1));  // in use by its own plan

    // Nobody uses the derived tensor, but s2 lives only in it: it stays.
    mgr.releaseTensor(r);
    mgr.releaseTensor(s1);
    mgr.collectDerived();
    EXPECT_TRUE(hasStorage(r));
    EXPECT_FALSE(hasStorage(s1));
    ASSERT_EQ(mgr.derived.entries.size(), 1u);

    // Every source whole again and no plan on the derived tensor: released.
    ASSERT_TRUE(mgr.unfoldTensor(s1));
    ASSERT_TRUE(mgr.unfoldTensor(s2));
    mgr.collectDerived();
    EXPECT_FALSE(mgr.isLive(r));  // made for the table alone: its slot is free
    EXPECT_TRUE(mgr.derived.entries.empty());
    EXPECT_EQ(readPacked(s1), p1);
    EXPECT_EQ(readPacked(s2), p2);
    const uint32_t ids[] = {s1, s2};
    EXPECT_FALSE(mgr.derivedFind(ids, tiles, kHostDevice));
    ASSERT_TRUE(mgr.unfoldTensor(s1));  // no entry any more: nothing to do
}

TEST_F(DerivedTest, RetiledSourceKeepsThePlanThatUsesIt) {
    mgr.retainTensor(r);
    mgr.retainTensor(s1);
    // A re-tiling move of a source in use by a plan must not make it look unused.
    ASSERT_TRUE(mgr.moveTensor(s1, kDev0, dev.iface(), Sizes{32, 3}, 64));
    ASSERT_TRUE(mgr.moveTensor(s1, kHostDevice, std::nullopt, Sizes{64, 1}, 64));
    EXPECT_EQ(*mgr.tensorProgramRefs(s1), 1u);
    mgr.collectDerived();
    EXPECT_TRUE(hasStorage(s1));
    EXPECT_FALSE(hasStorage(s2));
    std::vector<uint8_t> own(p1.size());
    ASSERT_TRUE(mgr.readToPackedQuant(s1, own));
    EXPECT_EQ(own, p1);
}

TEST_F(DerivedTest, UnfoldRefusals) {
    // A source whose layout no longer matches its window cannot be restored.
    uint32_t bad_len = create(DType::q8_0, {32, 3}, {32, 3});
    uint32_t bad_type = create(DType::i8, {64, 3}, {64, 3});
    uint32_t r2 = create(DType::q8_0, {64, 8}, {32, 8});
    ASSERT_TRUE(mgr.writeFromPackedQuant(r2, readPacked(r)));
    const derived::Source more[] = {{v1, bad_len}, {v1, bad_type}};
    ASSERT_TRUE(mgr.derivedRecord(tiles, more, r2, kHostDevice));
    mgr.releaseTensorData(bad_len);
    mgr.releaseTensorData(bad_type);
    EXPECT_EQ(mgr.unfoldTensor(bad_len).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.unfoldTensor(bad_type).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.readDerivedSource(r).error(), Error::InvalidArgument);  // no entry has it as a source
    EXPECT_EQ(mgr.unfoldTensor(99).error(), Error::InvalidArgument);
    // A derived tensor without storage of its own cannot serve its sources.
    mgr.releaseTensorData(s1);
    mgr.releaseTensorData(r);
    std::vector<uint8_t> out(p1.size());
    EXPECT_EQ(mgr.readPackedAtPlacement(s1, out).error(), Error::InvalidArgument);
    EXPECT_EQ(mgr.unfoldTensor(s1).error(), Error::InvalidArgument);
}

TEST_F(DerivedTest, CollectionSkipsWhatItCannotJudge) {
    // Keep the merged entry out of the way: its result and sources are in use.
    mgr.retainTensor(r);
    mgr.retainTensor(s1);
    mgr.retainTensor(s2);
    // A missing source keeps its entry and the derived tensor's storage ...
    uint32_t r3 = create(DType::q8_0, {64, 3}, {64, 3});
    const derived::Source missing[] = {{v1, 500}};
    ASSERT_TRUE(mgr.derivedRecord(tiles, missing, r3, kDev0));
    // ... while a missing result with whole sources is simply dropped.
    const derived::Source whole[] = {{v1, s1}};
    ASSERT_TRUE(mgr.derivedRecord(tiles, whole, 600, kDev1));
    mgr.collectDerived();
    ASSERT_EQ(mgr.derived.entries.size(), 2u);
    EXPECT_EQ(mgr.derived.entries[0].device, kHostDevice);  // order kept
    EXPECT_EQ(mgr.derived.entries[1].device, kDev0);
    EXPECT_TRUE(hasStorage(r3));
    EXPECT_TRUE(hasStorage(s1));
    EXPECT_TRUE(hasStorage(s2));
}

namespace {

// A matrix kept in rows laid out in columns: f32 elements, or q8_0 blocks
// along the rows, moved whole.
class DerivedTransposedTest : public ManagerTest {
protected:
    struct Case {
        const char* name;
        DType dt;
        size_t rows, cols, block_bytes, blocks_per_row;
    };
    void make(const Case& c) {
        const bool q = c.dt == DType::q8_0;
        src = create(c.dt, {c.rows, c.cols}, {2, c.cols}, q ? 1 : 0);
        res = create(c.dt, {c.cols, c.rows}, {q ? size_t(32) : size_t(2), 2}, 0);
        bytes = pattern(c.rows * c.blocks_per_row * c.block_bytes, 3);
        ASSERT_TRUE(q ? mgr.writeFromPackedQuant(src, bytes) : mgr.writeFromPackedScalar(src, bytes));
        ASSERT_TRUE(mgr.fillTransposed(res, src));
        derived::Source s{{c.rows, c.blocks_per_row, 0, c.blocks_per_row, c.block_bytes}, src};
        s.view.transposed = true;
        ASSERT_TRUE(mgr.derivedRecord(tiles, {&s, 1}, res, kHostDevice, /*keep_sources=*/false));
    }
    // Block j of source row r sits at block (j, r) of the result.
    std::vector<uint8_t> transposed(const Case& c, const std::vector<uint8_t>& in) {
        std::vector<uint8_t> out(in.size());
        for (size_t r = 0; r < c.rows; ++r)
            for (size_t j = 0; j < c.blocks_per_row; ++j)
                std::memcpy(&out[(j * c.rows + r) * c.block_bytes], &in[(r * c.blocks_per_row + j) * c.block_bytes],
                            c.block_bytes);
        return out;
    }
    std::vector<uint8_t> readPacked(uint32_t id) {
        std::vector<uint8_t> out(*rec(id).packedByteLen());
        EXPECT_TRUE(mgr.readPackedAtPlacement(id, out)) << "read failed";
        return out;
    }

    uint32_t src = 0, res = 0;
    std::vector<uint8_t> bytes;
    Sizes tiles{2, 2};
    const Case cases[2] = {{"f32", DType::f32, 3, 5, 4, 5}, {"q8_0", DType::q8_0, 3, 64, kBlock, 2}};
};

}  // namespace

TEST_F(DerivedTransposedTest, ReadsBackFollowsWritesAndIsFoundApart) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(c);
        EXPECT_EQ(readPacked(res), transposed(c, bytes));
        const uint32_t ids[1] = {src};
        EXPECT_EQ(mgr.derivedFind(ids, tiles, kHostDevice, /*transposed=*/true), res);
        EXPECT_FALSE(mgr.derivedFind(ids, tiles, kHostDevice)) << "a re-tiling of the same tiles is another entry";

        // New contents of the source reach the result transposed.
        std::vector<uint8_t> next = pattern(bytes.size(), 11);
        ASSERT_TRUE(c.dt == DType::q8_0 ? mgr.writeFromPackedQuant(src, next) : mgr.writeFromPackedScalar(src, next));
        EXPECT_EQ(readPacked(res), transposed(c, next));

        // Without its storage the source reads back through the result.
        mgr.releaseTensorData(src);
        EXPECT_FALSE(StorageManager::tensorHasBacking(rec(src)));
        EXPECT_EQ(readPacked(src), next);
        ASSERT_TRUE(mgr.unfoldTensor(src));
        EXPECT_EQ(readPacked(src), next);
        mgr.derived.remove(0);
    }
}

TEST_F(DerivedTransposedTest, FillRefusesMismatchedPairs) {
    const uint32_t a = create(DType::f32, {3, 5}, {3, 5});
    const uint32_t same = create(DType::f32, {3, 5}, {3, 5});
    const uint32_t half = create(DType::f16, {5, 3}, {5, 3});
    const uint32_t q_rows = create(DType::q8_0, {64, 3}, {32, 3}, 0);
    const uint32_t q_cols = create(DType::q8_0, {3, 64}, {3, 64}, 1);
    EXPECT_EQ(mgr.fillTransposed(same, a).error(), Error::InvalidArgument) << "shape not mirrored";
    EXPECT_EQ(mgr.fillTransposed(half, a).error(), Error::InvalidArgument) << "element types differ";
    EXPECT_EQ(mgr.fillTransposed(q_cols, q_rows).error(), Error::InvalidArgument) << "blocks across the rows";
}
