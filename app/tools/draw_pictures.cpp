// Draws the window's pictures (banner and icon) as PNG files. Run by hand
// when the artwork changes; the results are kept in resources/window/.
//   draw_pictures <output folder>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace {

// A shield with a magnifying glass: the scanner's mark, used by both pictures.
void DrawMark(QPainter& p, const QRectF& box) {
  const qreal w = box.width();
  const qreal h = box.height();
  QPainterPath shield;
  // The outline runs clockwise from the top centre, and each curve starts where the last one
  // ended. The fourth ends on the starting point, so the shield closes without a seam. Points are
  // fractions of the box, which lets one shape serve both picture sizes.
  shield.moveTo(box.left() + w * 0.5, box.top());
  shield.cubicTo(box.left() + w * 0.72, box.top() + h * 0.1, box.left() + w * 0.9, box.top() + h * 0.1, box.right(),
                 box.top() + h * 0.12);
  shield.cubicTo(box.right(), box.top() + h * 0.62, box.left() + w * 0.78, box.top() + h * 0.86, box.left() + w * 0.5,
                 box.bottom());
  shield.cubicTo(box.left() + w * 0.22, box.top() + h * 0.86, box.left(), box.top() + h * 0.62, box.left(),
                 box.top() + h * 0.12);
  shield.cubicTo(box.left() + w * 0.1, box.top() + h * 0.1, box.left() + w * 0.28, box.top() + h * 0.1,
                 box.left() + w * 0.5, box.top());
  QLinearGradient fill(box.topLeft(), box.bottomRight());
  fill.setColorAt(0, QColor(0x3d, 0x9b, 0x6a));
  fill.setColorAt(1, QColor(0x1f, 0x5e, 0x3f));
  p.setPen(QPen(QColor(0xf4, 0xf8, 0xf5), w * 0.04));
  p.setBrush(fill);
  p.drawPath(shield);

  const QPointF lens(box.left() + w * 0.45, box.top() + h * 0.42);
  const qreal r = w * 0.2;
  p.setPen(QPen(Qt::white, w * 0.07, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(QColor(255, 255, 255, 40));
  p.drawEllipse(lens, r, r);
  // The handle starts at 0.72 r on both axes, about 1.02 r from the centre, so it meets the ring
  // and does not cross the glass.
  p.drawLine(lens + QPointF(r * 0.72, r * 0.72), lens + QPointF(r * 1.7, r * 1.7));
}

QImage DrawBanner() {
  QImage image(600, 105, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 600, 105);
  sky.setColorAt(0, QColor(0x12, 0x3a, 0x5c));
  sky.setColorAt(0.6, QColor(0x1d, 0x5f, 0x8a));
  sky.setColorAt(1, QColor(0x2f, 0x86, 0xa8));
  // This covers every pixel, so the banner needs no clearing first, although a new QImage starts
  // with undefined contents.
  p.fillRect(image.rect(), sky);

  // A faint grid of "code lines" behind the title.
  p.setPen(Qt::NoPen);
  for (int row = 0; row < 9; ++row) {
    for (int col = 0; col < 12; ++col) {
      // The remainders vary the bars without randomness, so each run draws the same picture. Row
      // 1, column 2 gives 33 % 5 = 3, hence a width of 14 + 27 = 41. Columns are 30 apart, so such
      // a bar overlaps its neighbour.
      const int width = 14 + ((row * 7 + col * 13) % 5) * 9;
      p.setBrush(QColor(255, 255, 255, 14 + ((row + col) % 3) * 6));
      p.drawRoundedRect(QRectF(250 + col * 30 + (row % 2) * 8, 10 + row * 10, width, 4), 2, 2);
    }
  }
  QRadialGradient glow(QPointF(70, 52), 70);
  glow.setColorAt(0, QColor(255, 255, 255, 60));
  glow.setColorAt(1, QColor(255, 255, 255, 0));
  p.setBrush(glow);
  p.drawEllipse(QPointF(70, 52), 70, 70);
  // DrawMark leaves its own pen and brush in the painter, so the text below has to set its pen
  // again.
  DrawMark(p, QRectF(38, 18, 64, 74));

  QFont title(QStringLiteral("DejaVu Sans"));
  title.setPixelSize(38);
  title.setBold(true);
  p.setFont(title);
  p.setPen(Qt::white);
  p.drawText(QPointF(120, 62), QStringLiteral("Vestrel"));
  QFont subtitle(QStringLiteral("Noto Sans CJK SC"));
  subtitle.setPixelSize(15);
  p.setFont(subtitle);
  p.setPen(QColor(0xd8, 0xea, 0xf2));
  p.drawText(QPointF(123, 86), QStringLiteral("网站木马后门查杀"));
  return image;
}

QImage DrawIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // The shield leaves the corners uncovered, and without this fill they would hold undefined
  // pixels.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  DrawMark(p, QRectF(size * 0.08, size * 0.04, size * 0.84, size * 0.92));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  // Drawing text needs the font system, which exists only once the application object does.
  QGuiApplication app(argc, argv);
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  // A failed banner save skips the icon, and either failure gives exit code 1.
  const bool ok = DrawBanner().save(folder + QStringLiteral("/banner.png")) &&
                  DrawIcon(64).save(folder + QStringLiteral("/icon.png"));
  return ok ? 0 : 1;
}
