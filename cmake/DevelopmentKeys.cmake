# The source tree's deployment header is public: its keys are known to
# everyone who has the source, so a build with it must never pass for one
# that can protect cards. Configuring says so, packages carry it in their
# version and description, and CPack refuses to package such a build unless
# TQ_PACKAGE_DEVELOPMENT_KEYS (or `cpack -D CPACK_TQ_PACKAGE_DEVELOPMENT_KEYS=ON`)
# allows it, as the project's own package tests do.
set(TQ_DEVELOPMENT_KEYS_NOTE "development keys, not for production cards")
file(REAL_PATH "${TQ_DEPLOYMENT_HEADER}" tq_deployment_real)
file(REAL_PATH "${PROJECT_SOURCE_DIR}/src/config/deployment.h" tq_development_real)
if(tq_deployment_real STREQUAL tq_development_real)
  set(TQ_USES_DEVELOPMENT_KEYS ON)
  message(WARNING
    "This build uses the development deployment (src/config/deployment.h): its keys are public, "
    "${TQ_DEVELOPMENT_KEYS_NOTE}. Build against your site's own header for real cards: "
    "-DTQ_DEPLOYMENT_HEADER=/secure/place/deployment.h (see docs/security.md).")
else()
  set(TQ_USES_DEVELOPMENT_KEYS OFF)
endif()

option(TQ_PACKAGE_DEVELOPMENT_KEYS
  "Let CPack package a build that carries the public development deployment" OFF)

if(TQ_USES_DEVELOPMENT_KEYS)
  if(TQ_WINDOWS)
    set(CPACK_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}-devkeys")
  else()
    # "~" sorts before the release in Debian's version order.
    set(CPACK_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}~devkeys")
  endif()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY} (${TQ_DEVELOPMENT_KEYS_NOTE})")
  set(CPACK_TQ_DEVELOPMENT_KEYS ON)
  if(TQ_PACKAGE_DEVELOPMENT_KEYS)
    set(CPACK_TQ_PACKAGE_DEVELOPMENT_KEYS ON)
  endif()
  file(WRITE "${PROJECT_BINARY_DIR}/DEVELOPMENT-KEYS.txt"
    "This build of tqcardreader carries the public development deployment:\n"
    "${TQ_DEVELOPMENT_KEYS_NOTE}. Its cards can be read and forged by anyone\n"
    "with the source. Build against a site's own deployment header for real cards.\n")
  install(FILES "${PROJECT_BINARY_DIR}/DEVELOPMENT-KEYS.txt" DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/CPackProject.cmake")
