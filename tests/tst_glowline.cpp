// SPDX-License-Identifier: MIT
#include "fakezone.h"
#include "glowlineprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// What glowline finds where the sensor file should be: a file with a reading in it, nothing at
// all, or a directory that cat can open but not read as a file.
enum class Zone { File, Absent, Blocked };
// Ways to make the shell's write to bidon impossible. The first two are read-only bind mounts, and
// the last is refused by glowline's own check before any shell starts.
enum class Scratch { ReadOnlyDirectory, ReadOnlyCopy, DirectoryNamedBidon };
// Things named bidon that glowline must refuse to use. Each breaks one condition of its ownership
// check: the two links are not regular files, the hard link has a link count of 2, and the last
// has another owner.
enum class Stranger { LinkToAFile, LinkIntoAWritableFolder, HardLink, OtherUsersFile };

// A path made read-only by a bind mount over itself, which holds for root too, undone at the end.
class ReadOnlyBind
{
public:
    // Takes two mount calls because the kernel ignores MS_RDONLY on the call that creates a bind
    // mount; only a remount makes it read-only. A failure of either leaves isMounted() false,
    // which the test must check before it relies on the path being read-only.
    explicit ReadOnlyBind(const QString &path)
        : target(QFile::encodeName(path))
    {
        mounted = ::mount(target.constData(), target.constData(), nullptr, MS_BIND, nullptr) == 0;
        if (mounted)
            mounted = ::mount(nullptr, target.constData(), nullptr,
                          MS_BIND | MS_REMOUNT | MS_RDONLY | lockedFlags(), nullptr)
                == 0;
    }
    // Unmounts whatever mounted says: when the bind worked and the remount did not, mounted is
    // false but a mount is still there. MNT_DETACH lets this succeed even while a process still
    // has its working directory inside.
    ~ReadOnlyBind() { ::umount2(target.constData(), MNT_DETACH); }
    ReadOnlyBind(const ReadOnlyBind &) = delete;
    ReadOnlyBind &operator=(const ReadOnlyBind &) = delete;

