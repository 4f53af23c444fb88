// SPDX-License-Identifier: MIT
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Old firmware now and then returns values such as -650788984: nothing below absolute zero is a
// temperature.
constexpr long long absoluteZeroMillidegrees = -273150;

// The copy's first line must hold one decimal integer of millidegrees and nothing else but white
// space; anything else is no reading.
std::optional<long long> parseMillidegrees(const std::string &line)
{
    std::istringstream in(line);
    long long millidegrees = 0;
    if (!(in >> millidegrees) || !(in >> std::ws).eof() || millidegrees < absoluteZeroMillidegrees)
        return std::nullopt;
    return millidegrees;
}

// Only a copy the shell has just made is a reading: when it could not write bidon, whatever an
// earlier run or another user left there is no temperature of now.
bool copied(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<long long> readCopy()
{
    std::ifstream copy("bidon", std::ios::in);
    std::string line; // stays empty when the copy is missing or cannot be read
    std::getline(copy, line);
    return parseMillidegrees(line);
}

// system() ignores SIGINT and SIGQUIT in the caller while the shell runs, so a Ctrl-C that lands
// during the copy kills only the shell. Pass it on: the user asked us to stop.
void stopIfInterrupted(int status)
{
    if (status != -1 && WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGINT || signal == SIGQUIT)
            std::raise(signal);
    }
}

} // namespace

int main()
{
    for (;;) {
        const int status = std::system("cat /sys/class/thermal/thermal_zone0/temp > bidon");
        stopIfInterrupted(status);
        const std::optional<long long> millidegrees = copied(status) ? readCopy() : std::nullopt;

        // A line that could not be written (a full disk, say) is lost, but the next one is tried
        // afresh rather than every later line dropped by a stream left failed.
        std::cout.clear();
        std::cout << "Temperature = ";
        if (millidegrees)
            std::cout << (*millidegrees / 100) / 10.0; // truncated toward zero, to tenths
        else
            std::cout << "---";
        std::cout << " degres" << std::endl;

        sleep(2);
    }
}
