// SPDX-License-Identifier: MIT
#include "fakezone.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString zoneDir = QStringLiteral("/sys/class/thermal/thermal_zone0");

// How many descriptors of this process have the path open.
int descriptorsOn(const QString &path)
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    int count = 0;
    for (const QFileInfo &fd : fds.entryInfoList(QDir::Files | QDir::System)) {
        const QString target = fd.symLinkTarget();
        if (target == path || target == path + QStringLiteral(" (deleted)"))
            ++count;
    }
    return count;
}

} // namespace

FakeZone::FakeZone()
{
    QDir().mkpath(zoneDir);
    remove();
}

FakeZone::~FakeZone()
{
    stopServing();
    remove();
}

QString FakeZone::path()
{
    return zoneDir + QStringLiteral("/temp");
}

void FakeZone::write(const QByteArray &text)
{
    remove();
    QFile file(path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), qint64(text.size()));
}

void FakeZone::remove()
{
    const QByteArray native = QFile::encodeName(path());
    ::unlink(native.constData());
    ::rmdir(native.constData());
}

void FakeZone::block()
{
    remove();
    QVERIFY(QDir().mkdir(path()));
}

void FakeZone::makeFifo()
{
    remove();
    QCOMPARE(::mkfifo(QFile::encodeName(path()).constData(), 0644), 0);
}

void FakeZone::serve(const QList<QByteArray> &readings)
{
    makeFifo();
    finished = false;
    server = std::thread([this, readings] {
        struct Finish
        {
            std::atomic<bool> &flag;
            ~Finish() { flag = true; }
        } finish {finished};
        const QByteArray native = QFile::encodeName(path());
        for (int i = 0; i < readings.size() && !stopping; ++i) {
            const int fd = ::open(native.constData(), O_WRONLY); // waits for the next reader
            if (fd < 0)
                return;
            // Until the reader holds its descriptor beside ours, the next open would join this one.
            while (descriptorsOn(path()) < 2 && !stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (i == readings.size() - 1)
                ::unlink(native.constData());
            const QByteArray &reading = readings.at(i);
            const bool written = ::write(fd, reading.constData(), reading.size()) == reading.size();
            ::close(fd);
            if (!written)
                return;
            // The next reading must go to the next open, not to the reader still draining this one.
            while (descriptorsOn(path()) > 0 && !stopping)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

void FakeZone::stopServing()
{
    if (!server.joinable())
        return;
    stopping = true;
    // A server blocked in open() wakes up once a reader comes; be that reader until it leaves.
    const QByteArray native = QFile::encodeName(path());
    while (!finished) {
        const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (fd >= 0)
            ::close(fd);
    }
    server.join();
}

void FakeZone::markUnread()
{
    const QByteArray native = QFile::encodeName(path());
    const timespec times[2] = {{0, 0}, {0, UTIME_OMIT}};
    QCOMPARE(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
}

QDateTime FakeZone::lastRead() const
{
    return QFileInfo(path()).lastRead();
}