    bool isMounted() const { return mounted; }

private:
    // In a user namespace the flags of the mount the path lies on are locked: a remount must keep
    // them (a root entered with bubblewrap has /tmp nosuid and nodev).
    unsigned long lockedFlags() const
    {
        // Runs after the bind, so it reads the flags of the new mount, which took them over from
        // the one underneath. On a failure the remount is tried without extra flags, and if some
        // were locked it fails and isMounted() tells.
        struct statvfs status = {};
        if (::statvfs(target.constData(), &status) != 0)
            return 0;
        unsigned long flags = 0;
        // statvfs reports ST_ flags while mount takes MS_ flags, so they are translated pair by
        // pair. On a /tmp that is nosuid and nodev the result is MS_NOSUID | MS_NODEV.
        const std::pair<unsigned long, unsigned long> pairs[] = {{ST_NOSUID, MS_NOSUID},
            {ST_NODEV, MS_NODEV}, {ST_NOEXEC, MS_NOEXEC}, {ST_NOATIME, MS_NOATIME},
            {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
        for (const auto &[statFlag, mountFlag] : pairs) {
            if (status.f_flag & statFlag)
                flags |= mountFlag;
        }
        return flags;
    }

    QByteArray target;
    bool mounted = false;
};

// Ends the whole run on failure: a QVERIFY in a helper would return from the helper only, and the
// test would go on without its file.
void writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A missing or unreadable file gives the same empty array as an empty one, so a caller who needs
// to tell them apart must also ask whether the file exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A file of another user, which fakezone.sh names: root made it, anyone else has root's.
QString otherUsersFile()
{
    return qEnvironmentVariable("GLOW_OTHER_USERS_FILE");
}

// What a hostile user does with a FIFO named bidon, as `cat bidon >/dev/null; echo 99999 >bidon`
// in a loop: drain what a writer puts in, then feed the next reader a reading no sensor gave.
class FifoFeeder
{
public:
    explicit FifoFeeder(const QString &path)
        : fifo(QFile::encodeName(path))
        , feeder([this] { feed(); })
    { }
    ~FifoFeeder()
    {
        // Set before the loop below, so that a feeder woken by the writer opened there sees it and
        // leaves instead of starting another round.
        stopping = true;
        // The feeder may wait in open() for a writer: be that writer until it leaves.
        while (!finished) {
            const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
            // Keeps the descriptor open for a moment so the feeder can get out of open(). Closing
            // it afterwards gives the feeder's read loop its end of file.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (fd >= 0)
                ::close(fd);
        }
        feeder.join();
    }
    FifoFeeder(const FifoFeeder &) = delete;
    FifoFeeder &operator=(const FifoFeeder &) = delete;

private:
    // One round plays both ends of the FIFO: as a reader it empties what a writer sent, then as a
    // writer it offers the false reading to whoever opens the FIFO next.
    void feed()
    {
        char drained[64];
        while (!stopping) {
            const int reader = ::open(fifo.constData(), O_RDONLY); // waits for a writer
            if (reader < 0)
                break;
            // Reads until 0, which a FIFO returns once its last writer has closed.
            while (::read(reader, drained, sizeof drained) > 0) { }
            ::close(reader);
            int writer = -1;
            // A non-blocking open for writing fails as long as no reader has the FIFO open.
            // Polling it, rather than blocking in open(), lets the thread notice stopping within
            // about a millisecond.
            while (writer < 0 && !stopping) {
                writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK); // fails until a reader
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (writer >= 0) {
                // If glowline took this for a reading it would print 99.9, which no zone in these
                // tests holds, so the source of a wrong line would be plain.
                [[maybe_unused]] const ssize_t written = ::write(writer, "99999\n", 6);
                ::close(writer);
            }
        }
        // The destructor loops until this is set, so each way out of the loop above must reach it.
        // That is why a failed open breaks rather than returns.
        finished = true;
    }

    const QByteArray fifo;
    std::atomic<bool> stopping {false};
    std::atomic<bool> finished {false};
    // Declared last because members are initialised in order of declaration: the thread starts at
    // once and uses fifo and both flags, which must exist by then.
    std::thread feeder;
};

} // namespace

// Lets the enums travel through QTest's data tables, which store values as QVariant. These lines
// must stand outside any namespace and before the first addColumn or QFETCH that uses the types.
Q_DECLARE_METATYPE(Zone)
Q_DECLARE_METATYPE(Scratch)
Q_DECLARE_METATYPE(Stranger)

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
    void scratchFileNotItsOwn_data();
    void scratchFileNotItsOwn();
    void fifoNamedBidon_data();
    void fifoNamedBidon();
    void linesComeBackAfterAFullDisk();
    void interruptDuringTheCopy_data();
    void interruptDuringTheCopy();

private:
    // The working directory given to glowline, which names bidon by a relative path, so each row's
    // copy lands in a folder of its own.
    std::unique_ptr<QTemporaryDir> scratch;
};

void TestGlowline::initTestCase()
{
    // A SIGQUIT below must not leave core files behind.
    const rlimit noCore {0, 0};
    // Limits are inherited through fork and exec, so setting this once here covers glowline and
    // the shells it starts.
    QCOMPARE(::setrlimit(RLIMIT_CORE, &noCore), 0);
}

void TestGlowline::init()
{
    // QTest calls init() before each data row too, so no row sees a bidon left by another.
    // Assigning the new folder deletes the previous one and its contents, which needs mounts
    // inside it to be gone by then.
    scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(scratch->isValid());
}

