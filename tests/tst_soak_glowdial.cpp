// SPDX-License-Identifier: MIT
#include "fakezone.h"
#include "mainwindow.h"
#include "processprobe.h"

#include <QCoreApplication>
#include <QLCDNumber>
#include <QTest>

#include <unistd.h>

// Months of ticks in seconds: every path of the tick, through the real slot, must leave the
// descriptors and the memory where they were once warmed up.
class TestSoakGlowdial : public QObject
{
    Q_OBJECT

private slots:
    void hundredThousandTicks();
};

void TestSoakGlowdial::hundredThousandTicks()
{
    constexpr int ticks = 100000;
    constexpr int warmUp = 10000;
    constexpr int phase = 1000; // ticks between changes of the zone
    constexpr qint64 growthBoundKiB = 512;
    const QList<QByteArray> zones {"48312\n", "hot\n", QByteArray(), "-650788984\n", "51000"};

    FakeZone fake;
    const pid_t self = ::getpid();
    const int threadsBeforeShow = ProcessProbe::threads(self);
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QLCDNumber *lcd = window.findChild<QLCDNumber *>(QStringLiteral("lcdNumber"));
#ifdef GLOW_EMULATED
    // Qt's pooled threads that helped paint the first frame leave after 30 s idle, and under
    // qemu-user each thread's exit adds some 1.3 MiB to the emulator's own resident memory. A
    // slow emulated run would count that against Glowdial: let them leave before measuring.
    QTRY_VERIFY_WITH_TIMEOUT(ProcessProbe::threads(self) <= threadsBeforeShow, 45000);
#else
    Q_UNUSED(threadsBeforeShow);
#endif
    const int descriptors = ProcessProbe::openDescriptors(self);
    qint64 warmKiB = 0;

    for (int tick = 0; tick < ticks; ++tick) {
        if (tick % phase == 0) {
            const QByteArray &zone = zones.at((tick / phase) % zones.size());
            if (zone.isNull())
                fake.remove();
            else
                fake.write(zone);
            QCoreApplication::processEvents(); // paint what the last phase showed
        }
        QMetaObject::invokeMethod(&window, "sltOnTimer", Qt::DirectConnection);
        if (tick == warmUp)
            warmKiB = ProcessProbe::residentKiB(self);
    }
    QCoreApplication::processEvents();

    QCOMPARE(lcd->value(), 51.0);
    // A leak only adds descriptors. Under qemu-user the table also holds the emulator's own,
    // which it closes as it goes, so the count may drop.
    const int descriptorsAtEnd = ProcessProbe::openDescriptors(self);
    QVERIFY2(descriptorsAtEnd <= descriptors,
        qPrintable(QStringLiteral("%1 descriptors, %2 at the start")
                       .arg(descriptorsAtEnd)
                       .arg(descriptors)));
    const qint64 growthKiB = ProcessProbe::residentKiB(self) - warmKiB;
    qInfo("resident memory after warm-up: %lld KiB, then %+lld KiB over %d ticks", warmKiB,
        growthKiB, ticks - warmUp);
    QVERIFY2(growthKiB <= growthBoundKiB, QByteArray::number(growthKiB));
}

QTEST_MAIN(TestSoakGlowdial)
#include "tst_soak_glowdial.moc"
