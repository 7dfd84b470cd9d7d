# Read by cpack for every generator.
include(${CMAKE_CURRENT_LIST_DIR}/CPackDevelopmentKeys.cmake)

# The Windows ZIP carries the other architecture's tree too: it must be built,
# of the other architecture, and of this version and deployment (a ZIP whose
# two DLLs made different cards would be worse than one without x64).
if(CPACK_TQ_WINDOWS_OTHER_BUILD)
  set(other "${CPACK_TQ_WINDOWS_OTHER_BUILD}")
  set(build_it "build it first (cmake --preset mingw32 && cmake --build --preset mingw32, "
               "and the same with mingw64)")
  if(NOT EXISTS "${other}/CMakeCache.txt" OR NOT EXISTS "${other}/src/TQCardReader.dll")
    message(FATAL_ERROR "the ZIP carries both Windows architectures, but ${other} holds no "
                        "built TQCardReader.dll: ${build_it}")
  endif()
  file(STRINGS "${other}/CMakeCache.txt" other_arch REGEX "^TQ_WINDOWS_ARCH:")
  file(STRINGS "${other}/CMakeCache.txt" other_version REGEX "^CMAKE_PROJECT_VERSION:")
  file(STRINGS "${other}/CMakeCache.txt" other_header REGEX "^TQ_DEPLOYMENT_HEADER:")
  string(REGEX REPLACE "^[^=]*=" "" other_arch "${other_arch}")
  string(REGEX REPLACE "^[^=]*=" "" other_version "${other_version}")
  string(REGEX REPLACE "^[^=]*=" "" other_header "${other_header}")
  if(other_arch STREQUAL CPACK_TQ_WINDOWS_ARCH OR other_arch STREQUAL "")
    message(FATAL_ERROR "${other} is not a build of the other Windows architecture "
                        "(${CPACK_TQ_WINDOWS_ARCH} here, '${other_arch}' there)")
  endif()
  if(NOT other_version STREQUAL CPACK_TQ_PROJECT_VERSION)
    message(FATAL_ERROR "${other} is version ${other_version}, this tree "
                        "${CPACK_TQ_PROJECT_VERSION}: reconfigure and build it")
  endif()
  file(REAL_PATH "${other_header}" other_header_real)
  file(REAL_PATH "${CPACK_TQ_DEPLOYMENT_HEADER}" own_header_real)
  if(NOT other_header_real STREQUAL own_header_real)
    message(FATAL_ERROR "${other} is built with the deployment ${other_header}, this tree with "
                        "${CPACK_TQ_DEPLOYMENT_HEADER}: both DLLs of a ZIP must make the same cards")
  endif()
endif()
