# Cross builds for another Debian architecture with Debian's own cross toolchain
# (crossbuild-essential-ARCH) and multiarch libraries (the ARCH development packages). Included
# by the toolchain file of each architecture beside it, which first sets DOVETUN_DEB_ARCHITECTURE
# (Debian's name: arm64, armhf) and dovetunTriplet (its multiarch triplet).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${dovetunProcessor})
set(CMAKE_CXX_COMPILER ${dovetunTriplet}-g++)
set(CMAKE_C_COMPILER ${dovetunTriplet}-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE ${dovetunTriplet})
# Headers of every architecture are in /usr/include; libraries in /usr/lib/TRIPLET, which CMake
# searches through CMAKE_LIBRARY_ARCHITECTURE. Programs are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The target's C library from its multiarch package (libc6:ARCH), not the toolchain's copy in
# /usr/TRIPLET: that is of another release, and its loader with the other's C library hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${dovetunQemu}-static)
# Notes of GCC on armhf that an ABI changed in GCC 7.1 concern code built with GCC 6 and older.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# pkg-config reads the target's .pc files only; after them the ones of pkgconfig/TRIPLET beside
# this file, for a library whose development package cannot be installed beside the build
# machine's (libsecret-1-dev needs libgcrypt20-dev, which Debian 12 ships for one architecture
# at a time): its headers are the build machine's, which are the same for every architecture,
# and its library the target's runtime package (libsecret-1-0:ARCH).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${dovetunTriplet}/pkgconfig:/usr/share/pkgconfig:\
${CMAKE_CURRENT_LIST_DIR}/pkgconfig/${dovetunTriplet}")
set(DOVETUN_DEB_ARCHITECTURE ${dovetunArchitecture} CACHE STRING "The packages' architecture")
