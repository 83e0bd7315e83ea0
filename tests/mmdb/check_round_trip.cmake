cmake_minimum_required(VERSION 3.25)
# Writes a small MMDB with MaxMind's Perl writer, brings it into an IpMap
# with mmdb_to_ipmap (which looks every network up again in both), and looks
# addresses up in the table that came out.
foreach(var PERL CONVERT LOOKUP WRITER WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_round_trip: ${var} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${PERL} ${WRITER} ${WORK}/small.mmdb RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "the Perl writer failed: ${status}")
endif()
execute_process(COMMAND ${CONVERT} ${WORK}/small.mmdb ${WORK}/small.ipmap RESULT_VARIABLE status OUTPUT_VARIABLE said)
if(NOT status STREQUAL "0" OR NOT said MATCHES ", with IPv4's aliases; 1 networks without the field; [1-9][0-9]* answers asked, 0 differ")
  message(FATAL_ERROR "mmdb_to_ipmap: ${status}: ${said}")
endif()
execute_process(COMMAND ${LOOKUP} ${WORK}/small.ipmap 10.2.3.4 10.1.2.3 198.51.100.8 198.51.100.21 203.0.113.5
                        2001:db8:1::5 2001:db8:2::1 ::ffff:10.1.0.1 ::10.1.2.3 2002:a02:304::1 2001:0:a01:203::9
                        2002:cb00:7105::1
                RESULT_VARIABLE status OUTPUT_VARIABLE found)
set(expected "10.2.3.4 10.2.0.0/15 AA
10.1.2.3 10.1.0.0/16 BB
198.51.100.8 198.51.100.8/29 FF
198.51.100.21 not found
203.0.113.5 not found
2001:db8:1::5 2001:db8:1::/48 EE
2001:db8:2::1 2001:db8:2::/47 DD
::ffff:10.1.0.1 10.1.0.0/16 BB
::10.1.2.3 10.1.0.0/16 BB
2002:a02:304::1 10.2.0.0/15 AA
2001:0:a01:203::9 10.1.0.0/16 BB
2002:cb00:7105::1 not found
")
if(NOT status STREQUAL "0" OR NOT found STREQUAL expected)
  message(FATAL_ERROR "ip_lookup: ${status}:\n${found}\nexpected:\n${expected}")
endif()