void TestGlowline::firstLine_data()
{
    QTest::addColumn<Zone>("zone");
    QTest::addColumn<QByteArray>("reading");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("five digits") << Zone::File << QByteArray("48312\n") << QByteArray("48.3");
    // 49999 / 100 is 499 in integer division, printed as 49.9; rounding would give 50.
    QTest::newRow("truncated, not rounded")
        << Zone::File << QByteArray("49999\n") << QByteArray("49.9");
    QTest::newRow("whole degrees") << Zone::File << QByteArray("50000\n") << QByteArray("50");
    QTest::newRow("below ten") << Zone::File << QByteArray("9500\n") << QByteArray("9.5");
    QTest::newRow("below one") << Zone::File << QByteArray("750\n") << QByteArray("0.7");
    QTest::newRow("a hundred") << Zone::File << QByteArray("100000\n") << QByteArray("100");
    QTest::newRow("above a hundred") << Zone::File << QByteArray("105250\n") << QByteArray("105.2");
    // This row and the next two have more digits than the six a stream prints for a double by
    // default, so they hold only while the value is printed from integers.
    QTest::newRow("six significant digits and more")
        << Zone::File << QByteArray("123456789\n") << QByteArray("123456.7");
    QTest::newRow("seven digits before the point")
        << Zone::File << QByteArray("1234567890\n") << QByteArray("1234567.8");
    QTest::newRow("largest number")
        << Zone::File << QByteArray("9223372036854775807\n") << QByteArray("9223372036854775.8");
    // -599 / 100 is -5, whose whole part is 0. The sign has to be printed separately, or the line
    // would read 0.5.
    QTest::newRow("below zero, above minus one")
        << Zone::File << QByteArray("-599\n") << QByteArray("-0.5");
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
    // Only the first line counts. It is empty here, so the good number on the second must not be
    // used.
    QTest::newRow("empty line") << Zone::File << QByteArray("\n48312\n") << QByteArray("---");
    QTest::newRow("absent") << Zone::Absent << QByteArray() << QByteArray("---");
    QTest::newRow("unreadable") << Zone::Blocked << QByteArray() << QByteArray("---");
    QTest::newRow("not a number") << Zone::File << QByteArray("hot\n") << QByteArray("---");
    QTest::newRow("trailing text") << Zone::File << QByteArray("48312C\n") << QByteArray("---");
    // The integer parse stops after 48 and leaves ".312", and anything but white space after the
    // number makes the line no reading.
    QTest::newRow("decimal point") << Zone::File << QByteArray("48.312\n") << QByteArray("---");
    QTest::newRow("too large") << Zone::File << QByteArray("99999999999999999999\n")
                               << QByteArray("---");
    // One millidegree below the limit, the counterpart of the "absolute zero" row, which is still
    // accepted.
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

    // Starts with the zone absent, so Zone::Absent needs no branch below. The zone must be ready
    // before glowline starts, since its first sample is taken at once.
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
        // A line is printed only after its copy has ended, so from here glowline is in its 2 s
        // pause and the signal does not catch the shell with bidon truncated but not yet written.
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
    // Written during the pause after the first line, so the next sample finds the complete file.
    // The same holds for the second write.
    fake.write("48312\n");
    QCOMPARE(glowline.nextLine(), QByteArray("Temperature = 48.3 degres\n"));
    const qint64 second = clock.elapsed();
    fake.write("50000\n");
    QCOMPARE(glowline.nextLine(), QByteArray("Temperature = 50 degres\n"));
    const qint64 third = clock.elapsed();

    // The times are taken when the test receives a line, so one received late shortens the period
    // after it; the lower bound allows 50 ms for that.
    for (const qint64 period : {second - first, third - second})
        QVERIFY2(period >= 1950 && period < 3000, QByteArray::number(period));
}

void TestGlowline::unwritableScratchFile_data()
{
    QTest::addColumn<Scratch>("scratchState");
    QTest::addColumn<bool>("oldCopy"); // a bidon from an earlier run, reading 99000

    QTest::newRow("read-only directory") << Scratch::ReadOnlyDirectory << false;
    QTest::newRow("read-only directory with an old copy") << Scratch::ReadOnlyDirectory << true;
    QTest::newRow("read-only old copy") << Scratch::ReadOnlyCopy << true;
    QTest::newRow("directory named bidon") << Scratch::DirectoryNamedBidon << false;
}

// In the rows with an old copy, the 99000 in it is a valid reading from a plain file of glowline's
// own. Only the shell's failed exit status tells that it is stale, and without that check the line
// would say 99.
void TestGlowline::unwritableScratchFile()
{
    QFETCH(Scratch, scratchState);
    QFETCH(bool, oldCopy);
    FakeZone fake;
    fake.write("48312\n");
    const QString copy = scratch->filePath(QStringLiteral("bidon"));
    if (oldCopy)
        writeFile(copy, "99000\n");

    std::optional<ReadOnlyBind> readOnly;
    if (scratchState == Scratch::ReadOnlyDirectory)
        readOnly.emplace(scratch->path());
    else if (scratchState == Scratch::ReadOnlyCopy)
        readOnly.emplace(copy);
    else
        QVERIFY(QDir(scratch->path()).mkdir(QStringLiteral("bidon")));
    // Without the mount the copy would succeed and the test would fail with 48.3, hiding the real
    // cause.
    QVERIFY(!readOnly || readOnly->isMounted());

    GlowlineProcess glowline(scratch->path());
    QCOMPARE(glowline.nextLine(), QByteArray("Temperature = --- degres\n"));
    QCOMPARE(glowline.nextLine(), QByteArray("Temperature = --- degres\n"));
}

