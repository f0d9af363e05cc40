/* A stand-in for a driver the tests load and unload: it keeps an allocation
 * that only its own global holds, as Mesa's drivers keep what they read of
 * the processor. */
#include <stdlib.h>

static void *cached;

void held_module_cache(size_t bytes) { cached = realloc(cached, bytes); }
