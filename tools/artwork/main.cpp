// Draws the launcher's logo (images/logotip.png) and icon (images/log2.ico), and the picture
// with holes that the window-mask test loads instead of the logo.

#include <QByteArray>
#include <QCommandLineParser>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>

#include <cmath>

namespace {

const QString fontDir = QStringLiteral("/usr/share/fonts/truetype/dejavu/");
const QString fontFamily = QStringLiteral("DejaVu Sans");

// The logo is 450 by 453; the window shows it rotated in size (453 by 450), so the bottom rows
// are only partly visible and fade out into the window background.
const QSize logoSize(450, 453);
const int lastOpaqueRow = 330;
const QSize iconSize(256, 232);

const QColor navy(0x1d, 0x4c, 0x86);
const QColor outline(0x2d, 0x64, 0xa8);

bool loadFonts()
{
    for (const char *file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"}) {
        if (QFontDatabase::addApplicationFont(fontDir + QLatin1String(file)) < 0) {
            QTextStream(stderr) << "cannot load " << fontDir << file
                                << " (apt-get install fonts-dejavu-core)\n";
            return false;
        }
    }
    return true;
}

QFont font(int pixelSize, QFont::Weight weight)
{
    QFont f(fontFamily);
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

// One disk of the stack: a cylinder whose top cap is centred at (100, capY) in emblem units.
void drawDisk(QPainter *p, qreal capY, bool showTop)
{
    const qreal left = 48, width = 104, rx = width / 2, ry = 11, height = 22;
    const QRectF topCap(left, capY - ry, width, 2 * ry);
    const QRectF bottomCap(left, capY + height - ry, width, 2 * ry);

    QPainterPath body;
    body.moveTo(left, capY);
    body.lineTo(left, capY + height);
    body.arcTo(bottomCap, 180, 180);
    body.lineTo(left + width, capY);
    body.arcTo(topCap, 0, -180);
    body.closeSubpath();

    QLinearGradient shade(left, 0, left + width, 0);
    shade.setColorAt(0, QColor(0xd3, 0xe4, 0xf7));
    shade.setColorAt(0.4, QColor(0xff, 0xff, 0xff));
    shade.setColorAt(1, QColor(0xbd, 0xd5, 0xf0));
    p->setPen(QPen(outline, 2.2));
    p->setBrush(shade);
    p->drawPath(body);

    if (showTop) {
        QLinearGradient cap(0, capY - ry, 0, capY + ry);
        cap.setColorAt(0, QColor(0xf6, 0xfa, 0xff));
        cap.setColorAt(1, QColor(0xdf, 0xeb, 0xf9));
        p->setBrush(cap);
        p->drawEllipse(topCap);
    }

    // A slot and a status light on the front of the disk.
    const qreal front = capY + height / 2 + ry * 0.55;
    p->setPen(QPen(QColor(0x9c, 0xbd, 0xe3), 2.6, Qt::SolidLine, Qt::RoundCap));
    p->drawLine(QPointF(left + 16, front), QPointF(left + 44, front));
    p->setPen(Qt::NoPen);
    p->setBrush(QColor(0x33, 0xbf, 0x9c));
    p->drawEllipse(QPointF(left + rx + 34, front), 3.4, 3.4);
    p->setPen(QPen(outline, 2.2));
}

// The storage emblem: a cloud with a stack of three disks in front of it, drawn in a 200 by 180
// unit box scaled to fit the given rectangle.
void drawEmblem(QPainter *p, const QRectF &box)
{
    const qreal scale = qMin(box.width() / 200, box.height() / 180);
    p->save();
    p->translate(box.center().x() - 100 * scale, box.center().y() - 90 * scale);
    p->scale(scale, scale);
    p->setRenderHint(QPainter::Antialiasing);

    QRadialGradient shadow(QPointF(100, 170), 72);
    shadow.setColorAt(0, QColor(20, 50, 90, 70));
    shadow.setColorAt(1, QColor(20, 50, 90, 0));
    p->save();
    p->translate(100, 170);
    p->scale(1, 0.12);
    p->translate(-100, -170);
    p->setPen(Qt::NoPen);
    p->setBrush(shadow);
    p->drawEllipse(QPointF(100, 170), 72, 72);
    p->restore();

    QPainterPath cloud;
    cloud.setFillRule(Qt::WindingFill);
    cloud.addRoundedRect(QRectF(12, 62, 176, 66), 33, 33);
    cloud.addEllipse(QPointF(60, 76), 36, 36);
    cloud.addEllipse(QPointF(106, 56), 48, 48);
    cloud.addEllipse(QPointF(152, 82), 32, 32);
    cloud = cloud.simplified();

    QLinearGradient sky(0, 8, 0, 128);
    sky.setColorAt(0, QColor(0x93, 0xc8, 0xf4));
    sky.setColorAt(1, QColor(0x3b, 0x7f, 0xcc));
    p->setPen(Qt::NoPen);
    p->setBrush(sky);
    p->drawPath(cloud);

    // A soft sheen on the upper left of the cloud.
    QRadialGradient sheen(QPointF(80, 30), 90);
    sheen.setColorAt(0, QColor(255, 255, 255, 110));
    sheen.setColorAt(1, QColor(255, 255, 255, 0));
    p->save();
    p->setClipPath(cloud);
    p->setBrush(sheen);
    p->drawRect(QRectF(0, 0, 200, 130));
    p->restore();

    const qreal step = 25;
    for (int i = 2; i >= 0; --i)
        drawDisk(p, 86 + i * step, i == 0);

    p->restore();
}

void drawCentredText(QPainter *p, const QString &text, const QFont &f, qreal spacing, qreal centreX,
                     qreal baseline, const QBrush &brush)
{
    QFont spaced = f;
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    // Letter spacing also follows the last letter; leave it out of the centring.
    const qreal width = QFontMetricsF(spaced).horizontalAdvance(text) - spacing;
    QPainterPath path;
    path.addText(centreX - width / 2, baseline, spaced, text);
    p->setPen(Qt::NoPen);
    p->setBrush(brush);
    p->drawPath(path);
}

// The logo drawn at scale times its size, for displays with that many device pixels per pixel
// (2: logotip@2x.png). The drawing is the same; only the fade below is sampled per device row.
QImage logoImage(int scale)
{
    QImage image(logoSize * scale, QImage::Format_ARGB32);
    const qreal w = logoSize.width(), h = logoSize.height();
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        if (scale != 1)
            p.scale(scale, scale);

        QLinearGradient back(0, 0, 0, h);
        back.setColorAt(0, QColor(0xf8, 0xfb, 0xfe));
        back.setColorAt(0.5, QColor(0xe3, 0xee, 0xfa));
        back.setColorAt(1, QColor(0xee, 0xf3, 0xf9));
        p.fillRect(QRectF(0, 0, w, h), back);

        QRadialGradient glow(QPointF(w / 2, 130), 190);
        glow.setColorAt(0, QColor(255, 255, 255, 230));
        glow.setColorAt(1, QColor(255, 255, 255, 0));
        p.fillRect(QRectF(0, 0, w, h), glow);

        drawEmblem(&p, QRectF(w / 2 - 112, 26, 224, 200));

        drawCentredText(&p, QStringLiteral("Сетевое хранилище"), font(25, QFont::Normal), 0.5,
                        w / 2, 262, QColor(0x2b, 0x5d, 0x93));
        QLinearGradient ink(0, 276, 0, 318);
        ink.setColorAt(0, QColor(0x2f, 0x79, 0xc6));
        ink.setColorAt(1, navy);
        drawCentredText(&p, QStringLiteral("DERA"), font(54, QFont::Bold), 9, w / 2, 318, ink);

        QLinearGradient rule(w / 2 - 70, 0, w / 2 + 70, 0);
        rule.setColorAt(0, QColor(0x6f, 0xa6, 0xe0, 0));
        rule.setColorAt(0.5, QColor(0x6f, 0xa6, 0xe0, 220));
        rule.setColorAt(1, QColor(0x6f, 0xa6, 0xe0, 0));
        p.fillRect(QRectF(w / 2 - 70, 334, 140, 2), rule);
    }

    // Below the last opaque row the alpha falls toward the bottom edge, a little more at the
    // sides, so the picture melts into the window background. No pixel becomes fully
    // transparent: the window mask keeps every pixel with alpha above 0. Each device row takes
    // the fade where its lower edge lies, so the last device row of each picture row has that
    // row's alpha and the drawing at twice the size ends on the same bottom row.
    const int bottom = logoSize.height() - 1;
    for (int y = (lastOpaqueRow + 1) * scale; y < image.height(); ++y) {
        const qreal t = (qreal(y + 1) / scale - (lastOpaqueRow + 1)) / (bottom - lastOpaqueRow);
        const qreal fall = t * (1.4 - 0.4 * t);
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const qreal centre = (x + 0.5) / scale - 0.5;
            const qreal edgeAlpha = 12 + 30 * std::sin(M_PI * centre / (logoSize.width() - 1));
            const int alpha = qMin(254, qRound(255 - (255 - edgeAlpha) * fall));
            line[x] = qRgba(qRed(line[x]), qGreen(line[x]), qBlue(line[x]), alpha);
        }
    }
    return image;
}