void TestGlowline::scratchFileNotItsOwn_data()
{
    QTest::addColumn<Stranger>("stranger");

    QTest::newRow("symbolic link to a file elsewhere") << Stranger::LinkToAFile;
    QTest::newRow("symbolic link into a writable folder") << Stranger::LinkIntoAWritableFolder;
    QTest::newRow("hard link to a file elsewhere") << Stranger::HardLink;
    QTest::newRow("another user's file") << Stranger::OtherUsersFile;
}

// Whatever another user made of bidon, the copy writes nothing through it and nothing it holds
// is shown.
void TestGlowline::scratchFileNotItsOwn()
{
    QFETCH(Stranger, stranger);
    FakeZone fake;
    fake.write("48312\n");
    const QString copy = scratch->filePath(QStringLiteral("bidon"));
    QVERIFY(QDir(scratch->path()).mkdir(QStringLiteral("elsewhere")));
    QString target = scratch->filePath(QStringLiteral("elsewhere/precious"));
    const QByteArray copyPath = QFile::encodeName(copy);
    // Only the OtherUsersFile case mounts anything; in the others this call finds no mount and
    // does nothing. As a guard it also runs when a check below returns early, so the folder can be
    // deleted.
    const auto unbind = qScopeGuard([&] { ::umount2(copyPath.constData(), MNT_DETACH); });
    switch (stranger) {
    case Stranger::LinkToAFile:
        writeFile(target, "99000\n");
        QVERIFY(QFile::link(target, copy));
        break;
    case Stranger::LinkIntoAWritableFolder:
        // The target is deliberately not created: a shell writing through this dangling link would
        // create it, which the last check of the test would notice.
        QVERIFY(QFile::link(target, copy));
        break;
    case Stranger::HardLink:
        writeFile(target, "99000\n");
        QCOMPARE(::link(QFile::encodeName(target).constData(), copyPath.constData()), 0);
        break;
    case Stranger::OtherUsersFile:
        target = otherUsersFile();
        // A file of our own would pass glowline's ownership check, and the case would prove
        // nothing.
        QVERIFY2(
            QFileInfo(target).ownerId() != ::geteuid(), "fakezone.sh gave no other user's file");
        // A bind mount needs an existing file to cover, so an empty one is put there first.
        writeFile(copy, {});
        QCOMPARE(::mount(QFile::encodeName(target).constData(), copyPath.constData(), nullptr,
                     MS_BIND, nullptr),
            0);
        break;
    }
    const QByteArray before = readFile(target);

    {
        GlowlineProcess glowline(scratch->path());
        QCOMPARE(glowline.nextLine(), QByteArray("Temperature = --- degres\n"));
        QCOMPARE(glowline.nextLine(), QByteArray("Temperature = --- degres\n"));
    }
    QCOMPARE(readFile(target), before);
    // The comparison above cannot tell a missing target from an empty one, and a shell whose cat
    // failed would leave an empty one. So existence is checked too: the dangling link's target
    // must still be absent.
    QCOMPARE(QFileInfo::exists(target), stranger != Stranger::LinkIntoAWritableFolder);
}

void TestGlowline::fifoNamedBidon_data()
{
    QTest::addColumn<bool>("fed"); // whether another process feeds every reader 99999

    QTest::newRow("a FIFO nobody writes") << false;
    QTest::newRow("a FIFO fed a false reading") << true;
}

