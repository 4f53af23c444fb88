# SPDX-License-Identifier: MIT
# A Raspberry Pi on a 64-bit OS: the Pi 3, 4, 5 and Zero 2 W.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(GLOW_TRIPLET aarch64-linux-gnu)
# Without a reserved guest address space, qemu-aarch64 maps each child's stack at a new host
# address and its own page bookkeeping grows with every fork: a 64-bit guest on a 64-bit host
# would seem to leak about 1 MiB per thousand system() calls. 4 GiB reserved keeps the guest's
# memory where a Pi would keep it.
set(GLOW_EMULATOR qemu-aarch64 -R 0x100000000)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
