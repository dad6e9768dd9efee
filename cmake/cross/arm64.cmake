# 64-bit ARM (Raspberry Pi OS 64-bit, arm64 servers): crossbuild-essential-arm64.
set(dovetunArchitecture arm64)
set(dovetunTriplet aarch64-linux-gnu)
set(dovetunProcessor aarch64)
set(dovetunQemu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
