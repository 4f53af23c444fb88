// SPDX-License-Identifier: MIT
#include "fakezone.h"
#include "mainwindow.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QImage>
#include <QLCDNumber>
#include <QTest>
#include <QTimer>

namespace {

// Runs a real MainWindow against a fake temperature zone and checks what its LCD shows, what a
// screen reader gets from it and when it reads. Tests that need a sensor prepare a FakeZone, and
// tick() fires the window's timer slot by name; the LCD's pixels are then compared with those of a
// twin QLCDNumber told what to show. The table-driven test covers good, bad and missing readings.
// The others cover a sensor that returns, the wait before the first read, and the window's own
// slot and timer.
enum class Zone { File, Fifo, Absent, Blocked };
using Readings = QList<QByteArray>;

const QString noReading = QStringLiteral("Aucune mesure");

QLCDNumber *lcdOf(const MainWindow &window)
{
    return window.findChild<QLCDNumber *>(QStringLiteral("lcdNumber"));
}

QImage pixels(QWidget *widget)
{
    // Both sides are brought to one format, because QImage equality takes format and size into
    // account as well as the pixels.
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// What a person sees: the LCD's pixels, against those of a twin that was told what to show.
QImage twinShowing(const QLCDNumber *lcd, const QString &shown, bool asText = false)
{
    QLCDNumber twin;
    // The settings copied here affect painting, so one left out could make the images differ even
    // with the same digits.
    twin.setDigitCount(lcd->digitCount());
    twin.setMode(lcd->mode());
    twin.setSegmentStyle(lcd->segmentStyle());
    twin.setSmallDecimalPoint(lcd->smallDecimalPoint());
    twin.setFrameStyle(lcd->frameStyle());
    twin.setPalette(lcd->palette());
    twin.setFont(lcd->font());
    twin.resize(lcd->size());
    bool isNumber = false;
    const double value = shown.toDouble(&isNumber);
    if (isNumber && !asText)
        twin.display(value);
    else
        twin.display(shown);
    return pixels(&twin);
}

// What a screen reader reads off the display.
QString heardFrom(QLCDNumber *lcd)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(lcd);
    return accessible ? accessible->text(QAccessible::Name) : QStringLiteral("(not accessible)");
}

void tick(MainWindow &window)
{
    // The slot is private, so it is called through the meta-object. The direct connection runs it
    // to its end before tick() returns, and callers can check the display at once.
    QVERIFY(QMetaObject::invokeMethod(&window, "sltOnTimer", Qt::DirectConnection));
}

} // namespace

// Lets a QVariant, and so a test table column, hold a Zone. The macro specialises a Qt template,
// so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Zone)

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void oneTick_data();
    void oneTick();
    void sensorComesBack();
    void firstReadAfterOneInterval();
    void oneRepeatingTimerAndOneSlot();
};

void TestMainWindow::oneTick_data()
{
    QTest::addColumn<Zone>("zone");
    QTest::addColumn<Readings>("readings"); // one per open for a FIFO
    QTest::addColumn<QString>("shown");
    // digitCount() after the tick: 5 in the rows where the zone opens each time, 3 in those where
    // an open fails.
    QTest::addColumn<int>("digits");
    QTest::addColumn<QString>("heard"); // by a screen reader

    const QByteArray good("50000\n");
    const QString none = noReading;
    // The decimal point takes a position of its own, so five positions leave 48.31 of 48.312,
    // though value() keeps the full number.
    QTest::newRow("steady") << Zone::File << Readings {"48312\n"} << "48.312" << 5 << "48.31";
    QTest::newRow("no newline") << Zone::File << Readings {"48312"} << "48.312" << 5 << "48.31";
    QTest::newRow("white space") << Zone::File << Readings {"  48312 \n"} << "48.312" << 5
                                 << "48.31";
    QTest::newRow("negative") << Zone::File << Readings {"-5500\n"} << "-5.5" << 5 << "-5.5";
    QTest::newRow("absolute zero")
        << Zone::File << Readings {"-273150\n"} << "-273.15" << 5 << "-273";
    QTest::newRow("wide, in exponent form")
        << Zone::File << Readings {"650788984\n"} << "650788.984" << 5 << "7 e05";
    // One tick opens the zone four times and shows the mean: (48 + 49 + 50 + 51) / 4 = 49.5.
    QTest::newRow("four readings")
        << Zone::Fifo << Readings {"48000\n", "49000\n", "50000\n", "51000\n"} << "49.5" << 5
        << "49.5";
    // A bad reading is left out of both sum and count: 150 / 3 = 50, where counting it as zero
    // would give 37.5.
    QTest::newRow("three good, one not a number")
        << Zone::Fifo << Readings {good, "abc\n", good, good} << "50" << 5 << "50";
    QTest::newRow("three good, one empty")
        << Zone::Fifo << Readings {good, good, "", good} << "50" << 5 << "50";
    QTest::newRow("three good, one below absolute zero")
        << Zone::Fifo << Readings {"-650788984\n", good, good, good} << "50" << 5 << "50";
    QTest::newRow("three good, one unopenable")
        << Zone::Fifo << Readings {good, good, good} << "50" << 3 << "50";
    QTest::newRow("one good, three unopenable")
        << Zone::Fifo << Readings {"48312\n"} << "48.312" << 3 << "48";
    // 1000000 is 1000 degrees, which needs four positions when the failed opens have left three,
    // so dashes are expected although the reading itself is valid.
    QTest::newRow("too wide for three digits")
        << Zone::Fifo << Readings {"1000000\n"} << "---" << 3 << none;
    QTest::newRow("not a number") << Zone::File << Readings {"hot\n"} << "---" << 5 << none;
    QTest::newRow("decimal point") << Zone::File << Readings {"48.312\n"} << "---" << 5 << none;
    QTest::newRow("trailing text") << Zone::File << Readings {"48312 C\n"} << "---" << 5 << none;
    QTest::newRow("too large for an int")
        << Zone::File << Readings {"99999999999\n"} << "---" << 5 << none;
    QTest::newRow("empty") << Zone::File << Readings {""} << "---" << 5 << none;
    QTest::newRow("below absolute zero")
        << Zone::File << Readings {"-273151\n"} << "---" << 5 << none;
    QTest::newRow("absent") << Zone::Absent << Readings {} << "---" << 3 << none;
    QTest::newRow("unopenable") << Zone::Blocked << Readings {} << "---" << 3 << none;
}

