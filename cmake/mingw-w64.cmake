# Cross build of the Windows product with Debian's mingw-w64 (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(UPDATER_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${UPDATER_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UPDATER_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${UPDATER_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${UPDATER_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under a private Wine prefix inside the build tree; the wrapper
# sets it up (see cmake/wine-run.in).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
