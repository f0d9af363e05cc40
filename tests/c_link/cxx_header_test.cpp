// The C header as a C++ translation unit: declarations stay extern "C" and
// the calls link against libtazu.so.
#include "tazu.h"

#include <cstdio>
#include <cstring>

static_assert(sizeof(TazuStatus) == sizeof(int));

int main() {
    bool ok = std::strcmp(tazu_status_string(TAZU_UNSUPPORTED), "TAZU_UNSUPPORTED") == 0 &&
              tazu_version_patch() == 1;
    std::printf("cxx_header: %d passed, %d failed\n", ok ? 1 : 0, ok ? 0 : 1);
    return ok ? 0 : 1;
}
