#include "launchstub.h"
#include "widget.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <cstdio>
#include <cstdlib>

namespace {

QLabel *label(Widget &window, const char *name)
{
    return window.findChild<QLabel *>(QLatin1String(name));
}

// The box around the pixels of an image that are not of the background colour.
QRect inkBounds(const QImage &image, const QColor &background)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != background.rgb())
                bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

// The offscreen platform keeps no opacity or mask of its own and says so at every call; the
// tests read the opacity from the QWindow, and look at the mask on a real X server.
QtMessageHandler nextHandler = nullptr;

void dropPlatformNotices(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtWarningMsg
        && text.startsWith(QLatin1String("This plugin does not support setting window ")))
        return;
    nextHandler(type, context, text);
}

// The end of the fade, seen from a process of its own ("tst_widget -fade byhand|timer"): the run
// the fade starts never returns and ends the process, as the real one does, having printed the
// runs and fade ticks it saw and the opacity the platform window was given.
launchStub::FadeTimerWatch *timerTicks = nullptr;
int ticksByHand = 0;

void report(const char *when)
{
    std::printf("%s: runs %d ticks %d opacity %.8g\n", when, launchStub::runs,
                ticksByHand + timerTicks->ticks, launchStub::widget->windowHandle()->opacity());
    std::fflush(stdout);
}

void reportRun()
{
    report("run");
    // The real run waits in nested event loops; a fade timer still running would tick in them.
    QTimer::singleShot(300, [] {
        report("end");
        std::exit(0);
    });
    QEventLoop loop;
    loop.exec();
}

int fadeToTheRun(const char *mode)
{
    nextHandler = qInstallMessageHandler(dropPlatformNotices);
    launchStub::FadeTimerWatch watch;
    timerTicks = &watch;
    qApp->installEventFilter(&watch);
    launchStub::onRun = reportRun;

    Widget window;
    window.show();
    if (qstrcmp(mode, "timer") == 0) {
        QApplication::exec();
    } else {
        while (ticksByHand < 60) {
            ++ticksByHand;
            QMetaObject::invokeMethod(&window, "updateTime");
        }
    }
    std::printf("no run after %d ticks\n", ticksByHand + watch.ticks);
    return 1;
}

} // namespace

class tst_Widget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void window();
    void labels_data();
    void labels();
    void stacking();
    void logo();
    void fade_data();
    void fade();
    void fadeStartsTheRunOnce_data();
    void fadeStartsTheRunOnce();
    void status_data();
    void status();
    void longStatusWraps();

private:
    launchStub::FadeTimerWatch fadeWatch;
};

void tst_Widget::initTestCase()
{
    nextHandler = qInstallMessageHandler(dropPlatformNotices);
    // Only the fade's own tests move the fade on, tick by tick.
    fadeWatch.held = true;
    qApp->installEventFilter(&fadeWatch);
}

void tst_Widget::window()
{
    Widget window;
    QCOMPARE(window.objectName(), QStringLiteral("Widget"));
    QCOMPARE(window.size(), QSize(453, 450));
    QCOMPARE(window.windowTitle(),
             QStringLiteral("Сетевое хранилище \"DERA\" Сольвейнская гимназия"));
    QVERIFY(!window.autoFillBackground());
    QVERIFY(!window.testAttribute(Qt::WA_Moved));
    QCOMPARE(window.windowFlags(), Qt::Window | Qt::FramelessWindowHint);

    window.show();
    QVERIFY(window.windowHandle()->flags().testFlag(Qt::FramelessWindowHint));
}

void tst_Widget::labels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text"); // null: any text of one line
    QTest::addColumn<Qt::Alignment>("alignment");
    QTest::addColumn<bool>("wordWrap");

    const Qt::Alignment plain = Qt::AlignLeft | Qt::AlignVCenter;
    QTest::newRow("logo") << QStringLiteral("label") << QRect(0, -4, 453, 450) << QStringLiteral("")
                          << plain << false;
    QTest::newRow("status") << QStringLiteral("label_2") << QRect(20, 390, 411, 31)
                            << QStringLiteral("Загрузка...") << Qt::Alignment(Qt::AlignCenter)
                            << true;
    QTest::newRow("version") << QStringLiteral("label_3") << QRect(370, 30, 81, 16)
                             << QStringLiteral("Версия: 1.3.0") << plain << false;
    QTest::newRow("top line") << QStringLiteral("label_4") << QRect(350, 10, 91, 20) << QString()
                              << plain << false;
}

void tst_Widget::labels()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(Qt::Alignment, alignment);
    QFETCH(bool, wordWrap);

    Widget window;
    QCOMPARE(window.findChildren<QLabel *>().size(), 4);
    auto *label = window.findChild<QLabel *>(name);
    QVERIFY(label);
    QCOMPARE(label->parentWidget(), &window);
    if (name == QLatin1String("label_3")) {
        // The version's box grows, leftwards and about its middle, when the platform's font
        // needs more than the design's (tst_widgetshape shows the text whole).
        const QRect now = label->geometry();
        QCOMPARE(now.size(), label->sizeHint().expandedTo(geometry.size()));
        QCOMPARE(now.right(), geometry.right());
        QVERIFY(qAbs(now.top() + now.bottom() - geometry.top() - geometry.bottom()) <= 1);
    } else {
        QCOMPARE(label->geometry(), geometry);
    }
    if (text.isNull()) {
        QVERIFY(!label->text().isEmpty());
        QVERIFY(!label->text().contains(QLatin1Char('\n')));
    } else {
        QCOMPARE(label->text(), text);
    }
    QCOMPARE(label->alignment(), alignment);
    QCOMPARE(label->wordWrap(), wordWrap);
    QVERIFY(!label->autoFillBackground());
}

