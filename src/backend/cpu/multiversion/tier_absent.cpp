// The accessor of a tier left out of this build (TAZU_KERNEL_TIERS): no
// table. Only the checked builds leave tiers out, those the processor they
// run on cannot execute, whose kernels their tests would skip anyway.
#include "backend/cpu/multiversion/dispatch_table.h"

#define TZ_EXPORT extern "C" __attribute__((visibility("default")))

#if TAZU_TIER == 2
TZ_EXPORT const tazu::DispatchTable* tazu_cpu_kernels_v3_vnni(void) { return nullptr; }
#elif TAZU_TIER == 3
TZ_EXPORT const tazu::DispatchTable* tazu_cpu_kernels_v4(void) { return nullptr; }
#elif TAZU_TIER == 4
TZ_EXPORT const tazu::DispatchTable* tazu_cpu_kernels_v4_novnni(void) { return nullptr; }
#else
#error "only the v3_vnni and v4 tiers may be left out"
#endif
