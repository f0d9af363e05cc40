// What the one-time WebGPU load tried and why it failed, for the trace line
// of a device creation that could not load the library.
#pragma once

namespace tazu::wgpu {

// Empty when the load succeeded or was not attempted.
const char* loadNote() noexcept;

}  // namespace tazu::wgpu
