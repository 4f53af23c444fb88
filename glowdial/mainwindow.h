// SPDX-License-Identifier: MIT
#pragma once

#include <QMainWindow>

// A two-second timer drives the slot that refreshes the form's display; the destructor deletes the
// form, Qt's parent tree the timer.
QT_BEGIN_NAMESPACE
namespace Ui {
class MainWindow;
}
class QTimer;
QT_END_NAMESPACE

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

private slots:
    void sltOnTimer();

private:
    Ui::MainWindow *ui;
    QTimer *timer;
};
