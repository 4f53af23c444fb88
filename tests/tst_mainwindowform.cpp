// SPDX-License-Identifier: MIT
#include "ui_mainwindow.h"

#include <QTest>
#include <QTranslator>

namespace {

// Checks what setupUi() of the form builds: the widget tree, geometry, LCD settings, texts and
// palette. Each test applies the form to its own plain QMainWindow, which is not shown, and
// compares the result with fixed values or with Qt's and the application's defaults. The _data
// functions supply the rows for the test they are named after. One test installs MarkingTranslator
// before setupUi(), since the texts are looked up during that call.
QString utf8(const char *bytes)
{
    return QString::fromUtf8(bytes);
}

// Marks every text it is asked for, so that a test sees which texts went through translate()
// and under which context.
class MarkingTranslator : public QTranslator
{
public:
    // A QTranslator with nothing loaded counts as empty, and installTranslator() returns false for
    // an empty one, which would fail the test that installs it.
    bool isEmpty() const override { return false; }
    QString translate(
        const char *context, const char *sourceText, const char *disambiguation, int) const override
    {
        // A null string means "no translation", so a text asked for with a disambiguation would
        // stay unmarked and fail the comparison.
        if (disambiguation)
            return QString();
        // This form of arg() fills both places in one pass, so a place marker inside the context
        // or source text would not be replaced in turn.
        return QStringLiteral("[%1] %2").arg(QLatin1String(context), QString::fromUtf8(sourceText));
    }
};

} // namespace

class TestMainWindowForm : public QObject
{
    Q_OBJECT

private slots:
    void namesOnlyAnUnnamedWindow_data();
    void namesOnlyAnUnnamedWindow();
    void widgetTree_data();
    void widgetTree();
    void windowFrame();
    void lcdSettings();
    void texts();
    void textsGoThroughTranslation();
    void lcdPalette_data();
    void lcdPalette();
};

void TestMainWindowForm::namesOnlyAnUnnamedWindow_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::newRow("unnamed") << QString() << QStringLiteral("MainWindow");
    QTest::newRow("already named") << QStringLiteral("monitor") << QStringLiteral("monitor");
}

void TestMainWindowForm::namesOnlyAnUnnamedWindow()
{
    QFETCH(QString, before);
    QFETCH(QString, after);
    QMainWindow window;
    // Has to come before setupUi(), which names the window only if its name is empty: "monitor"
    // stays, while an empty name becomes "MainWindow".
    window.setObjectName(before);
    Ui::MainWindow ui;
    ui.setupUi(&window);
    QCOMPARE(window.objectName(), after);
}

void TestMainWindowForm::widgetTree_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry"); // null: placed by the window's layout

    QTest::newRow("central widget") << "centralWidget"
                                    << "QWidget"
                                    << "MainWindow" << QRect();
    QTest::newRow("lcd") << "lcdNumber"
                         << "QLCDNumber"
                         << "centralWidget" << QRect(117, 42, 207, 92);
    QTest::newRow("label") << "label"
                           << "QLabel"
                           << "centralWidget" << QRect(90, 20, 270, 39);
    QTest::newRow("menu bar") << "menuBar"
                              << "QMenuBar"
                              << "MainWindow" << QRect(0, 0, 399, 21);
    QTest::newRow("menu") << "menuTemp_rature_CPU_Rpi"
                          << "QMenu"
                          << "menuBar" << QRect();
    QTest::newRow("tool bar") << "mainToolBar"
                              << "QToolBar"
                              << "MainWindow" << QRect();
    QTest::newRow("status bar") << "statusBar"
                                << "QStatusBar"
                                << "MainWindow" << QRect();
}

void TestMainWindowForm::widgetTree()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);

    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);

    // The search is recursive and by name, so a count of 1 rules out both a missing widget and a
    // second one of the same name. Where the widget hangs is checked separately through parent().
    const QList<QWidget *> found = window.findChildren<QWidget *>(name);
    QCOMPARE(found.size(), 1);
    QWidget *widget = found.first();
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QVERIFY(widget->parent());
    QCOMPARE(widget->parent()->objectName(), parentName);
    // With the window not shown, this is the geometry setupUi() assigned, before showing lets the
    // window's layout move anything.
    if (!geometry.isNull())
        QCOMPARE(widget->geometry(), geometry);
}

void TestMainWindowForm::windowFrame()
{
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);

    QCOMPARE(window.size(), QSize(400, 199));
    QCOMPARE(window.centralWidget(), ui.centralWidget);
    QCOMPARE(window.menuBar(), ui.menuBar);
    QCOMPARE(window.statusBar(), ui.statusBar);
    QCOMPARE(window.toolBarArea(ui.mainToolBar), Qt::TopToolBarArea);
    QVERIFY(ui.mainToolBar->actions().isEmpty());
    QVERIFY(ui.statusBar->currentMessage().isEmpty());

    // A menu sits in its bar as its menuAction(); comparing whole lists also demands that it is
    // the bar's only entry.
    QCOMPARE(ui.menuBar->actions(), QList<QAction *> {ui.menuTemp_rature_CPU_Rpi->menuAction()});
    QVERIFY(ui.menuTemp_rature_CPU_Rpi->actions().isEmpty());
}

