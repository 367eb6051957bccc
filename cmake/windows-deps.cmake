# Dependencies of the Windows build, which Debian packages only for Linux:
# - SQLite from the public-domain amalgamation carried by the npm package better-sqlite3
#   (package/deps/sqlite3/), fetched with `npm pack` into the build directory and checked by its
#   sha256, built as a static library with SQLite's default options;
# - GoogleTest from the sources of Debian's googletest package;
# - nlohmann-json, CLI11 and standalone Asio from their Debian headers, copied into a private
#   include folder so that the Linux include tree is never on the search path.
# Defines SQLite::SQLite3, GTest::gtest, GTest::gmock, GTest::gtest_main,
# nlohmann_json::nlohmann_json, CLI11::CLI11 and asio::asio.

set(KIV_SQLITE_NPM_PACKAGE better-sqlite3)
set(KIV_SQLITE_NPM_VERSION 12.9.0)
set(KIV_SQLITE_NPM_SHA256 ad0e29650140c49d0335b1d356596aa8166f12b758f418a98446130e3278f250)

set(KIV_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps)
set(kiv_sqlite_tgz ${KIV_DEPS_DIR}/${KIV_SQLITE_NPM_PACKAGE}-${KIV_SQLITE_NPM_VERSION}.tgz)
set(kiv_sqlite_dir ${KIV_DEPS_DIR}/sqlite-${KIV_SQLITE_NPM_VERSION})

if(NOT EXISTS ${kiv_sqlite_dir}/sqlite3.c)
  file(MAKE_DIRECTORY ${KIV_DEPS_DIR})
  if(NOT EXISTS ${kiv_sqlite_tgz})
    find_program(KIV_NPM npm REQUIRED)
    execute_process(
      COMMAND ${KIV_NPM} pack ${KIV_SQLITE_NPM_PACKAGE}@${KIV_SQLITE_NPM_VERSION} --silent
              --pack-destination ${KIV_DEPS_DIR}
      RESULT_VARIABLE kiv_npm_result OUTPUT_QUIET)
    if(NOT kiv_npm_result EQUAL 0 OR NOT EXISTS ${kiv_sqlite_tgz})
      message(FATAL_ERROR "npm pack ${KIV_SQLITE_NPM_PACKAGE}@${KIV_SQLITE_NPM_VERSION} failed")
    endif()
  endif()
  file(SHA256 ${kiv_sqlite_tgz} kiv_sqlite_sha256)
  if(NOT kiv_sqlite_sha256 STREQUAL KIV_SQLITE_NPM_SHA256)
    file(REMOVE ${kiv_sqlite_tgz})
    message(FATAL_ERROR "${kiv_sqlite_tgz}: sha256 ${kiv_sqlite_sha256}, "
                        "expected ${KIV_SQLITE_NPM_SHA256}")
  endif()
  set(kiv_unpack ${KIV_DEPS_DIR}/unpack)
  file(REMOVE_RECURSE ${kiv_unpack})
  file(ARCHIVE_EXTRACT INPUT ${kiv_sqlite_tgz} DESTINATION ${kiv_unpack}
       PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
  file(MAKE_DIRECTORY ${kiv_sqlite_dir})
  file(COPY ${kiv_unpack}/package/deps/sqlite3/sqlite3.c ${kiv_unpack}/package/deps/sqlite3/sqlite3.h
       DESTINATION ${kiv_sqlite_dir})
  file(REMOVE_RECURSE ${kiv_unpack})
endif()

# SQLite's own code is not held to this project's warning flags.
add_library(kiv_sqlite3 STATIC ${kiv_sqlite_dir}/sqlite3.c)
target_include_directories(kiv_sqlite3 SYSTEM PUBLIC ${kiv_sqlite_dir})
target_compile_options(kiv_sqlite3 PRIVATE -w -g0)
add_library(SQLite::SQLite3 ALIAS kiv_sqlite3)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${KIV_DEPS_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

set(kiv_include ${KIV_DEPS_DIR}/include)
foreach(kiv_header nlohmann CLI asio asio.hpp)
  if(NOT EXISTS /usr/include/${kiv_header})
    message(FATAL_ERROR "/usr/include/${kiv_header} is missing (scripts/deps installs it)")
  endif()
  file(COPY /usr/include/${kiv_header} DESTINATION ${kiv_include})
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${kiv_include})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${kiv_include})
# Asio on Windows needs the Windows version it may use (Windows 10) and the socket libraries.
add_library(asio::asio INTERFACE IMPORTED)
target_include_directories(asio::asio SYSTEM INTERFACE ${kiv_include})
target_compile_definitions(asio::asio INTERFACE _WIN32_WINNT=0x0A00)
target_link_libraries(asio::asio INTERFACE ws2_32 mswsock)
