// SPDX-License-Identifier: MIT
#include "glowlineprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

// Builds the null-terminated array that execvpe expects. The pointers lead into the strings' own
// buffers, so the list must outlive the result and stay unchanged.
std::vector<char *> pointers(QList<QByteArray> &strings)
{
    std::vector<char *> result;
    for (QByteArray &string : strings)
        result.push_back(string.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

GlowlineProcess::GlowlineProcess(
    const QString &workingDirectory, const QByteArray &preload, const QString &output)
{
    // Another build of glowline, such as a package's, may be tested instead of this tree's, under
    // an emulator of its own.
    const bool another = qEnvironmentVariableIsSet("GLOW_GLOWLINE");
    const QByteArray binary = another ? qgetenv("GLOW_GLOWLINE") : QByteArray(GLOWLINE_BINARY);
    const QByteArray emulator
        = another ? qgetenv("GLOW_GLOWLINE_EMULATOR") : QByteArray(GLOW_EMULATOR);
    QList<QByteArray> words = emulator.split(' ');
    // Splitting an empty string gives one empty word. Once such words are gone, an empty list
    // means that the binary runs directly.
    words.removeAll(QByteArray());
    const bool emulated = !words.isEmpty();
    words << binary;

    // Everything the child needs is made before fork: another thread may hold malloc's lock.
    QList<QByteArray> environment;
    for (char **variable = environ; *variable; ++variable)
        environment << QByteArray(*variable);
    if (!preload.isEmpty())
        environment << (emulated ? "QEMU_SET_ENV=LD_PRELOAD=" : "LD_PRELOAD=") + preload;
    std::vector<char *> argv = pointers(words);
    std::vector<char *> envp = pointers(environment);
    const QByteArray directory = QFile::encodeName(workingDirectory);

    // With an output file the read end stays -1; it becomes out, and poll() then returns false at
    // once.
    int pipeFds[2] = {-1, -1};
    if (output.isEmpty()) {
        if (::pipe(pipeFds) != 0)
            return;
    } else {
        pipeFds[1] = ::open(
            QFile::encodeName(output).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (pipeFds[1] < 0)
            return;
    }
    // setsid makes the child the leader of its own group, so its pid is also the group id that
    // signalGroup() negates.
    child = ::fork();
    if (child == 0) {
        ::setsid();
        ::dup2(pipeFds[1], STDOUT_FILENO);
        if (pipeFds[0] >= 0)
            ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        if (::chdir(directory.constData()) == 0)
            ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    out = pipeFds[0];
}

GlowlineProcess::~GlowlineProcess()
{
    // Killing the group takes along a shell or cat that glowline started; the wait then reaps the
    // child, so no zombie stays.
    if (isRunning()) {
        signalGroup(SIGKILL);
        waitForFinished();
    }
    if (out >= 0)
        ::close(out);
}

// Adds one read of up to 4096 bytes to output. False stands for a timeout, an error or end of file
// alike, so callers stop on it.
bool GlowlineProcess::poll(int timeoutMs)
{
    if (out < 0)
        return false;
    pollfd ready {out, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    output.append(buffer, int(n));
    return true;
}

QByteArray GlowlineProcess::nextLine(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // One read may bring several lines or part of one. What follows the newline, or a line still
    // incomplete at the deadline, stays in output for the next call.
    while (!output.contains('\n') && clock.elapsed() < timeoutMs) {
        if (!poll(int(timeoutMs - clock.elapsed())))
            break;
    }
    const int end = output.indexOf('\n');
    if (end < 0)
        return QByteArray();
    const QByteArray line = output.left(end + 1);
    output.remove(0, end + 1);
    return line;
}

void GlowlineProcess::signalGroup(int signal)
{
    // Without a child, -child would be 1, the pid of init.
    if (child > 0)
        ::kill(-child, signal);
}

bool GlowlineProcess::waitForFinished(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // waitpid has no timeout, hence WNOHANG every 5 ms. Storing the status makes isRunning()
    // false, so a pid already reaped is not waited for again.
    while (isRunning()) {
        int waitStatus = 0;
        if (::waitpid(child, &waitStatus, WNOHANG) == child) {
            status = waitStatus;
            break;
        }
        if (clock.elapsed() >= timeoutMs)
            return false;
        ::usleep(5000);
    }
    // Moves what the pipe still holds into output, for unreadOutput().
    while (poll(0)) { }
    return true;
}

int GlowlineProcess::terminatingSignal() const
{
    return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}
