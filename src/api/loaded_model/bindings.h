// What each input of a loaded model reads: the caller's tensor, a role tensor
// the model generated (positions, write index, visible end), or a zero-filled
// tensor made for an input left unbound. A binding is replaced, never
// removed; a generated role tensor gives way to the caller's binding and is
// not generated again while that binding stands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/allocator.h"
#include "core/errors.h"
#include "core/types.h"
#include "api/loaded_model/signatures.h"
#include "api/tensor.h"
#include "core/vec.h"

namespace tazu {

class StorageManager;

namespace test {
struct ModelInternals;
}

// A binding: the stored tensor the model reads for an input; a caller's
// tensor is held while it is bound. The shape is
// not kept: it is read from the store whenever needed, since moving or
// growing a tensor may rebuild its shape array.
struct BoundTensor {
    StorageManager* store = nullptr;
    uint32_t id = 0;
    DType dtype = DType::f32;
    uint8_t rank = 0;
};

class Bindings {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    // `inputs` bindings, all absent; OutOfMemory.
    Status init(Allocator& a, size_t inputs) noexcept;
    void deinit() noexcept;

    size_t size() const noexcept { return bound_.size(); }
    const std::optional<BoundTensor>& operator[](size_t input) const noexcept { return bound_[input]; }
    std::optional<size_t> firstUnbound() const noexcept;
    // Some binding reads tensor `id`.
    bool reads(uint32_t id) const noexcept;

    // The caller's tensor `t` for the input of signature `sig`; a generated
    // role tensor is not made again. InvalidArgument, with nothing changed,
    // unless `t` lives in `store` and has the signature's dtype and rank.
    Status bindCaller(size_t input, const SignatureInfo& sig, StorageManager& store, const Tensor& t) noexcept;

    // Role tensors: generated only while the caller has not bound the input.
    bool roleMayGenerate(size_t input) const noexcept { return !bound_[input] || role_bound_[input]; }
    uint32_t roleTensor(size_t input) const noexcept { return role_tids_[input]; }
    // A new role tensor for `input`, before it is filled and bound.
    void adoptRoleTensor(size_t input, uint32_t id) noexcept { role_tids_[input] = id; }
    void bindRoleTensor(size_t input, const BoundTensor& t) noexcept;

    // Zero-filled tensors made for inputs left unbound.
    uint32_t autoTensor(size_t input) const noexcept { return auto_tids_[input]; }
    void bindAutoTensor(size_t input, const BoundTensor& t) noexcept;
    // The input reads a zero-filled tensor the model made, not the caller's.
    bool autoBound(size_t input) const noexcept { return auto_bound_[input] != 0; }
    // Some input is unbound or reads a tensor the model made for it.
    bool anyAutomatic() const noexcept;

private:
    friend struct test::ModelInternals;
    Vec<std::optional<BoundTensor>> bound_;
    Vec<uint8_t> role_bound_;  // the binding is a generated role tensor
    Vec<uint32_t> role_tids_;
    Vec<uint32_t> auto_tids_;
    Vec<uint8_t> auto_bound_;  // the binding is the input's zero-filled tensor

    // Lets go of the caller's tensor bound to `input`, if that is what it reads.
    void unholdCaller(size_t input) noexcept;
};

}  // namespace tazu
