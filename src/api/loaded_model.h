// The loaded model: a graph template made runnable on one device of a
// context. It knows its named inputs and outputs, which outputs carry state
// back into which inputs, which inputs play a role in autoregressive decoding
// and which are sequence caches; it holds the backend session its plans run
// on, the per-input bindings, the plan cache and the position counter.
//
// Entry points for the two makers of a model:
//   - the builder's compile collects its graph into template parts and calls
//     Model::init with the device's Backend and Device::target(),
//     TemplateOwner::fromParts(parts), Params{parts' bound tensor per value},
//     hash 0 and LoadModelOptions{} (the defaults);
//   - package loading (loadModel below) reads the file into a Package with
//     its initializer tensors (package_load::loadPackage) and calls
//     Model::init with TemplateOwner::fromPackage.
// Both then wrap the model with makeLoadedModelHandle.
//
// A model and its context are used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/allocator.h"
#include "api/context.h"
#include "package/export/collect.h"
#include "backend/backend.h"
#include "core/types.h"
#include "core/errors.h"
#include "graph/template.h"
#include "graph/tile_policy.h"
#include "runtime/executable_program.h"
#include "storage/manager/sequence_cache.h"
#include "storage/storage_manager.h"
#include "package/tazu_file/format.h"
#include "graph/shape_expr.h"
#include "core/vec.h"

namespace tazu {

// ---- load options -------------------------------------------------------------

struct CacheGrowth {
    size_t initial_capacity_tokens = 8;
    size_t growth_numerator = 3;
    size_t growth_denominator = 2;
};

struct CacheOptions {
    size_t capacity_tokens = 0;  // 0: no sequence-cache capacity
    std::optional<CacheGrowth> growable;
};

inline constexpr size_t kDefaultPlanCacheBudgetBytes = 268435456;  // 256 MiB

// The defaults (a default-constructed record) are those of a null C options
// pointer and of the builder's compile.
struct LoadModelOptions {
    DeviceSelector device = DeviceSelector::cpu();
    CacheOptions cache;
    size_t plan_cache_budget_bytes = kDefaultPlanCacheBudgetBytes;
    bool auto_init_inputs = true;
    bool auto_positions = true;
    // Present: replaces the target's default pass set (package loading only).
    std::optional<PassSet> passes;
};

// ---- records of the model ---------------------------------------------------

// One named input or output; the name points into the template owner.
struct SignatureInfo {
    std::string_view name;
    uint32_t value = 0;  // template value id
    DType dtype = DType::f32;
    uint8_t rank = 0;
};

// One state output feeding an input (signature indices).
struct IoAliasInfo {
    std::string_view input_name;
    std::string_view output_name;
    size_t input_index = 0;
    size_t output_index = 0;
};

namespace sequence_cache {
// One SequenceAppend whose cache operand is a model input; input indices,
// 0xFFFFFFFF for an operand that is not a model input.
struct Site {
    uint32_t cache_input = 0xFFFFFFFFu;
    uint32_t width_input = 0xFFFFFFFFu;
    uint32_t start_input = 0xFFFFFFFFu;
};
}  // namespace sequence_cache

// Read-only views of the tables a template owner holds.
struct TemplateViews {
    std::span<const ValueRecord> values;
    std::span<const Node> nodes;
    std::span<const Region> regions;
    std::span<const tazu_file::NamedValue> inputs;
    std::span<const tazu_file::NamedValue> outputs;
    size_t dim_symbol_count = 0;
    std::span<const DimExpr> dim_exprs;
    std::span<const tazu_file::IoAlias> io_aliases;
    std::span<const tazu_file::InputRole> input_roles;
};

// Owns everything a model's template and signature names point into: a
// decoded package (loaded file) or the parts collected from a builder.
struct TemplateOwner {
    enum class Kind : uint8_t { package = 0, parts = 1 };
    Kind kind = Kind::package;
    tazu_file::Package package;     // kind package
    package_export::Parts parts;    // kind parts

    TemplateOwner() noexcept = default;
    TemplateOwner(TemplateOwner&&) noexcept = default;
    TemplateOwner& operator=(TemplateOwner&&) noexcept = default;
    ~TemplateOwner() { deinit(); }

