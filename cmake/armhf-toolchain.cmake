# SPDX-License-Identifier: MIT
# Cross build for a Raspberry Pi on a 32-bit OS (ARMv7 hard-float and later) with Debian's
# arm-linux-gnueabihf compilers and the multiarch armhf libraries. The host's moc and uic serve
# the build, and ctest runs the armhf tests under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Programs (moc, uic, qemu) come from the host; libraries, headers and packages from armhf.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Qt 6 finds its host tools through the host's installation.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# The prefix must be /: with /usr/arm-linux-gnueabihf, qemu mixes that glibc with the multiarch
# libc6:armhf, and every program that starts a thread crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
