// Element types, operator enumerations and the small records shared by every
// layer (graph, storage, kernels, backends, package files).
#pragma once
#include <cstddef>
#include <cstdint>

namespace tazu {

enum class DType : uint8_t { f32 = 0, f16 = 1, i8 = 2, q4_0 = 3, q8_0 = 4, i32 = 5 };
inline constexpr uint8_t kDTypeCount = 6;

struct DTypeInfo {
    size_t block_elems;
    size_t block_bytes;
    bool is_quantized;
};

constexpr DTypeInfo dtypeInfo(DType t) noexcept {
    switch (t) {
        case DType::f32: return {1, 4, false};
        case DType::f16: return {1, 2, false};
        case DType::i8: return {1, 1, false};
        case DType::q4_0: return {32, 18, true};
        case DType::q8_0: return {32, 34, true};
        case DType::i32: return {1, 4, false};
    }
    return {1, 1, false};
}
constexpr bool isValidDType(uint32_t v) noexcept { return v < kDTypeCount; }
const char* dtypeName(DType t) noexcept;

enum class ElemwiseBinaryOp : uint8_t { add = 0, sub, mul, div, eq, ne, lt, gt, le, ge, gate };
constexpr bool isComparison(ElemwiseBinaryOp op) noexcept {
    return uint8_t(op) >= 4 && uint8_t(op) <= 9;
}
enum class UnaryOp : uint8_t { relu = 0, gelu, silu, sigmoid, tanh, sqrt, log };
enum class ReduceOp : uint8_t { sum = 0, mean };
enum class PadMode : uint8_t { zero = 0, reflect };

enum class BackendKind : uint16_t { cpu = 0, cuda = 1, metal = 2, vulkan = 3, webgpu = 4 };

struct Placement {
    BackendKind backend = BackendKind::cpu;
    friend bool operator==(Placement, Placement) = default;
};

// Where a tensor lives: 0 host, else (device index << 8) | 1.
using DeviceRef = uint16_t;
inline constexpr DeviceRef kHostDevice = 0;
constexpr DeviceRef deviceRefFor(uint8_t index) noexcept { return DeviceRef((uint16_t(index) << 8) | 1); }
constexpr bool isDeviceRef(DeviceRef r) noexcept { return (r & 1) != 0; }
constexpr uint8_t deviceIndexOf(DeviceRef r) noexcept { return uint8_t(r >> 8); }

struct MatMulParams {
    size_t m = 0, n = 0, k = 0;
    size_t ldc = 0;  // 0 means n
    float alpha = 1.0f;
    float beta = 0.0f;
    // Bytes the caller reads next (its next weight tile, or the packed
    // drivers' next A), which a kernel may ask for ahead while it computes
    // (a streaming one as it nears B's end, the packed drivers spread over
    // all their steps); never read.
    const uint8_t* b_next = nullptr;
    size_t b_next_len = 0;
    // Kernels reading B in place: what lies between B's rows (blocks of
    // K-major quantized B, f32 elements), so B may be a column range of a
    // wider tile; 0 means n.
    size_t ldb = 0;
    // B is read once and gone from the caches before it is read again (a
    // decoder's weights, larger than the last-level cache): a streaming
    // kernel may ask for it with a non-temporal hint. Never changes a bit.
    bool b_once = false;
};

struct BackendCaps {
    uint64_t bits = 0;
};

struct Layout {
    const size_t* shape = nullptr;
    const int64_t* strides_bytes = nullptr;
    uint8_t rank = 0;
};
struct BufferViewConst {
    const uint8_t* bytes = nullptr;
    size_t len = 0;
    Layout layout;
    DType dtype = DType::f32;
};
struct BufferViewMut {
    uint8_t* bytes = nullptr;
    size_t len = 0;
    Layout layout;
    DType dtype = DType::f32;
};

}  // namespace tazu
