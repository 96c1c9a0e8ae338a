# The libraries for a statically linked merl, under the target names that a dynamic build
# gets from find_package:
#   SQLite::SQLite3   Debian's static archive libsqlite3.a;
#   fmt::fmt          fmt in header-only mode (Debian ships no static archive of it).
# merl_link_statically(target) links the C++ runtime into an executable too, and with
# MERL_LINK=static the C library as well, so that starting it costs no dynamic loading.

find_path(MERL_SQLITE3_INCLUDE_DIR sqlite3.h REQUIRED)
find_library(MERL_SQLITE3_ARCHIVE NAMES libsqlite3.a REQUIRED)
add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES
  IMPORTED_LOCATION "${MERL_SQLITE3_ARCHIVE}"
  INTERFACE_INCLUDE_DIRECTORIES "${MERL_SQLITE3_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "m;${CMAKE_DL_LIBS}")

find_path(MERL_FMT_INCLUDE_DIR fmt/core.h REQUIRED)
add_library(merl_fmt INTERFACE)
target_include_directories(merl_fmt SYSTEM INTERFACE "${MERL_FMT_INCLUDE_DIR}")
target_compile_definitions(merl_fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS merl_fmt)

find_package(nlohmann_json 3.10 REQUIRED)

function(merl_link_statically target)
  if(MERL_LINK STREQUAL "static")
    target_link_options(${target} PRIVATE -static)
  else()
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
