# The package fuzzer and its seed maker (scripts/fuzz.sh), linked with every
# library object, which TAZU_FUZZ compiles with the fuzzer's coverage and the
# address and undefined-behaviour checks.
foreach(name package_fuzz make_seeds)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/tests/fuzz/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${TAZU_ALL_OBJECTS} pthread dl m)
  target_compile_options(${name} PRIVATE ${TAZU_COMMON_FLAGS} ${TAZU_BASE_ARCH})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endforeach()
target_link_options(package_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(make_seeds PRIVATE -fsanitize=address,undefined)
