# SPDX-License-Identifier: MIT
# What every cross build for a Raspberry Pi shares: Debian's cross compilers for GLOW_TRIPLET,
# that architecture's multiarch libraries, the machine's own moc and uic, and ctest running the
# tests under user-mode qemu. Each toolchain file sets GLOW_TRIPLET and GLOW_EMULATOR, then
# includes this one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${GLOW_TRIPLET})

set(CMAKE_C_COMPILER ${GLOW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GLOW_TRIPLET}-g++)

# Programs (moc, uic, qemu) come from the machine; libraries, headers and packages from the
# target architecture.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Qt 6 finds its host tools through the machine's own installation.
set(QT_HOST_PATH /usr)

# The prefix must be /: with /usr/${GLOW_TRIPLET}, qemu mixes the cross package's loader and
# glibc with the multiarch ones, and programs that start a thread crash or hang.
set(CMAKE_CROSSCOMPILING_EMULATOR ${GLOW_EMULATOR} -L /)
