cmake_minimum_required(VERSION 3.25)
# Installs the component quorvel of the build in BUILD_DIR into an empty
# PREFIX and requires that the headers and the package files are all that
# land there; then the whole build into PREFIX-all, which adds prefix-filter
# and its man page where the build has them (WITH_PROGRAM).
foreach(var BUILD_DIR PREFIX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_install: ${var} is not set")
  endif()
endforeach()

# Installs the build into `prefix`, emptied first unless KEEP is given; a
# COMPONENT alone where one is named.
function(install_into prefix)
  cmake_parse_arguments(PARSE_ARGV 1 arg "KEEP" "COMPONENT" "")
  if(NOT arg_KEEP)
    file(REMOVE_RECURSE "${prefix}")
  endif()
  set(component "")
  if(arg_COMPONENT)
    set(component --component ${arg_COMPONENT})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" ${component} --prefix "${prefix}"
                  RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "cmake --install ${component} into ${prefix} failed: ${status}")
  endif()
endfunction()

# The grepcidr installed in `prefix` runs the program, whose messages then
# name grepcidr.
function(require_grepcidr_runs prefix)
  execute_process(COMMAND "${prefix}/bin/grepcidr" -c 10.0.0.0/8 "${prefix}/nothing-here"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status STREQUAL "2" OR NOT out STREQUAL "0\n" OR NOT err MATCHES "^grepcidr: .*nothing-here: No such file")
    message(FATAL_ERROR "the grepcidr in ${prefix} did not run as the program: ${status}, '${out}', '${err}'")
  endif()
endfunction()

install_into("${PREFIX}" COMPONENT quorvel)

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected
    include/quorvel/detail/bits.h
    include/quorvel/detail/file_bytes.h
    include/quorvel/detail/owned_bytes.h
    include/quorvel/detail/record_format.h
    include/quorvel/detail/saved_frame.h
    include/quorvel/detail/frozen_format.h
    include/quorvel/detail/frozen_hash.h
    include/quorvel/detail/frozen_index.h
    include/quorvel/detail/frozen_index_builder.h
    include/quorvel/detail/frozen_layout.h
    include/quorvel/detail/frozen_probe.h
    include/quorvel/detail/frozen_reader.h
    include/quorvel/detail/frozen_search.h
    include/quorvel/detail/frozen_verify.h
    include/quorvel/detail/frozen_writer.h
    include/quorvel/detail/huge_pages.h
    include/quorvel/detail/ip_bits.h
    include/quorvel/detail/ip_format.h
    include/quorvel/detail/ip_table_builder.h
    include/quorvel/detail/ip_table_reader.h
    include/quorvel/detail/ip_text.h
    include/quorvel/detail/key_bits.h
    include/quorvel/detail/node_pool.h
    include/quorvel/detail/trie_walks.h
    include/quorvel/detail/value_table.h
    include/quorvel/format_error.h
    include/quorvel/frozen.h
    include/quorvel/ip.h
    include/quorvel/ip_address.h
    include/quorvel/ip_mapped.h
    include/quorvel/record.h
    include/quorvel/parallel.h
    include/quorvel/trie.h
    share/cmake/quorvel/quorvelConfig.cmake
    share/cmake/quorvel/quorvelConfigVersion.cmake
    share/cmake/quorvel/quorvelTargets.cmake)
list(SORT expected)
if(NOT installed STREQUAL expected)
  list(JOIN installed "\n  " installed)
  list(JOIN expected "\n  " expected)
  message(FATAL_ERROR "Installed:\n  ${installed}\nexpected:\n  ${expected}")
endif()
message(STATUS "${PREFIX}: headers and package files only")

install_into("${PREFIX}-all")
file(GLOB_RECURSE everything LIST_DIRECTORIES false RELATIVE "${PREFIX}-all" "${PREFIX}-all/*")
list(REMOVE_ITEM everything ${installed})
list(SORT everything)
set(programs "")
if(WITH_PROGRAM)
  set(programs bin/ipmap bin/prefix-filter share/man/man1/ipmap.1 share/man/man1/prefix-filter.1)
endif()
if(NOT everything STREQUAL programs)
  message(FATAL_ERROR "A whole install added:\n  ${everything}\nexpected:\n  ${programs}")
endif()
message(STATUS "${PREFIX}-all: and ipmap and prefix-filter, where built")

# The grepcidr name is a component of its own, never in a whole install, so
# that it cannot shadow an installed grepcidr by surprise; installed, it is a
# link that runs the program, whose messages then name grepcidr.
if(WITH_PROGRAM)
  install_into("${PREFIX}-all" COMPONENT grepcidr KEEP)
  foreach(link bin/grepcidr share/man/man1/grepcidr.1)
    if(NOT IS_SYMLINK "${PREFIX}-all/${link}")
      message(FATAL_ERROR "${link} is not a link after installing the component grepcidr")
    endif()
  endforeach()
  require_grepcidr_runs("${PREFIX}-all")
  message(STATUS "${PREFIX}-all: the grepcidr link runs the program")

  # Alone into an empty prefix, the component brings what its links name.
  install_into("${PREFIX}-grepcidr" COMPONENT grepcidr)
  file(GLOB_RECURSE alone LIST_DIRECTORIES false RELATIVE "${PREFIX}-grepcidr" "${PREFIX}-grepcidr/*")
  list(SORT alone)
  set(expected bin/grepcidr bin/prefix-filter share/man/man1/grepcidr.1 share/man/man1/prefix-filter.1)
  if(NOT alone STREQUAL expected)
    message(FATAL_ERROR "The component grepcidr alone installed:\n  ${alone}\nexpected:\n  ${expected}")
  endif()
  require_grepcidr_runs("${PREFIX}-grepcidr")
  message(STATUS "${PREFIX}-grepcidr: the component alone runs")
endif()
