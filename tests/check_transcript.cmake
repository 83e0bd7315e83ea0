# Runs PROGRAM (through EMULATOR when given) and requires exit status 0,
# nothing on standard error, and standard output equal byte for byte to
# EXPECTED. EXPECTED has LF line ends; LINE_END=CRLF expects CR LF instead.
foreach(var PROGRAM EXPECTED LINE_END)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_transcript: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${EMULATOR} ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE output
                ERROR_VARIABLE errors INPUT_FILE /dev/null)
file(READ "${EXPECTED}" expected)
if(LINE_END STREQUAL "CRLF")
  string(REPLACE "\n" "\r\n" expected "${expected}")
elseif(NOT LINE_END STREQUAL "LF")
  message(FATAL_ERROR "check_transcript: LINE_END must be LF or CRLF, not '${LINE_END}'")
endif()

set(failures "")
if(NOT status STREQUAL "0")
  string(APPEND failures "exit status ${status}, expected 0\n")
endif()
if(NOT errors STREQUAL "")
  string(APPEND failures "standard error was not empty:\n${errors}\n")
endif()
if(NOT output STREQUAL expected)
  string(HEX "${output}" output_hex)
  string(HEX "${expected}" expected_hex)
  string(APPEND failures "standard output differs\n--- got:\n${output}\n--- expected:\n${expected}\n"
                         "--- got (hex): ${output_hex}\n--- expected (hex): ${expected_hex}\n")
endif()
if(failures)
  message(FATAL_ERROR "${PROGRAM}:\n${failures}")
endif()
message(STATUS "${PROGRAM}: transcript matches")
