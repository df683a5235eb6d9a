#include "launchstub.h"
#include "widget.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QtTest>

#include <cstdio>

namespace {

// The window's outline in window coordinates: the pixels of the logo whose alpha is not zero.
QRegion expectedShape()
{
#ifdef LOGO_WITH_HOLES
    // tests/fixtures/holes: a 40 by 40 hole at 100,100, the two top corners cut off along
    // x + y < 30 and (449 - x) + y < 30, and one transparent pixel at 300,300. The pixel at
    // 200,200 has alpha 1, so it stays.
    QRegion shape(0, 0, 450, 453);
    shape -= QRect(100, 100, 40, 40);
    shape -= QRect(300, 300, 1, 1);
    for (int y = 0; y < 30; ++y) {
        shape -= QRect(0, y, 30 - y, 1);
        shape -= QRect(420 + y, y, 30 - y, 1);
    }
    return shape;
#else
    // The real logo has no transparent pixel: the outline is the whole 450 by 453 picture.
    return QRegion(0, 0, 450, 453);
#endif
}

QString describe(const QRegion &region)
{
    const QRect bounds = region.boundingRect();
    return QStringLiteral("%1 rectangles within %2,%3 %4x%5")
            .arg(region.rectCount())
            .arg(bounds.x())
            .arg(bounds.y())
            .arg(bounds.width())
            .arg(bounds.height());
}

QImage grabScreen(const QRect &area)
{
    return QGuiApplication::primaryScreen()
            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
}

bool sameColour(QRgb a, QRgb b)
{
    return (a & RGB_MASK) == (b & RGB_MASK);
}

int pixelCount(const QRegion &region)
{
    int count = 0;
    for (const QRect &rect : region)
        count += rect.width() * rect.height();
    return count;
}

// How many pixels of part the two pictures differ in.
int differing(const QImage &a, const QImage &b, const QRegion &part)
{
    int count = 0;
    for (const QRect &rect : part) {
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            for (int x = rect.left(); x <= rect.right(); ++x)
                count += !sameColour(a.pixel(x, y), b.pixel(x, y));
        }
    }
    return count;
}

// Empty when the screen shows the window's own picture inside shape and the root window's
// background everywhere else; otherwise says where it does not.
QString misfits(const QImage &screen, const QImage &window, const QImage &root, const QRegion &shape)
{
    int count = 0;
    QString first;
    for (int y = 0; y < screen.height(); ++y) {
        for (int x = 0; x < screen.width(); ++x) {
            const bool inside = shape.contains(QPoint(x, y));
            const QRgb expected = inside ? window.pixel(x, y) : root.pixel(x, y);
            if (sameColour(screen.pixel(x, y), expected))
                continue;
            if (count++ == 0) {
                first = QStringLiteral("first at %1,%2 (%3): %4 instead of %5")
                                .arg(x)
                                .arg(y)
                                .arg(inside ? QStringLiteral("window") : QStringLiteral("root"))
                                .arg(screen.pixel(x, y) & RGB_MASK, 6, 16, QLatin1Char('0'))
                                .arg(expected & RGB_MASK, 6, 16, QLatin1Char('0'));
            }
        }
    }
    return count ? QStringLiteral("%1 pixels wrong, %2").arg(count).arg(first) : QString();
}

// The version label as a window shown at the process's scale lays it out, on one line:
// "x y width height fits inkLeft inkRight", the ink being the columns, in window coordinates,
// where the window's picture changes when the label is hidden (-1 -1 for none).
int reportVersion()
{
    launchStub::FadeTimerWatch fadeWatch;
    fadeWatch.held = true;
    qApp->installEventFilter(&fadeWatch);
    Widget window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 2;
    auto *version = window.findChild<QLabel *>(QStringLiteral("label_3"));
    if (!version)
        return 2;
    const QRect room = version->contentsRect();
    const QRect needed
            = version->fontMetrics().boundingRect(room, int(version->alignment()), version->text());
    const QImage with = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    version->hide();
    const QImage without = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    int left = -1;
    int right = -1;
    for (int x = 0; x < with.width(); ++x) {
        for (int y = 0; y < with.height(); ++y) {
            if (!sameColour(with.pixel(x, y), without.pixel(x, y))) {
                left = left < 0 ? x : left;
                right = x;
                break;
            }
        }
    }
    const qreal ratio = with.devicePixelRatio();
    const QRect geometry = version->geometry();
    std::printf("%d %d %d %d %d %d %d\n", geometry.x(), geometry.y(), geometry.width(),
                geometry.height(), int(room.contains(needed)), left < 0 ? -1 : int(left / ratio),
                right < 0 ? -1 : int(right / ratio));
    return 0;
}

} // namespace

