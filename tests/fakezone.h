// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <atomic>
#include <thread>

// Thermal zone 0 as the tests want it, written under the tmpfs that fakezone.sh mounts over
// /sys/class/thermal. Every test starts from an absent zone.
class FakeZone
{
public:
    FakeZone();
    ~FakeZone();
    FakeZone(const FakeZone &) = delete;
    FakeZone &operator=(const FakeZone &) = delete;

    static QString path();

    void write(const QByteArray &text);
    void remove();
    // Something stands at the path that cannot be opened as a file.
    void block();
    // A FIFO serves each reading to one open, then the path is gone, so that the next open
    // fails. The readers must be threads of this process.
    void serve(const QList<QByteArray> &readings);
    // A FIFO that nobody writes: a reader blocks until the test opens it.
    void makeFifo();

    // With strictatime every read moves the access time.
    void markUnread();
    QDateTime lastRead() const;

private:
    void stopServing();

    std::thread server;
    std::atomic<bool> stopping {false};
    std::atomic<bool> finished {true};
};
