// Forms of the in-place quantized kernels picked by what the processor runs
// well. One flag each for every tier's build (they live outside the tier
// namespaces); tests set them to run every form on any processor.
#pragma once
#include <atomic>

namespace tazu::kernels {

// Whether the q4_0 kernels may take their GFNI form where the processor has it.
inline std::atomic<bool> gfni_allowed{true};

// Whether the q8_0 kernels load a panel's eight column scales with one gather
// rather than eight word inserts: -1 as the processor runs them best
// (useScaleGather), 0 or 1 as tests and benchmarks set it. AMD's families 15h
// and 17h (up to Zen 2) run a gather as microcode: eight elements took 20
// cycles a gather against 7 for the inserts, and one thread decoding q8_0
// weights 14 % longer. Elsewhere the gather measured faster with the weights
// streaming from memory.
inline std::atomic<int> scale_gather{-1};

// Whether the in-place quantized kernels and the in-order one-row f32 / f16
// kernels ask for weights read once (MatMulParams::b_once: a program whose
// weights outgrow the L3) with the non-temporal hint: -1 as the processor
// runs them best (useNonTemporalReadAhead), 0 or 1 as tests and benchmarks
// set it. AMD's L3 takes every line its cores' L2 caches evict, so weights
// read once a token and asked for into L2 were written on into L3 as well.
// With the hint, a 1B decoder's q4_0 and q8_0 tokens on an AMD EPYC (family
// 17h) came 5-7 % faster at eight threads, 1-2 % at one to four; f16 6 % at
// eight, the same at one; f32 (which asks for nothing ahead with the plain
// hint) 5 % at eight, 15-20 % at one. Weights that fit the L3 (a 4 MB
// model) ran a third slower with it at one thread: they keep the plain
// hint. Intel keeps the plain hint: it was not measured there.
inline std::atomic<int> nta_read_ahead{-1};

// Asked when a product runs, not when the library loads: every tier's build
// holds this code, and only the tiers the processor runs may execute it.
inline bool useScaleGather() {
    const int set = scale_gather.load(std::memory_order_relaxed);
    if (set >= 0) return set != 0;
    return !(__builtin_cpu_is("amdfam15h") || __builtin_cpu_is("amdfam17h"));
}

inline bool useNonTemporalReadAhead() {
    const int set = nta_read_ahead.load(std::memory_order_relaxed);
    if (set >= 0) return set != 0;
    return __builtin_cpu_is("amd");
}

// Whether weights read once (`once`: MatMulParams::b_once) are asked for
// with the non-temporal hint.
inline bool readsNonTemporal(bool once) { return once && useNonTemporalReadAhead(); }

}  // namespace tazu::kernels
