// Shader modules compiled once per module name and one compute pipeline per
// (module, entry point), with its bind-group layout of group 0. Never evicted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/gpu/gpu.h"
#include "core/allocator.h"
#include "core/errors.h"
#include "core/vec.h"

namespace tazu {

// One embedded or generated WGSL module.
struct KernelDesc {
    const char* name;
    std::string_view wgsl;
};

struct Built {
    wgpu::ComputePipeline pipeline = nullptr;
    wgpu::BindGroupLayout bgl = nullptr;
    const char* kernel_name = nullptr;
    const char* entry_name = nullptr;
};

inline constexpr size_t kPipelineKeyCap = 128;

struct Pipelines {
    struct Module {
        const char* name;  // lives as long as the device
        wgpu::ShaderModule module;
    };
    struct Entry {
        char* key;  // kernel name, NUL, entry name; owned
        size_t key_len;
        Built built;
    };

    Gpu* gpu = nullptr;
    Allocator* allocator = nullptr;
    Vec<Module> modules;
    Vec<Entry> entries;

    static Pipelines init(Allocator& a, Gpu& gpu) noexcept;
    void deinit() noexcept;
    // ExecutionFailed when the key does not fit or a WebGPU object cannot be made.
    Result<Built> get(const KernelDesc& kernel, const char* entry) noexcept;

private:
    Result<wgpu::ShaderModule> moduleFor(const KernelDesc& kernel) noexcept;
};

}  // namespace tazu
