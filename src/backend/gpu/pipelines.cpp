/*
 * Caches shader modules and compute pipelines in two lists that are searched from the front. get
 * looks for a key made of kernel and entry name; on a miss it takes the module from moduleFor,
 * creates the pipeline and its layout, and stores them. The cache owns the handles it returns, so
 * callers must not release them or use them after deinit.
 */
#include "backend/gpu/pipelines.h"

#include <cstdio>
#include <cstring>

namespace tazu {

using wgpu::procs;

Pipelines Pipelines::init(Allocator& a, Gpu& gpu) noexcept {
    Pipelines p;
    p.gpu = &gpu;
    p.allocator = &a;
    p.modules = Vec<Module>(a);
    p.entries = Vec<Entry>(a);
    return p;
}

void Pipelines::deinit() noexcept {
    for (size_t i = 0; i < entries.size(); ++i) {
        procs.wgpuBindGroupLayoutRelease(entries[i].built.bgl);
        procs.wgpuComputePipelineRelease(entries[i].built.pipeline);
        allocator->free(entries[i].key, entries[i].key_len);
    }
    entries.reset();
    for (size_t i = 0; i < modules.size(); ++i) procs.wgpuShaderModuleRelease(modules[i].module);
    modules.reset();
}

// The lookup compares names alone, so two kernels with different WGSL must not share a name. The
// name pointer is stored, not copied.
Result<wgpu::ShaderModule> Pipelines::moduleFor(const KernelDesc& kernel) noexcept {
    for (size_t i = 0; i < modules.size(); ++i)
        if (strcmp(modules[i].name, kernel.name) == 0) return modules[i].module;
    wgpu::ShaderSourceWGSL src;
    src.chain.s_type = wgpu::kSTypeShaderSourceWGSL;
    src.code = {kernel.wgsl.data(), kernel.wgsl.size()};
    wgpu::ShaderModuleDescriptor d;
    d.next_in_chain = &src.chain;
    d.label = {"", 0};
    wgpu::ShaderModule m = procs.wgpuDeviceCreateShaderModule(gpu->device, &d);
    TZ_ENSURE(m, Error::ExecutionFailed);
    if (!modules.push(Module{kernel.name, m})) {
        procs.wgpuShaderModuleRelease(m);
        return fail(Error::ExecutionFailed);
    }
    return m;
}

Result<Built> Pipelines::get(const KernelDesc& kernel, const char* entry) noexcept {
    char key[kPipelineKeyCap];
    // The NUL keeps pairs apart: "ab" with "c" and "a" with "bc" would otherwise be the same key.
    // "add" and "main" give 3 + 1 + 4 = 8 bytes, and the comparison uses memcmp because string
    // functions would stop at the NUL.
    const int n = snprintf(key, sizeof key, "%s%c%s", kernel.name, '\0', entry);
    TZ_ENSURE(n >= 0 && size_t(n) < sizeof key, Error::ExecutionFailed);
    const size_t len = size_t(n);
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].key_len == len && memcmp(entries[i].key, key, len) == 0) return entries[i].built;

    wgpu::ShaderModule m = TZ_TRY(moduleFor(kernel));
    wgpu::ComputePipelineDescriptor d;
    d.label = {"", 0};
    d.compute.module = m;
    d.compute.entry_point = {entry, strlen(entry)};
    wgpu::ComputePipeline pipe = procs.wgpuDeviceCreateComputePipeline(gpu->device, &d);
    TZ_ENSURE(pipe, Error::ExecutionFailed);
    wgpu::BindGroupLayout bgl = procs.wgpuComputePipelineGetBindGroupLayout(pipe, 0);
    char* owned = allocator->alloc<char>(len);
    // Nothing is cached yet, so what was created must be released here.
    if (!bgl || !owned) {
        if (bgl) procs.wgpuBindGroupLayoutRelease(bgl);
        procs.wgpuComputePipelineRelease(pipe);
        allocator->free(owned, len);
        return fail(Error::ExecutionFailed);
    }
    memcpy(owned, key, len);
    // The names in Built are the caller's pointers; only the key is copied, so both strings must
    // live as long as the cache.
    const Built built{pipe, bgl, kernel.name, entry};
    if (!entries.push(Entry{owned, len, built})) {
        procs.wgpuBindGroupLayoutRelease(bgl);
        procs.wgpuComputePipelineRelease(pipe);
        allocator->free(owned, len);
        return fail(Error::ExecutionFailed);
    }
    return built;
}

}  // namespace tazu
