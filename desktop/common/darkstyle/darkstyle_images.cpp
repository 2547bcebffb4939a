// Draws the dark style's images and writes its resource list.
//
//   darkstyle_images OUTPUT_FOLDER STYLE_SHEET
//
// Writes the 25 PNG images the style sheet names, a copy of the style sheet
// and darkstyle.qrc (prefix "/darkstyle") into OUTPUT_FOLDER. The images
// are drawn here rather than kept as binary files: 18 x 18 indicators,
// tree branch lines and small title-bar and arrow icons in the style's
// greys, with the highlight colour for pressed states.
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTextStream>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

const QColor kLine(200, 200, 200);
const QColor kPressedLine(42, 130, 218);
const QColor kDisabledLine(100, 100, 100);
const QColor kFill(42, 42, 42);
const QColor kBranch(127, 127, 127);

enum class Look { kNormal, kPressed, kDisabled };

QColor lineOf(Look look) {
  return look == Look::kPressed ? kPressedLine : look == Look::kDisabled ? kDisabledLine : kLine;
}

using Draw = std::function<void(QPainter&)>;

struct Image {
  QString name;
  int width;
  int height;
  Draw draw;
};

void checkBox(QPainter& p, Look look, int mark) {
  p.setPen(QPen(lineOf(look), 1));
  p.setBrush(kFill);
  p.drawRoundedRect(QRectF(2.5, 2.5, 13, 13), 2, 2);
  p.setPen(QPen(lineOf(look), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  if (mark == 1) p.drawPolyline(QPolygonF({{5.5, 9.0}, {8.0, 11.5}, {12.5, 6.0}}));
  if (mark == 2) p.drawLine(QPointF(6, 9), QPointF(12, 9));
}

void radioButton(QPainter& p, Look look, bool checked) {
  p.setPen(QPen(lineOf(look), 1));
  p.setBrush(kFill);
  p.drawEllipse(QRectF(2.5, 2.5, 13, 13));
  if (checked) {
    p.setPen(Qt::NoPen);
    p.setBrush(lineOf(look));
    p.drawEllipse(QRectF(6, 6, 6, 6));
  }
}

void triangle(QPainter& p, const QColor& colour, QPolygonF points) {
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawPolygon(points);
}

std::vector<Image> images() {
  std::vector<Image> list;
  const struct {
    const char* suffix;
    Look look;
  } looks[] = {{"", Look::kNormal}, {"_pressed", Look::kPressed}, {"_disabled", Look::kDisabled}};
  const struct {
    const char* state;
    int mark;
  } checks[] = {{"checked", 1}, {"unchecked", 0}, {"indeterminate", 2}};
  for (const auto& check : checks) {
    for (const auto& look : looks) {
      list.push_back({QStringLiteral("icon_checkbox_%1%2").arg(check.state, look.suffix), 18, 18,
                      [check, look](QPainter& p) { checkBox(p, look.look, check.mark); }});
    }
  }
  for (bool checked : {true, false}) {
    for (const auto& look : looks) {
      list.push_back({QStringLiteral("icon_radiobutton_%1%2")
                          .arg(checked ? "checked" : "unchecked", look.suffix),
                      18, 18, [checked, look](QPainter& p) { radioButton(p, look.look, checked); }});
    }
  }
  const QPen branchPen(kBranch, 1);
  list.push_back({"icon_branch_closed", 10, 10,
                  [](QPainter& p) { triangle(p, kLine, QPolygonF({{3, 1}, {8, 5}, {3, 9}})); }});
  list.push_back({"icon_branch_open", 10, 10,
                  [](QPainter& p) { triangle(p, kLine, QPolygonF({{1, 3}, {9, 3}, {5, 8}})); }});
  list.push_back({"icon_vline", 20, 20, [branchPen](QPainter& p) {
                    p.setPen(branchPen);
                    p.drawLine(QPointF(9.5, 0), QPointF(9.5, 20));
                  }});
  list.push_back({"icon_branch_more", 20, 20, [branchPen](QPainter& p) {
                    p.setPen(branchPen);
                    p.drawLine(QPointF(9.5, 0), QPointF(9.5, 20));
                    p.drawLine(QPointF(9.5, 9.5), QPointF(20, 9.5));
                  }});
  list.push_back({"icon_branch_end", 20, 20, [branchPen](QPainter& p) {
                    p.setPen(branchPen);
                    p.drawLine(QPointF(9.5, 0), QPointF(9.5, 9.5));
                    p.drawLine(QPointF(9.5, 9.5), QPointF(20, 9.5));
                  }});
  list.push_back({"icon_close", 16, 16, [](QPainter& p) {
                    p.setPen(QPen(kLine, 2, Qt::SolidLine, Qt::RoundCap));
                    p.drawLine(QPointF(4, 4), QPointF(12, 12));
                    p.drawLine(QPointF(12, 4), QPointF(4, 12));
                  }});
  list.push_back({"icon_restore", 16, 16, [](QPainter& p) {
                    p.setPen(QPen(kLine, 1));
                    p.drawRect(QRectF(5.5, 2.5, 8, 8));
                    p.setBrush(kFill);
                    p.drawRect(QRectF(2.5, 5.5, 8, 8));
                  }});
  list.push_back({"icon_undock", 16, 16, [](QPainter& p) {
                    p.setPen(QPen(kLine, 1));
                    p.drawRect(QRectF(2.5, 4.5, 9, 9));
                    p.drawLine(QPointF(7, 9), QPointF(13.5, 2.5));
                    p.drawLine(QPointF(9, 2.5), QPointF(13.5, 2.5));
                    p.drawLine(QPointF(13.5, 2.5), QPointF(13.5, 7));
                  }});
  list.push_back({"down_arrow", 10, 10,
                  [](QPainter& p) { triangle(p, kLine, QPolygonF({{1, 3}, {9, 3}, {5, 8}})); }});
  list.push_back({"down_arrow_disabled", 10, 10, [](QPainter& p) {
                    triangle(p, kDisabledLine, QPolygonF({{1, 3}, {9, 3}, {5, 8}}));
                  }});
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: darkstyle_images OUTPUT_FOLDER STYLE_SHEET\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  QFile qrc(folder + "/darkstyle.qrc");
  if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
  QTextStream list(&qrc);
  list << "<RCC>\n  <qresource prefix=\"/darkstyle\">\n    <file>darkstyle.qss</file>\n";
  for (const Image& image : images()) {
    QImage canvas(image.width, image.height, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    image.draw(painter);
    painter.end();
    if (!canvas.save(folder + "/" + image.name + ".png", "PNG")) return 1;
    list << "    <file>" << image.name << ".png</file>\n";
  }
  list << "  </qresource>\n</RCC>\n";
  QFile::remove(folder + "/darkstyle.qss");
  return QFile::copy(QString::fromLocal8Bit(argv[2]), folder + "/darkstyle.qss") ? 0 : 1;
}
