# SPDX-License-Identifier: MIT
# A Raspberry Pi on a 32-bit OS: ARMv7 hard-float and later (Pi 2 to 5, Zero 2 W).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(GLOW_TRIPLET arm-linux-gnueabihf)
set(GLOW_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
