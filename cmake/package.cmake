# The packages CPack makes: on Linux a Debian package (kiv_<version>_<arch>.deb) whose Depends
# dpkg-shlibdeps computes from what the program links, on Windows a zip
# (kiv-<version>-win64.zip) of what install.cmake installs there. scripts/package builds both.
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VENDOR "the kiv developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "lets coding-agent sessions on one machine find and talk to each other")
# Lines of at most 80 characters, as Debian's control files want them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "Each session that joins is a perch: a directory under the kivery in the qor"
       "home, with its record, a ready marker, an inbox and a SQLite message spool."
       "kiv joins as a perch and receives its messages, sends a message to a perch"
       "(over TCP when the perch listens, else into its spool), takes the messages"
       "waiting in an inbox, lists and stops perches, and runs a doctor that checks"
       "and repairs the home.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
# The build carries debugging information; the packages do not.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kiv-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(KIV_PACKAGE_MAINTAINER "the kiv developers <kiv@invalid>"
      CACHE STRING "The Maintainer field of the Debian package")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KIV_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
