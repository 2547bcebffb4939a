/*
 * Feeds readTextAnswer fixed documents and compares the outcome with either the text or the
 * reason. The cases cover typed, untyped and empty strings, a fault, a non-text value, a missing
 * value, a foreign document, nesting far past the depth limit, parser errors and a text longer
 * than one feed piece. A cancel made beforehand and a body cut off mid-text are checked
 * separately. No translation is installed, so the reasons are compared in their source wording.
 */
#include "desktop/common/text_call.h"

#include <gtest/gtest.h>

namespace {

TEST(TextAnswer, ReadsTheTextOrSaysWhyNot) {
  const QByteArray head = "<?xml version=\"1.0\"?><methodResponse>";
  QByteArray deep = head + "<params>";
  // This opens 100,000 nested <value> elements that are never closed. The reader must refuse them
  // at the depth limit instead of recursing or reaching the end.
  for (int i = 0; i < 100000; ++i) deep += "<value>";
  struct Case {
    const char* name;
    QByteArray body;
    TextCallResult::Outcome outcome;
    QString text;  // the text, or the reason
  } cases[] = {
      {"typed string",
       head + "<params><param><value><string>2;+;a &amp; b</string></value>"
              "</param></params></methodResponse>",
       TextCallResult::kAnswered, "2;+;a & b"},
      {"untyped value",
       head + "<params><param><value>7;+;x</value></param></params>"
              "</methodResponse>",
       TextCallResult::kAnswered, "7;+;x"},
      {"empty string",
       head + "<params><param><value><string/></value></param></params>"
              "</methodResponse>",
       TextCallResult::kAnswered, ""},
      {"fault",
       head + "<fault><value><struct><member><name>faultCode</name><value><int>4</int>"
              "</value></member><member><name>faultString</name><value><string>no "
              "table</string></value></member></struct></value></fault>"
              "</methodResponse>",
       TextCallResult::kFault, "no table"},
      {"a number, not a text",
       head + "<params><param><value><int>5</int></value></param>"
              "</params></methodResponse>",
       TextCallResult::kUnreadable, "its value is not a text"},
      {"no value", head + "<params></params></methodResponse>", TextCallResult::kUnreadable,
       "it holds no value"},
      {"other document", "<html><body>busy</body></html>", TextCallResult::kUnreadable,
       "it is not an XML-RPC answer"},
      {"100,000 levels deep", deep, TextCallResult::kUnreadable,
       "it is nested deeper than 64 elements (line 1)"},
      // The parser's own full stop is not kept before the line.
      {"mismatched tags", head + "<params></param></params></methodResponse>",
       TextCallResult::kUnreadable, "opening and ending tag mismatch (line 1)"},
      {"an element inside the string",
       head + "<params><param><value><string>a<b/></string></value></param></params>"
              "</methodResponse>",
       TextCallResult::kUnreadable, "expected character data (line 1)"},
      // Read a piece at a time: a text longer than a piece is whole.
      {"a text of 3 MiB",
       head + "<params><param><value><string>" + QByteArray(3 << 20, 'x') +
           "</string></value></param></params></methodResponse>",
       TextCallResult::kAnswered, QString(3 << 20, 'x')},
  };
  // The expected string is compared with `text` for answered cases and with `detail` for all the
  // others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextCallResult result = readTextAnswer(c.body);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ((c.outcome == TextCallResult::kAnswered ? result.text : result.detail).toStdString(),
              c.text.toStdString());
  }
  // Cancelled meanwhile: it says so, and reads no further.
  TextCallCancel cancel;
  // The cancel is made before the call, so the reader stops before its first token.
  cancel.cancel();
  EXPECT_EQ(readTextAnswer(cases[0].body, &cancel).outcome, TextCallResult::kCancelled);
  // Cut short: the reader's own reason, with the line.
  const TextCallResult cut = readTextAnswer(head + "<params><param><value><string>2;+;");
  EXPECT_EQ(cut.outcome, TextCallResult::kUnreadable);
  EXPECT_TRUE(cut.detail.endsWith("(line 1)")) << cut.detail.toStdString();
}

}  // namespace
