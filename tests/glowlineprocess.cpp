#include "glowlineprocess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

GlowlineProcess::GlowlineProcess(const QString &workingDirectory)
{
    QList<QByteArray> words = QByteArray(GLOW_EMULATOR).split(' ');
    words.removeAll(QByteArray());
    words << QByteArray(GLOWLINE_BINARY);
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const QByteArray directory = QFile::encodeName(workingDirectory);

    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return;
    child = ::fork();
    if (child == 0) {
        ::setsid();
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        if (::chdir(directory.constData()) == 0)
            ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    out = pipeFds[0];
}

GlowlineProcess::~GlowlineProcess()
{
    if (isRunning()) {
        signalGroup(SIGKILL);
        waitForFinished();
    }
    if (out >= 0)
        ::close(out);
}

bool GlowlineProcess::poll(int timeoutMs)
{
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
    if (child > 0)
        ::kill(-child, signal);
}

bool GlowlineProcess::waitForFinished(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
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
    while (poll(0)) { }
    return true;
}

int GlowlineProcess::terminatingSignal() const
{
    return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}
