cmake_minimum_required(VERSION 3.25)
# Configures, builds and runs the consumer project in CONSUMER_DIR, in a fresh
# BINARY_DIR, reaching the trie as USE says (package: installed in PREFIX;
# subdirectory: the sources in QUORVEL_SOURCE_DIR). Cross builds pass
# TOOLCHAIN and run the program through EMULATOR. The program must exit 0
# and list the one key it kept. BUILD_ONLY stops after the build.
foreach(var CONSUMER_DIR BINARY_DIR USE GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_consumer: ${var} is not set")
  endif()
endforeach()

set(options -G "${GENERATOR}" -DQUORVEL_USE=${USE})
if(USE STREQUAL "package")
  list(APPEND options -DCMAKE_PREFIX_PATH=${PREFIX})
else()
  list(APPEND options -DQUORVEL_SOURCE_DIR=${QUORVEL_SOURCE_DIR})
endif()
if(TOOLCHAIN)
  # A cross build finds packages only below its find roots.
  list(APPEND options -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH=${PREFIX})
else()
  list(APPEND options -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "consumer ${what} failed (${status}):\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE "${BINARY_DIR}")
run_step(configure ${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${BINARY_DIR}" ${options})
run_step(build ${CMAKE_COMMAND} --build "${BINARY_DIR}")

if(BUILD_ONLY)
  message(STATUS "consumer (${USE}) built")
  return()
endif()
file(GLOB program "${BINARY_DIR}/consumer" "${BINARY_DIR}/consumer.exe")
execute_process(COMMAND ${EMULATOR} ${program} RESULT_VARIABLE status OUTPUT_VARIABLE output INPUT_FILE /dev/null)
string(REPLACE "\r\n" "\n" output "${output}")
set(expected "loop starting\n101\n1 0 1 \nloop starting\nloop starting\nconsumer: every answer as stored\n")
if(NOT status STREQUAL "0" OR NOT output STREQUAL expected)
  message(FATAL_ERROR "consumer exited with ${status} and printed:\n${output}")
endif()
message(STATUS "consumer (${USE}) built and ran")
