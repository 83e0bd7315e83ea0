# Configures the project in a fresh folder as a machine without GoogleTest
# would, then builds and runs the program test: the tests must be left out
# with one message saying what to install.
file(REMOVE_RECURSE ${BINARY_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
                        -DBUILD_TESTING=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configure failed without GoogleTest:\n${output}\n${errors}")
endif()
if(NOT errors MATCHES "GoogleTest was not found, so the unit tests are left out")
  message(FATAL_ERROR "no message about the missing GoogleTest:\n${errors}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target quorvel_program RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "build failed without GoogleTest:\n${output}\n${errors}")
endif()
execute_process(COMMAND ${BINARY_DIR}/test RESULT_VARIABLE status OUTPUT_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output MATCHES "success! Completed test")
  message(FATAL_ERROR "the program did not run to its end:\n${output}")
endif()
