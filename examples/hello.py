"""Smallest use of Tazu from Python: the library's version and status texts."""

from tazu._tazu_cffi import ffi, lib


def main():
    version = (lib.tazu_version_major(), lib.tazu_version_minor(), lib.tazu_version_patch())
    print("tazu %d.%d.%d" % version)
    for status in (lib.TAZU_OK, lib.TAZU_INVALID_ARGUMENT, lib.TAZU_OUT_OF_MEMORY, lib.TAZU_UNSUPPORTED,
                   lib.TAZU_INTERNAL_ERROR):
        print("  status %d: %s" % (status, ffi.string(lib.tazu_status_string(status)).decode()))


if __name__ == "__main__":
    main()
