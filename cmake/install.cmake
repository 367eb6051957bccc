# What `cmake --install` puts under the prefix. On Linux: the program and its hub helper, its manual page (made by
# help2man from the program's own --help at build time, see manpage.cmake), its bash completion
# and its documents. On Windows: kiv.exe with the README and the licence side by side, the
# layout of the zip.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS kiv RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  return()
endif()

install(TARGETS kiv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The hub helper beside kiv, where kiv looks for it (common/hub.h); linked with the shared NATS
# client, whose package the Debian package's Depends names.
if(TARGET kiv-hub)
  install(TARGETS kiv-hub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

find_program(KIV_HELP2MAN help2man)
if(NOT KIV_HELP2MAN)
  message(FATAL_ERROR "help2man is missing (scripts/deps installs it)")
endif()
set(KIV_MANPAGE ${CMAKE_BINARY_DIR}/kiv.1)
add_custom_command(
  OUTPUT ${KIV_MANPAGE}
  COMMAND ${CMAKE_COMMAND} -DKIV=$<TARGET_FILE:kiv> -DHELP2MAN=${KIV_HELP2MAN}
          -DVERSION=${PROJECT_VERSION} -DREADME=${CMAKE_SOURCE_DIR}/README.md
          -DINCLUDE=${CMAKE_BINARY_DIR}/kiv.h2m -DOUTPUT=${KIV_MANPAGE}
          -P ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
  DEPENDS kiv ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake ${CMAKE_SOURCE_DIR}/README.md
  COMMENT "Writing the manual page kiv.1"
  VERBATIM)
add_custom_target(kiv_man ALL DEPENDS ${KIV_MANPAGE})
install(FILES ${KIV_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES packaging/kiv.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kiv)
# Debian keeps a package's licence as doc/<package>/copyright.
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# The completion, sourced in a real bash against a temporary home and the program's own --help.
add_test(NAME completion
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/completion_test.bash
                 ${CMAKE_SOURCE_DIR}/packaging/kiv.bash $<TARGET_FILE:kiv>)
set_tests_properties(completion PROPERTIES LABELS "completion")
