#include "widget.h"
#include "ui_widget.h"

#include "launchcontroller.h"

#include <QBitmap>
#include <QIcon>
#include <QPixmap>
#include <QTimer>

Widget::Widget(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::Widget)
{
    ui->setupUi(this);
    fadeOpacity = 0;

    // The version's box is the size Windows' own font sets its text in; another font (DejaVu
    // Sans on Linux) may need more. The box then grows leftwards, its right edge where the design
    // puts it, and about its middle line, where the text stands.
    const QRect designed = ui->label_3->geometry();
    const QSize needed = ui->label_3->sizeHint().expandedTo(designed.size());
    if (needed != designed.size()) {
        QRect grown(QPoint(), needed);
        grown.moveRight(designed.right());
        grown.moveTop(designed.top() - (needed.height() - designed.height()) / 2);
        ui->label_3->setGeometry(grown);
    }

    // The window takes the outline of the logo: every pixel whose alpha is not zero. The mask is
    // in window coordinates, so it comes from the picture at its designed size; on a scaled
    // display the label shows the picture drawn for it (logotip@2x.png, when there is one).
    const QString logoPath = QStringLiteral(":images/logotip.png");
    const QPixmap logo(logoPath);
    setMask(logo.mask());
    ui->label->setPixmap(QIcon(logoPath).pixmap(logo.size()));

    setWindowFlags(Qt::FramelessWindowHint);
    setWindowOpacity(0);

    fadeTimer = new QTimer;
    fadeTimer->setInterval(30);
    connect(fadeTimer, SIGNAL(timeout()), this, SLOT(updateTime()));
    fadeTimer->start();
}

Widget::~Widget()
{
    delete ui;
}

void Widget::setStatus(const QString &text)
{
    ui->label_2->setText(text);
}

// One step of the fade-in. The opacity reached by the previous step is shown before the next one
// is added, so the step that reaches 1 is never shown: it starts the run instead, at the 51st tick.
void Widget::updateTime()
{
    setWindowOpacity(fadeOpacity);
    fadeOpacity += 0.02;
    if (fadeOpacity >= 1) {
        fadeTimer->stop();
        startLaunch();
    }
}

void Widget::startLaunch()
{
    auto *launch = new launchController(this);
    launch->run();
}
