# The extension module tazu._tazu_cffi, compiled into libtazu.so.
#
# build_cffi.py turns the declarations of include/tazu.h into CFFI's C source
# (out-of-line API mode). Its object gets weak references to the interpreter,
# so the same library also loads into a program without Python: there the Py*
# symbols resolve to null and only PyInit__tazu_cffi would need them.

set(TAZU_PYTHON "" CACHE FILEPATH "Python 3.13 with cffi (default: .venv/bin/python of the source tree)")
if(NOT TAZU_PYTHON)
  if(EXISTS ${PROJECT_SOURCE_DIR}/.venv/bin/python)
    set(TAZU_PYTHON ${PROJECT_SOURCE_DIR}/.venv/bin/python CACHE FILEPATH
        "Python 3.13 with cffi (default: .venv/bin/python of the source tree)" FORCE)
  else()
    message(FATAL_ERROR "TAZU_BUILD_PYTHON is ON but no Python was given: run scripts/setup.sh "
                        "or pass -DTAZU_PYTHON=/path/to/python3.13 (or -DTAZU_BUILD_PYTHON=OFF)")
  endif()
endif()

execute_process(
  COMMAND ${TAZU_PYTHON} -c
    "import sys, sysconfig, cffi; print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('EXT_SUFFIX')); print('%d.%d' % sys.version_info[:2])"
  OUTPUT_VARIABLE _tazu_py_info OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _tazu_py_rc ERROR_VARIABLE _tazu_py_err)
if(NOT _tazu_py_rc EQUAL 0)
  message(FATAL_ERROR "${TAZU_PYTHON} cannot import cffi: ${_tazu_py_err}")
endif()
string(REPLACE "\n" ";" _tazu_py_info "${_tazu_py_info}")
list(GET _tazu_py_info 0 TAZU_PYTHON_INCLUDE)
list(GET _tazu_py_info 1 TAZU_PYTHON_EXT_SUFFIX)
list(GET _tazu_py_info 2 _tazu_py_version)
if(NOT _tazu_py_version VERSION_EQUAL 3.13)
  message(FATAL_ERROR "${TAZU_PYTHON} is Python ${_tazu_py_version}; the module targets 3.13")
endif()
if(NOT EXISTS ${TAZU_PYTHON_INCLUDE}/Python.h)
  message(FATAL_ERROR "Python.h not found in ${TAZU_PYTHON_INCLUDE}")
endif()

set(_tazu_cffi_dir ${CMAKE_BINARY_DIR}/cffi)
set(_tazu_cffi_c ${_tazu_cffi_dir}/_tazu_cffi.c)
add_custom_command(
  OUTPUT ${_tazu_cffi_c}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_tazu_cffi_dir}
  COMMAND ${TAZU_PYTHON} ${PROJECT_SOURCE_DIR}/bindings/python/build_cffi.py
          ${PROJECT_SOURCE_DIR}/include/tazu.h ${_tazu_cffi_c}
  # CFFI leaves an unchanged file alone; the stamp keeps the rule from rerunning.
  COMMAND ${CMAKE_COMMAND} -E touch ${_tazu_cffi_c}
  DEPENDS ${PROJECT_SOURCE_DIR}/include/tazu.h ${PROJECT_SOURCE_DIR}/bindings/python/build_cffi.py
  COMMENT "Generating the CFFI module source from tazu.h"
  VERBATIM)

add_library(tazu_pymodule OBJECT ${_tazu_cffi_c})
target_include_directories(tazu_pymodule PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_include_directories(tazu_pymodule SYSTEM PRIVATE ${TAZU_PYTHON_INCLUDE})
target_compile_options(tazu_pymodule PRIVATE ${TAZU_BASE_ARCH} -fvisibility=hidden -ffunction-sections
                       -fdata-sections -fno-strict-aliasing)

set(TAZU_PYMODULE_OBJECT ${_tazu_cffi_dir}/_tazu_cffi_weak.o)
add_custom_command(
  OUTPUT ${TAZU_PYMODULE_OBJECT}
  COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/weaken_python_refs.sh ${CMAKE_NM} ${CMAKE_OBJCOPY}
          $<TARGET_OBJECTS:tazu_pymodule> ${TAZU_PYMODULE_OBJECT}
  DEPENDS tazu_pymodule $<TARGET_OBJECTS:tazu_pymodule> ${PROJECT_SOURCE_DIR}/cmake/weaken_python_refs.sh
  COMMENT "Weakening the module's references to the Python interpreter"
  VERBATIM)
set_source_files_properties(${TAZU_PYMODULE_OBJECT} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
target_sources(tazu PRIVATE ${TAZU_PYMODULE_OBJECT})

# build/python is an import root: the tazu package (every tazu/*.py) and the module file, which
# is libtazu.so itself under the interpreter's extension name.
set(TAZU_PYTHON_DIR ${CMAKE_BINARY_DIR}/python)
file(GLOB _tazu_py_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bindings/python/tazu/*.py)
foreach(_tazu_py ${_tazu_py_sources})
  get_filename_component(_tazu_py_name ${_tazu_py} NAME)
  configure_file(${_tazu_py} ${TAZU_PYTHON_DIR}/tazu/${_tazu_py_name} COPYONLY)
endforeach()
file(CREATE_LINK ../../libtazu.so ${TAZU_PYTHON_DIR}/tazu/_tazu_cffi${TAZU_PYTHON_EXT_SUFFIX} SYMBOLIC)
