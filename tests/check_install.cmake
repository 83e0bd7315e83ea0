cmake_minimum_required(VERSION 3.25)
# Installs the build in BUILD_DIR into an empty PREFIX and requires that the
# headers and the package files are all that land there.
foreach(var BUILD_DIR PREFIX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_install: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}" RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected
    include/quorvel/detail/frozen_layout.h
    include/quorvel/detail/key_bits.h
    include/quorvel/detail/node_pool.h
    include/quorvel/frozen.h
    include/quorvel/trie.h
    share/cmake/quorvel/quorvelConfig.cmake
    share/cmake/quorvel/quorvelConfigVersion.cmake
    share/cmake/quorvel/quorvelTargets.cmake)
if(NOT installed STREQUAL expected)
  list(JOIN installed "\n  " installed)
  list(JOIN expected "\n  " expected)
  message(FATAL_ERROR "Installed:\n  ${installed}\nexpected:\n  ${expected}")
endif()
message(STATUS "${PREFIX}: headers and package files only")
