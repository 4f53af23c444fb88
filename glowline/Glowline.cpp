// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char scratchFile[] = "bidon";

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

// The scratch file is ours only as a plain file of our own with no other name: through a symbolic
// link, a hard link, a FIFO or another user's file, the copy would write, or the read would take,
// what someone else chose.
bool isOwnPlainFile(const struct stat &status)
{
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == ::geteuid();
}

// Before the shell writes it, bidon must be missing (the shell makes it) or our own plain file.
bool mayCopy()
{
    struct stat status = {};
    if (::lstat(scratchFile, &status) != 0)
        return errno == ENOENT;
    return isOwnPlainFile(status);
}

// Only a copy the shell has just made is a reading: when it could not write bidon, whatever an
// earlier run or another user left there is no temperature of now.
bool copied(int status)
{
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The file may have been swapped since the shell wrote it: read only what is still our own plain
// file, and never wait on a FIFO.
std::optional<long long> readCopy()
{
    const int fd = ::open(scratchFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status = {};
    std::string content(4096, '\0');
    ssize_t size = -1;
    if (::fstat(fd, &status) == 0 && isOwnPlainFile(status))
        size = ::read(fd, content.data(), content.size());
    ::close(fd);
    if (size < 0)
        return std::nullopt;
    // A first line that fills the whole buffer is longer than any reading.
    const size_t end = content.find('\n');
    if (end == std::string::npos && size_t(size) == content.size())
        return std::nullopt;
    content.resize(std::min(end, size_t(size)));
    return parseMillidegrees(content);
}

// Truncated toward zero to tenths, in plain decimal notation whatever the size: 48312 is 48.3,
// 50000 is 50, -5599 is -5.5 and 1234567890 is 1234567.8.
void printTenths(long long millidegrees)
{
    const long long value = millidegrees / 100;
    const unsigned long long magnitude = value < 0 ? 0ULL - value : value;
    if (value < 0)
        std::cout << '-';
    std::cout << magnitude / 10;
    if (magnitude % 10 != 0)
        std::cout << '.' << magnitude % 10;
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

std::optional<long long> sample()
{
    if (!mayCopy())
        return std::nullopt;
    const int status = std::system("cat /sys/class/thermal/thermal_zone0/temp > bidon");
    stopIfInterrupted(status);
    return copied(status) ? readCopy() : std::nullopt;
}

} // namespace

int main()
{
    for (;;) {
        const std::optional<long long> millidegrees = sample();

        // A line that could not be written (a full disk, say) is lost, but the next one is tried
        // afresh rather than every later line dropped by a stream left failed.
        std::cout.clear();
        std::cout << "Temperature = ";
        if (millidegrees)
            printTenths(*millidegrees);
        else
            std::cout << "---";
        std::cout << " degres" << std::endl;

        sleep(2);
    }
}