    static TemplateOwner fromPackage(tazu_file::Package&& p) noexcept;
    static TemplateOwner fromParts(package_export::Parts&& p) noexcept;
    TemplateViews views() const noexcept;
    // Package.deinit or Parts.deinit; safe to repeat.
    void deinit() noexcept;
};

// The weight tensor of each template value (kNoParam for none).
struct Params {
    Vec<uint32_t> by_value;
};

// A binding: the stored tensor the model reads for an input. The shape is
// not kept: it is read from the store whenever needed, since moving or
// growing a tensor may rebuild its shape array.
struct BoundTensor {
    StorageManager* store = nullptr;
    uint32_t id = 0;
    DType dtype = DType::f32;
    uint8_t rank = 0;
};

// One compiled plan of the plan cache.
struct CacheEntry {
    Vec<uint64_t> symbol_values;     // key, first half
    Vec<size_t> input_shapes;        // key, second half
    Vec<uint32_t> input_slots;       // tensor the program reads per input
    Vec<uint32_t> direct_input_ids;  // caller tensor per non-aliased input
    Vec<uint32_t> owned_input_slots;  // device copies of inputs made for the plan
    ExecutableProgram program;
    size_t workspace_bytes = 0;
    uint64_t last_used = 0;
};

// Moved-from models must not tear anything down.
struct LiveFlag {
    bool on = false;
    LiveFlag() noexcept = default;
    explicit LiveFlag(bool v) noexcept : on(v) {}
    LiveFlag(LiveFlag&& o) noexcept : on(o.on) { o.on = false; }
    LiveFlag& operator=(LiveFlag&& o) noexcept {
        on = o.on;
        o.on = false;
        return *this;
    }
};

class Model {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    Model() noexcept = default;
    Model(Model&&) noexcept = default;
    Model& operator=(Model&&) noexcept = delete;
    Model(const Model&) = delete;
    ~Model() { deinit(); }

    // Builds a ready model (no plan compiled yet). On success the model owns
    // `owner` and `params` (both moved from); on failure they stay the
    // caller's and nothing else stays allocated. InvalidArgument,
    // OutOfMemory, or the error of Backend.createSession.
    static Result<Model> init(Allocator& allocator, Backend backend, StorageManager& store, const Target& target,
                              TemplateOwner&& owner, Params&& params, uint64_t package_hash,
                              const LoadModelOptions& opts) noexcept;
    // Retires the session's resources, destroys every plan, ends the session
    // and releases everything the model owns. Tensors stay in the store.
    void deinit() noexcept;

    // ---- binding, state and outputs -----------------------------------------
    std::optional<size_t> findInputIndex(std::string_view name) const noexcept;
    std::optional<size_t> findOutputIndex(std::string_view name) const noexcept;
    Status bindInput(std::string_view name, const Tensor& t) noexcept;
    Status setStateInputPolicy(std::string_view name, const SequenceCachePolicy& policy) noexcept;
    Status resetState() noexcept;
    void setPosition(uint64_t value) noexcept;
    bool outputIsAliasedState(size_t index) const noexcept;
    // The stored tensor to hand out for output `name` of the last run.
    Result<uint32_t> outputTensor(std::string_view name) noexcept;

    // ---- run ------------------------------------------------------------------
    Status run() noexcept;

    // ---- services of the run (used by its steps and by tests) ----------------
    Status bindRoleTensor(size_t input, std::span<const size_t> shape, std::span<const int32_t> values) noexcept;
    Result<uint32_t> ensureAliasedStateSlot(size_t input, std::span<const size_t> shape) noexcept;
    void migrateStateSlotToDevice(uint32_t slot, DType dtype, std::span<const size_t> shape) noexcept;
    Status copyTensorInto(uint32_t dst, const BoundTensor& src) noexcept;
    bool stateInputResizable(size_t input) const noexcept;
    bool stateReseedPending(size_t input) const noexcept;
    Status settleSequenceCaches() noexcept;
    Result<size_t> ensureCacheEntry(std::span<const uint64_t> symbol_values, std::span<const size_t> input_shapes,
                                    std::span<const uint32_t> direct_input_ids) noexcept;
    Result<bool> prepareCacheEntryInputs(CacheEntry& entry, std::span<const uint32_t> direct_input_ids) noexcept;
    void destroyCacheEntry(CacheEntry& entry) noexcept;
    void debugDumpBoundInputs(bool enabled) const noexcept;

    bool isAliasedInput(size_t i) const noexcept { return input_alias_output_indices[i] != kNone; }