// A FIFO named bidon neither hangs Glowline nor gives it a reading, and once bidon is a plain
// file again the next iteration reads the zone.
void TestGlowline::fifoNamedBidon()
{
    QFETCH(bool, fed);
    FakeZone fake;
    fake.write("48312\n");
    const QString copy = scratch->filePath(QStringLiteral("bidon"));
    QCOMPARE(::mkfifo(QFile::encodeName(copy).constData(), 0644), 0);

    GlowlineProcess glowline(scratch->path());
    {
        // Scoped to this block so that the feeder is stopped, and off the FIFO, before bidon is
        // replaced, while glowline keeps running.
        std::optional<FifoFeeder> feeder;
        if (fed)
            feeder.emplace(copy);
        QCOMPARE(glowline.nextLine(), QByteArray("Temperature = --- degres\n"));
        QCOMPARE(glowline.nextLine(), QByteArray("Temperature = --- degres\n"));
    }

    // The lines printed while the feeder stopped are of the FIFO, however many a loaded machine
    // let pile up. After them, an iteration already past its check may still print ---; the one
    // after it, 2 seconds on, must read.
    const QString plain = scratch->filePath(QStringLiteral("plain"));
    // Prepared under another name and renamed into place, because opening bidon itself for writing
    // would open the FIFO. The rename swaps them in one step, so glowline finds either the FIFO or
    // the finished plain file.
    writeFile(plain, {});
    while (!glowline.nextLine(1).isEmpty()) { }
    QCOMPARE(
        ::rename(QFile::encodeName(plain).constData(), QFile::encodeName(copy).constData()), 0);
    QElapsedTimer clock;
    clock.start();
    QByteArray line = glowline.nextLine();
    if (line == "Temperature = --- degres\n")
        line = glowline.nextLine();
    QCOMPARE(line, QByteArray("Temperature = 48.3 degres\n"));
    // Whether or not one more --- came first, the reading is due about one 2 s pause after the
    // rename; the rest is slack for a slow machine.
    QVERIFY2(clock.elapsed() < 3500, QByteArray::number(clock.elapsed()));
}

void TestGlowline::linesComeBackAfterAFullDisk()
{
    FakeZone fake;
    fake.write("48312\n");
    const QString disk = scratch->filePath(QStringLiteral("disk"));
    QVERIFY(QDir().mkpath(disk));
    const QByteArray diskPath = QFile::encodeName(disk);
    // A tiny file system of its own, so that only standard output runs out of space: bidon lies
    // outside it and the copies go on working.
    QCOMPARE(::mount("smalldisk", diskPath.constData(), "tmpfs", 0, "size=64k"), 0);
    const auto unmount = qScopeGuard([&] { ::umount2(diskPath.constData(), MNT_DETACH); });

    // Fill the disk to the last byte.
    const QString filler = disk + QStringLiteral("/filler");
    {
        QFile file(filler);
        // Unbuffered, so that each write goes straight to the kernel and its result shows whether
        // the disk took it. Whole blocks fill most of the space, then single bytes take any
        // remainder.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'x');
        while (file.write(block) == block.size()) { }
        while (file.write("x", 1) == 1) { }
    }

    const QString log = disk + QStringLiteral("/log");
    GlowlineProcess glowline(scratch->path(), {}, log);
    // An empty log would also come from a glowline that never started, so this makes the size
    // check below mean something.
    QVERIFY(glowline.isRunning());
    QTest::qWait(4500); // two lines or more, lost to the full disk
    QCOMPARE(QFileInfo(log).size(), 0);

    QVERIFY(QFile::remove(filler));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(log).count('\n') >= 2, 7000);
    // Only the first two pieces are compared: after the last newline split() yields an empty
    // piece, or the start of a line still being written.
    for (const QByteArray &line : readFile(log).split('\n').mid(0, 2))
        QCOMPARE(line, QByteArray("Temperature = 48.3 degres"));
}

void TestGlowline::interruptDuringTheCopy_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl-C") << int(SIGINT);
    QTest::newRow("Ctrl-\\") << int(SIGQUIT);
}

// Checks that a signal sent to the whole group, as a terminal does, ends glowline too, although
// system() makes it ignore both signals while the shell runs.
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
        // Success means cat has the zone open, so the copy is under way. Holding this end open
        // without writing keeps cat waiting, so the copy cannot end before the signal arrives.
        writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK); // fails until cat opens it
        if (writer < 0)
            QTest::qWait(10);
    }
    QVERIFY2(writer >= 0, "the copy never started");

    glowline.signalGroup(signal);
    // Kept in a variable so that the writer is closed before a failing check can return.
    const bool finished = glowline.waitForFinished(5000);
    ::close(writer);
    QVERIFY2(finished, "the loop went on after the interrupt");
    // Glowline must die of the signal itself, not exit with a status, so that whoever started it
    // can see it was interrupted.
    QCOMPARE(glowline.terminatingSignal(), signal);
    // The interrupt must take effect before the line is begun, so not even a --- is printed for
    // the aborted copy.
    QCOMPARE(glowline.unreadOutput(), QByteArray());
}

// The class is defined in this .cpp, so the code moc generates for its Q_OBJECT is included below,
// where the definition is visible.
QTEST_MAIN(TestGlowline)
#include "tst_glowline.moc"