class tst_WidgetShape : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mask();
    void onScreen();
    void versionWhole_data();
    void versionWhole();

private:
    launchStub::FadeTimerWatch fadeWatch;
};

void tst_WidgetShape::initTestCase()
{
    // The window's shape is the X server's business: ctest runs this test on xcb.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    // The run must not start while the window is looked at.
    fadeWatch.held = true;
    qApp->installEventFilter(&fadeWatch);
}

void tst_WidgetShape::mask()
{
    Widget window;
    const QRegion expected = expectedShape();
    QVERIFY2((window.mask() ^ expected).isEmpty(),
             qPrintable(QStringLiteral("extra: %1; missing: %2")
                                .arg(describe(window.mask() - expected),
                                     describe(expected - window.mask()))));
}

// Without a compositor the opacity has no effect, so the screen shows the window wherever its
// shape lets it, and the root window's background everywhere else.
void tst_WidgetShape::onScreen()
{
    // Along the bottom of the screen, away from the top left corner where the windows of other
    // tests on the same server appear; the two pictures' tests run side by side.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
#ifdef LOGO_WITH_HOLES
    const QPoint corner = screen.bottomRight() - QPoint(470, 470);
#else
    const QPoint corner = screen.bottomRight() - QPoint(940, 470);
#endif
    const QRect area(corner, QSize(453, 450));
    const QImage root = grabScreen(area);

    Widget window;
    window.move(area.topLeft());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.geometry(), area);

    const QImage picture = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(picture.size(), area.size());
    // The check can only tell window from root where the two differ.
    const QRegion shape = expectedShape() & window.rect();
    const QRegion outside = QRegion(window.rect()) - shape;
    QVERIFY(differing(picture, root, outside) > 0.9 * pixelCount(outside));
    QVERIFY(differing(picture, root, shape) > 0.9 * pixelCount(shape));

    QTRY_COMPARE_WITH_TIMEOUT(misfits(grabScreen(area), picture, root, shape), QString(), 10000);
}

void tst_WidgetShape::versionWhole_data()
{
    // QT_SCALE_FACTOR: the whole window scaled by Qt, as the launcher's is on a scaled display
    // (tst_launchscale sets the display's own scale).
    QTest::addColumn<QString>("scale");

    QTest::newRow("100 %") << QStringLiteral("1");
    QTest::newRow("150 %") << QStringLiteral("1.5");
    QTest::newRow("200 %") << QStringLiteral("2");
}

// "Версия: 1.3.0" shows whole in whatever font the platform has (here DejaVu Sans, wider and
// taller than Windows' own): it fits its label, the label's right edge stays where the design
// puts it, and every column of its ink lies inside the label and inside the window's visible
// outline.
void tst_WidgetShape::versionWhole()
{
    QFETCH(QString, scale);
    QProcess window;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    window.setProcessEnvironment(environment);
    window.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    window.start(QCoreApplication::applicationFilePath(), {QStringLiteral("-version")});
    QVERIFY2(window.waitForFinished(30000), "the window did not report its version label");
    QCOMPARE(window.exitCode(), 0);
    const QList<QByteArray> fields = window.readAllStandardOutput().trimmed().split(' ');
    QCOMPARE(fields.size(), 7);
    QVector<int> v;
    for (const QByteArray &field : fields)
        v.append(field.toInt());
    const QRect geometry(v[0], v[1], v[2], v[3]);
    // The design's box is 370,30 81x16; it may grow, but only leftwards and about its middle.
    QCOMPARE(geometry.right(), 450);
    QVERIFY2(geometry.width() >= 81 && geometry.height() >= 16
                     && qAbs(geometry.top() + geometry.bottom() - (30 + 45)) <= 1,
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(geometry.x())
                                .arg(geometry.y())
                                .arg(geometry.width())
                                .arg(geometry.height())));
    QVERIFY2(v[4] == 1, "the text is wider or taller than its label");
    const int inkLeft = v[5];
    const int inkRight = v[6];
    QVERIFY2(inkLeft >= geometry.left() && inkRight >= inkLeft
                     && inkRight <= expectedShape().boundingRect().right(),
             qPrintable(QStringLiteral("ink from %1 to %2").arg(inkLeft).arg(inkRight)));
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], "-version") == 0)
        return reportVersion();
    tst_WidgetShape test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_widgetshape.moc"
