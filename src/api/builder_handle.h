// The builder handle of the C interface: a graph Builder bound to the context
// it was made from, with the model interface declared on it (marked outputs,
// output aliases, input roles, metadata) that compilation and export read.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/context.h"
#include "package/export/export.h"
#include "graph/arena.h"
#include "graph/builder.h"
#include "core/vec.h"

namespace tazu {

// The declarations export takes as they are; compilation translates them.
using package_export::InputRoleDecl;
using package_export::Metadata;
using package_export::OutputAlias;

}  // namespace tazu

struct TazuBuilder {
    explicit TazuBuilder(TazuContext& ctx) noexcept;
    TazuBuilder(const TazuBuilder&) = delete;
    TazuBuilder& operator=(const TazuBuilder&) = delete;
    // Releases the lists, the string arena and the graph; context tensors stay.
    ~TazuBuilder();

    // Copies `text` into the string arena (metadata, role capacity symbols).
    tazu::Result<std::string_view> keepText(std::string_view text) noexcept;

    TazuContext* owner;
    tazu::Builder builder;
    tazu::Vec<tazu::NamedTensorRef> outputs;  // marking order, duplicates kept
    tazu::Vec<tazu::OutputAlias> aliases;
    tazu::Vec<tazu::InputRoleDecl> roles;
    tazu::Vec<tazu::Metadata> metadata;
    // Tensors taken as parameters, held until the builder is destroyed.
    tazu::Vec<uint32_t> held;
    tazu::ArenaAllocator str_arena;
};
