# Cross-compiles for 64-bit Windows with mingw-w64. The posix thread variant of the compiler is
# named explicitly: the default win32 variant has no std::thread, std::mutex or std::shared_mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DOVETUN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DOVETUN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DOVETUN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${DOVETUN_MINGW_PREFIX}-windres)

# Only the cross sysroot is searched for libraries and headers; the host's /usr/include must never
# reach the compiler. Header-only libraries of the host are linked in one by one (see
# cmake/Dependencies.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${DOVETUN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime, so that the executables need no DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under wine, through a script that keeps wine's service processes off ctest's pipes.
find_program(DOVETUN_WINE NAMES wine64 wine)
if(DOVETUN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/run-under-wine.sh
                                    ${DOVETUN_WINE})
endif()
