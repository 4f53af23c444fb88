// SPDX-License-Identifier: MIT
// Glowdial's own window without its sampling: the same form, widgets and texts, no timer, nothing
// read. What the benchmark finds above this is what sampling costs; what lies between this and
// the bare floor is what the form's widgets and texts cost.
#include "ui_mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    window.setWindowTitle(QStringLiteral("Form floor"));
    ui.lcdNumber->display(48.312);
    window.show();
    return app.exec();
}
