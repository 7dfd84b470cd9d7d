# Read by cpack for every generator: a build with the public development
# deployment is packaged only when that is asked for explicitly.
if(CPACK_TQ_DEVELOPMENT_KEYS AND NOT CPACK_TQ_PACKAGE_DEVELOPMENT_KEYS)
  message(FATAL_ERROR
    "this build carries the public development deployment (development keys, not for "
    "production cards): configure with your site's -DTQ_DEPLOYMENT_HEADER, or allow a "
    "development package with -DTQ_PACKAGE_DEVELOPMENT_KEYS=ON "
    "(or cpack -D CPACK_TQ_PACKAGE_DEVELOPMENT_KEYS=ON)")
endif()