void TestMainWindowForm::lcdSettings()
{
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    const QLCDNumber *lcd = ui.lcdNumber;

    QCOMPARE(lcd->baseSize(), QSize(1, 1));
    // Starting from the application's font lets the form change the point size alone; another
    // family or weight would fail the comparison.
    QFont expected = QApplication::font();
    expected.setPointSize(20);
    QCOMPARE(lcd->font(), expected);

    // An untouched LCD supplies the expected values, so the test follows Qt's defaults instead of
    // repeating them.
    const QLCDNumber defaults;
    QCOMPARE(lcd->digitCount(), defaults.digitCount());
    QCOMPARE(lcd->mode(), defaults.mode());
    QCOMPARE(lcd->segmentStyle(), defaults.segmentStyle());
    QCOMPARE(lcd->smallDecimalPoint(), defaults.smallDecimalPoint());
    QCOMPARE(lcd->frameStyle(), defaults.frameStyle());
    QCOMPARE(lcd->value(), 0.0);
}

void TestMainWindowForm::texts()
{
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);

    QCOMPARE(window.windowTitle(), QStringLiteral("MainWindow"));
    // In UTF-8 the accented letter is the two bytes C3 A9. The second escape ends by itself,
    // because the r that follows is not a hexadecimal digit.
    QCOMPARE(ui.label->text(), utf8("Temp\xC3\xA9rature CPU Raspberry"));
    QCOMPARE(ui.menuTemp_rature_CPU_Rpi->title(), utf8("Temp\xC3\xA9rature CPU Rpi"));
}

void TestMainWindowForm::textsGoThroughTranslation()
{
    MarkingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    // The marks outlast the removal: the texts were set inside setupUi(), and a plain QMainWindow
    // does not set them again when the language changes.
    QCoreApplication::removeTranslator(&translator);

    QCOMPARE(window.windowTitle(), QStringLiteral("[MainWindow] MainWindow"));
    QCOMPARE(ui.label->text(), utf8("[MainWindow] Temp\xC3\xA9rature CPU Raspberry"));
    QCOMPARE(ui.menuTemp_rature_CPU_Rpi->title(), utf8("[MainWindow] Temp\xC3\xA9rature CPU Rpi"));
}

void TestMainWindowForm::lcdPalette_data()
{
    QTest::addColumn<QPalette::ColorRole>("role");
    QTest::addColumn<QColor>("normal"); // Active and Inactive; invalid: left to the application
    QTest::addColumn<QColor>("disabled");

    // The shades follow from green (0, 255, 127), rounded down: darkGreen is half of it (0, 127,
    // 63), midGreen two thirds (0, 170, 84), lightGreen lies halfway to white (127, 255, 191) and
    // midlightGreen halfway from green to lightGreen (63, 255, 159). A default-constructed QColor
    // such as unset is invalid.
    const QColor black(0, 0, 0), green(0, 255, 127), lightGreen(127, 255, 191),
        midlightGreen(63, 255, 159), darkGreen(0, 127, 63), midGreen(0, 170, 84),
        white(255, 255, 255), paleYellow(255, 255, 220), unset;

    // WindowText, Text and ButtonText share one rule: black, but dark green when disabled.
    QTest::newRow("WindowText") << QPalette::WindowText << black << darkGreen;
    QTest::newRow("Button") << QPalette::Button << green << green;
    QTest::newRow("Light") << QPalette::Light << lightGreen << lightGreen;
    QTest::newRow("Midlight") << QPalette::Midlight << midlightGreen << midlightGreen;
    QTest::newRow("Dark") << QPalette::Dark << darkGreen << darkGreen;
    QTest::newRow("Mid") << QPalette::Mid << midGreen << midGreen;
    QTest::newRow("Text") << QPalette::Text << black << darkGreen;
    QTest::newRow("BrightText") << QPalette::BrightText << white << white;
    QTest::newRow("ButtonText") << QPalette::ButtonText << black << darkGreen;
    QTest::newRow("Base") << QPalette::Base << white << green;
    QTest::newRow("Window") << QPalette::Window << green << green;
    QTest::newRow("Shadow") << QPalette::Shadow << black << black;
    QTest::newRow("AlternateBase") << QPalette::AlternateBase << lightGreen << green;
    QTest::newRow("ToolTipBase") << QPalette::ToolTipBase << paleYellow << paleYellow;
    QTest::newRow("ToolTipText") << QPalette::ToolTipText << black << black;
    QTest::newRow("Highlight") << QPalette::Highlight << unset << unset;
    QTest::newRow("HighlightedText") << QPalette::HighlightedText << unset << unset;
    QTest::newRow("Link") << QPalette::Link << unset << unset;
    QTest::newRow("LinkVisited") << QPalette::LinkVisited << unset << unset;
}

void TestMainWindowForm::lcdPalette()
{
    QFETCH(QPalette::ColorRole, role);
    QFETCH(QColor, normal);
    QFETCH(QColor, disabled);

    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    const QPalette palette = ui.lcdNumber->palette();
    // The application's palette for this widget's class, which serves as the reference for roles
    // the form leaves alone.
    const QPalette inherited = QApplication::palette(ui.lcdNumber);

    const QList<QPair<QPalette::ColorGroup, QColor>> groups {
        {QPalette::Active, normal}, {QPalette::Inactive, normal}, {QPalette::Disabled, disabled}};
    // QPalette keeps a separate brush for each group and role, so a role that is right in Active
    // can still be wrong in Inactive or Disabled.
    for (const auto &[group, colour] : groups) {
        const QBrush brush = palette.brush(group, role);
        if (!colour.isValid()) {
            QCOMPARE(brush, inherited.brush(group, role));
            continue;
        }
        // The colour alone does not tell a solid brush from a patterned one, so the style is
        // compared too.
        QCOMPARE(brush.style(), Qt::SolidPattern);
        QCOMPARE(brush.color(), colour);
        QCOMPARE(brush.color().alpha(), 255);
    }
}

// Supplies main() with the QApplication that has to exist before a widget is made. The moc output
// is included below because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestMainWindowForm)
#include "tst_mainwindowform.moc"
