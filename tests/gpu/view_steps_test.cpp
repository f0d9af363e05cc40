// View and copy steps on a real device, over the tilings that pick each path
// (single tiles, word and half-float gathers, runs, scratch, multi-tile
// slices), checked element by element against a host reference.
#include <cstring>
#include <functional>

#include "gpu_fixture.h"
#include "runtime/executable_program.h"

using namespace tazu;
using namespace tazu::test;

namespace {

using Shape = std::vector<size_t>;

// An empty shape counts as one element, and a zero dimension makes the count zero.
size_t count(const Shape& s) {
    size_t n = 1;
    for (size_t d : s) n *= d;
    return n;
}

// Row-major coordinates of flat index i.
Shape coordsOf(size_t i, const Shape& s) {
    Shape c(s.size());
    // Peels off the last axis first, as it varies fastest: index 7 in {4, 6} gives column 1, then
    // row 1. The test runs before the decrement, so the unsigned d stops at 0 without wrapping.
    for (size_t d = s.size(); d-- > 0;) {
        c[d] = i % s[d];
        i /= s[d];
    }
    return c;
}

// The inverse of coordsOf for coordinates inside s: {1, 1} in {4, 6} gives 1 * 6 + 1 = 7.
size_t flatOf(const Shape& c, const Shape& s) {
    size_t f = 0;
    for (size_t d = 0; d < s.size(); ++d) f = f * s[d] + c[d];
    return f;
}

// A tile equal to the shape means a single tile; {5, 6} in tiles of {2, 4} needs 3 by 2 of them.
struct Operand {
    Shape shape, tile;
};

// One step with its expected result. The step builder tells the device what to do, while source
// states independently where each output element must come from, so the two must not share index
// code.
struct Case {
    const char* name;
    DType dtype;
    std::vector<Operand> inputs;
    Operand out;
    // Builds the step from the tensor ids (inputs first, then the output).
    std::function<Step(const std::vector<uint32_t>&, uint32_t)> step;
    // Source element index (input, flat index) of each output element.
    std::function<std::pair<size_t, size_t>(const Shape& out_coords)> source;
    // The default means success. For a refused case source is never called, so it may point
    // outside the input.
    Error want = Error{};
};

class ViewStepsTest : public GpuTest {
protected:
    // Fills a tensor on the host from packed bytes, then moves it to device 0 with its tiling
    // unchanged, so the step under test finds its operands already in device memory.
    uint32_t deviceTensor(DType dt, const Operand& o, const std::vector<uint8_t>& bytes) {
        StorageManager& st = ctx->ctx.store;
        auto id = st.createTiledTensor(dt, o.shape, o.tile, {64, 0, true});
        EXPECT_TRUE(id.has_value());
        EXPECT_TRUE(st.writeFromPackedScalar(*id, bytes).has_value());
        EXPECT_TRUE(st.moveTensor(*id, deviceRefFor(0), device().backend.devmem.iface(), o.tile, 64).has_value());
        return *id;
    }
    // Runs one case and compares the output bytes with a copy assembled on the host. A step's
    // error is returned to the caller, whereas wrong contents are reported here.
    Result<std::vector<uint8_t>> run(const Case& c) {
        const size_t e = dtypeInfo(c.dtype).block_bytes;
        std::vector<std::vector<uint8_t>> in_bytes;
        std::vector<uint32_t> ids;
        for (size_t k = 0; k < c.inputs.size(); ++k) {
            std::vector<uint8_t> b(count(c.inputs[k].shape) * e);
            // Neighbouring bytes differ by 13 modulo 256 and a byte value returns only after 256
            // bytes, so misplaced elements show. The 97 shifts each further input: byte 2 of input
            // 1 is 97 + 26 + 1 = 124.
            for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(k * 97 + i * 13 + 1);
            ids.push_back(deviceTensor(c.dtype, c.inputs[k], b));
            in_bytes.push_back(std::move(b));
        }
        // Prefilled so that unwritten output is noticed: no f32 or f16 source element consists of
        // equal bytes, so an untouched 0xCD element cannot match.
        const uint32_t out = deviceTensor(c.dtype, c.out, std::vector<uint8_t>(count(c.out.shape) * e, 0xCD));
        ExecutableProgram p(*ctx->allocator);
        EXPECT_TRUE(p.steps.push(PlacedStep{0, c.step(ids, out), Placement{BackendKind::webgpu}}));
        p.target = Placement{BackendKind::webgpu};
        Session s = *device().backend.iface().createSession(ctx->ctx.store.tensorStore());
        // The status is kept while the session is shut down, so deinit runs on success and on
        // failure alike.
        Status r = s.execute(p);
        s.deinit();
        // Leaves before the comparison. The slice starting at row 3 of 4 depends on this, as its
        // source would index past in_bytes.
        if (!r) return fail(r.error());
        std::vector<uint8_t> got(count(c.out.shape) * e);
        EXPECT_TRUE(ctx->ctx.store.readPackedAtPlacement(out, got).has_value());
        std::vector<uint8_t> want(got.size());
        for (size_t i = 0; i < count(c.out.shape); ++i) {
            // k picks the input and j the element in it. Copying e raw bytes keeps the check exact
            // for every type, including half-float patterns that are NaN.
            const auto [k, j] = c.source(coordsOf(i, c.out.shape));
            memcpy(want.data() + i * e, in_bytes[k].data() + j * e, e);
        }
        EXPECT_EQ(got, want);
        return got;
    }
};

// Any tag without a case of its own becomes a tiled copy, so a new kind of step needs its own case
// here.
Step copyStep(StepTag tag, uint32_t dst, uint32_t src) {
    switch (tag) {
        case StepTag::ReshapeScalar: return StepReshapeScalar{.dst = dst, .src = src};
        case StepTag::ReTileCopyScalar: return StepReTileCopyScalar{.dst = dst, .src = src};
        case StepTag::Transpose2DScalar: return StepTranspose2DScalar{.dst = dst, .src = src};
        default: return StepCopyTiled{.dst = dst, .src = src};
    }
}

// For steps that keep the row-major order: output element i is input element i, whatever the
// shapes and tiles. In a reshape of {6} to {2, 3}, output (1, 0) reads input 3.
Case packed(const char* name, DType dt, StepTag tag, Operand in, Operand out) {
    const Shape is = in.shape, os = out.shape;
    return {name, dt, {in}, out, [tag](auto& ids, uint32_t o) { return copyStep(tag, o, ids[0]); },
            [os](const Shape& c) { return std::pair<size_t, size_t>{0, flatOf(c, os)}; }};
}

// Output (r, c) reads input (c, r): going from {4, 6} to {6, 4}, output (5, 2) comes from input
// (2, 5), flat index 17.
Case transpose(const char* name, DType dt, Operand in, Operand out, Error want = Error{}) {
    const Shape is = in.shape;
    Case c{name, dt, {in}, out, [](auto& ids, uint32_t o) { return copyStep(StepTag::Transpose2DScalar, o, ids[0]); },
           [is](const Shape& c) { return std::pair<size_t, size_t>{0, flatOf({c[1], c[0]}, is)}; }};
    c.want = want;
    return c;
}

Case slice(const char* name, DType dt, Operand in, Shape starts, Operand out, Error want = Error{}) {
    const Shape is = in.shape;
    // The result of make is dereferenced unchecked, so the starts must be ones it accepts; an
    // expected error has to come from running the step.
    Case c{name, dt, {in}, out,
           [starts](auto& ids, uint32_t o) { return Step(*StepSliceNDScalar::make(o, ids[0], starts)); },
           [is, starts](const Shape& c) {
               // Shifts the output coordinates by the starts: with starts {1, 2} in {4, 6}, output
               // (1, 2) reads (2, 4), flat index 16.
               Shape at = c;
               for (size_t d = 0; d < at.size(); ++d) at[d] += starts[d];
               return std::pair<size_t, size_t>{0, flatOf(at, is)};
           }};
    c.want = want;
    return c;
}

// The inputs must add up to the output's length along axis, since the search in source has no
// other stop.
Case concat(const char* name, DType dt, std::vector<Operand> ins, size_t axis, Operand out) {
    std::vector<Shape> shapes;
    for (auto& o : ins) shapes.push_back(o.shape);
    return {name, dt, ins, out,
            [axis](auto& ids, uint32_t o) { return Step(*StepConcatScalar::make(axis, o, ids)); },
            [shapes, axis](const Shape& c) {
                // Walks the inputs, subtracting each length passed: with widths 3 and 5, output
                // column 4 becomes column 1 of input 1.
                Shape at = c;
                size_t k = 0;
                while (at[axis] >= shapes[k][axis]) at[axis] -= shapes[k++][axis];
                return std::pair<size_t, size_t>{k, flatOf(at, shapes[k])};
            }};
}

}  // namespace

