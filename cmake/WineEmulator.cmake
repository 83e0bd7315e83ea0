# Runs the Windows test programs under wine, in a wine prefix of this build's own.
find_program(QUORVEL_WINE wine)
find_program(QUORVEL_WINESERVER wineserver)
if(NOT QUORVEL_WINE OR NOT QUORVEL_WINESERVER)
  message(FATAL_ERROR "The Windows tests run under wine, which was not found. "
                      "Install wine with 32-bit support, or configure with -DBUILD_TESTING=OFF.")
endif()
set(QUORVEL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
