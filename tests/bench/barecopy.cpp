// Runs the shell copy that every Glowline iteration must run, COUNT times and nothing else, so
// that the benchmark can hold Glowline's cost per iteration against it.
//   barecopy COUNT
#include <cstdlib>
#include <string>

int main(int argc, char *argv[])
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1;
    for (long i = 0; i < count; ++i)
        std::system("cat /sys/class/thermal/thermal_zone0/temp > bidon");
    return 0;
}
