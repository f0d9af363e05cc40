/* Preloaded into the tests of the checked build: dlclose leaves every library
 * loaded.
 *
 * The WebGPU library loads Mesa's software drivers (libvulkan_lvp.so,
 * swrast_dri.so) and unloads them with its instance. On AMD processors those
 * drivers keep what they read of the processor in allocations that only their
 * own globals hold, for the life of the process. Once a driver is unloaded its
 * globals are gone, so LeakSanitizer sees the memory as leaked and cannot even
 * name the module it came from. Kept loaded, the drivers' globals are scanned
 * like every other library's: memory a global still holds is not reported, and
 * every leak that nothing holds, ours or a driver's, still is. */
int dlclose(void *handle) {
  (void)handle;
  return 0;
}