// The labels are made in form order, so the texts lie over the logo.
void tst_Widget::stacking()
{
    Widget window;
    for (const char *name : {"label_2", "label_3", "label_4"}) {
        QLabel *text = label(window, name);
        QCOMPARE(window.childAt(text->geometry().center()), text);
    }
    QCOMPARE(window.childAt(200, 200), label(window, "label"));
}

void tst_Widget::logo()
{
    Widget window;
    const QPixmap logo = label(window, "label")->pixmap(Qt::ReturnByValue);
    QVERIFY(!logo.isNull());
    QCOMPARE(logo.size(), QSize(450, 453));
    const QList<QLabel *> labels = window.findChildren<QLabel *>();
    for (const QLabel *label : labels)
        QVERIFY2(label->text() != QLatin1String("TextLabel"), qPrintable(label->objectName()));
}

void tst_Widget::fade_data()
{
    QTest::addColumn<int>("ticks");
    QTest::addColumn<float>("opacity");

    QTest::newRow("shown") << 0 << 0.0f;
    QTest::newRow("tick 1") << 1 << 0.0f;
    QTest::newRow("tick 2") << 2 << 0.0199999996f;
    QTest::newRow("tick 3") << 3 << 0.0399999991f;
    QTest::newRow("tick 50") << 50 << 0.97999966f;
}

// Each tick gives the platform window the float reached by the one before; read there, the
// value is not rounded to the 1/255 steps that QWidget::windowOpacity() reports. A run started
// before the 51st tick ends the test at the stub.
void tst_Widget::fade()
{
    QFETCH(int, ticks);
    QFETCH(float, opacity);

    Widget window;
    window.show();
    for (int tick = 0; tick < ticks; ++tick)
        QVERIFY(QMetaObject::invokeMethod(&window, "updateTime"));
    QCOMPARE(window.windowHandle()->opacity(), qreal(opacity));
}

void tst_Widget::fadeStartsTheRunOnce_data()
{
    QTest::addColumn<QString>("mode");

    QTest::newRow("ticks by hand") << QStringLiteral("byhand");
    QTest::newRow("fade timer") << QStringLiteral("timer");
}

void tst_Widget::fadeStartsTheRunOnce()
{
    QFETCH(QString, mode);

    QProcess fade;
    fade.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fade.start(QCoreApplication::applicationFilePath(), {QStringLiteral("-fade"), mode});
    QVERIFY2(fade.waitForFinished(60000), "the run did not end the process");
    QCOMPARE(fade.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromLatin1(fade.readAllStandardOutput()),
             QStringLiteral("run: runs 1 ticks 51 opacity 0.99999964\n"
                            "end: runs 1 ticks 51 opacity 0.99999964\n"));
    QCOMPARE(fade.exitCode(), 0);
}

void tst_Widget::status_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("text") << QStringLiteral("Проверяю обновления...");
    QTest::newRow("progress") << QStringLiteral("Загружаю 1048576 из 4194304 байт");
    QTest::newRow("empty") << QString();
}

void tst_Widget::status()
{
    QFETCH(QString, text);

    Widget window;
    QLabel *status = label(window, "label_2");
    window.setStatus(QStringLiteral("Модуль исправления ошибок успешно обновлен"));
    window.setStatus(text);
    QCOMPARE(status->text(), text);
    QCOMPARE(status->geometry(), QRect(20, 390, 411, 31));
}

// A status too long for a line breaks into lines that stay centred in the fixed box, instead of
// being cut at its sides.
void tst_Widget::longStatusWraps()
{
    const QString text
            = QStringLiteral("Добро пожаловать в хранилище, данное окно закроется автоматический");
    Widget window;
    window.show();
    QLabel *status = label(window, "label_2");
    QVERIFY(status->fontMetrics().horizontalAdvance(text) > 411);

    window.setStatus(text);
    QCOMPARE(status->geometry(), QRect(20, 390, 411, 31));
    QVERIFY(status->heightForWidth(411) > status->fontMetrics().height());
    const QRect ink
            = inkBounds(status->grab().toImage(), status->palette().color(QPalette::Window));
    const QByteArray where = "text painted at " + QByteArray::number(ink.left()) + ','
                             + QByteArray::number(ink.top()) + " to "
                             + QByteArray::number(ink.right()) + ','
                             + QByteArray::number(ink.bottom()) + " of the 411 by 31 box";
    QVERIFY2(ink.left() > 0 && ink.right() < 410, where.constData());
    QVERIFY2(qAbs(ink.left() - (410 - ink.right())) <= 2, where.constData());
    QVERIFY2(qAbs(ink.top() - (30 - ink.bottom())) <= 2, where.constData());
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "-fade") == 0)
        return fadeToTheRun(argv[2]);
    tst_Widget test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_widget.moc"
