// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// The real glowline binary, started with fork and exec rather than QProcess, whose clone-based
// start qemu-user does not emulate. It runs in a session and process group of its own, as a
// terminal's foreground job does, so that a Ctrl-C can reach it and the shell it starts.
// GLOW_GLOWLINE, when set, names another glowline to run, under GLOW_GLOWLINE_EMULATOR if that is
// set too.
class GlowlineProcess
{
public:
    // PRELOAD, if given, is a library preloaded into glowline (not into the emulator). With an
    // OUTPUT file, standard output goes there, truncated first, and nextLine() reads nothing.
    explicit GlowlineProcess(const QString &workingDirectory, const QByteArray &preload = {},
        const QString &output = {});
    ~GlowlineProcess();
    GlowlineProcess(const GlowlineProcess &) = delete;
    GlowlineProcess &operator=(const GlowlineProcess &) = delete;

    pid_t pid() const { return child; }
    bool isRunning() const { return child > 0 && status < 0; }

    // The next line of standard output with its newline; empty if none came in time.
    QByteArray nextLine(int timeoutMs = 5000);
    QByteArray unreadOutput() const { return output; }

    void signalGroup(int signal);
    bool waitForFinished(int timeoutMs = 5000);
    // After waitForFinished: the signal that ended it, or 0.
    int terminatingSignal() const;

private:
    bool poll(int timeoutMs);

    pid_t child = -1;
    int out = -1;
    int status = -1;
    QByteArray output;
};
