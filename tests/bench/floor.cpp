// SPDX-License-Identifier: MIT
// The least a Qt Widgets window with a seven-segment display costs: one QLCDNumber, no timer,
// nothing read. The benchmark holds Glowdial against it.
#include <QApplication>
#include <QLCDNumber>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QLCDNumber lcd;
    lcd.setWindowTitle(QStringLiteral("Floor"));
    lcd.resize(400, 199);
    lcd.display(48.312);
    lcd.show();
    return app.exec();
}
