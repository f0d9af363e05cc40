// Whether the q4_0 kernels may take their GFNI form where the processor has
// it. One flag for every tier's build (it lives outside the tier namespaces);
// tests clear it to run the plain form on processors that have GFNI too.
#pragma once
#include <atomic>

namespace tazu::kernels {

inline std::atomic<bool> gfni_allowed{true};

}  // namespace tazu::kernels
