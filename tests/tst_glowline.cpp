// SPDX-License-Identifier: MIT
#include "fakezone.h"
#include "glowlineprocess.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

enum class Zone { File, Absent, Blocked };

} // namespace

Q_DECLARE_METATYPE(Zone)

class TestGlowline : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void firstLine_data();
    void firstLine();
    void scratchFileKeepsTheLastCopy();
    void linesEveryTwoSecondsFollowTheReading();
    void unwritableScratchFile_data();
    void unwritableScratchFile();
    void interruptDuringTheCopy_data();
    void interruptDuringTheCopy();

private:
    std::unique_ptr<QTemporaryDir> scratch;
};

void TestGlowline::initTestCase()
{
    // A SIGQUIT below must not leave core files behind.
    const rlimit noCore {0, 0};
    QCOMPARE(::setrlimit(RLIMIT_CORE, &noCore), 0);
}

void TestGlowline::init()
{
    scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(scratch->isValid());
}

void TestGlowline::firstLine_data()
{
    QTest::addColumn<Zone>("zone");
    QTest::addColumn<QByteArray>("reading");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("five digits") << Zone::File << QByteArray("48312\n") << QByteArray("48.3");
    QTest::newRow("truncated, not rounded")
        << Zone::File << QByteArray("49999\n") << QByteArray("49.9");
    QTest::newRow("whole degrees") << Zone::File << QByteArray("50000\n") << QByteArray("50");
    QTest::newRow("below ten") << Zone::File << QByteArray("9500\n") << QByteArray("9.5");
    QTest::newRow("below one") << Zone::File << QByteArray("750\n") << QByteArray("0.7");
    QTest::newRow("a hundred") << Zone::File << QByteArray("100000\n") << QByteArray("100");
    QTest::newRow("above a hundred") << Zone::File << QByteArray("105250\n") << QByteArray("105.2");
    QTest::newRow("zero") << Zone::File << QByteArray("0\n") << QByteArray("0");
    QTest::newRow("negative") << Zone::File << QByteArray("-5500\n") << QByteArray("-5.5");
    QTest::newRow("negative, toward zero")
        << Zone::File << QByteArray("-5599\n") << QByteArray("-5.5");
    QTest::newRow("absolute zero") << Zone::File << QByteArray("-273150\n") << QByteArray("-273.1");
    QTest::newRow("no trailing newline") << Zone::File << QByteArray("48312") << QByteArray("48.3");
    QTest::newRow("white space around")
        << Zone::File << QByteArray(" \t48312 \n") << QByteArray("48.3");
    QTest::newRow("only the first line")
        << Zone::File << QByteArray("48312\n7\n") << QByteArray("48.3");
    QTest::newRow("empty") << Zone::File << QByteArray("") << QByteArray("---");
    QTest::newRow("empty line") << Zone::File << QByteArray("\n48312\n") << QByteArray("---");
    QTest::newRow("absent") << Zone::Absent << QByteArray() << QByteArray("---");
    QTest::newRow("unreadable") << Zone::Blocked << QByteArray() << QByteArray("---");
    QTest::newRow("not a number") << Zone::File << QByteArray("hot\n") << QByteArray("---");
    QTest::newRow("trailing text") << Zone::File << QByteArray("48312C\n") << QByteArray("---");
    QTest::newRow("decimal point") << Zone::File << QByteArray("48.312\n") << QByteArray("---");
    QTest::newRow("too large") << Zone::File << QByteArray("99999999999999999999\n")
                               << QByteArray("---");
    QTest::newRow("below absolute zero")
        << Zone::File << QByteArray("-273151\n") << QByteArray("---");
    QTest::newRow("firmware glitch")
        << Zone::File << QByteArray("-650788984\n") << QByteArray("---");
}