void TestMainWindow::oneTick()
{
    QFETCH(Zone, zone);
    QFETCH(Readings, readings);
    QFETCH(QString, shown);
    QFETCH(int, digits);
    QFETCH(QString, heard);

    FakeZone fake;
    switch (zone) {
    case Zone::File:
        fake.write(readings.first());
        break;
    case Zone::Fifo:
        fake.serve(readings);
        break;
    case Zone::Absent:
        break;
    case Zone::Blocked:
        fake.block();
        break;
    }

    MainWindow window;
    tick(window);

    QLCDNumber *lcd = lcdOf(window);
    QCOMPARE(lcd->digitCount(), digits);
    QCOMPARE(pixels(lcd), twinShowing(lcd, shown));
    bool isNumber = false;
    const double value = shown.toDouble(&isNumber);
    // Dashes leave no number to compare, so the picture is checked against that of 0: a failed
    // tick must not look like a reading of 0 degrees.
    if (isNumber)
        QCOMPARE(lcd->value(), value);
    else
        QVERIFY(pixels(lcd) != twinShowing(lcd, QStringLiteral("0")));

    // A screen reader hears the digits on display, character for character, or that there is
    // no reading; never value(), which is 0 behind the dashes.
    QCOMPARE(heardFrom(lcd), heard);
    // In the "steady" row the LCD holds 48.312 and this twin gets the text "48.31"; equal pictures
    // show that what is heard is what is visible.
    if (heard != noReading)
        QCOMPARE(pixels(lcd), twinShowing(lcd, heard, true));
}

void TestMainWindow::sensorComesBack()
{
    FakeZone fake;
    MainWindow window;
    QLCDNumber *lcd = lcdOf(window);

    tick(window);
    QCOMPARE(pixels(lcd), twinShowing(lcd, QStringLiteral("---")));
    QCOMPARE(heardFrom(lcd), noReading);

    fake.write("51234\n");
    tick(window);
    QCOMPARE(lcd->value(), 51.234);
    // The failed tick before cut the LCD to three positions and a good tick does not bring back
    // five, so value() is 51.234 while only 51 is seen and heard.
    QCOMPARE(lcd->digitCount(), 3);
    QCOMPARE(pixels(lcd), twinShowing(lcd, QStringLiteral("51.234")));
    QCOMPARE(heardFrom(lcd), QStringLiteral("51"));

    fake.remove();
    tick(window);
    QCOMPARE(heardFrom(lcd), noReading);
}

void TestMainWindow::firstReadAfterOneInterval()
{
    FakeZone fake;
    fake.write("48312\n");
    fake.markUnread();
    const QDateTime unread = fake.lastRead();

    QElapsedTimer clock;
    clock.start();
    MainWindow window;
    window.show();
    QLCDNumber *lcd = lcdOf(window);

    while (fake.lastRead() == unread && clock.elapsed() < 5000) {
        QCOMPARE(lcd->value(), 0.0);
        QCOMPARE(heardFrom(lcd), noReading); // the 0 on display was never read
        // Runs the event loop, without which the window's timer could not fire.
        QTest::qWait(10);
    }
    const qint64 firstRead = clock.elapsed();
    // The lower bound leaves 100 ms of slack, the 5 % by which Qt's coarse timers may miss a 2000
    // ms interval. A window that does not read at all leaves the loop after 5000 ms and fails
    // here.
    QVERIFY2(firstRead >= 1900 && firstRead < 3000, QByteArray::number(firstRead));
    QTRY_COMPARE(lcd->value(), 48.312);
    QCOMPARE(heardFrom(lcd), QStringLiteral("48.31"));
}

void TestMainWindow::oneRepeatingTimerAndOneSlot()
{
    MainWindow window;

    const QMetaObject *meta = window.metaObject();
    QCOMPARE(meta->className(), "MainWindow");
    // Methods from methodOffset() on are those MainWindow adds itself, so a second slot, signal or
    // invokable would raise the difference above 1. tick() depends on the name checked below.
    QCOMPARE(meta->methodCount() - meta->methodOffset(), 1);
    const QMetaMethod slot = meta->method(meta->methodOffset());
    QCOMPARE(slot.methodSignature(), QByteArray("sltOnTimer()"));
    QCOMPARE(slot.methodType(), QMetaMethod::Slot);
    QCOMPARE(slot.access(), QMetaMethod::Private);
    QCOMPARE(meta->propertyCount(), meta->propertyOffset());
    QCOMPARE(meta->enumeratorCount(), meta->enumeratorOffset());
    QCOMPARE(meta->classInfoCount(), meta->classInfoOffset());

    // Only direct children are searched, so timers owned by nested widgets are not counted.
    const QList<QTimer *> timers
        = window.findChildren<QTimer *>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(timers.size(), 1);
    QCOMPARE(timers.first()->interval(), 2000);
    QVERIFY(!timers.first()->isSingleShot());
    QVERIFY(timers.first()->isActive());
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
