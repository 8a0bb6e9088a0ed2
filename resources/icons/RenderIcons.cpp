// Build tool: renders the program's PNG icons from the table icons.txt into a folder, each at the
// size the table gives, 8-bit RGBA. Pictures from the icon theme are shrunk or grown with Qt's
// smooth scaling into the square less a transparent margin: the margin is what the program trims
// from 96- and 192-pixel icons shown at 16 pixels, so trimming removes nothing of the picture.
// The program's own icon is drawn here.
//
//   qv_render_icons <icons.txt> <theme folder> <output folder>

#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

namespace {

/// The margin the program trims: width / 32 for the database images ("Base..."), else / 16.
int MarginFor(const QString& name, int size) { return name.startsWith("Base") ? size / 32 : size / 16; }

QImage ThemeIcon(const QString& path, const QString& name, int size) {
    QImage picture(path);
    if (picture.isNull()) return {};
    picture = picture.convertToFormat(QImage::Format_ARGB32);
    const int margin = MarginFor(name, size);
    const int inner = size - 2 * margin;
    const QImage scaled = picture.scaled(inner, inner, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage out(size, size, QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.drawImage((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
    return out;
}

/// A white padlock on a rounded blue square, drawn at 256 units and scaled to size.
QImage MainIcon(int size) {
    QImage out(size, size, QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);

    QLinearGradient background(0, 8, 0, 248);
    background.setColorAt(0, QColor(0x3d, 0x8b, 0xd9));
    background.setColorAt(1, QColor(0x1c, 0x4f, 0x8f));
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(QRectF(8, 8, 240, 240), 52, 52);

    // Shackle: a thick arc above the body.
    QPen shackle(QColor(0xf2, 0xf5, 0xf8), 24, Qt::SolidLine, Qt::FlatCap);
    p.setPen(shackle);
    p.setBrush(Qt::NoBrush);
    QPainterPath arc;
    arc.moveTo(88, 124);
    arc.lineTo(88, 96);
    arc.arcTo(QRectF(88, 56, 80, 80), 180, -180);
    arc.lineTo(168, 124);
    p.drawPath(arc);

    // Body.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xff, 0xff));
    p.drawRoundedRect(QRectF(60, 116, 136, 100), 16, 16);

    // Keyhole in the background's colour.
    p.setBrush(QColor(0x24, 0x5e, 0xa3));
    p.drawEllipse(QPointF(128, 154), 15, 15);
    QPainterPath slot;
    slot.moveTo(121, 160);
    slot.lineTo(135, 160);
    slot.lineTo(139, 190);
    slot.lineTo(117, 190);
    slot.closeSubpath();
    p.drawPath(slot);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <icons.txt> <theme folder> <output folder>\n", argv[0]);
        return 2;
    }
    QFile table(QString::fromLocal8Bit(argv[1]));
    if (!table.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const QString theme = QString::fromLocal8Bit(argv[2]);
    const QString output = QString::fromLocal8Bit(argv[3]);
    QTextStream lines(&table);
    int failures = 0;
    while (!lines.atEnd()) {
        const QString line = lines.readLine().trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        const QStringList fields = line.split(' ', Qt::SkipEmptyParts);
        if (fields.size() != 3) {
            std::fprintf(stderr, "bad line: %s\n", qPrintable(line));
            ++failures;
            continue;
        }
        const QString& name = fields[0];
        const int size = fields[2].toInt();
        const QImage icon = fields[1] == "@MainIcon" ? MainIcon(size) : ThemeIcon(theme + '/' + fields[1], name, size);
        if (icon.isNull() || !icon.save(output + '/' + name + ".png", "PNG")) {
            std::fprintf(stderr, "cannot render %s from %s\n", qPrintable(name), qPrintable(fields[1]));
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
