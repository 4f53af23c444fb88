// SPDX-License-Identifier: MIT
// Preloaded into glowline by the soak test and the benchmark so that its 2 s pauses take no time:
// thousands of iterations then run in seconds, through the unchanged binary.
#include <cstdlib>

extern "C" unsigned int sleep(unsigned int)
{
    return 0;
}

namespace {

// The shell that glowline starts must not preload this library too; under qemu it is not even of
// the shell's architecture.
struct ForgetPreload
{
    ForgetPreload() { unsetenv("LD_PRELOAD"); }
} forgetPreload;

} // namespace
