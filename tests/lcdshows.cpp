// SPDX-License-Identifier: MIT
// Tells whether a screenshot shows Glowdial's display reading VALUE. It lays out Glowdial's own
// form on the platform the screenshot was taken on (same style, palette and fonts), has its
// display show VALUE, and looks for exactly those pixels anywhere in the screenshot, wherever
// the window and its decorations were placed.
//   lcdshows SCREENSHOT VALUE [DIGITS]     (exit status 0 when found)
// DIGITS is the display's digit count when it is not the form's (three, once the zone could not
// be opened).
#include "ui_mainwindow.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>

#include <cstdio>
#include <cstring>

namespace {

bool matchesAt(const QImage &screen, const QImage &display, int left, int top)
{
    const size_t rowBytes = size_t(display.width()) * sizeof(QRgb);
    for (int y = 0; y < display.height(); ++y) {
        const auto *wanted = reinterpret_cast<const QRgb *>(display.constScanLine(y));
        const auto *seen = reinterpret_cast<const QRgb *>(screen.constScanLine(top + y)) + left;
        if (std::memcmp(wanted, seen, rowBytes) != 0)
            return false;
    }
    return true;
}

QPoint find(const QImage &screen, const QImage &display)
{
    for (int top = 0; top + display.height() <= screen.height(); ++top) {
        for (int left = 0; left + display.width() <= screen.width(); ++left) {
            if (matchesAt(screen, display, left, top))
                return {left, top};
        }
    }
    return {-1, -1};
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: lcdshows SCREENSHOT VALUE [DIGITS]\n");
        return 2;
    }
    const QImage screen
        = QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_RGB32);
    if (screen.isNull()) {
        std::fprintf(stderr, "lcdshows: cannot read %s\n", argv[1]);
        return 2;
    }

    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    if (argc == 4)
        ui.lcdNumber->setDigitCount(QByteArray(argv[3]).toInt());
    const QString value = QString::fromLocal8Bit(argv[2]);
    bool isNumber = false;
    const double number = value.toDouble(&isNumber);
    if (isNumber)
        ui.lcdNumber->display(number);
    else
        ui.lcdNumber->display(value);
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
    const QImage drawn = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QImage display
        = drawn.copy(QRect(ui.lcdNumber->mapTo(&window, QPoint()), ui.lcdNumber->size()));

    const QPoint at = find(screen, display);
    if (at.x() < 0) {
        const QString expected
            = QFileInfo(QString::fromLocal8Bit(argv[1])).path() + QStringLiteral("/expected.png");
        display.save(expected);
        std::fprintf(stderr, "lcdshows: the screenshot does not show %s (expected display in %s)\n",
            argv[2], qPrintable(expected));
        return 1;
    }
    std::printf("display reads %s at %d,%d\n", argv[2], at.x(), at.y());
    return 0;
}