TEST_F(ViewStepsTest, EveryPathMatchesTheHostReference) {
    const DType f32 = DType::f32, f16 = DType::f16, i8 = DType::i8;
    // Small changes of shape or tile can move a case to another path. Rows 5 to 24 of the 40-row
    // slice cross the tile edge at row 16, the 2,800-row slice takes each row's two elements from
    // two different tiles, and the three-element f16 rows end in the middle of a 4-byte word.
    const Case cases[] = {
        packed("reshape single tiles", f32, StepTag::ReshapeScalar, {{6}, {6}}, {{2, 3}, {2, 3}}),
        packed("re-tile across scratch", f32, StepTag::ReTileCopyScalar, {{5, 6}, {2, 6}}, {{5, 6}, {2, 4}}),
        packed("re-tile f16 odd rows by element", f16, StepTag::ReTileCopyScalar, {{3, 5}, {3, 5}}, {{3, 5}, {3, 4}}),
        packed("re-tile f16 into one tile by word", f16, StepTag::ReTileCopyScalar, {{3, 6}, {3, 4}}, {{3, 6}, {3, 6}}),
        packed("re-tile column tiles into one by scatter", f32, StepTag::ReTileCopyScalar, {{5, 6}, {2, 4}},
               {{5, 6}, {5, 6}}),
        packed("re-tile f16 odd rows into one by element", f16, StepTag::ReTileCopyScalar, {{3, 5}, {2, 5}},
               {{3, 5}, {3, 5}}),
        packed("re-tile i8 by word", i8, StepTag::ReTileCopyScalar, {{4, 8}, {2, 8}}, {{4, 8}, {4, 8}}),
        packed("tiled copy", f32, StepTag::CopyTiled, {{5, 6}, {2, 6}}, {{5, 6}, {2, 6}}),
        packed("tiled copy of odd f16 tiles", f16, StepTag::CopyTiled, {{3, 3}, {2, 3}}, {{3, 3}, {2, 3}}),
        transpose("transpose f32", f32, {{4, 6}, {4, 6}}, {{6, 4}, {6, 4}}),
        transpose("transpose f16", f16, {{3, 5}, {3, 5}}, {{5, 3}, {5, 3}}),
        transpose("transpose i8", i8, {{4, 4}, {4, 4}}, {{4, 4}, {4, 4}}, Error::Unsupported),
        transpose("transpose of two tiles", f32, {{4, 6}, {2, 6}}, {{6, 4}, {6, 4}}, Error::Unsupported),
        slice("slice word gather", f32, {{4, 6}, {4, 6}}, {1, 2}, {{2, 3}, {2, 3}}),
        slice("slice f16 odd by element", f16, {{4, 6}, {4, 6}}, {1, 2}, {{2, 3}, {2, 3}}),
        slice("slice f16 by word", f16, {{4, 8}, {4, 8}}, {0, 2}, {{2, 4}, {2, 4}}),
        slice("slice into two tiles", f32, {{6, 8}, {6, 8}}, {1, 1}, {{4, 6}, {2, 6}}),
        slice("slice split rows by runs", f32, {{40, 8}, {16, 8}}, {5, 0}, {{20, 8}, {20, 8}}),
        slice("slice split columns via scratch", f32, {{6, 8}, {6, 4}}, {1, 1}, {{3, 5}, {3, 5}}),
        slice("slice of more runs than one step records", f32, {{2800, 4}, {2800, 1}}, {0, 1}, {{2800, 2}, {2800, 2}}),
        slice("slice beyond the source", f32, {{4, 6}, {4, 6}}, {3, 0}, {{2, 6}, {2, 6}}, Error::ExecutionFailed),
        slice("slice i8 into two tiles", i8, {{4, 8}, {4, 8}}, {0, 0}, {{4, 8}, {2, 8}}, Error::Unsupported),
        concat("concat by copies", f32, {{{2, 3}, {2, 3}}, {{2, 5}, {2, 5}}}, 1, {{2, 8}, {2, 8}}),
        concat("concat by strided kernel", f32, {{{9, 3}, {9, 3}}, {{9, 1}, {9, 1}}}, 1, {{9, 4}, {9, 4}}),
        concat("concat f16 halves of one word", f16, {{{2, 3}, {2, 3}}, {{2, 5}, {2, 5}}}, 1, {{2, 8}, {2, 8}}),
        concat("concat along rows", f32, {{{1, 4}, {1, 4}}, {{2, 4}, {2, 4}}}, 0, {{3, 4}, {3, 4}}),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c);
        // A case meant to succeed prints the error's name if it fails. In a refused case success
        // counts as Error{}, so a step that runs after all fails the comparison, as does one
        // refused with a different error.
        if (c.want == Error{})
            EXPECT_TRUE(r.has_value()) << errorName(r.error());
        else
            EXPECT_EQ(r.has_value() ? Error{} : r.error(), c.want);
    }
}