QImage iconImage()
{
    QImage image(iconSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        drawEmblem(&p, QRectF(QPointF(0, 0), QSizeF(iconSize)).adjusted(8, 4, -8, -4));
    }
    return image.convertToFormat(QImage::Format_ARGB32);
}

// A Windows icon file with one 32-bit device-independent bitmap: the header, the BGRA colour
// rows bottom-up, then the 1-bit AND mask (set where the pixel is fully transparent) with each
// row padded to 32 bits.
QByteArray icoFile(const QImage &image)
{
    const int w = image.width(), h = image.height();
    const int maskStride = ((w + 31) / 32) * 4;
    const quint32 bitmapSize = 40 + w * h * 4 + maskStride * h;

    QByteArray ico;
    QDataStream out(&ico, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out << quint16(0) << quint16(1) << quint16(1); // ICONDIR: reserved, type icon, one image
    out << quint8(w >= 256 ? 0 : w) << quint8(h >= 256 ? 0 : h) << quint8(0) << quint8(0)
        << quint16(1) << quint16(32) << bitmapSize << quint32(6 + 16);
    out << quint32(40) << qint32(w) << qint32(2 * h) << quint16(1) << quint16(32) << quint32(0)
        << quint32(bitmapSize - 40) << qint32(0) << qint32(0) << quint32(0) << quint32(0);

    for (int y = h - 1; y >= 0; --y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            out << quint8(qBlue(line[x])) << quint8(qGreen(line[x])) << quint8(qRed(line[x]))
                << quint8(qAlpha(line[x]));
    }
    for (int y = h - 1; y >= 0; --y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        QByteArray row(maskStride, '\0');
        for (int x = 0; x < w; ++x) {
            if (qAlpha(line[x]) == 0)
                row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        }
        out.writeRawData(row.constData(), row.size());
    }
    return ico;
}

// The logo's size and format, opaque but for a square hole, two cut-off top corners and a single
// transparent pixel; one pixel with alpha 1 must still count as part of the window.
QImage holesImage()
{
    QImage image(logoSize, QImage::Format_ARGB32);
    image.fill(QColor(0x3b, 0x7f, 0xcc));
    const QRgb clear = qRgba(0, 0, 0, 0);
    const int right = image.width() - 1;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 30 - y; ++x) {
            image.setPixel(x, y, clear);
            image.setPixel(right - x, y, clear);
        }
    }
    for (int y = 100; y < 140; ++y) {
        for (int x = 100; x < 140; ++x)
            image.setPixel(x, y, clear);
    }
    image.setPixel(200, 200, qRgba(0x3b, 0x7f, 0xcc, 1));
    image.setPixel(300, 300, clear);
    return image;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
        QTextStream(stderr) << "cannot write " << path << '\n';
        return false;
    }
    return true;
}

