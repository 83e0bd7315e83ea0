# A consumer compiled as C++20 builds; one compiled as C++14 stops with one
# error that says C++17 is needed.
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${SOURCE_DIR}/include ${SOURCE_DIR}/tests/language/cxx20.cpp
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "C++20 consumer does not compile:\n${errors}")
endif()
execute_process(COMMAND ${CXX} -std=c++14 -fsyntax-only -I${SOURCE_DIR}/include ${SOURCE_DIR}/tests/language/cxx14.cpp
                RESULT_VARIABLE status ERROR_VARIABLE errors)
string(REGEX MATCHALL "error:" found "${errors}")
list(LENGTH found count)
if(status EQUAL 0 OR NOT count EQUAL 1 OR NOT errors MATCHES "needs C\\+\\+17 or later")
  message(FATAL_ERROR "C++14 consumer: expected one error naming C++17, got:\n${errors}")
endif()

# frozen.h alone likewise.
execute_process(COMMAND ${CXX} -std=c++14 -fsyntax-only -I${SOURCE_DIR}/include
                        ${SOURCE_DIR}/tests/language/cxx14_frozen.cpp RESULT_VARIABLE status ERROR_VARIABLE errors)
string(REGEX MATCHALL "error:" found "${errors}")
list(LENGTH found count)
if(status EQUAL 0 OR NOT count EQUAL 1 OR NOT errors MATCHES "frozen.h needs C\\+\\+17 or later")
  message(FATAL_ERROR "C++14 consumer of frozen.h: expected one error naming C++17, got:\n${errors}")
endif()

# No public header leaves a macro of its own behind, under C++17 and C++20.
foreach(level 17 20)
  execute_process(COMMAND ${CXX} -std=c++${level} -fsyntax-only -I${SOURCE_DIR}/include
                          ${SOURCE_DIR}/tests/language/hygiene.cpp RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "A public header left a macro behind (C++${level}):\n${errors}")
  endif()
endforeach()
