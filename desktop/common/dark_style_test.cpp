/*
 * Tests DarkStyle within one application. The suite registers the resources, sets an 8-point font
 * and installs a DarkStyle once, and each test then checks what that left behind: the palette, the
 * font and sheet, how disabled widgets render, and that separate styles share one Fusion base.
 * Rendering is judged by grabbing widgets into images and looking for exact colours.
 */
#include "desktop/common/dark_style.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

// The most frequent colour of an image: the background of a plain widget.
QRgb dominant(const QImage& image) {
  QHash<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y) {
    // Alpha is forced to full so equal colours count together whatever alpha the grab yields.
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
  }
  QRgb best = 0;
  int most = -1;
  // On a tie, whichever colour the hash yields first wins.
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it.value() > most) {
      most = it.value();
      best = it.key();
    }
  }
  return best;
}

bool contains(const QImage& image, QRgb colour) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if ((image.pixel(x, y) | 0xff000000u) == colour) return true;
    }
  }
  return false;
}

class DarkStyleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    resources_ = new DarkStyleResources;
    QFont font = QApplication::font();
    // Set to 8 points before the style is installed, so the one point the polish adds gives the 9
    // that the font test expects.
    font.setPointSize(8);
    QApplication::setFont(font);
    // The application owns the installed style from here on, so the suite never deletes it.
    QApplication::setStyle(new DarkStyle);
  }
  static void TearDownTestSuite() {
    delete resources_;
    resources_ = nullptr;
  }
  static DarkStyleResources* resources_;
};
DarkStyleResources* DarkStyleTest::resources_ = nullptr;

TEST_F(DarkStyleTest, ThePaletteIsTheDarkOne) {
  // Active and Inactive rows come from colours set for all groups. Disabled rows check the greys
  // set only for that group; for example, Highlight is 42,130,218 when active but 80,80,80 when
  // disabled.
  const QPalette palette = QApplication::palette();
  struct Case {
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
    QColor colour;
  } cases[] = {
      {QPalette::Active, QPalette::Window, {53, 53, 53}},
      {QPalette::Inactive, QPalette::WindowText, {255, 255, 255}},
      {QPalette::Disabled, QPalette::WindowText, {127, 127, 127}},
      {QPalette::Active, QPalette::Base, {42, 42, 42}},
      {QPalette::Active, QPalette::AlternateBase, {66, 66, 66}},
      {QPalette::Active, QPalette::ToolTipText, {53, 53, 53}},
      {QPalette::Active, QPalette::Dark, {35, 35, 35}},
      {QPalette::Active, QPalette::Shadow, {20, 20, 20}},
      {QPalette::Active, QPalette::BrightText, {255, 0, 0}},
      {QPalette::Active, QPalette::Link, {42, 130, 218}},
      {QPalette::Active, QPalette::Highlight, {42, 130, 218}},
      {QPalette::Disabled, QPalette::Highlight, {80, 80, 80}},
      {QPalette::Disabled, QPalette::HighlightedText, {127, 127, 127}},
      {QPalette::Disabled, QPalette::ButtonText, {127, 127, 127}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QString("%1/%2").arg(c.group).arg(c.role).toStdString());
    EXPECT_EQ(palette.color(c.group, c.role), c.colour);
  }
}

TEST_F(DarkStyleTest, FontOnePointLargerSheetAndImagesThere) {
  // 8 plus the one point from polish gives 9; a second polish of the application would give 10.
  EXPECT_EQ(QApplication::font().pointSize(), 9);
  EXPECT_TRUE(qApp->styleSheet().contains("QToolTip"));
  const QStringList images = QDir(":/darkstyle").entryList({"*.png"});
  EXPECT_EQ(images.size(), 25);
  EXPECT_TRUE(images.contains("icon_checkbox_indeterminate_disabled.png"));
  EXPECT_FALSE(QImage(":/darkstyle/icon_radiobutton_checked.png").isNull());
}

TEST_F(DarkStyleTest, DisabledButtonsAndSelectionsAreGrey) {
  QPushButton button("Disabled button");
  button.setEnabled(false);
  button.resize(200, 40);
  const QImage shot = button.grab().toImage();
  // Fusion shades the button face a little lighter than the Button colour.
  const QRgb face = dominant(shot);
  // Equal red and blue between 53 and 80 accept a grey face within Fusion's lighter shading of
  // Button.
  EXPECT_EQ(qRed(face), qBlue(face));
  EXPECT_GE(qRed(face), 53);
  EXPECT_LE(qRed(face), 80);
  // 127 grey is the disabled ButtonText, found in the button's label.
  EXPECT_TRUE(contains(shot, qRgb(127, 127, 127)));

  QListWidget list;
  list.addItem("one");
  list.setCurrentRow(0);
  list.setEnabled(false);
  list.resize(200, 80);
  const QImage listShot = list.grab().toImage();
  // 80 grey is the disabled Highlight behind the selected row.
  EXPECT_TRUE(contains(listShot, qRgb(80, 80, 80)));
}

TEST_F(DarkStyleTest, WidgetSheetOverridesThatWidgetOnly) {
  QLabel green(" running ");
  green.setStyleSheet("QLabel { background-color : green;}");
  green.setAutoFillBackground(true);
  green.resize(100, 30);
  QLabel plain(" plain ");
  plain.resize(100, 30);
  // The label's own sheet paints it green, 0,128,0, while the plain label beside it keeps the dark
  // Window colour 53,53,53.
  EXPECT_EQ(dominant(green.grab().toImage()), qRgb(0, 128, 0));
  EXPECT_EQ(dominant(plain.grab().toImage()), qRgb(53, 53, 53));
}

TEST_F(DarkStyleTest, StylesShareOneFusionAndOutliveEachOther) {
  auto* first = new DarkStyle;
  auto* second = new DarkStyle;
  EXPECT_EQ(first->baseStyle(), second->baseStyle());
  EXPECT_EQ(first->baseStyle()->objectName().toLower(), QStringLiteral("fusion"));
  // The constructor unparents the shared Fusion, so deleting one proxy leaves it alive, and the
  // other still answers pixelMetric.
  delete first;
  ASSERT_NE(second->baseStyle(), nullptr);
  EXPECT_GT(second->pixelMetric(QStyle::PM_ButtonMargin), 0);
  delete second;
  EXPECT_NE(DarkStyle::baseFusionStyle(), nullptr);
}

}  // namespace
