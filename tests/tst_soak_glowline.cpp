// SPDX-License-Identifier: MIT
#include "fakezone.h"
#include "glowlineprocess.h"
#include "processprobe.h"

#include <QTemporaryDir>
#include <QTest>

// Thousands of iterations of the real binary, its 2 s pauses made instant by a preloaded
// library: descriptors and memory must stay where they were once warmed up.
class TestSoakGlowline : public QObject
{
    Q_OBJECT

private slots:
    void fiveThousandIterations();
};

void TestSoakGlowline::fiveThousandIterations()
{
    constexpr int iterations = 5000;
    constexpr int warmUp = 500;
    constexpr qint64 growthBoundKiB = 256;

    FakeZone fake;
    fake.write("48312\n");
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    GlowlineProcess glowline(scratch.path(), QByteArray(FASTSLEEP));

    int descriptors = 0;
    qint64 warmKiB = 0;
    for (int i = 1; i <= iterations; ++i) {
        // Every 100 iterations the reading changes, and every 1000 it is gone for a while.
        if (i % 100 == 0)
            fake.write(QByteArray::number(40000 + i) + '\n');
        if (i % 1000 == 0)
            fake.remove();
        const QByteArray line = glowline.nextLine(30000);
        QVERIFY2(line.startsWith("Temperature = ") && line.endsWith(" degres\n"), line);
        if (i == warmUp) {
            descriptors = ProcessProbe::openDescriptors(glowline.pid());
            warmKiB = ProcessProbe::residentKiB(glowline.pid());
        }
    }
    const int descriptorsAtEnd = ProcessProbe::openDescriptors(glowline.pid());
    const qint64 growthKiB = ProcessProbe::residentKiB(glowline.pid()) - warmKiB;
    qInfo("resident memory after warm-up: %lld KiB, then %+lld KiB over %d iterations", warmKiB,
        growthKiB, iterations - warmUp);
    // A leak only adds descriptors; under qemu-user the emulator's own may come and go.
    QVERIFY2(descriptorsAtEnd <= descriptors,
        qPrintable(QStringLiteral("%1 descriptors, %2 after warm-up")
                       .arg(descriptorsAtEnd)
                       .arg(descriptors)));
    QVERIFY2(growthKiB <= growthBoundKiB, QByteArray::number(growthKiB));
}

QTEST_MAIN(TestSoakGlowline)
#include "tst_soak_glowline.moc"
