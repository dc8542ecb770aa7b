# What `cmake --install` puts in a prefix for hosts: the library (versioned, with its SONAME), the
# public headers under include/tarvik/, the tarvik program, its default configuration, the example
# rules and samples, a pkg-config file and a CMake package. Tests and the static subsystem
# libraries are never installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(tarvik PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set(TARVIK_SONAME libtarvik.so.${PROJECT_VERSION_MAJOR})

install(TARGETS tarvik LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(TARGETS tarvik-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/tarvik.h include/tarvik_checks.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvik)
# The configuration of the build tree's runs, with its throw-away CA file (no key was kept).
install(FILES tools/etc/tarvik.cfg cmake/install/README.etc ${CMAKE_BINARY_DIR}/tools/etc/vq_cert.pem
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvik/etc)
install(DIRECTORY samples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvik/samples)
if(EXISTS ${CMAKE_SOURCE_DIR}/rules)
  install(DIRECTORY rules/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvik/rules)
endif()
install(FILES examples/host.c DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvik/examples)

# Hosts load the library with dlopen: the package files give its path, not a link line.
# The prefix is the one given to `cmake --install --prefix`, known only when installing.
configure_file(cmake/install/tarvik.pc.in ${CMAKE_BINARY_DIR}/generated/tarvik.pc.in @ONLY)
install(CODE "
  file(READ \"${CMAKE_BINARY_DIR}/generated/tarvik.pc.in\" pc)
  string(REPLACE \"%PREFIX%\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/generated/pkgconfig/tarvik.pc\" \"\${pc}\")
  file(INSTALL \"${CMAKE_BINARY_DIR}/generated/pkgconfig/tarvik.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")

configure_package_config_file(cmake/install/tarvikConfig.cmake.in ${CMAKE_BINARY_DIR}/generated/tarvikConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/generated/tarvikConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/generated/tarvikConfig.cmake
              ${CMAKE_BINARY_DIR}/generated/tarvikConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik)
