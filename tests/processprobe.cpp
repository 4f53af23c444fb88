// SPDX-License-Identifier: MIT
#include "processprobe.h"

#include <QDir>
#include <QFile>

namespace ProcessProbe {

int openDescriptors(pid_t pid)
{
    // System keeps sockets, pipes and links to deleted files in the count, which QDir would
    // otherwise leave out.
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

int threads(pid_t pid)
{
    return int(QDir(QStringLiteral("/proc/%1/task").arg(pid))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

qint64 residentKiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // In a line such as "VmRSS:   5120 kB", mid(6) drops the label and the first trimmed word is
    // 5120. Without such a line the result is -1.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

} // namespace ProcessProbe
