# 32-bit ARM with hardware floating point (Raspberry Pi OS 32-bit): crossbuild-essential-armhf.
set(dovetunArchitecture armhf)
set(dovetunTriplet arm-linux-gnueabihf)
set(dovetunProcessor arm)
set(dovetunQemu arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
