# Installation: header, library, CMake package, pkg-config file; CPack
# builds a Debian package on Linux and a ZIP for Windows.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tqcardreader EXPORT tqcardreaderTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tqcardreader.h
  ${PROJECT_BINARY_DIR}/include/tqcardreader_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TQ_WINDOWS)
  install(FILES ${TQ_EXPORTS_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR})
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
  # The .pc file finds its prefix relative to itself: a prefix fixed at
  # configure time (/usr/local) was wrong under `cmake --install --prefix` and
  # in the Debian package, which installs under /usr.
  function(tq_configure_pkg_config)
    file(RELATIVE_PATH to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
    string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
    set(CMAKE_INSTALL_PREFIX "\${pcfiledir}/${to_prefix}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/tqcardreader.pc.in
      ${PROJECT_BINARY_DIR}/tqcardreader.pc @ONLY)
  endfunction()
  tq_configure_pkg_config()
  install(FILES ${PROJECT_BINARY_DIR}/tqcardreader.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# The host tool and the simulator are defined in directories added after this
# file, so their install rules are set up once the top directory is done.
function(tq_install_tools)
  if(TARGET tqcard)
    if(NOT TQ_WINDOWS)
      # Finds the library of its own installation wherever the prefix lies.
      set_property(TARGET tqcard PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
    install(TARGETS tqcard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  if(TARGET tqsim)
    install(TARGETS tqsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  if(TARGET tqbridge)
    if(NOT TQ_WINDOWS)
      set_property(TARGET tqbridge PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
      # A user unit: the bridge runs as the operator who may open the reader.
      install(FILES ${PROJECT_SOURCE_DIR}/tools/tqbridge/tqbridge.service
        DESTINATION lib/systemd/user)
    endif()
    install(TARGETS tqbridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
cmake_language(DEFER CALL tq_install_tools)

include(${CMAKE_CURRENT_LIST_DIR}/Docs.cmake)

set(CPACK_PACKAGE_NAME tqcardreader)
set(CPACK_PACKAGE_VENDOR "tqcardreader developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Issue and read Mifare Classic 1K cards through a serial card reader/writer module")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(TQ_WINDOWS)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows)
  # One ZIP for both architectures: this tree and the other one's (the
  # presets name build/mingw32 and build/mingw64 for each other). cpack checks
  # that the other tree is built, of the same version and deployment.
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
  if(TQ_WINDOWS_OTHER_BUILD)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${TQ_WINDOWS_OTHER_BUILD};${PROJECT_NAME};ALL;/")
  endif()
  set(CPACK_TQ_WINDOWS_ARCH ${TQ_WINDOWS_ARCH})
  set(CPACK_TQ_WINDOWS_OTHER_BUILD "${TQ_WINDOWS_OTHER_BUILD}")
  set(CPACK_TQ_DEPLOYMENT_HEADER "${TQ_DEPLOYMENT_HEADER}")
  set(CPACK_TQ_PROJECT_VERSION ${PROJECT_VERSION})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tqcardreader developers <tqcardreader@localhost>")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Declares the library's soname for packages built on this one and runs
  # ldconfig when the package is installed or removed.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # ldconfig through libc-bin's trigger rather than maintainer scripts: see
  # DebRepack.cmake, which removes the scripts CPack adds.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebRepack.cmake)
  # The packaged programs and library carry no debug symbols, which made up
  # most of the package.
  set(CPACK_STRIP_FILES ON)
endif()
include(${PROJECT_SOURCE_DIR}/cmake/DevelopmentKeys.cmake)
include(CPack)