bool writePng(const QImage &image, const QString &path)
{
    if (!image.save(path, "PNG")) {
        QTextStream(stderr) << "cannot write " << path << '\n';
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(
            QStringLiteral("Writes logotip.png, logotip@2x.png and log2.ico of the launcher into "
                           "<folder>."));
    parser.addHelpOption();
    const QCommandLineOption holes(QStringLiteral("holes"),
                                   QStringLiteral("Write the window-mask test picture instead."));
    parser.addOption(holes);
    parser.addPositionalArgument(QStringLiteral("folder"), QStringLiteral("Output folder."));
    parser.process(app);
    if (parser.positionalArguments().size() != 1)
        parser.showHelp(1);

    const QDir dir(parser.positionalArguments().constFirst());
    if (!dir.mkpath(QStringLiteral(".")))
        return 1;
    const QString png = dir.filePath(QStringLiteral("logotip.png"));
    if (parser.isSet(holes))
        return writePng(holesImage(), png) ? 0 : 1;

    if (!loadFonts())
        return 1;
    const bool ok = writePng(logoImage(1), png)
                    && writePng(logoImage(2), dir.filePath(QStringLiteral("logotip@2x.png")))
                    && writeFile(dir.filePath(QStringLiteral("log2.ico")), icoFile(iconImage()));
    return ok ? 0 : 1;
}
