// Export of a built graph with the weights of its parameters as a package
// file: re-inference, collection with strict naming, one initializer per
// distinct parameter tensor, metadata, output aliases and input roles, then
// the package writer.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/allocator.h"
#include "core/errors.h"
#include "graph/builder.h"
#include "package/tazu_file/format.h"

namespace tazu {
class StorageManager;
}

namespace tazu::package_export {

struct Metadata {
    std::string_view key;
    std::string_view value;
};

struct OutputAlias {
    TensorRef input;
    TensorRef output;
};

struct InputRoleDecl {
    std::optional<std::string_view> capacity_symbol;
    TensorRef input;
    uint32_t retained_history_tokens = 0;
    tazu_file::InputRoleKind kind = tazu_file::InputRoleKind::state;  // any byte; validation checks the range
    std::optional<uint8_t> axis;
    bool zero_init = false;
    bool allow_growable = false;
};

// The stored form of a declared role for input `input` (a signature
// position) with capacity symbol `capacity_symbol` (kNone for none).
tazu_file::InputRole inputRoleOf(const InputRoleDecl& d, uint32_t input, uint32_t capacity_symbol) noexcept;

struct ExportModelOptions {
    std::span<const Metadata> metadata;
    std::span<const OutputAlias> output_aliases;
    std::span<const InputRoleDecl> input_roles;
};

// The initializer of one stored tensor: its packed bytes (quantization blocks
// in packed order for q4_0/q8_0) as an owned copy. InvalidArgument for an id
// outside the manager, a size that overflows, a quantized element count that
// is not a multiple of 32 and a tensor held on a device.
Result<tazu_file::Initializer> exportInitializer(Allocator& a, const StorageManager& store,
                                                 uint32_t tensor) noexcept;

// The package of a built graph (not validated; the writer validates). Errors
// of inference, collection and initializers; the builder's graph is
// re-inferred, nothing else in it changes.
Result<tazu_file::Package> buildPackage(Allocator& a, const StorageManager& store, Builder& b,
                                        std::span<const NamedTensorRef> outputs,
                                        const ExportModelOptions& opts) noexcept;

// Builds the package and writes it to the open file (not closed here).
Status exportModel(Allocator& a, const StorageManager& store, int fd, Builder& b,
                   std::span<const NamedTensorRef> outputs, const ExportModelOptions& opts) noexcept;

// Exports to `path` (relative to the working directory unless absolute)
// through replaceFile (replace_file.h): the file a link names is written,
// an existing file keeps its permission bits, a new one gets 0666 under the
// process's file-creation mask, and a failed export never destroys an
// existing file. A folder that is missing or not writable is IoFailure, its
// reason in this thread's error note.
Status exportModelToPath(Allocator& a, const StorageManager& store, const char* path, Builder& b,
                         std::span<const NamedTensorRef> outputs, const ExportModelOptions& opts) noexcept;

}  // namespace tazu::package_export
