# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (posix thread model, for
# std::thread), with programs run under Wine. Used by the `windows` preset.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(merl_mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${merl_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${merl_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${merl_mingw_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${merl_mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Link the compiler's runtime (libstdc++, libgcc, winpthreads) into every executable, so
# that a program runs on its own without DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Every Windows program of the build (test discovery, CTest) runs under Wine, in a prefix
# of its own inside the build directory: a fresh Windows user profile, quiet, without the
# optional runtimes that Wine would otherwise offer to install.
set(MERL_WINE "/usr/lib/wine/wine64" CACHE FILEPATH "Wine loader for 64-bit programs")
set(MERL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix of the build")
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_COMMAND} -E env WINEPREFIX=${MERL_WINEPREFIX} WINEDEBUG=-all
    "WINEDLLOVERRIDES=mscoree,mshtml=" /bin/sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${MERL_WINE})
