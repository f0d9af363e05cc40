/*
 * Sets up and tears down a graph builder whose lists, string arena and graph share the context's
 * allocator. The destructor reaches the tensor store through owner, so the context must outlive
 * the builder.
 */
#include "api/builder_handle.h"

#include <cstring>

TazuBuilder::TazuBuilder(TazuContext& ctx) noexcept
    : owner(&ctx),
      builder(*ctx.allocator, ctx.ctx.store),
      outputs(*ctx.allocator),
      aliases(*ctx.allocator),
      roles(*ctx.allocator),
      metadata(*ctx.allocator),
      held(*ctx.allocator),
      str_arena(*ctx.allocator) {}

TazuBuilder::~TazuBuilder() {
    outputs.reset();
    aliases.reset();
    roles.reset();
    metadata.reset();
    str_arena.reset();
    // Constants the builder made for itself go with it, or with the last
    // model compiled from it.
    tazu::StorageManager& store = owner->ctx.store;
    // This loop reads params and graph values, so it has to run before deinit releases the graph.
    // Other parameter kinds are skipped, which leaves their tensors in the store.
    for (const tazu::Builder::ParamEntry& p : builder.params) {
        if (p.kind != tazu::Builder::ParamKind::synthesized || p.value >= builder.graph.values.size()) continue;
        if (const auto id = builder.graph.values[p.value].external) store.dropTensor(*id);
    }
    builder.deinit();
    for (uint32_t id : held) store.unholdTensor(id);
    held.reset();
}

tazu::Result<std::string_view> TazuBuilder::keepText(std::string_view text) noexcept {
    if (text.empty()) return std::string_view();
    // No terminator is added; the view's length marks the end.
    char* p = str_arena.array<char>(text.size());
    if (!p) return tazu::fail(tazu::Error::OutOfMemory);
    std::memcpy(p, text.data(), text.size());
    return std::string_view(p, text.size());
}
