// Per-input bindings of a loaded model.
#include "api/loaded_model/bindings.h"

#include "api/loaded_model/internal.h"

namespace tazu {

// Keeps, for each input, the tensor it reads, in five parallel vectors that init sizes together
// and that are indexed by input. Two flags tell where a binding came from: with both clear it is
// the caller's tensor and carries a hold in its store. The bind methods call unholdCaller while
// the old binding and flags still stand, and only then write the new ones.
Status Bindings::init(Allocator& a, size_t inputs) noexcept {
    TZ_TRY(fillVec(bound_, a, inputs, std::optional<BoundTensor>()));
    TZ_TRY(fillVec(role_bound_, a, inputs, uint8_t(0)));
    TZ_TRY(fillVec(role_tids_, a, inputs, kNone));
    TZ_TRY(fillVec(auto_tids_, a, inputs, kNone));
    TZ_TRY(fillVec(auto_bound_, a, inputs, uint8_t(0)));
    return ok();
}

void Bindings::deinit() noexcept {
    // The holds go first, since unholdCaller reads the binding and both flags.
    for (size_t i = 0; i < bound_.size(); ++i) unholdCaller(i);
    bound_.reset();
    role_bound_.reset();
    role_tids_.reset();
    auto_tids_.reset();
    auto_bound_.reset();
}

std::optional<size_t> Bindings::firstUnbound() const noexcept {
    for (size_t i = 0; i < bound_.size(); ++i)
        if (!bound_[i]) return i;
    return std::nullopt;
}

bool Bindings::anyAutomatic() const noexcept {
    for (size_t i = 0; i < bound_.size(); ++i)
        if (!bound_[i] || auto_bound_[i]) return true;
    return false;
}

bool Bindings::reads(uint32_t id) const noexcept {
    for (const auto& b : bound_)
        if (b && b->id == id) return true;
    return false;
}

void Bindings::unholdCaller(size_t input) noexcept {
    const std::optional<BoundTensor>& b = bound_[input];
    if (b && !role_bound_[input] && !auto_bound_[input]) b->store->unholdTensor(b->id);
}

Status Bindings::bindCaller(size_t input, const SignatureInfo& sig, StorageManager& store, const Tensor& t) noexcept {
    TZ_ENSURE(t.store == &store && t.dtype == sig.dtype && t.shape.size() == sig.rank, Error::InvalidArgument);
    // Held before the old one goes, so rebinding the same tensor keeps it.
    store.holdTensor(t.id);
    unholdCaller(input);
    bound_[input] = BoundTensor{&store, t.id, t.dtype, uint8_t(t.shape.size())};
    // role_tids_ and auto_tids_ stay as they are: the model still owns the tensors named there,
    // and Model::dropOwnTensors finds them through these lists.
    role_bound_[input] = 0;
    auto_bound_[input] = 0;
    return ok();
}

void Bindings::bindRoleTensor(size_t input, const BoundTensor& t) noexcept {
    unholdCaller(input);
    role_tids_[input] = t.id;
    bound_[input] = t;
    role_bound_[input] = 1;
    auto_bound_[input] = 0;
}

void Bindings::bindAutoTensor(size_t input, const BoundTensor& t) noexcept {
    unholdCaller(input);
    auto_tids_[input] = t.id;
    bound_[input] = t;
    auto_bound_[input] = 1;
}

}  // namespace tazu
