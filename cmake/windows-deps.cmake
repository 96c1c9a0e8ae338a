# Third-party libraries for the Windows cross build, made from sources instead of the host's
# Linux packages:
#   SQLite       compiled from its amalgamation, fetched by scripts/windows-deps.sh;
#   GoogleTest   compiled from Debian's sources (package googletest);
#   nlohmann-json, CLI11, fmt   header-only, from Debian's packages (fmt in header-only mode).
# Also prepares the Wine prefix that runs the build's Windows programs.
enable_language(C)

set(MERL_SQLITE_DIR "${CMAKE_BINARY_DIR}/_deps/sqlite"
    CACHE PATH "Directory holding the SQLite amalgamation (sqlite3.c, sqlite3.h)")
set(MERL_HOST_INCLUDE_DIR "/usr/include" CACHE PATH "Where the header-only packages live")
set(MERL_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")

if(NOT EXISTS "${MERL_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "No SQLite amalgamation in ${MERL_SQLITE_DIR}: "
                      "run scripts/windows-deps.sh first")
endif()
add_library(merl_sqlite3 STATIC "${MERL_SQLITE_DIR}/sqlite3.c")
target_include_directories(merl_sqlite3 SYSTEM PUBLIC "${MERL_SQLITE_DIR}")
target_compile_definitions(merl_sqlite3 PRIVATE SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION
                                                SQLITE_OMIT_DEPRECATED)
add_library(SQLite::SQLite3 ALIAS merl_sqlite3)

# The header-only packages sit in the host's /usr/include beside glibc's headers, which the
# cross compiler must never see; a directory of links exposes just those packages.
set(merl_header_dir "${CMAKE_BINARY_DIR}/_deps/include")
file(MAKE_DIRECTORY "${merl_header_dir}")
foreach(package_dir nlohmann CLI fmt)
  if(NOT EXISTS "${MERL_HOST_INCLUDE_DIR}/${package_dir}")
    message(FATAL_ERROR "${MERL_HOST_INCLUDE_DIR}/${package_dir} is missing: "
                        "run scripts/windows-deps.sh first")
  endif()
  file(CREATE_LINK "${MERL_HOST_INCLUDE_DIR}/${package_dir}" "${merl_header_dir}/${package_dir}"
       SYMBOLIC)
endforeach()

add_library(merl_nlohmann_json INTERFACE)
target_include_directories(merl_nlohmann_json SYSTEM INTERFACE "${merl_header_dir}")
add_library(nlohmann_json::nlohmann_json ALIAS merl_nlohmann_json)

add_library(merl_cli11 INTERFACE)
target_include_directories(merl_cli11 SYSTEM INTERFACE "${merl_header_dir}")
add_library(CLI11::CLI11 ALIAS merl_cli11)

add_library(merl_fmt INTERFACE)
target_include_directories(merl_fmt SYSTEM INTERFACE "${merl_header_dir}")
target_compile_definitions(merl_fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS merl_fmt)

if(MERL_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${MERL_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/_deps/googletest"
                   EXCLUDE_FROM_ALL SYSTEM)
endif()

# The first Wine start in a new prefix sets it up, which takes several seconds; doing it
# once here keeps that out of test discovery and the first tests.
if(CMAKE_CROSSCOMPILING_EMULATOR AND NOT EXISTS "${MERL_WINEPREFIX}/system.reg")
  message(STATUS "Setting up the Wine prefix ${MERL_WINEPREFIX}")
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
                  RESULT_VARIABLE merl_wineboot_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT merl_wineboot_result EQUAL 0)
    message(WARNING "wineboot --init failed (${merl_wineboot_result}); "
                    "Windows programs of this build may not run")
  endif()
endif()
