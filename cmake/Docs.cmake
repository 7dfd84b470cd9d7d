# Documentation that travels with an installation and the Debian package:
# README, CHANGELOG, LICENSE and docs/ under share/doc/tqcardreader, and man
# pages for tqcard, tqsim and tqbridge made with help2man from their --help and
# --version at build time (native builds only: the programs must run).
include(GNUInstallDirs)

set(tq_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/tqcardreader)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${tq_doc_dir})
if(NOT TQ_WINDOWS)
  # Where Debian looks for a package's licence.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${tq_doc_dir} RENAME copyright)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${tq_doc_dir}/docs)

function(tq_man_pages)
  if(TQ_WINDOWS)
    return()
  endif()
  find_program(TQ_HELP2MAN help2man)
  find_program(TQ_GZIP gzip)
  if(NOT TQ_HELP2MAN OR NOT TQ_GZIP)
    message(WARNING "help2man or gzip not found: no man pages (scripts/install-deps.sh)")
    return()
  endif()
  set(pages "")
  foreach(entry "tqcard|issue, read and edit cards through the card reader"
                "tqsim|card reader/writer module simulator on a pseudo-terminal"
                "tqbridge|the card reader for browser-based host applications over local HTTP")
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 program)
    list(GET parts 1 summary)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    # Sections --help does not carry (ENVIRONMENT, SEE ALSO).
    set(include "")
    set(extra ${PROJECT_SOURCE_DIR}/cmake/man/${program}.h2m)
    if(EXISTS ${extra})
      set(include --include=${extra})
    endif()
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${TQ_HELP2MAN} --no-info --no-discard-stderr --section=1
              --name=${summary} ${include} --output=${page} $<TARGET_FILE:${program}>
      COMMAND ${TQ_GZIP} -9nf ${page}
      DEPENDS ${program} $<$<BOOL:${include}>:${extra}>
      COMMENT "Man page of ${program} (help2man)"
      VERBATIM)
    list(APPEND pages ${page}.gz)
  endforeach()
  add_custom_target(tq_man_pages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
cmake_language(DEFER CALL tq_man_pages)
