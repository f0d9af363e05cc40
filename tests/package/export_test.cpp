/*
 * Builds small graphs with a Builder over a StorageManager, exports them as packages, and checks
 * the result by parsing it back, by loading and specialising it, and by looking at the folder it
 * was written to. Much of this starts from buildModel, whose value numbers follow the order of the
 * builder calls, so tests can address x, w and bias as values 0, 1 and 2. The path tests compare
 * error notes word for word, so a change of wording in the exporter has to be made here too. Some
 * of them change process-wide state (umask, signal handling, file-size limit) or need root, and
 * skip themselves without it.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "core/error_note.h"
#include "package/export/collect.h"
#include "package/export/export.h"
#include "package/load.h"
#include "graph/infer.h"
#include "graph/builder.h"
#include "graph/template.h"
#include "graph/tensor_from_f32.h"
#include "package_fixture.h"
#include "sample_packages.h"
#include "storage/storage_manager.h"
#include "support/host_device_memory.h"

namespace tazu::test {
namespace {

using package_export::ExportModelOptions;
using package_export::InputRoleDecl;
using package_export::OutputAlias;
using package_export::Parts;
using tazu_file::Package;

// Every name in `dir`, sorted; hidden ones too, where a temporary would hide.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened gives the same empty list as an empty folder.
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.emplace_back(e->d_name);
    closedir(d);
    // readdir promises no order, so the names are sorted before a test compares them with a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
}

// Owns the allocator, store, builder and temporary folder for one test. Values and tensors made
// through its helpers belong to b and store, so they last until the destructor runs, after the
// locals of the test body are gone.
class ExportTest : public ::testing::Test {
protected:
    // The policy is set before a test can create a tensor, because f32Tensor passes
    // store.cpu_policy on to tensorFromF32.
    ExportTest() : store(a), b(a, store) { store.cpu_policy = TilePolicy::cpuDefault(); }
    ~ExportTest() override {
        // The builder is taken down before the store it was built over. ZeroExtentAndDeviceTensor
        // has already called store.deinit() when it gets here, so for that test this is the
        // store's second deinit.
        b.deinit();
        store.deinit();
    }

    // Fills the tensor with steps of a quarter starting at -1, which f32 holds exactly, so no two
    // elements are equal and a misplaced one shows up in a byte comparison. Shape {8, 4} gives 32
    // elements from -1.0 up to 6.75.
    TensorHandle f32Tensor(std::vector<uint64_t> shape) {
        size_t n = 1;
        for (uint64_t e : shape) n *= size_t(e);
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = float(i) * 0.25f - 1.0f;
        // tensorFromF32 makes rank-1 tensors; reshape the handle's view by
        // creating the tensor directly for other ranks.
        if (shape.size() == 1) return *tensorFromF32(store, store.cpu_policy, shape, v);
        std::vector<size_t> s(shape.begin(), shape.end());
        const uint32_t id = *store.createTiledTensor(DType::f32, s, s, {});
        EXPECT_TRUE(store.writeFromPackedScalar(id, {reinterpret_cast<const uint8_t*>(v.data()), n * 4}));
        return handle(id, DType::f32, shape);
    }
    // Makes a quantized tensor straight from block bytes. The element count has to be a multiple
    // of 32, since the division drops a remainder: {64, 1} in q4_0 gives 64 / 32 = 2 blocks of 18
    // bytes, 36 in all. The bytes simply count upwards; they only need to be recognisable, not to
    // stand for sensible weights.
    TensorHandle quantTensor(DType dt, std::vector<uint64_t> shape, uint8_t axis) {
        std::vector<size_t> s(shape.begin(), shape.end());
        TiledTensor::InitOptions o;
        o.quant_axis = axis;
        const uint32_t id = *store.createTiledTensor(dt, s, s, o);
        size_t n = 1;
        for (uint64_t e : shape) n *= size_t(e);
        Bytes blocks(n / 32 * dtypeInfo(dt).block_bytes);
        for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = uint8_t(i);
        EXPECT_TRUE(store.writeFromPackedQuant(id, blocks));
        return handle(id, dt, shape);
    }
    // Describes an existing tensor by id, without creating anything. The handle points at the
    // fixture's store, so it is of use only while that store lives.
    TensorHandle handle(uint32_t id, DType dt, const std::vector<uint64_t>& shape) {
        TensorHandle h;
        h.manager = &store;
        h.id = id;
        h.dtype = dt;
        h.rank = uint8_t(shape.size());
        for (size_t i = 0; i < shape.size(); ++i) h.shape_mem[i] = shape[i];
        return h;
    }
    // Names the input at once because a strict export refuses an input without a name. The check
    // is EXPECT and not ASSERT, since a failing ASSERT returns without a value and cannot stand in
    // a function that returns one.
    uint32_t namedInput(const char* name, DType dt, std::vector<uint64_t> shape) {
        const uint32_t v = *b.input(dt, shape);
        EXPECT_TRUE(b.name(v, name));
        return v;
    }

    // x [batch, 8] · w [8, 4] + bias, softmax, top-2, and a symbolic reshape.
    std::vector<NamedTensorRef> buildModel() {
        const uint32_t x = namedInput("x", DType::f32, {2, 8});
        EXPECT_TRUE(b.symbolicDim(x, 0, "batch"));
        const uint32_t w = *b.paramNamed(f32Tensor({8, 4}), "w");
        // Left without a name on purpose of the mix: exports of this model succeed, so the naming
        // rule that stops an unnamed input does not stop an unnamed parameter.
        const uint32_t bias = *b.param(f32Tensor({4}));
        const uint32_t y = *b.matmul(x, w, 1.0f, 0.0f);
        const uint32_t z = *b.elemwiseBinary(ElemwiseBinaryOp::add, y, bias);
        const uint32_t s = *b.softmax(z, -1);
        const Builder::TopK top = *b.topk(s, 2, -1, true);
        // Axis 0 is tied to "batch", so its 2 is only the extent used while building; axis 1 has
        // no symbol and stays 4. Specialised for a batch of 5, this reshape gives {5, 4}.
        const uint64_t shape[] = {2, 4};
        const OptName syms[] = {std::string_view("batch"), std::nullopt};
        const uint32_t r = *b.reshapeSym(s, shape, syms);
        return {{"probs", {top.values.value}}, {"classes", {top.indices.value}}, {"reshaped", {r}}};
    }

    CountingAllocator a;
    StorageManager store;
    Builder b;
    TempDir dir;
};

// The size check comes first and leaves the helper when it fails, so the loop cannot index past
// the shorter list. It leaves only the helper: the calling test carries on with its next line.
void expectSameTerms(std::span<const ShapeTerm> x, std::span<const ShapeTerm> y) {
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].kind, y[i].kind);
        EXPECT_EQ(x[i].value, y[i].value);
    }
}

// The parsed package is compared with two sources: the builder's own graph for nodes, ranks and
// tensor bytes, and the parts from collect for dtypes, value sources and shape terms, which the
// graph does not hold in the file's form.
TEST_F(ExportTest, ExportedFileReadsBackAsTheBuiltGraph) {
    const std::vector<NamedTensorRef> outputs = buildModel();
    const std::string path = dir.file("model.tazu");
    ASSERT_TRUE(package_export::exportModelToPath(a, store, path.c_str(), b, outputs, {}));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"model.tazu"});

    const Bytes file = readWhole(path);
    Result<Package> read = parseBytes(a, file);
    ASSERT_TRUE(read.has_value()) << errorName(read.error());
    // The last argument asks for strict naming, which this model passes because its one input is
    // named.
    Result<Parts> parts = package_export::collect(a, b, outputs, true);
    ASSERT_TRUE(parts.has_value());

    const Package& p = *read;
    // The counts are asserted before the loop because values are matched by position: value v in
    // the file has to be value v in the builder.
    ASSERT_EQ(p.values.size(), b.graph.values.size());
    for (size_t v = 0; v < p.values.size(); ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(p.values[v].dtype, parts->values[v].dtype);
        EXPECT_EQ(p.values[v].rank, b.graph.values[v].shape.size());
        EXPECT_EQ(p.values[v].source, parts->values[v].source);
        expectSameTerms(p.values[v].shape_terms, parts->values[v].shape_terms);
    }
    // x carries the symbol on axis 0; the weights are constant-shaped initializers.
    expectSameTerms(p.values[0].shape_terms, std::vector<ShapeTerm>{ShapeTerm::expr(0), ShapeTerm::constant(8)});
    ASSERT_EQ(p.nodes.size(), b.graph.nodes.size());
    for (size_t i = 0; i < p.nodes.size(); ++i) {
        SCOPED_TRACE(i);
        const Node& got = p.nodes[i];
        const Node& want = b.graph.nodes[i];
        EXPECT_EQ(got.op.tag, want.op.tag);
        EXPECT_EQ(got.output, want.output);
        EXPECT_TRUE(std::equal(got.inputs.begin(), got.inputs.end(), want.inputs.begin(), want.inputs.end()));
        EXPECT_TRUE(std::equal(got.extra_outputs.begin(), got.extra_outputs.end(), want.extra_outputs.begin(),
                               want.extra_outputs.end()));
    }
    // buildModel adds the reshape last, so it is the last node. Its free_dims has one entry per
    // axis; entry 0 holds index 0, which is "batch", while axis 1 takes its 4 from new_shape.
    const Node& reshape = p.nodes.back();
    ASSERT_EQ(reshape.op.tag, OpTag::ViewReshape);
    ASSERT_EQ(reshape.op.view_reshape.free_dims.size(), 2u);
    EXPECT_EQ(reshape.op.view_reshape.free_dims[0], std::optional<uint32_t>(0));
    EXPECT_EQ(reshape.op.view_reshape.new_shape[1], 4u);

    ASSERT_EQ(p.inputs.size(), 1u);
    EXPECT_EQ(p.inputs[0].name, "x");
    ASSERT_EQ(p.outputs.size(), 3u);
    EXPECT_EQ(p.outputs[1].name, "classes");
    EXPECT_EQ(p.outputs[1].value, outputs[1].tensor.value);
    ASSERT_EQ(p.dim_symbols.size(), 1u);
    EXPECT_EQ(p.dim_symbols[0].name, "batch");
    EXPECT_EQ(p.debug_names.size(), parts->debug_names.size());
    EXPECT_EQ(p.debug_names[1].name, "w");

    // Initializers in order of first use, holding the tensors' bytes.
    ASSERT_EQ(p.initializers.size(), 2u);
    EXPECT_EQ(p.values[1].initializer_index, std::optional<uint32_t>(0));
    EXPECT_EQ(p.values[2].initializer_index, std::optional<uint32_t>(1));
    // 8 rows of 4 floats of 4 bytes, 128 bytes. Value 1 is w, and the graph's external handle
    // leads back to the tensor in the store, so the file is compared with the source and not with
    // another export.
    Bytes w(8 * 4 * 4);
    ASSERT_TRUE(store.readToPackedScalar(*b.graph.values[1].external, w));
    EXPECT_EQ(Bytes(p.initializers[0].data.begin(), p.initializers[0].data.end()), w);

    // The package built in memory writes exactly the file's bytes.
    Result<Package> built = package_export::buildPackage(a, store, b, outputs, {});
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(encode(*built), file);
}

// Exported, loaded back, and specialised for a batch of 5: the template made
// of the package's records instantiates into a graph that infers to the
// builder's shapes with the new batch; the collected parts do the same.
TEST_F(ExportTest, LoadedTemplateSpecialisesLikeTheBuilder) {
    const std::vector<NamedTensorRef> outputs = buildModel();
    const std::string path = dir.file("model.tazu");
    ASSERT_TRUE(package_export::exportModelToPath(a, store, path.c_str(), b, outputs, {}));
    const int fd = *tazu_file::openPackageFile(path.c_str());
    Result<package_load::LoadedPackage> lp = package_load::loadPackage(a, fd, store, store.cpu_policy);
    // The descriptor is closed before the package is looked at, so everything below also shows
    // that a loaded package does not need it open.
    close(fd);
    ASSERT_TRUE(lp.has_value()) << errorName(lp.error());
    Result<Parts> parts = package_export::collect(a, b, outputs, true);
    ASSERT_TRUE(parts.has_value());

    Vec<uint32_t> ins(a), outs(a);
    const Template from_file = *package_load::templateOf(lp->package, ins, outs);
    for (const Template& t : {from_file, parts->asTemplate()}) {
        // One value for the one symbol, "batch", and the extents of the one input x with that
        // batch in place: {2, 8} becomes {5, 8}.
        const uint64_t symbols[] = {5};
        const uint64_t shapes[] = {5, 8};
        uint32_t input_ids[1];
        uint32_t output_ids[3];
        const std::span<const uint32_t> params =
            &t == &from_file ? std::span<const uint32_t>(lp->params_by_value.data(), lp->params_by_value.size())
                             : std::span<const uint32_t>(parts->params.data(), parts->params.size());
        Result<Graph> g = t.specialize(a, symbols, shapes, params, input_ids, output_ids);
        ASSERT_TRUE(g.has_value()) << errorName(g.error());
        // The output shapes are read only after inference has run over the specialised graph.
        ASSERT_TRUE(infer(*g));
        // Top-2 over the last axis of {5, 4} gives {5, 2} for both the values and the indices, and
        // the symbolic reshape gives {5, 4}.
        const std::vector<std::vector<uint64_t>> want = {{5, 2}, {5, 2}, {5, 4}};
        for (size_t i = 0; i < 3; ++i) {
            const Value& v = g->values[output_ids[i]];
            EXPECT_EQ(std::vector<uint64_t>(v.shape.begin(), v.shape.end()), want[i]) << i;
        }
    }
}

// Covers three things in one graph: two parameters over one tensor, an output whose value is
// renamed later, and weights in both quantized formats. The quantized parameters feed no
// operation, yet they still have to come out as initializers.
TEST_F(ExportTest, SharedTensorsNamesAndQuantizedWeights) {
    const uint32_t x = namedInput("x", DType::f32, {2, 64});
    const TensorHandle w = f32Tensor({64});
    const uint32_t w1 = *b.param(w);
    const uint32_t w2 = *b.param(w);
    // The quantization axis is the one whose extent divides into blocks of 32: axis 0 of {64, 1}
    // here, axis 1 of {2, 32} in the next line.
    const uint32_t q4 = *b.param(quantTensor(DType::q4_0, {64, 1}, 0));
    const uint32_t q8 = *b.param(quantTensor(DType::q8_0, {2, 32}, 1));
    const uint32_t y = *b.elemwiseBinary(ElemwiseBinaryOp::mul, x, w1);
    const uint32_t z = *b.elemwiseBinary(ElemwiseBinaryOp::add, y, w2);
    const NamedTensorRef outs[] = {{"z", {z}}};
    ASSERT_TRUE(b.name(z, "renamed"));
    Result<Package> p = package_export::buildPackage(a, store, b, outs, {});
    ASSERT_TRUE(p.has_value()) << errorName(p.error());
    // Four parameters give three initializers, because w1 and w2 are handles to the same tensor
    // and have to share one.
    ASSERT_EQ(p->initializers.size(), 3u);
    EXPECT_EQ(p->values[w1].initializer_index, p->values[w2].initializer_index);
    const tazu_file::Initializer& i4 = p->initializers[*p->values[q4].initializer_index];
    // 64 elements in blocks of 32 are 2 blocks; at 18 bytes each that is 36. The q8_0 tensor below
    // also has 64 elements, so 2 blocks of 34 bytes make 68.
    EXPECT_EQ(i4.data.size(), 36u);
    EXPECT_EQ(i4.encoding.quantized.scheme, "q4_0");
    EXPECT_EQ(i4.encoding.quantized.block_elems, 32u);
    EXPECT_EQ(i4.encoding.quantized.block_bytes, 18u);
    EXPECT_EQ(i4.encoding.quantized.logical_dtype, DType::f32);
    EXPECT_EQ(i4.encoding.quantized.quant_axis, 0);
    const tazu_file::Initializer& i8 = p->initializers[*p->values[q8].initializer_index];
    EXPECT_EQ(i8.data.size(), 68u);
    EXPECT_EQ(i8.encoding.quantized.scheme, "q8_0");
    EXPECT_EQ(i8.encoding.quantized.block_bytes, 34u);
    EXPECT_EQ(i8.encoding.quantized.quant_axis, 1);
    // Marked as "z", named "renamed" afterwards.
    EXPECT_EQ(p->outputs[0].name, "z");
    // Stays false when z has no debug name at all, so a missing entry fails the test just as a
    // wrong name does.
    bool found = false;
    for (const tazu_file::DebugName& d : p->debug_names)
        if (d.value == z) found = d.name == "renamed";
    EXPECT_TRUE(found);
    EXPECT_TRUE(p->validate());
}

// Shows which mistakes are refused and with which error. The graph stays the same up to the last
// step; until then only the outputs or the options change.
TEST_F(ExportTest, Refusals) {
    const uint32_t x = namedInput("x", DType::f32, {2, 4});
    const uint32_t y = *b.unary(UnaryOp::relu, x);
    const NamedTensorRef outs[] = {{"y", {y}}};
    // Folds the outcome into one Error: the error of buildPackage, InvalidFormat for a package
    // that builds but does not validate, or Unexpected for one that is accepted. An accepted
    // package therefore matches none of the expected codes, and an expected InvalidFormat may come
    // from either stage.
    auto build = [&](std::span<const NamedTensorRef> o, const ExportModelOptions& opts = {}) -> Error {
        Result<Package> p = package_export::buildPackage(a, store, b, o, opts);
        if (p) return p->validate() ? Error::Unexpected : Error::InvalidFormat;
        return p.error();
    };
    // A model has to have at least one output.
    EXPECT_EQ(build({}), Error::InvalidArgument);

    // An alias pairs an input with an output. Here x stands on both sides, so the output side is
    // wrong; in the next case y does, so the input side is wrong. The options are given by
    // position: metadata, aliases, then roles.
    const OutputAlias not_output[] = {{{x}, {x}}};
    EXPECT_EQ(build(outs, {{}, not_output, {}}), Error::InvalidArgument);
    const OutputAlias not_input[] = {{{y}, {y}}};
    EXPECT_EQ(build(outs, {{}, not_input, {}}), Error::InvalidArgument);

    InputRoleDecl positions;
    positions.input = {x};
    positions.kind = tazu_file::InputRoleKind::positions;
    const InputRoleDecl roles_positions[] = {positions};
    EXPECT_EQ(build(outs, {{}, {}, roles_positions}), Error::InvalidFormat);  // f32 and no axis
    // Starts from the role that was just refused with InvalidFormat and changes one field. Getting
    // InvalidArgument instead shows that the bad value is noticed before the rules on dtype and
    // axis are applied; the unknown symbol below works the same way.
    InputRoleDecl on_output = positions;
    on_output.input = {y};
    const InputRoleDecl roles_output[] = {on_output};
    EXPECT_EQ(build(outs, {{}, {}, roles_output}), Error::InvalidArgument);
    InputRoleDecl unknown_symbol = positions;
    unknown_symbol.capacity_symbol = "nope";
    const InputRoleDecl roles_symbol[] = {unknown_symbol};
    EXPECT_EQ(build(outs, {{}, {}, roles_symbol}), Error::InvalidArgument);
    InputRoleDecl kind9 = positions;
    kind9.kind = tazu_file::InputRoleKind(9);
    const InputRoleDecl roles_kind[] = {kind9};
    EXPECT_EQ(build(outs, {{}, {}, roles_kind}), Error::InvalidFormat);

    // A role without capacity symbol or axis keeps the file's sentinels.
    InputRoleDecl cache_index;
    cache_index.input = {x};
    cache_index.kind = tazu_file::InputRoleKind::state;
    cache_index.zero_init = true;
    // The accepted counterpart of the two refusals above: x is an input and y an output, and relu
    // keeps the shape, so both are f32 {2, 4}.
    const OutputAlias alias[] = {{{x}, {y}}};
    const InputRoleDecl roles_ok[] = {cache_index};
    const package_export::Metadata meta[] = {{"k", "v"}};
    Result<Package> p = package_export::buildPackage(a, store, b, outs, {meta, alias, roles_ok});
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->validate());
    EXPECT_EQ(p->input_roles[0].capacity_symbol, tazu_file::kNone);
    EXPECT_EQ(p->input_roles[0].axis, 255);
    EXPECT_EQ(p->input_roles[0].flags, tazu_file::kRoleZeroInit);
    EXPECT_EQ(p->metadata[0].value, "v");

    // This has to come last, since the unnamed input stays in the builder and makes later strict
    // builds fail. The same outs were accepted as a graph before, so the new input alone causes
    // the refusal.
    const uint32_t unnamed = *b.input(DType::f32, std::vector<uint64_t>{4});
    (void)unnamed;
    EXPECT_EQ(build(outs), Error::InvalidArgument);  // strict naming
}

// The builder takes an extent of 0 without complaint; it is the export that refuses it.
TEST_F(ExportTest, ZeroExtentAndDeviceTensor) {
    const uint32_t x = namedInput("x", DType::f32, {2, 0});
    const NamedTensorRef outs[] = {{"x", {x}}};
    Result<Package> p = package_export::buildPackage(a, store, b, outs, {});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error(), Error::InvalidGraph);

    // dev and entries are locals, while the store belongs to the fixture and outlives them. The
    // end of the test depends on this.
    HostDeviceMemory dev;
    const StorageManager::DeviceEntry entries[] = {{dev.iface(), TilePolicy::gpuDefault(0)}};
    store.device_registry = entries;
    const TensorHandle w = f32Tensor({4});
    const size_t tile[] = {4};
    // Puts all 4 elements on the device as a single tile. Export then refuses the tensor instead
    // of fetching it back to the host, with the same error as for an id that was never created.
    ASSERT_TRUE(store.moveTensor(w.id, deviceRefFor(0), dev.iface(), tile, 64));
    EXPECT_EQ(package_export::exportInitializer(a, store, w.id).error(), Error::InvalidArgument);
    EXPECT_EQ(package_export::exportInitializer(a, store, 12345).error(), Error::InvalidArgument);
    // The store has to let go of its device tensor while dev still exists, which the fixture's
    // destructor would be too late for. The registry is cleared afterwards so that it does not
    // keep pointing at the local entries.
    store.deinit();
    store.device_registry = {};
}

TEST_F(ExportTest, PathExportNeverDestroysAnExistingFile) {
    const std::vector<NamedTensorRef> outputs = buildModel();
    const std::string path = dir.file("m.tazu");
    // Not a package at all, so a later success shows that the existing contents do not have to be
    // readable to be replaced.
    const Bytes old = {'o', 'l', 'd'};
    ASSERT_TRUE(writeWhole(path, old));

    // Refused by validation: the old file stays, no temporary is left.
    InputRoleDecl bad;
    // Value 0 is x, a true input, so the kind is the only thing wrong with this role and the
    // refusal is about nothing else.
    bad.input = {0};
    bad.kind = tazu_file::InputRoleKind(0);
    const InputRoleDecl roles[] = {bad};
    const Status st = package_export::exportModelToPath(a, store, path.c_str(), b, outputs, {{}, {}, roles});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::InvalidFormat);
    EXPECT_EQ(readWhole(path), old);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"m.tazu"});

    // Success replaces it.
    ASSERT_TRUE(package_export::exportModelToPath(a, store, path.c_str(), b, outputs, {}));
    const Bytes now = readWhole(path);
    // The four magic bytes are enough to tell the new package from the three bytes that stood
    // there.
    EXPECT_EQ(Bytes(now.begin(), now.begin() + 4), (Bytes{'T', 'A', 'Z', 'U'}));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"m.tazu"});

    // With the parent folders missing there is nowhere to write. The note has to give the system's
    // reason and the full path that was asked for.
    const std::string missing = dir.file("no/such/dir/m.tazu");
    const Status io = package_export::exportModelToPath(a, store, missing.c_str(), b, outputs, {});
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error(), Error::IoFailure);
    EXPECT_STREQ(errorNote(Error::IoFailure), ("No such file or directory: opening the folder of " + missing).c_str());
}

// Export through links, onto existing files and under a long name: the file
// the path finally names takes the package, links stay links, an existing
// file keeps its permission bits, a new one gets 0666 under the mask, and a
// write failing midway (a file-size limit) leaves the old package as it was
// and no temporary behind.
TEST_F(ExportTest, PathExportReplacesTheFileThePathFinallyNames) {
    const std::vector<NamedTensorRef> outputs = buildModel();
    // Metadata is the only difference between the two packages, so the contents of a file tell
    // which export wrote it.
    const package_export::Metadata meta[] = {{"release", "v2"}};
    ASSERT_TRUE(package_export::exportModelToPath(a, store, dir.file("old.tazu").c_str(), b, outputs, {meta}));
    ASSERT_TRUE(package_export::exportModelToPath(a, store, dir.file("new.tazu").c_str(), b, outputs, {}));
    const Bytes old_pkg = readWhole(dir.file("old.tazu")), new_pkg = readWhole(dir.file("new.tazu"));
    // Were the two equal, the comparisons below could not tell a replaced file from an untouched
    // one.
    ASSERT_NE(old_pkg, new_pkg);

    struct Link {
        std::string name, to;
    };
    // One folder layout and what should be left of it. Paths are relative to the case's own
    // folder, and written names the file behind the links, whose contents and mode are checked.
    struct Case {
        const char* folder;
        std::vector<Link> links;  // made in order
        const char* existing;     // holds the old package, with `mode`, when set
        mode_t mode;
        std::string path;  // exported, from the case's folder
        const char* written;
        mode_t want_mode;
        std::vector<std::string> top, release;  // the folders' names afterwards
        rlim_t size_limit = RLIM_INFINITY;
    };
    // File names are commonly limited to 255 bytes, so a name of 250 leaves room for only 5 more:
    // a temporary named by adding a longer suffix could not be created. It is declared ahead of
    // the cases because one of them keeps a pointer to its characters.
    const std::string root = dir.path(), long_name(250, 'm');
    // In "rel" the second link says just v3.tazu, which counts from release, where that link lies,
    // and not from the case's folder. In "dangling" the target does not exist yet and is created
    // through the link. In "midway" the limit is 100 bytes, less than the 128 that the weights w
    // take alone, so the write has to fail.
    const Case cases[] = {
        {"abs", {{"model.tazu", root + "/abs/release/v3.tazu"}}, "release/v3.tazu", 0640, "model.tazu",
         "release/v3.tazu", 0640, {"model.tazu", "release"}, {"v3.tazu"}},
        {"rel", {{"model.tazu", "release/current.tazu"}, {"release/current.tazu", "v3.tazu"}}, "release/v3.tazu",
         0644, "model.tazu", "release/v3.tazu", 0644, {"model.tazu", "release"}, {"current.tazu", "v3.tazu"}},
        {"dangling", {{"model.tazu", "release/new.tazu"}}, nullptr, 0, "model.tazu", "release/new.tazu", 0644,
         {"model.tazu", "release"}, {"new.tazu"}},
        {"private", {}, "model.tazu", 0600, "model.tazu", "model.tazu", 0600, {"model.tazu", "release"}, {}},
        {"readonly", {}, "model.tazu", 0444, "model.tazu", "model.tazu", 0444, {"model.tazu", "release"}, {}},
        {"long", {}, nullptr, 0, long_name, long_name.c_str(), 0644, {long_name, "release"}, {}},
        {"midway", {{"model.tazu", "release/v3.tazu"}}, "release/v3.tazu", 0600, "model.tazu", "release/v3.tazu",
         0600, {"model.tazu", "release"}, {"v3.tazu"}, 100},
    };
    // Fixes the mask so that a new file's mode does not depend on who runs the test: 0666 without
    // 022 is 0644.
    const mode_t mask = umask(022);
    // By default this signal ends the process when a write passes the size limit. With it ignored,
    // the write fails with "File too large" and the exporter gets to handle it.
    const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string at = root + "/" + c.folder + "/";
        ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((at + "release").c_str(), 0755), 0);
        for (const Link& l : c.links) ASSERT_EQ(symlink(l.to.c_str(), (at + l.name).c_str()), 0);
        if (c.existing) {
            ASSERT_TRUE(writeWhole(at + c.existing, old_pkg));
            // The mode is set after writing, because a file of mode 0444 could not be opened for
            // writing by an ordinary user, and chmod is not subject to the mask.
            ASSERT_EQ(chmod((at + c.existing).c_str(), c.mode), 0);
        }
        // The limit is in force only around the export, since the old package and the folders have
        // to be written without it. Only the soft limit is changed, so it can be put back without
        // privileges.
        rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit cap = saved;
        cap.rlim_cur = c.size_limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cap), 0);
        // Clears what an earlier case left, so that a matching note can only come from this
        // export.
        clearErrorNote();
        const Status st = package_export::exportModelToPath(a, store, (at + c.path).c_str(), b, outputs, {});
        setrlimit(RLIMIT_FSIZE, &saved);

        const bool fails = c.size_limit != RLIM_INFINITY;
        EXPECT_EQ(bool(st), !fails);
        if (fails)
            EXPECT_STREQ(errorNote(Error::IoFailure), ("File too large: writing " + at + c.written).c_str());
        EXPECT_EQ(readWhole(at + c.written), fails ? old_pkg : new_pkg);
        struct stat info;
        // A file that is missing counts as mode 0, which no case expects. The 07777 takes in the
        // set-id and sticky bits next to the permissions.
        EXPECT_EQ(stat((at + c.written).c_str(), &info) == 0 ? info.st_mode & 07777 : 0, c.want_mode);
        for (const Link& l : c.links) {
            char text[4096];
            // readlink adds no terminator and returns -1 when the name is not a link. Clamping
            // that to 0 gives an empty text, which then fails the comparison, so a link replaced
            // by a plain file is noticed.
            const ssize_t n = readlink((at + l.name).c_str(), text, sizeof text);
            EXPECT_EQ(std::string(text, size_t(std::max<ssize_t>(n, 0))), l.to);
        }
        // Both folders are listed because a temporary could be left beside the link or beside the
        // file it points to.
        EXPECT_EQ(filesIn(at), c.top);
        EXPECT_EQ(filesIn(at + "release"), c.release);
    }
    std::signal(SIGXFSZ, ignored);
    umask(mask);
}

// A target that is no regular file (a FIFO, a device node, a folder, or a
// link to one) is refused with what it is and left as it was: export used to
// rename a new file over it (an export to a device path replaced the node).
TEST_F(ExportTest, PathExportRefusesWhatIsNoRegularFile) {
    // The null device's numbers: writing through it would lose nothing.
    const dev_t null_dev = makedev(1, 3);
    // Tries out once whether device nodes can be made here, before any case is set up, and skips
    // the whole test if not.
    if (mknod(dir.file("probe").c_str(), S_IFCHR | 0600, null_dev) != 0)
        GTEST_SKIP() << "making a device node needs root: " << std::strerror(errno);
    ASSERT_EQ(unlink(dir.file("probe").c_str()), 0);
    const std::vector<NamedTensorRef> outputs = buildModel();
    struct Case {
        const char* name;
        const char* path;       // exported, from the case's folder
        const char* node;       // what the path finally names
        const char* reason;     // before ": replacing <folder><node>"
        std::vector<std::string> names;  // the folder afterwards
    };
    // Expected names include the link only in the cases that make one. With "dir/" the slash is
    // kept in the note, so the path is reported as it was spelled.
    const Case cases[] = {
        {"fifo", "pipe", "pipe", "a FIFO, not a regular file", {"dev", "dir", "pipe"}},
        {"device", "dev", "dev", "a device, not a regular file", {"dev", "dir", "pipe"}},
        {"link to a fifo", "to_pipe", "pipe", "a FIFO, not a regular file", {"dev", "dir", "pipe", "to_pipe"}},
        {"link to a device", "to_dev", "dev", "a device, not a regular file", {"dev", "dir", "pipe", "to_dev"}},
        {"folder", "dir", "dir", "a directory, not a regular file", {"dev", "dir", "pipe"}},
        {"folder with a slash", "dir/", "dir/", "a directory, not a regular file", {"dev", "dir", "pipe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position in the table numbers the folder, so what one case leaves behind cannot
        // affect the next.
        const std::string at = dir.file(std::string("case") + std::to_string(&c - cases)) + "/";
        ASSERT_EQ(mkdir(at.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((at + "dir").c_str(), 0755), 0);
        ASSERT_EQ(mkfifo((at + "pipe").c_str(), 0600), 0);
        ASSERT_EQ(mknod((at + "dev").c_str(), S_IFCHR | 0600, null_dev), 0);
        if (std::string_view(c.path).starts_with("to_"))
            ASSERT_EQ(symlink(c.node, (at + c.path).c_str()), 0);
        clearErrorNote();
        const Status st = package_export::exportModelToPath(a, store, (at + c.path).c_str(), b, outputs, {});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error::IoFailure);
        // For a link the note names what it leads to: exporting to to_pipe reports the pipe, not
        // to_pipe.
        EXPECT_STREQ(errorNote(Error::IoFailure), (std::string(c.reason) + ": replacing " + at + c.node).c_str());
        struct stat info;
        // lstat looks at the name itself without following links, so a file or a link put in the
        // node's place would show. The device numbers are compared as well, since another
        // character device would pass the type check.
        ASSERT_EQ(lstat((at + "pipe").c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        ASSERT_EQ(lstat((at + "dev").c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
        EXPECT_EQ(info.st_rdev, null_dev);
        EXPECT_EQ(filesIn(at + "dir"), std::vector<std::string>{});
        EXPECT_EQ(filesIn(at), c.names);
    }
}

// An existing file keeps its owner and group (as it keeps its mode bits,
// set-id bits included): the new file used to be the exporting user's.
TEST_F(ExportTest, PathExportKeepsTheOwnerOfAnExistingFile) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    const std::vector<NamedTensorRef> outputs = buildModel();
    struct Case {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    // The first case changes owner and group, the second the group alone, and the third has
    // different ids for both and adds the set-group-id bit.
    const Case cases[] = {{1234, 1234, 0644}, {0, 4321, 0640}, {1234, 4321, 02750}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.uid << ":" << c.gid << " " << std::oct << c.mode);
        const std::string path = dir.file("owned" + std::to_string(&c - cases) + ".tazu");
        ASSERT_TRUE(writeWhole(path, Bytes{'o', 'l', 'd'}));
        ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
        // The order matters: changing the owner or group can clear set-id bits, so the mode is set
        // last. An exporter that restores both has the same order to keep.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_TRUE(package_export::exportModelToPath(a, store, path.c_str(), b, outputs, {}));
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, c.uid);
        EXPECT_EQ(info.st_gid, c.gid);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        // The old contents start with 'o'. Without this check, an export that left the file alone
        // would pass the tests of owner and mode.
        EXPECT_EQ(readWhole(path)[0], 'T');
    }
}

// Looks at the collected parts directly, in strict and in lenient naming, and at how declarations
// of symbolic dimensions are taken over or refused.
TEST_F(ExportTest, CollectSymbolsAndNames) {
    const uint32_t first = namedInput("first", DType::f32, {2, 7});
    const uint32_t second = *b.input(DType::f32, std::vector<uint64_t>{3});
    ASSERT_TRUE(b.symbolicDim(first, 1, "n"));
    const uint32_t y = *b.unary(UnaryOp::relu, first);
    const NamedTensorRef outs[] = {{"y", {y}}};
    {
        Result<Parts> p = package_export::collect(a, b, outs, false);
        ASSERT_TRUE(p.has_value());
        expectSameTerms(p->values[first].shape_terms,
                        std::vector<ShapeTerm>{ShapeTerm::constant(2), ShapeTerm::expr(0)});
        // In lenient mode an input without a name gets one made from its position among the
        // inputs: second is at index 1, hence "input1".
        EXPECT_EQ(p->inputs[1].name, "input1");
        EXPECT_EQ(p->inputs[1].value, second);
        // params has an entry for values that are not parameters too, marked kNoParam, so it can
        // be indexed by value number.
        EXPECT_EQ(p->params[first], kNoParam);
        EXPECT_EQ(p->values[y].source, ValueSource::produced);
        // A produced value carries its rank but no shape terms; only the sources of the graph
        // spell out their dimensions.
        EXPECT_TRUE(p->values[y].shape_terms.empty());
        EXPECT_EQ(p->values[y].rank, 2);
        ASSERT_EQ(p->dim_exprs.size(), 1u);
        EXPECT_EQ(p->dim_exprs[0].kind, DimExpr::Kind::symbol);
        EXPECT_TRUE(p->io_aliases.empty() && p->input_roles.empty());
    }
    // The same graph is refused once names are strict, because second has none. Missing outputs
    // are refused in lenient mode as well.
    EXPECT_EQ(package_export::collect(a, b, outs, true).error(), Error::InvalidArgument);
    EXPECT_EQ(package_export::collect(a, b, {}, false).error(), Error::InvalidArgument);

    // A later declaration on the same axis decides.
    ASSERT_TRUE(b.symbolicDim(first, 1, "m"));
    {
        Result<Parts> p = package_export::collect(a, b, outs, false);
        ASSERT_TRUE(p.has_value());
        // The new symbol is added behind the old one and not put in its place, so "m" has index 1
        // and the term changes from expr(0) to expr(1).
        expectSameTerms(p->values[first].shape_terms,
                        std::vector<ShapeTerm>{ShapeTerm::constant(2), ShapeTerm::expr(1)});
    }
    // Declarations on an operation output, on a parameter or beyond the rank fail collection.
    const uint32_t param = *b.param(f32Tensor({4}));
    // The three cases in turn: y is the output of an operation, param is a parameter, and second
    // has rank 1, so its only axis is 0.
    for (auto [value, axis] : {std::pair<uint32_t, uint64_t>{y, 0}, {param, 0}, {second, 1}}) {
        (void)b.symbolicDim(value, axis, "bad");  // the builder keeps even a refused declaration
        Result<Parts> p = package_export::collect(a, b, outs, false);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), Error::InvalidArgument);
        // The refused entry is the newest, so pop removes exactly that one. Left in place it would
        // make the next round fail for the wrong reason, and the final check too.
        b.dim_symbols.pop();  // take the refused declaration back
    }
    // Collection works again with the parameter still in the graph, so it was the declarations
    // that were refused and not the values.
    EXPECT_TRUE(package_export::collect(a, b, outs, false).has_value());
}

TEST_F(ExportTest, OutOfMemoryWhileCollectingOrBuilding) {
    const std::vector<NamedTensorRef> outputs = buildModel();
    // Shows that the model builds when memory is plentiful, so a failure below comes from the
    // allocator alone.
    ASSERT_TRUE(package_export::buildPackage(a, store, b, outputs, {}).has_value());
    // Separate from the allocator holding the graph, so live() counts only what the build itself
    // took.
    CountingAllocator tight;
    // Moves the point of failure one step further each round until a build gets through, so the
    // clean-up is tried from many different stages of the work. The loop has no upper bound; it
    // ends with the first success.
    for (long n = 0;; ++n) {
        tight.failAfter(n);
        Result<Package> p = package_export::buildPackage(tight, store, b, outputs, {});
        tight.failAfter(-1);
        if (p) break;
        EXPECT_EQ(p.error(), Error::OutOfMemory) << n;
        // Stops at the first round that leaves something allocated, since the count would stay
        // above zero in the rounds after it.
        ASSERT_EQ(tight.live(), 0u) << n;
    }
    // The successful package went out of scope with the loop, so this checks that it gives back
    // all its memory.
    EXPECT_EQ(tight.live(), 0u);
}

}  // namespace
}  // namespace tazu::test
