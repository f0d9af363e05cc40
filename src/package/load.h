// Loading a package file up to the loaded model: read and validate all of
// the file but the large weights, then create one tensor per
// initializer-backed value in the storage manager and stream the weights
// into them, hashing the whole file on the way (each byte is read once). The loaded model is
// initialised from the result by the caller:
//
//   Context::loadModel(ctx, fd, opts):
//     resolve the device (backend, TilePolicy, DeviceRef; a bad GPU index is
//     InvalidArgument before the file is touched)
//     LoadedPackage lp = loadPackage(alloc, fd, store, policy)
//     Target target = Target::init(policy, device_ref), withPasses(opts.passes)
//     Model::init(alloc, backend, store, target, TemplateOwner{package:
//                 lp.package}, lp.params_by_value, lp.package_hash, opts)
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "core/allocator.h"
#include "core/errors.h"
#include "graph/template.h"
#include "graph/tile_policy.h"
#include "package/tazu_file/format.h"
#include "package/tazu_file/reader.h"
#include "core/vec.h"

namespace tazu {
class StorageManager;
class Context;
struct ThreadPool;
class Model;
struct LoadModelOptions;
}

namespace tazu::package_load {

// A zero-filled host tensor of `shape` tiled for `policy`: a q4_0/q8_0 K×N
// weight quantized along K (axis rank−2) gets matrix-product tiles, a
// quantized row table (rank 2, axis 1) whole-row tiles, everything else the
// default tile shape. InvalidArgument, or the storage manager's errors.
Result<uint32_t> createTensorForShapeWithQuantAxis(StorageManager& store, const TilePolicy& policy, DType dtype,
                                                   std::span<const uint64_t> shape, uint8_t quant_axis) noexcept;

// The tensor of one initializer-backed value: its dtype and its shape with
// no dimension symbol bound; a quant axis, when given, must lie in
// [0, min(rank, 256)). A matrix only products read (`products_only`) takes
// the product's tiling, any other the default one. InvalidArgument,
// OutOfMemory, or shape-resolution errors.
Result<uint32_t> createInitializerTensor(Allocator& a, StorageManager& store, const TilePolicy& policy,
                                         const tazu_file::Package& pkg, const ValueRecord& value,
                                         std::optional<int32_t> quant_axis, bool products_only = true) noexcept;

// What importInitializers gives: the tensor id per value (kNoParam for
// values without an initializer) and the hash of the whole file.
struct Imported {
    Vec<uint32_t> params;
    uint64_t hash = 0;
};

// Creates one tensor per initializer-backed value, in value order (an
// initializer named by two values fills two tensors, one named by none
// none), fills those whose data is in the image, then streams the file once
// in order: every byte goes through the package hash, and the data left in
// the file goes, a piece at a time through one small buffer, into its
// tensors. The file must still be the one `file.stamp` describes, before and
// after, else IoFailure. On success the image is released and the tensors
// are marked to go with their last holder (the caller holds them at once);
// on failure every tensor created here is given back. A package without an image (made in
// memory) is filled from its own data, with hash 0. With a `pool` of two
// threads or more, its workers read and store pieces while one hashes.
Result<Imported> importInitializers(Allocator& a, int fd, tazu_file::PackageFile& file, StorageManager& store,
                                    const TilePolicy& policy, ThreadPool* pool = nullptr) noexcept;

// The graph template of a package: values, nodes, regions and expressions
// are views of the package's own records; `inputs` and `outputs` receive the
// signatures' value ids and, like the package, must outlive the template.
Result<Template> templateOf(const tazu_file::Package& pkg, Vec<uint32_t>& inputs, Vec<uint32_t>& outputs) noexcept;

// What the loaded model is initialised from.
struct LoadedPackage {
    tazu_file::Package package;   // the template's owner; its image is released
    Vec<uint32_t> params_by_value;
    uint64_t package_hash = 0;    // of the whole file image
};

// Reads, validates, checks the stored shapes (checkStoredShapes) and imports
// the open package file (see readPackageFile and importInitializers for the
// other errors).
Result<LoadedPackage> loadPackage(Allocator& a, int fd, StorageManager& store, const TilePolicy& policy,
                                  ThreadPool* pool = nullptr) noexcept;

// The hand-off to the loaded model, defined where Context and Model are (not
// here): resolve the device, loadPackage, build the Target, and Model::init
// with the package as the template owner, the params and the hash.
Result<Model> loadModel(Context& ctx, int fd, const LoadModelOptions& opts) noexcept;

}  // namespace tazu::package_load
