// SPDX-License-Identifier: MIT
// Runs the shell copy that every Glowline iteration must run, COUNT times and nothing else, then
// prints its own CPU time and that of the copies, in microseconds: what the benchmark holds
// Glowline's cost per iteration against.
//   barecopy COUNT
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

namespace {

long long microseconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec
        + usage.ru_stime.tv_usec;
}

} // namespace

int main(int argc, char *argv[])
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
    for (long i = 0; i < count; ++i)
        std::system("cat /sys/class/thermal/thermal_zone0/temp > bidon");
    std::printf("%lld %lld\n", microseconds(RUSAGE_SELF), microseconds(RUSAGE_CHILDREN));
    return 0;
}
