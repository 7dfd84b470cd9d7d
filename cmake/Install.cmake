# Installation: header, library, CMake package, pkg-config file; CPack
# builds a Debian package on Linux and a ZIP for Windows.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tqcardreader EXPORT tqcardreaderTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tqcardreader.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TQ_WINDOWS)
  install(FILES ${PROJECT_SOURCE_DIR}/src/api/tqcardreader.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT tqcardreaderTargets NAMESPACE tqcardreader::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tqcardreader)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tqcardreaderConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tqcardreaderConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tqcardreader)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tqcardreaderConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tqcardreaderConfig.cmake
  ${PROJECT_BINARY_DIR}/tqcardreaderConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tqcardreader)

if(NOT TQ_WINDOWS)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tqcardreader.pc.in
    ${PROJECT_BINARY_DIR}/tqcardreader.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/tqcardreader.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

set(CPACK_PACKAGE_NAME tqcardreader)
set(CPACK_PACKAGE_VENDOR "tqcardreader developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Issue and read Mifare Classic 1K cards through a serial card reader/writer module")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(TQ_WINDOWS)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tqcardreader developers <tqcardreader@localhost>")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
endif()
include(CPack)
