// Draws the program icon, a relay contact on a dark tile, as PNG files of every size we ship.
// Usage: tervolt_make_icons <folder>   (writes tervolt-16.png ... tervolt-256.png)
#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cstdio>

namespace {

// Drawn on a 16 x 16 grid and scaled, so the small sizes stay as clear as the large ones.
QImage DrawIcon(int side) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / 16.0, side / 16.0);

    QLinearGradient tile(0, 0, 0, 16);
    tile.setColorAt(0, QColor(0x23, 0x6c, 0x8c));
    tile.setColorAt(1, QColor(0x10, 0x3b, 0x50));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);

    // The contact: a lead into the pivot, the open blade, and the fixed contact with its lead.
    QPen line(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(line);
    p.drawLine(QPointF(2.2, 11), QPointF(5, 11));
    p.drawLine(QPointF(5, 11), QPointF(11.6, 5.6));
    p.drawLine(QPointF(11, 11), QPointF(13.8, 11));
    p.drawLine(QPointF(11, 11), QPointF(11, 9.2));

    // The coil's pull on the blade, dashed where it fits.
    QPen link(QColor(0xff, 0xc1, 0x07), 1.0, Qt::SolidLine, Qt::FlatCap);
    if (side >= 32) link.setDashPattern({1.2, 0.8});
    p.setPen(link);
    p.drawLine(QPointF(8, 2.4), QPointF(8, 7.2));

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xc1, 0x07));
    p.drawEllipse(QPointF(5, 11), 1.3, 1.3);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    for (int side : {16, 32, 48, 256}) {
        const QString path =
            QStringLiteral("%1/tervolt-%2.png").arg(QString::fromLocal8Bit(argv[1])).arg(side);
        if (!DrawIcon(side).save(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
