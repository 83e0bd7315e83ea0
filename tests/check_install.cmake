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

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component quorvel --prefix "${PREFIX}"
                RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected
    include/quorvel/detail/file_bytes.h
    include/quorvel/detail/frozen_bytes.h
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
    include/quorvel/frozen.h
    include/quorvel/ip.h
    include/quorvel/parallel.h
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

file(REMOVE_RECURSE "${PREFIX}-all")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}-all" RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "cmake --install of everything failed: ${status}")
endif()
file(GLOB_RECURSE everything LIST_DIRECTORIES false RELATIVE "${PREFIX}-all" "${PREFIX}-all/*")
list(REMOVE_ITEM everything ${installed})
list(SORT everything)
set(programs "")
if(WITH_PROGRAM)
  set(programs bin/prefix-filter share/man/man1/prefix-filter.1)
endif()
if(NOT everything STREQUAL programs)
  message(FATAL_ERROR "A whole install added:\n  ${everything}\nexpected:\n  ${programs}")
endif()
message(STATUS "${PREFIX}-all: and prefix-filter, where built")

# The grepcidr name is a component of its own, never in a whole install, so
# that it cannot shadow an installed grepcidr by surprise; installed, it is a
# link that runs the program, whose messages then name grepcidr.
if(WITH_PROGRAM)
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component grepcidr --prefix "${PREFIX}-all"
                  RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "cmake --install --component grepcidr failed: ${status}")
  endif()
  foreach(link bin/grepcidr share/man/man1/grepcidr.1)
    if(NOT IS_SYMLINK "${PREFIX}-all/${link}")
      message(FATAL_ERROR "${link} is not a link after installing the component grepcidr")
    endif()
  endforeach()
  execute_process(COMMAND "${PREFIX}-all/bin/grepcidr" -c 10.0.0.0/8 "${PREFIX}-all/nothing-here"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status STREQUAL "2" OR NOT out STREQUAL "0\n" OR NOT err MATCHES "^grepcidr: .*nothing-here: No such file")
    message(FATAL_ERROR "the installed grepcidr did not run as the program: ${status}, '${out}', '${err}'")
  endif()
  message(STATUS "${PREFIX}-all: the grepcidr link runs the program")

  # Alone into an empty prefix, the component brings what its links name.
  file(REMOVE_RECURSE "${PREFIX}-grepcidr")
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component grepcidr --prefix "${PREFIX}-grepcidr"
                  RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "cmake --install --component grepcidr into an empty prefix failed: ${status}")
  endif()
  file(GLOB_RECURSE alone LIST_DIRECTORIES false RELATIVE "${PREFIX}-grepcidr" "${PREFIX}-grepcidr/*")
  list(SORT alone)
  set(expected bin/grepcidr bin/prefix-filter share/man/man1/grepcidr.1 share/man/man1/prefix-filter.1)
  if(NOT alone STREQUAL expected)
    message(FATAL_ERROR "The component grepcidr alone installed:\n  ${alone}\nexpected:\n  ${expected}")
  endif()
  execute_process(COMMAND "${PREFIX}-grepcidr/bin/grepcidr" -c 10.0.0.0/8 "${PREFIX}-grepcidr/nothing-here"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status STREQUAL "2" OR NOT out STREQUAL "0\n" OR NOT err MATCHES "^grepcidr: .*nothing-here: No such file")
    message(FATAL_ERROR "grepcidr installed alone did not run as the program: ${status}, '${out}', '${err}'")
  endif()
  message(STATUS "${PREFIX}-grepcidr: the component alone runs")
endif()
