/* Runs one case of the leak check (leak_check_test.sh):
 *   held  load the stand-in driver, let it keep an allocation in its global,
 *         unload it, exit: not a leak while libraries stay loaded
 *   ours  load the stand-in driver and keep it open (as a device would be),
 *         then lose an allocation of our own: always a leak */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*cache_fn)(size_t);

static void *open_module(const char *path, cache_fn *cache) {
  void *h = dlopen(path, RTLD_NOW);
  if (!h) {
    fprintf(stderr, "leak_probe: %s\n", dlerror());
    exit(2);
  }
  *cache = (cache_fn)dlsym(h, "held_module_cache");
  if (!*cache) exit(2);
  return h;
}

/* Not inlined, so the pointer dies with this frame. */
__attribute__((noinline)) static void lose_allocation(void) {
  void *volatile p = realloc(NULL, 128);
  p = NULL;
  (void)p;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  cache_fn cache;
  void *h = open_module(argv[2], &cache);
  cache(128);
  if (strcmp(argv[1], "held") == 0) {
    dlclose(h);
    return 0;
  }
  if (strcmp(argv[1], "ours") == 0) {
    lose_allocation();
    return 0;
  }
  return 2;
}
