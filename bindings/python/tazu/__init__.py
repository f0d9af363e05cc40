"""Tazu inference runtime.

The C interface of libtazu.so is reachable as tazu._tazu_cffi (``ffi`` and
``lib``); importing this package runs nothing of the library.
"""