    // ---- state (the record; fields grouped by role) ------------------------------
    Allocator* allocator = nullptr;
    StorageManager* store = nullptr;
    Backend backend;
    Session session;
    Target target;
    Template template_;
    Vec<uint32_t> template_inputs;   // owns template_.inputs
    Vec<uint32_t> template_outputs;  // owns template_.outputs
    TemplateOwner template_owner;
    Params params;
    uint64_t package_hash = 0;
    Vec<SignatureInfo> input_signatures;
    Vec<SignatureInfo> output_signatures;
    Vec<IoAliasInfo> output_aliases;
    Vec<uint32_t> input_alias_output_indices;
    Vec<uint32_t> output_alias_input_indices;
    Vec<uint32_t> output_host_mirror_tids;
    Vec<std::optional<BoundTensor>> bound_inputs;
    Vec<uint64_t> aliased_input_bind_versions;
    Vec<uint32_t> aliased_state_tids;
    Vec<uint64_t> aliased_state_synced_versions;
    Vec<uint32_t> auto_input_tids;
    Vec<std::optional<SequenceCachePolicy>> state_input_policies;
    Vec<std::optional<tazu_file::InputRole>> input_roles;
    std::optional<size_t> role_tokens_index;
    std::optional<size_t> role_positions_index;
    std::optional<size_t> role_write_index_index;
    std::optional<size_t> role_visible_end_index;
    Vec<uint32_t> role_input_tids;
    Vec<uint8_t> role_auto_bound;
    Vec<sequence_cache::Site> cache_sites;
    Vec<std::optional<uint64_t>> symbol_defaults;
    Vec<std::optional<uint64_t>> run_symbol_bindings;
    Vec<uint64_t> run_symbol_values;
    Vec<size_t> run_input_shapes;
    Vec<uint32_t> run_direct_input_ids;
    Vec<CacheEntry> cache_entries;
    size_t cache_workspace_budget_bytes = kDefaultPlanCacheBudgetBytes;
    size_t cache_workspace_bytes = 0;
    uint64_t cache_clock = 0;
    uint64_t cache_build_count = 0;
    uint64_t cache_eviction_count = 0;
    std::optional<size_t> last_run_cache_index;
    uint64_t position_tokens = 0;
    uint64_t pending_position_advance = 0;
    bool auto_positions_enabled = false;
    bool auto_init_inputs = true;
    bool trace_runs = false;
    // Role tensors, automatic inputs and state slots the model replaced; their
    // storage is released once no cached plan and no binding uses them.
    Vec<uint32_t> abandoned_tids;
    LiveFlag live;

    // ---- internals shared by the model's source files -------------------------
    Result<std::span<const size_t>> storedShape(uint32_t id) const noexcept;
    Status ensureAutoPositions() noexcept;
    Status ensureAutoInputs() noexcept;
    Status resolveSymbolsFromBoundInputs() noexcept;
    Status resolveBindings() noexcept;
    Result<std::optional<size_t>> findStaticCacheEntry() noexcept;
    Status stageInputs(CacheEntry& entry) noexcept;
    Status copyStateBack(CacheEntry& entry) noexcept;
    Result<uint32_t> settledStateSlot(size_t input) noexcept;
    Result<CacheEntry> buildCacheEntry(std::span<const uint64_t> symbol_values, std::span<const size_t> input_shapes,
                                       std::span<const uint32_t> direct_input_ids) noexcept;
    Result<CacheEntry> finishCacheEntry(Graph& graph, std::span<const uint32_t> input_ids,
                                        std::span<const uint32_t> output_ids,
                                        std::span<const uint64_t> symbol_values, std::span<const size_t> input_shapes,
                                        std::span<const uint32_t> direct_input_ids) noexcept;
    Status placeProgram(CacheEntry& entry) noexcept;
    void traceStorageTotals(const char* label) const noexcept;
    void traceDeviceBreakdown(const CacheEntry& entry) const noexcept;
    Result<uint32_t> mirrorOutputToHost(size_t output, uint32_t tid) noexcept;
    // Records a tensor the model no longer uses, then releases what it can.
    void abandonTensor(uint32_t id) noexcept;
    void releaseAbandoned() noexcept;
};

// Option conversion of the C load entry points; nothing for a device kind
// other than 0 and 1.
std::optional<LoadModelOptions> loadOptionsFromC(const TazuLoadModelOptions* opts) noexcept;

// Context.loadModel: a model from the open package file `fd` on the options'
// device. InvalidArgument for a GPU index that names no device of the
// context (before the file is read), the errors of package_load::loadPackage,
// then those of Model::init.
Result<Model> loadModel(Context& ctx, int fd, const LoadModelOptions& opts) noexcept;

// ---- helpers of tensors made for models -----------------------------------------

namespace initializers {
// A zero-filled tensor held as one tile; InvalidArgument for a rank outside
// 1..8 or a quantized dtype. (Tensors tiled for a device policy, and
// initializer tensors, are made by package_load::createTensorForShapeWithQuantAxis
// and package_load::createInitializerTensor.)
Result<uint32_t> createTensorSingleTile(StorageManager& store, DType dtype, std::span<const size_t> shape,
                                        size_t tile_alignment) noexcept;
}  // namespace initializers

namespace signatures {
// Same dtype, rank, shape, tile shape and tile counts; InvalidArgument when
// either id names no tensor of the store.
Result<bool> tensorsHaveCompatibleLayout(const StorageManager& store, uint32_t a, uint32_t b) noexcept;
}  // namespace signatures

}  // namespace tazu

// The loaded-model handle.
struct TazuLoadedModel {
    TazuContext* owner;
    tazu::Model model;
};

namespace tazu {
// Wraps a model in a handle from the owner context's allocator; null when
// the handle cannot be allocated (the model is then released).
TazuLoadedModel* makeLoadedModelHandle(TazuContext& owner, Model&& model) noexcept;
}  // namespace tazu
