// Packed readback (and write) throughput of a large tiled tensor, side by side
// with memcpy of the same number of bytes. Prints GB/s and the ratio
// conversion / memcpy; near 1.0 means the conversion runs at memory speed.
//
//   readback_bench [MiB]   (default 256)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/allocator.h"
#include "storage/tiled_tensor.h"

using namespace tazu;

namespace {

double seconds(auto&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

struct Case {
    const char* name;
    DType dtype;
    size_t tile_rows, tile_cols;
};

}  // namespace

int main(int argc, char** argv) {
    size_t mib = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 256;
    if (mib == 0) mib = 256;
    // A square f32 matrix of about `mib` MiB, sides a multiple of 64.
    size_t side = 64;
    while ((side + 64) * (side + 64) * 4 <= mib << 20) side += 64;
    const size_t shape[2] = {side, side};
    const int reps = 9;

    const Case cases[] = {
        {"f32 tiles 64x64", DType::f32, 64, 64},
        {"f32 tiles 256x256", DType::f32, 256, 256},
        {"f32 wide tiles 64xN", DType::f32, 64, side},
        {"f32 tiles 1x4096", DType::f32, 1, 4096},
        {"f16 tiles 64x64", DType::f16, 64, 64},
        {"q8_0 tiles 64x64 (blocks)", DType::q8_0, 64, 64},
    };

    Allocator& a = pageAllocator();
    std::printf("readback_bench: %zux%zu elements, best of %d\n", side, side, reps);
    std::printf("%-28s %10s %10s %10s %9s %9s\n", "case", "MiB", "read GB/s", "write GB/s", "memcpy", "read/cpy");
    for (const Case& c : cases) {
        TiledTensor t;
        const size_t tile[2] = {c.tile_rows, c.tile_cols};
        if (!t.init(a, c.dtype, shape, tile, {64, 0})) {
            std::printf("%-28s init failed\n", c.name);
            continue;
        }
        const size_t len = *t.packedByteLen();
        uint8_t* packed = a.alloc<uint8_t>(len, 64);
        uint8_t* copy = a.alloc<uint8_t>(len, 64);
        if (!packed || !copy) {
            std::printf("%-28s out of memory\n", c.name);
            return 1;
        }
        for (size_t i = 0; i < len; ++i) packed[i] = uint8_t(i * 31 + 3);
        std::memset(copy, 0, len);
        const bool quant = dtypeInfo(c.dtype).is_quantized;
        std::span<const uint8_t> src(packed, len);
        std::span<uint8_t> dst(packed, len);
        bool good = true;

        // Interleaved, best of each, so a busy machine hurts all three alike.
        double w = 1e30, r = 1e30, m = 1e30;
        for (int i = 0; i < reps; ++i) {
            w = std::min(w, seconds([&] { good &= bool(quant ? t.writeFromPackedQuant(src) : t.writeFromPackedScalar(src)); }));
            r = std::min(r, seconds([&] { good &= bool(quant ? t.readToPackedQuant(dst) : t.readToPackedScalar(dst)); }));
            m = std::min(m, seconds([&] { std::memcpy(copy, t.data.data(), len); }));
        }
        if (!good) std::printf("%-28s conversion failed\n", c.name);

        const double gb = double(len) / 1e9;
        std::printf("%-28s %10.1f %10.2f %10.2f %9.2f %9.2f\n", c.name, double(len) / (1 << 20), gb / r, gb / w,
                    gb / m, m / r);
        a.free(packed, len, 64);
        a.free(copy, len, 64);
    }
    return 0;
}
