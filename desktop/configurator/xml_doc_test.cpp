/*
 * Exercises XmlDoc through its public calls only: path reads against small loaded documents,
 * refusal of malformed, too deep or too long text, and a document built through ensurePath and
 * XmlNode edits, then saved. The read cases follow the path rules set out in xml_doc.h.
 */
#include "desktop/configurator/xml_doc.h"

#include <gtest/gtest.h>

namespace {

// Each case loads a fresh document, and SCOPED_TRACE names the failing one.
TEST(XmlDoc, ReadsTextAtAPathOrTheDefault) {
  struct Case {
    const char* name;
    const char* xml;
    const char* path;
    const char* expected;
  } cases[] = {
      {"text", "<Camera><Model>X</Model></Camera>", "/Camera/Model", "X"},
      {"empty element", "<Camera><Model/></Camera>", "/Camera/Model", "default"},
      {"element first", "<Camera><Model><a/>tail</Model></Camera>", "/Camera/Model", ""},
      {"no leading slash", "<Camera><Model>X</Model></Camera>", "Camera/Model", "default"},
      {"first of two", "<Camera><Model>1</Model><Model>2</Model></Camera>", "/Camera/Model", "1"},
      {"cdata", "<Camera><Model><![CDATA[a<b]]></Model></Camera>", "/Camera/Model", "a<b"},
      {"any name", "<Camera><Other>Y</Other></Camera>", "/Camera/", "Y"},
      {"missing", "<Camera/>", "/Camera/RecordParams/RequiredFPS", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XmlDoc doc;
    ASSERT_TRUE(doc.loadFromString(QString::fromUtf8(c.xml)));
    EXPECT_EQ(doc.readText(QString::fromUtf8(c.path), "default").toStdString(), c.expected);
  }
  // The root is Model, and "Camera/Model" splits into "Camera" and "Model". The first item is
  // skipped, so the lookup takes the document's first child named Model, which is the root.
  XmlDoc model;
  ASSERT_TRUE(model.loadFromString("<Model>Z</Model>"));
  EXPECT_EQ(model.readText("Camera/Model", "d"), QStringLiteral("Z"));  // the first name is lost
}

TEST(XmlDoc, RefusesTextThatIsNotWellFormed) {
  XmlDoc doc;
  EXPECT_FALSE(doc.loadFromString("<Camera><Model>X</Camera>"));
  EXPECT_FALSE(XmlDoc::isWellFormed("<Camera>"));
  EXPECT_TRUE(XmlDoc::isWellFormed("<Camera/>"));
}

// For example, nested(2) gives "<Camera><Camera></Camera></Camera>", which is two element levels.
QString nested(int depth) {
  return QStringLiteral("<Camera>").repeated(depth) + QStringLiteral("</Camera>").repeated(depth);
}

TEST(XmlDoc, RefusesTooDeepOrTooLongTextBeforeParsingIt) {
  XmlDoc doc;
  // Exactly kMaxDepth levels is still accepted; one more is refused.
  ASSERT_TRUE(doc.loadFromString(nested(XmlDoc::kMaxDepth)));
  EXPECT_TRUE(doc.findElement("/Camera/Camera").isElement());
  // 100,000 levels overflowed the DOM parser's stack.
  EXPECT_FALSE(doc.loadFromString(nested(100000)));
  // A refused load leaves no root element, whether or not the document itself is null.
  EXPECT_TRUE(doc.document().isNull() || doc.document().documentElement().isNull());
  EXPECT_FALSE(doc.loadFromString(nested(XmlDoc::kMaxDepth + 1)));
  const QString padding(XmlDoc::kMaxLength, QLatin1Char(' '));
  EXPECT_TRUE(doc.loadFromString("<Camera/>" + padding.left(XmlDoc::kMaxLength - 9)));
  EXPECT_FALSE(doc.loadFromString("<Camera/>" + padding.left(XmlDoc::kMaxLength - 8)));
}

TEST(XmlDoc, BuildsDocumentsThroughPathsAndNodes) {
  XmlDoc doc;
  ASSERT_TRUE(doc.createDocument("Camera"));
  doc.ensurePath("/Camera/RecordParams/Resolution");
  XmlNode resolution(doc.findElement("/Camera/RecordParams/Resolution"));
  resolution.setText("1920x1080");
  resolution.setAttribute("unit", "px");
  XmlNode params(doc.findElement("/Camera/RecordParams"));
  XmlNode fps;
  ASSERT_TRUE(params.appendChild("RequiredFPS", fps));
  fps.setInt(25);
  fps.setInt(30);  // replaces the first child's value
  EXPECT_EQ(doc.readText("/Camera/RecordParams/RequiredFPS", ""), QStringLiteral("30"));
  EXPECT_EQ(fps.toInt64(), 30);
  EXPECT_EQ(resolution.attribute("unit", ""), QStringLiteral("px"));
  // After the append, RecordParams holds Resolution and RequiredFPS.
  EXPECT_EQ(params.childNodes().size(), 2u);
  // Index 0 is Resolution, the first child created by ensurePath.
  params.removeChild(0);
  EXPECT_EQ(doc.readText("/Camera/RecordParams/Resolution", "gone"), QStringLiteral("gone"));
  QString text;
  doc.saveToString(text);
  EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\""));
  EXPECT_TRUE(text.contains("<RequiredFPS>30</RequiredFPS>"));
}

}  // namespace
