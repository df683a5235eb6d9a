#include "launchstub.h"
#include "widget.h"

#include <QApplication>
#include <QScreen>
#include <QtTest>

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

} // namespace

class tst_WidgetShape : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mask();
    void onScreen();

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

QTEST_MAIN(tst_WidgetShape)

#include "tst_widgetshape.moc"
