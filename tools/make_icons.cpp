// Draws the Zelvo MCP artwork: icons/icon.png (256 px), icons/icon.ico (PNG entries of 16, 24, 32,
// 48, 64 and 128 px) and frontend/logo.png (128 px). Vector shapes only (no fonts), so the output is
// the same on every run.
//
//   make_icons SOURCE_DIR
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

static QImage draw(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.scale(size / 64.0, size / 64.0);

  // Tile: a rounded square with a warm-to-cool diagonal gradient.
  QLinearGradient bg(4, 4, 60, 60);
  bg.setColorAt(0.0, QColor(255, 122, 41));   // orange
  bg.setColorAt(0.5, QColor(236, 38, 120));   // magenta
  bg.setColorAt(1.0, QColor(86, 60, 232));    // violet
  QPainterPath tile;
  tile.addRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  p.fillPath(tile, bg);

  // A soft highlight in the upper left corner.
  QRadialGradient glow(18, 14, 30);
  glow.setColorAt(0.0, QColor(255, 255, 255, 90));
  glow.setColorAt(1.0, QColor(255, 255, 255, 0));
  p.fillPath(tile, glow);

  // The letter Z as a polygon.
  QPainterPath z;
  z.moveTo(16, 15);
  z.lineTo(48, 15);
  z.lineTo(48, 22);
  z.lineTo(27, 42);
  z.lineTo(48, 42);
  z.lineTo(48, 49);
  z.lineTo(16, 49);
  z.lineTo(16, 42);
  z.lineTo(37, 22);
  z.lineTo(16, 22);
  z.closeSubpath();
  p.fillPath(z, QColor(255, 255, 255));

  // A green "connected" dot in the lower right corner.
  p.setPen(QPen(QColor(255, 255, 255), 2.5));
  p.setBrush(QColor(46, 204, 113));
  p.drawEllipse(QPointF(50, 50), 7, 7);
  p.end();
  return img.convertToFormat(QImage::Format_ARGB32);
}

static QByteArray png_bytes(const QImage& img) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes;
}

static bool write_file(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  return f.write(bytes) == bytes.size();
}

static void put16(QByteArray& b, int v) {
  b.append(char(v & 0xff));
  b.append(char((v >> 8) & 0xff));
}
static void put32(QByteArray& b, quint32 v) {
  put16(b, int(v & 0xffff));
  put16(b, int(v >> 16));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_icons SOURCE_DIR\n");
    return 2;
  }
  const QString root = QString::fromLocal8Bit(argv[1]);
  const int sizes[] = {16, 24, 32, 48, 64, 128};
  QList<QByteArray> images;
  for (int s : sizes) images.append(png_bytes(draw(s)));

  QByteArray ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, int(images.size()));
  quint32 offset = 6 + 16 * quint32(images.size());
  for (int i = 0; i < images.size(); ++i) {
    ico.append(char(sizes[i]));  // width
    ico.append(char(sizes[i]));  // height
    ico.append(char(0));         // palette
    ico.append(char(0));         // reserved
    put16(ico, 1);               // planes
    put16(ico, 32);              // bits per pixel
    put32(ico, quint32(images[i].size()));
    put32(ico, offset);
    offset += quint32(images[i].size());
  }
  for (const auto& img : images) ico.append(img);

  bool ok = write_file(root + "/icons/icon.ico", ico) && write_file(root + "/icons/icon.png", png_bytes(draw(256))) &&
            write_file(root + "/frontend/logo.png", png_bytes(draw(128)));
  if (!ok) std::fprintf(stderr, "make_icons: cannot write under %s\n", argv[1]);
  return ok ? 0 : 1;
}
