#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <optional>

namespace {

constexpr int samplesPerTick = 4;

// Old firmware now and then returns values such as -650788984: nothing below absolute zero is a
// temperature.
constexpr int absoluteZeroMillidegrees = -273150;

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

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);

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
    // temperature.
    if (count == 0)
        ui->lcdNumber->display(QStringLiteral("---"));
    else
        ui->lcdNumber->display(sum / (1000.0 * count));
}