void TestGlowline::firstLine()
{
    QFETCH(Zone, zone);
    QFETCH(QByteArray, reading);
    QFETCH(QByteArray, value);

    FakeZone fake;
    if (zone == Zone::File)
        fake.write(reading);
    else if (zone == Zone::Blocked)
        fake.block();

    GlowlineProcess glowline(scratch->path());
    QCOMPARE(glowline.nextLine(), "Temperature = " + value + " degres\n");
}

void TestGlowline::scratchFileKeepsTheLastCopy()
{
    FakeZone fake;
    fake.write("48312\n");
    {
        GlowlineProcess glowline(scratch->path());
        QVERIFY(!glowline.nextLine().isEmpty());
        glowline.signalGroup(SIGTERM);
        QVERIFY(glowline.waitForFinished());
    }
    QFile copy(scratch->filePath(QStringLiteral("bidon")));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray("48312\n"));
}

void TestGlowline::linesEveryTwoSecondsFollowTheReading()
{
    FakeZone fake;
    GlowlineProcess glowline(scratch->path());
    QElapsedTimer clock;
    clock.start();

    QCOMPARE(glowline.nextLine(), QByteArray("Temperature = --- degres\n"));
    const qint64 first = clock.elapsed();
    fake.write("48312\n");
    QCOMPARE(glowline.nextLine(), QByteArray("Temperature = 48.3 degres\n"));
    const qint64 second = clock.elapsed();
    fake.write("50000\n");
    QCOMPARE(glowline.nextLine(), QByteArray("Temperature = 50 degres\n"));
    const qint64 third = clock.elapsed();

    for (const qint64 period : {second - first, third - second})
        QVERIFY2(period >= 1950 && period < 3000, QByteArray::number(period));
}

void TestGlowline::unwritableScratchFile_data()
{
    QTest::addColumn<bool>("readOnlyDirectory"); // else a directory stands in the file's place
    QTest::newRow("read-only directory") << true;
    QTest::newRow("directory named bidon") << false;
}

void TestGlowline::unwritableScratchFile()
{
    QFETCH(bool, readOnlyDirectory);
    FakeZone fake;
    fake.write("48312\n");
    if (readOnlyDirectory) {
        const QByteArray directory = QFile::encodeName(scratch->path());
        QCOMPARE(::mount("readonly", directory.constData(), "tmpfs", MS_RDONLY, nullptr), 0);
    } else {
        QVERIFY(QDir(scratch->path()).mkdir(QStringLiteral("bidon")));
    }

    {
        GlowlineProcess glowline(scratch->path());
        QCOMPARE(glowline.nextLine(), QByteArray("Temperature = --- degres\n"));
        QCOMPARE(glowline.nextLine(), QByteArray("Temperature = --- degres\n"));
    }
    if (readOnlyDirectory)
        QCOMPARE(::umount(QFile::encodeName(scratch->path()).constData()), 0);
}

void TestGlowline::interruptDuringTheCopy_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl-C") << int(SIGINT);
    QTest::newRow("Ctrl-\\") << int(SIGQUIT);
}

void TestGlowline::interruptDuringTheCopy()
{
    QFETCH(int, signal);
    FakeZone fake;
    fake.makeFifo(); // cat waits on it until the test opens the other end
    GlowlineProcess glowline(scratch->path());

    const QByteArray fifo = QFile::encodeName(FakeZone::path());
    int writer = -1;
    QElapsedTimer clock;
    clock.start();
    while (writer < 0 && clock.elapsed() < 10000) {
        writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK); // fails until cat opens it
        if (writer < 0)
            QTest::qWait(10);
    }
    QVERIFY2(writer >= 0, "the copy never started");

    glowline.signalGroup(signal);
    const bool finished = glowline.waitForFinished(5000);
    ::close(writer);
    QVERIFY2(finished, "the loop went on after the interrupt");
    QCOMPARE(glowline.terminatingSignal(), signal);
    QCOMPARE(glowline.unreadOutput(), QByteArray());
}

QTEST_MAIN(TestGlowline)
#include "tst_glowline.moc"
