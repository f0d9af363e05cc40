/* A plain C caller of libtazu.so. The library also carries the Python
 * module; its references to the interpreter are weak, so this program links
 * and runs without libpython. */
#define _GNU_SOURCE
#include "tazu.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

static int passed, failed;

static void check(int ok, const char* what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        fprintf(stderr, "FAILED: %s\n", what);
    }
}

int main(void) {
    static const struct {
        TazuStatus status;
        const char* text;
    } statuses[] = {
        {TAZU_OK, "TAZU_OK"},
        {TAZU_INVALID_ARGUMENT, "TAZU_INVALID_ARGUMENT"},
        {TAZU_OUT_OF_MEMORY, "TAZU_OUT_OF_MEMORY"},
        {TAZU_UNSUPPORTED, "TAZU_UNSUPPORTED"},
        {TAZU_INTERNAL_ERROR, "TAZU_INTERNAL_ERROR"},
    };
    for (size_t i = 0; i < sizeof statuses / sizeof statuses[0]; ++i) {
        const char* s = tazu_status_string(statuses[i].status);
        check(s != NULL && strcmp(s, statuses[i].text) == 0, statuses[i].text);
    }
    check(tazu_version_major() == 0 && tazu_version_minor() == 0 && tazu_version_patch() == 1,
          "version 0.0.1");

    /* The module's init lives in the same file and is exported, while no
     * interpreter symbol is around in this process. */
    void* init = dlsym(RTLD_DEFAULT, "PyInit__tazu_cffi");
    check((init != NULL) == TAZU_HAS_PYMODULE, "PyInit__tazu_cffi exported iff the module is built");
    check(dlsym(RTLD_DEFAULT, "PyModule_Create2") == NULL, "no Python interpreter loaded");

    printf("c_link: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
