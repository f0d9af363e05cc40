// The loaded model: a graph template made runnable on one device of a
// context. It knows its named inputs and outputs, which outputs carry state
// back into which inputs, which inputs play a role in autoregressive decoding
// and which are sequence caches; it holds the backend session its plans run
// on, the per-input bindings, the plan cache and the position counter, each
// in a part of its own (api/loaded_model/*.h).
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

#include "api/context.h"
#include "api/loaded_model/bindings.h"
#include "api/loaded_model/outputs.h"
#include "api/loaded_model/plan_cache.h"
#include "api/loaded_model/sequence_state.h"
#include "api/loaded_model/signatures.h"
#include "api/tensor.h"
#include "backend/backend.h"
#include "core/allocator.h"
#include "core/errors.h"
#include "core/types.h"
#include "core/vec.h"
#include "graph/shape_expr.h"
#include "graph/template.h"
#include "graph/tile_policy.h"
#include "package/export/collect.h"
#include "package/tazu_file/format.h"
#include "storage/manager/sequence_cache.h"
#include "storage/storage_manager.h"

namespace tazu {

// ---- load options -------------------------------------------------------------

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

// The loaded model composes its parts: the signatures, the bindings, the
// sequence state, the plan cache and the outputs, each keeping its own
// invariants. The model holds what they share: the store, the session, the
// compile target, the template and its owner, the weights, and the tensors it
// stopped using.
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

    const Signatures& signatures() const noexcept { return signatures_; }
    StorageManager& store() const noexcept { return *store_; }

    // ---- binding, state and outputs -----------------------------------------
    Status bindInput(std::string_view name, const Tensor& t) noexcept;
    Status setStateInputPolicy(std::string_view name, const SequenceCachePolicy& policy) noexcept;
    Status resetState() noexcept;
    void setPosition(uint64_t value) noexcept { state_.setPosition(value); }
    uint64_t position() const noexcept { return state_.position(); }
    bool outputIsAliasedState(size_t index) const noexcept { return signatures_.outputIsAliased(index); }
    // The stored tensor to hand out for output `name` of the last run.
    Result<uint32_t> outputTensor(std::string_view name) noexcept;
    // Output `index` of the last successful run as the plan holds it: its
    // shape, or its elements copied out in packed row-major order (`out`
    // exactly its packed size, `dtype` its own, not quantized). No host copy
    // and no handle is made.
    Result<std::span<const size_t>> lastRunOutputShape(size_t index) const noexcept;
    Status readLastRunOutput(size_t index, DType dtype, std::span<uint8_t> out,
                             CopyWorkers workers = {}) const noexcept;

    Status run() noexcept;

private:
    friend struct test::ModelInternals;

    // ---- steps of a run -------------------------------------------------------
    Status ensureAutoPositions() noexcept;
    Status ensureAutoInputs() noexcept;
    Status resolveSymbolsFromBoundInputs() noexcept;
    Status resolveBindings() noexcept;
    Result<std::optional<size_t>> findStaticCacheEntry() noexcept;
    Status stageInputs(CacheEntry& entry) noexcept;
    Status copyStateBack(CacheEntry& entry) noexcept;

    // ---- role tensors, state slots and copies ------------------------------------
    Status bindRoleTensor(size_t input, std::span<const size_t> shape, std::span<const int32_t> values) noexcept;
    Result<uint32_t> ensureAliasedStateSlot(size_t input, std::span<const size_t> shape) noexcept;
    void migrateStateSlotToDevice(uint32_t slot, DType dtype, std::span<const size_t> shape) noexcept;
    Status copyTensorInto(uint32_t dst, const BoundTensor& src) noexcept;
    Result<uint32_t> settledStateSlot(size_t input) noexcept;
    Status settleSequenceCaches() noexcept;

    // ---- plans ----------------------------------------------------------------------
    Result<size_t> ensureCacheEntry(std::span<const uint64_t> symbol_values, std::span<const size_t> input_shapes,
                                    std::span<const uint32_t> direct_input_ids) noexcept;
    Result<bool> prepareCacheEntryInputs(CacheEntry& entry, std::span<const uint32_t> direct_input_ids) noexcept;
    Result<CacheEntry> buildCacheEntry(std::span<const uint64_t> symbol_values, std::span<const size_t> input_shapes,
                                       std::span<const uint32_t> direct_input_ids) noexcept;
    Result<CacheEntry> finishCacheEntry(Graph& graph, std::span<const uint32_t> input_ids,
                                        std::span<const uint32_t> output_ids,
                                        std::span<const uint64_t> symbol_values, std::span<const size_t> input_shapes,
                                        std::span<const uint32_t> direct_input_ids) noexcept;
    Status placeProgram(CacheEntry& entry) noexcept;

    // ---- trace and shared helpers --------------------------------------------------------
    void debugDumpBoundInputs(bool enabled) const noexcept;
    void traceStorageTotals(const char* label) const noexcept;
    void traceDeviceBreakdown(const CacheEntry& entry) const noexcept;
    Result<std::span<const size_t>> storedShape(uint32_t id) const noexcept;
    // A plan takes a resizable state input's symbolic axis 1 from the slot's
    // capacity, not from the binding: the slot's shape then, else empty.
    Result<std::span<const size_t>> capacityShape(size_t input) const noexcept;
    // Records a tensor the model no longer uses, then releases what it can.
    void abandonTensor(uint32_t id) noexcept;
    void releaseAbandoned() noexcept;
    // Gives up every tensor the model made for itself (role tensors,
    // automatic inputs, state slots, output copies); one a caller still
    // holds stays until the caller lets go.
    void dropOwnTensors() noexcept;

    Allocator* allocator_ = nullptr;
    StorageManager* store_ = nullptr;
    Backend backend_;
    Session session_;
    Target target_;
    Template template_;
    Vec<uint32_t> template_inputs_;   // owns template_.inputs
    Vec<uint32_t> template_outputs_;  // owns template_.outputs
    TemplateOwner template_owner_;
    Params params_;
    uint64_t package_hash_ = 0;

    Signatures signatures_;
    Bindings bindings_;
    SequenceState state_;
    PlanCache plans_;
    Outputs outputs_;

    Vec<std::optional<uint64_t>> symbol_defaults_;  // capacity symbols' defaults
    bool auto_init_inputs_ = true;
    bool trace_runs_ = false;

    // Run scratch: the plan key and the caller tensors a plan reads directly.
    Vec<std::optional<uint64_t>> run_symbol_bindings_;
    Vec<uint64_t> run_symbol_values_;
    Vec<size_t> run_input_shapes_;
    Vec<uint32_t> run_direct_input_ids_;

    // Role tensors, automatic inputs and state slots the model replaced; they
    // are given up once no cached plan and no binding uses them.
    Vec<uint32_t> abandoned_tids_;
    LiveFlag live_;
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
