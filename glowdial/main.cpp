// SPDX-License-Identifier: MIT
#include "mainwindow.h"

#include <QApplication>

#include <cstdlib>

int main(int argc, char *argv[])
{
    // The window paints in software and holds no OpenGL child widget. Saying so keeps Qt 5's X11
    // platform from loading the whole OpenGL stack (Mesa, LLVM: some 50 MB) at the first window.
    QCoreApplication::setAttribute(Qt::AA_ForceRasterWidgets);

    QApplication app(argc, argv);
    // The Wayland app id: the panel matches it to the menu entry, glowdial.desktop, for the icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("glowdial"));
    MainWindow window;
    window.show();
    const int status = app.exec();
    // Qt's Wayland client can deadlock on a busy machine while it tears its connection down:
    // the window is gone but the process stays. By now there is nothing left to save.
    if (QGuiApplication::platformName() == QLatin1String("wayland"))
        std::_Exit(status);
    return status;
}
