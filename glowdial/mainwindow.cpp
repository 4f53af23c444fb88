// SPDX-License-Identifier: MIT
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QFile>
#include <QLCDNumber>
#include <QTextStream>
#include <QTimer>

#include <optional>

namespace {

constexpr int samplesPerTick = 4;

// Old firmware now and then returns values such as -650788984: nothing below absolute zero is a
// temperature.
constexpr int absoluteZeroMillidegrees = -273150;

// What a screen reader says when the display shows three dashes.
const QString noReading = QStringLiteral("Aucune mesure");

// The kernel writes millidegrees Celsius followed by a newline; toInt accepts the surrounding
// white space and nothing else.
std::optional<int> parseMillidegrees(const QString &text)
{
    bool ok = false;
    const int millidegrees = text.toInt(&ok, 10);
    if (!ok || millidegrees < absoluteZeroMillidegrees)
        return std::nullopt;
    return millidegrees;
}

// The text QLCDNumber puts on its digits for a number that fits: the most significant digits
// that fit, an exponent written "e". A screen reader must hear exactly that, not value().
QString shownText(double value, int digits)
{
    QString text;
    int precision = digits;
    do {
        text = QString::asprintf("%*.*g", digits, precision, value);
        const int exponent = int(text.indexOf(QLatin1Char('e')));
        if (exponent > 0 && text.at(exponent + 1) == QLatin1Char('+')) {
            text[exponent] = QLatin1Char(' ');
            text[exponent + 1] = QLatin1Char('e');
        }
    } while (precision-- && text.size() > digits);
    return text.trimmed();
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    // Until the first tick the digits read 0, which no sensor said.
    ui->lcdNumber->setAccessibleName(noReading);

    timer = new QTimer(this);
    timer->setInterval(2000);
    connect(timer, SIGNAL(timeout()), this, SLOT(sltOnTimer()));
    timer->start();
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::sltOnTimer()
{
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < samplesPerTick; ++i) {
        QFile file(QStringLiteral("/sys/class/thermal/thermal_zone0/temp"));
        if (!file.open(QIODevice::ReadOnly)) {
            // A sensor that cannot be opened narrows the display to three digits for the
            // rest of the run.
            ui->lcdNumber->setDigitCount(3);
            continue;
        }
        QTextStream stream(&file);
        if (const std::optional<int> millidegrees = parseMillidegrees(stream.readAll())) {
            sum += *millidegrees;
            ++count;
        }
    }

    // A failed sample must not drag the mean towards 0 °C, and no sample at all is no
    // temperature. A mean too wide for the digits would leave the last one on display: that is
    // no temperature either.
    QLCDNumber *lcd = ui->lcdNumber;
    const double mean = count == 0 ? 0.0 : sum / (1000.0 * count);
    if (count == 0 || lcd->checkOverflow(mean)) {
        lcd->display(QStringLiteral("---"));
        lcd->setAccessibleName(noReading);
    } else {
        lcd->display(mean);
        lcd->setAccessibleName(shownText(mean, lcd->digitCount()));
    }
}
