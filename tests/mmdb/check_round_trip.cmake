cmake_minimum_required(VERSION 3.25)
# Writes a small MMDB with MaxMind's Perl writer, imports it with ipmap
# (which asks every network again in both, whole records compared), and
# looks addresses up in the table that came out, in every alias's form.
foreach(var PERL IPMAP WRITER WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_round_trip: ${var} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${PERL} ${WRITER} ${WORK}/small.mmdb RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "the Perl writer failed: ${status}")
endif()
execute_process(COMMAND ${IPMAP} import ${WORK}/small.mmdb ${WORK}/small.ipmap RESULT_VARIABLE status
                OUTPUT_VARIABLE said ERROR_VARIABLE complained)
if(NOT status STREQUAL "0" OR NOT said MATCHES ", with IPv4's aliases; [1-9][0-9]* answers asked, 0 differ")
  message(FATAL_ERROR "ipmap import: ${status}: ${said}${complained}")
endif()
execute_process(COMMAND ${IPMAP} lookup ${WORK}/small.ipmap 10.2.3.4 10.1.2.3 198.51.100.8 198.51.100.21
                        203.0.113.5 2001:db8:1::5 2001:db8:2::1 ::ffff:10.1.0.1 ::10.1.2.3 2002:a02:304::1
                        2001:0:a01:203::9 2002:cb00:7105::1 100.64.1.2
                RESULT_VARIABLE status OUTPUT_VARIABLE found)
set(expected "10.2.3.4	10.2.0.0/15	{\"country\":{\"iso_code\":\"AA\"}}
10.1.2.3	10.1.0.0/16	{\"country\":{\"iso_code\":\"BB\"}}
198.51.100.8	198.51.100.8/29	{\"country\":{\"iso_code\":\"FF\"}}
198.51.100.21	-
203.0.113.5	203.0.113.0/24	{\"city\":\"no country here\"}
2001:db8:1::5	2001:db8:1::/48	{\"country\":{\"iso_code\":\"EE\"}}
2001:db8:2::1	2001:db8:2::/47	{\"country\":{\"iso_code\":\"DD\"}}
::ffff:10.1.0.1	10.1.0.0/16	{\"country\":{\"iso_code\":\"BB\"}}
::10.1.2.3	10.1.0.0/16	{\"country\":{\"iso_code\":\"BB\"}}
2002:a02:304::1	10.2.0.0/15	{\"country\":{\"iso_code\":\"AA\"}}
2001:0:a01:203::9	10.1.0.0/16	{\"country\":{\"iso_code\":\"BB\"}}
2002:cb00:7105::1	203.0.113.0/24	{\"city\":\"no country here\"}
")
if(NOT status STREQUAL "0" OR NOT found MATCHES "^${expected}100\\.64\\.1\\.2\t100\\.64\\.0\\.0/10\t{")
  message(FATAL_ERROR "ipmap lookup: ${status}:\n${found}\nexpected:\n${expected}")
endif()
foreach(field "\"latitude\":52.52" "\"big\":340282366920938463463374607431768211455" "\"offset\":-7"
              "\"ratio\":0.5" "\"raw\":[0,255]" "\"is_anycast\":true" "\"tags\":[\"a\",\"b\"]"
              "\"subdivisions\":[{")
  string(FIND "${found}" "${field}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "ipmap lookup: ${field} is not in the record:\n${found}")
  endif()
endforeach()
execute_process(COMMAND ${IPMAP} info ${WORK}/small.ipmap RESULT_VARIABLE status OUTPUT_VARIABLE info)
if(NOT status STREQUAL "0" OR NOT info MATCHES "^{\"database_type\":\"quorvel-test\",\"languages\":\\[\"en\",\"de\"\\],\"description\":{"
   OR NOT info MATCHES "\"en\":\"quorvel round trip\"" OR NOT info MATCHES "\"de\":\"Rundreise\""
   OR NOT info MATCHES "\"build_epoch\":[0-9]+," OR NOT info MATCHES "\"table\":{\"format_version\":[0-9]+,\"bytes\":")
  message(FATAL_ERROR "ipmap info: ${status}: ${info}")
endif()

# The MMDB is read whole before libmaxminddb maps a copy of its own: a pipe
# imports as the file does, and half a file, as one cut while read leaves
# it, is an error that writes nothing.
execute_process(COMMAND cat ${WORK}/small.mmdb COMMAND ${IPMAP} import /dev/stdin ${WORK}/piped.ipmap
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE complained)
file(SHA256 ${WORK}/small.ipmap whole)
file(SHA256 ${WORK}/piped.ipmap piped)
if(NOT status STREQUAL "0" OR NOT whole STREQUAL piped)
  message(FATAL_ERROR "ipmap import from a pipe: ${status}: ${complained}")
endif()
file(READ ${WORK}/small.mmdb bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR half "${digits} / 4 * 2")
string(SUBSTRING "${bytes}" 0 ${half} bytes)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${bytes}")
execute_process(COMMAND printf "${escaped}" OUTPUT_FILE ${WORK}/cut.mmdb)
file(REMOVE ${WORK}/cut.ipmap)
execute_process(COMMAND ${IPMAP} import ${WORK}/cut.mmdb ${WORK}/cut.ipmap RESULT_VARIABLE status
                OUTPUT_QUIET ERROR_VARIABLE complained)
if(NOT status STREQUAL "2" OR NOT complained MATCHES "^ipmap: ${WORK}/cut.mmdb: " OR EXISTS ${WORK}/cut.ipmap)
  message(FATAL_ERROR "ipmap import of half an MMDB: ${status}: ${complained}")
endif()
execute_process(COMMAND ${IPMAP} import ${WORK}/missing.mmdb ${WORK}/cut.ipmap RESULT_VARIABLE status
                OUTPUT_QUIET ERROR_VARIABLE complained)
if(NOT status STREQUAL "2" OR NOT complained MATCHES "missing.mmdb: No such file")
  message(FATAL_ERROR "ipmap import of a missing file: ${status}: ${complained}")
endif()
