#ifndef WIDGET_H
#define WIDGET_H

#include <QWidget>

QT_BEGIN_NAMESPACE
class QTimer;
namespace Ui {
class Widget;
}
QT_END_NAMESPACE

// The launcher's splash window: the logo, a status line, and a fade-in after which the startup
// sequence runs.
class Widget : public QWidget
{
    Q_OBJECT

public:
    explicit Widget(QWidget *parent = nullptr);
    ~Widget();

    void setStatus(const QString &text);

private slots:
    void updateTime();

private:
    void startLaunch();

    Ui::Widget *ui;
    QTimer *fadeTimer;
    float fadeOpacity;
};

#endif // WIDGET_H
