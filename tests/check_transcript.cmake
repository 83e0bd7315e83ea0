cmake_minimum_required(VERSION 3.25)
# Runs PROGRAM (through EMULATOR when given) and requires exit status 0,
# nothing on standard error, and standard output equal byte for byte to
# EXPECTED. EXPECTED has LF line ends; LINE_END=CRLF expects CR LF instead.
# An EMULATOR that keeps a log in the file LOG has it shown on failure.
foreach(var PROGRAM EXPECTED LINE_END)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_transcript: ${var} is not set")
  endif()
endforeach()

# Through files, not variables: CMake would drop the CR of each CR LF.
# OUTPUT names them apart from another check of the same program.
if(NOT DEFINED OUTPUT)
  set(OUTPUT "${PROGRAM}")
endif()
set(output_file "${OUTPUT}.stdout")
set(error_file "${OUTPUT}.stderr")
execute_process(COMMAND ${EMULATOR} ${PROGRAM} RESULT_VARIABLE status INPUT_FILE /dev/null
                OUTPUT_FILE "${output_file}" ERROR_FILE "${error_file}")
file(READ "${error_file}" errors)
# Compared as hex: file(READ) as text would drop CRs too.
file(READ "${output_file}" output HEX)
file(READ "${EXPECTED}" expected)
if(LINE_END STREQUAL "CRLF")
  string(REPLACE "\n" "\r\n" expected "${expected}")
elseif(NOT LINE_END STREQUAL "LF")
  message(FATAL_ERROR "check_transcript: LINE_END must be LF or CRLF, not '${LINE_END}'")
endif()
string(HEX "${expected}" expected)

set(failures "")
if(NOT status STREQUAL "0")
  string(APPEND failures "exit status ${status}, expected 0\n")
endif()
if(NOT errors STREQUAL "")
  string(APPEND failures "standard error was not empty:\n${errors}\n")
endif()
if(NOT output STREQUAL expected)
  file(READ "${output_file}" output_text)
  string(APPEND failures "standard output differs:\n${output_text}\n"
                         "--- got (hex): ${output}\n--- expected (hex): ${expected}\n")
endif()
if(failures AND DEFINED LOG AND EXISTS "${LOG}")
  file(READ "${LOG}" log)
  string(APPEND failures "--- ${LOG}:\n${log}\n")
endif()
if(failures)
  message(FATAL_ERROR "${PROGRAM}:\n${failures}")
endif()
message(STATUS "${PROGRAM}: transcript matches")
