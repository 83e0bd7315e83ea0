cmake_minimum_required(VERSION 3.25)
# A consumer compiled as C++20 builds; one compiled as C++14 stops with one
# error that says C++17 is needed, whichever public header it includes.
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${SOURCE_DIR}/include ${SOURCE_DIR}/tests/language/cxx20.cpp
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "C++20 consumer does not compile:\n${errors}")
endif()
# Each public header, compiled as C++14, stops with one error naming C++17.
file(GLOB public RELATIVE "${SOURCE_DIR}/include/quorvel" "${SOURCE_DIR}/include/quorvel/*.h")
if(NOT DEFINED PROBE_DIR)
  message(FATAL_ERROR "check_language_levels: PROBE_DIR, a folder for the probe's source, is not set")
endif()
set(probe "${PROBE_DIR}/language_probe.cpp")
foreach(header ${public})
  file(WRITE "${probe}" "#include <quorvel/${header}>\nint main() { return 0; }\n")
  execute_process(COMMAND ${CXX} -std=c++14 -fsyntax-only -I${SOURCE_DIR}/include "${probe}"
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  string(REGEX MATCHALL "error:" found "${errors}")
  list(LENGTH found count)
  if(status EQUAL 0 OR NOT count EQUAL 1 OR NOT errors MATCHES "quorvel/${header} needs C\\+\\+17 or later")
    message(FATAL_ERROR "C++14 consumer of ${header}: expected one error naming C++17, got:\n${errors}")
  endif()
endforeach()

# No public header leaves a macro of its own behind but the include guards,
# under C++17 and C++20: every QUORVEL_ macro that the preprocessor still
# has after them must be the guard of a header of the project.
set(guards "")
file(GLOB_RECURSE headers "${SOURCE_DIR}/include/quorvel/*.h")
foreach(header ${headers})
  file(READ "${header}" text)
  if(NOT text MATCHES "#ifndef (QUORVEL_[A-Z0-9_]+_H)\n#define ([A-Z0-9_]+)\n" OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
    message(FATAL_ERROR "${header} has no include guard of its own")
  endif()
  list(APPEND guards ${CMAKE_MATCH_1})
endforeach()
foreach(level 17 20)
  execute_process(COMMAND ${CXX} -std=c++${level} -dM -E -I${SOURCE_DIR}/include ${SOURCE_DIR}/tests/language/hygiene.cpp
                  RESULT_VARIABLE status OUTPUT_VARIABLE macros ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The public headers do not preprocess (C++${level}):\n${errors}")
  endif()
  string(REGEX MATCHALL "#define QUORVEL_[A-Za-z0-9_]+" defined "${macros}")
  foreach(macro ${defined})
    string(REPLACE "#define " "" macro "${macro}")
    if(NOT macro IN_LIST guards)
      message(FATAL_ERROR "A public header left ${macro} defined (C++${level})")
    endif()
  endforeach()
endforeach()
