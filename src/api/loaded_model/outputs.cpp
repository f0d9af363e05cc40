// The last-run record and the host copies of a loaded model's outputs.
#include "api/loaded_model/outputs.h"

#include "api/loaded_model.h"
#include "api/loaded_model/internal.h"
#include "core/small_vec.h"
#include "core/utils.h"
#include "storage/storage_manager.h"

namespace tazu {

Status Outputs::init(Allocator& a, size_t outputs) noexcept {
    last_run_.reset();
    return fillVec(mirrors_, a, outputs, kNone);
}

void Outputs::deinit() noexcept {
    mirrors_.reset();
    last_run_.reset();
}

void Outputs::planRemoved(size_t plan) noexcept {
    if (!last_run_) return;
    if (*last_run_ == plan) {
        last_run_.reset();
    } else if (*last_run_ > plan) {
        --*last_run_;
    }
}

Result<uint32_t> Outputs::hostCopy(Allocator& a, StorageManager& store, size_t tile_alignment, size_t output,
                                   uint32_t tid) noexcept {
    const TiledTensor* t = TZ_TRY(store.getConst(tid));
    uint32_t mirror = mirrors_[output];
    bool reuse = false;
    if (mirror != kNone) {
        if (auto m = store.getConst(mirror); m && (*m)->dtype == t->dtype && sameSizes((*m)->shape, t->shape))
            reuse = true;
    }
    if (!reuse) {
        const SmallVec shape = TZ_TRY(SmallVec::initFromSlice(a, t->shape));
        // A copy no handle or binding names takes the new shape under its own
        // id, so an output that keeps changing shape adds no record per change.
        const TiledTensor::InitOptions single{.tile_alignment = tile_alignment, .quant_axis = 0};
        const bool relaid = mirror != kNone && !dtypeInfo(t->dtype).is_quantized &&
                            store.relayoutUnseen(mirror, t->dtype, shape.constSlice(), shape.constSlice(), single);
        if (!relaid) {
            if (mirror != kNone) {
                store.releaseTensorData(mirror);
                store.dropTensor(mirror);
            }
            mirrors_[output] = kNone;
            mirror =
                TZ_TRY(initializers::createTensorSingleTile(store, t->dtype, shape.constSlice(), tile_alignment));
            mirrors_[output] = mirror;
        }
    }
    TZ_TRY(store.copyTensorData(mirror, tid));
    return mirror;
}

}  // namespace tazu
