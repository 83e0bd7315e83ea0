# Installs the header and a CMake package for find_package(quorvel CONFIG).
# The programs are not installed: one is named test, and in a bin folder on
# the PATH it would shadow the shell's own test command.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The header is the same for every target, so the package lives under share/
# and its version file accepts consumers of any pointer size.
set(QUORVEL_PACKAGE_DIR ${CMAKE_INSTALL_DATADIR}/cmake/quorvel)

install(TARGETS quorvel EXPORT quorvelTargets COMPONENT quorvel)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorvel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT quorvel)
install(EXPORT quorvelTargets NAMESPACE quorvel:: DESTINATION ${QUORVEL_PACKAGE_DIR} COMPONENT quorvel)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorvelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/quorvelConfig.cmake INSTALL_DESTINATION ${QUORVEL_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/quorvelConfig.cmake ${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
        DESTINATION ${QUORVEL_PACKAGE_DIR} COMPONENT quorvel)
