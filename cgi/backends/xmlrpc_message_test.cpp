/*
 * Tests XmlRpcCall and XmlRpcFault without a network: whole request and answer documents are
 * compared as exact text, and single values are checked by encoding or decoding them through
 * helpers. encoded() gives the compact text of the value element of a variant, decoded() parses a
 * fragment and runs it through fromXml, and parsed() runs parseResponse synchronously and collects
 * whichever signal it emits. Most tests are tables of cases that report the case name or the XML
 * when they fail.
 */
#include "cgi/backends/xmlrpc_message.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDomDocument>
#include <QNetworkReply>
#include <QStringList>
#include <QTextStream>
#include <cstring>
#include <optional>

#include "tests/support/qt_message_capture.h"

namespace {

// The "value" element of a variant as compact text; empty when none.
QString encoded(const QVariant& value) {
  // toXml creates the element in the call's own scratch document, so the element stays valid while
  // call exists.
  XmlRpcCall call;
  QDomElement element = call.toXml(value);
  if (element.isNull()) return QString();
  QString text;
  QTextStream stream(&text);
  // An indentation of -1 writes the element on a single line with no newlines, which the expected
  // texts below rely on.
  element.save(stream, -1);
  return text;
}

QVariant decoded(const QString& valueXml) {
  QDomDocument doc;
  // A fragment that fails to parse is reported, and decoding then continues on an empty document.
  EXPECT_TRUE(doc.setContent(valueXml)) << valueXml.toStdString();
  return XmlRpcCall::fromXml(doc.documentElement());
}

struct Outcome {
  // The optionals separate "no signal emitted" from "emitted a null value": aresponse sets value
  // and fault sets code.
  std::optional<QVariant> value;
  std::optional<int> code;
  QString text;
};

Outcome parsed(const QString& response) {
  Outcome outcome;
  auto* call = new XmlRpcCall;
  // The lambdas capture outcome by reference; this works because parseResponse emits
  // synchronously, before parsed returns.
  QObject::connect(call, &XmlRpcCall::aresponse,
                   [&](QVariant& value, QNetworkReply*) { outcome.value = value; });
  QObject::connect(call, &XmlRpcCall::fault, [&](int code, const QString& text, QNetworkReply*) {
    outcome.code = code;
    outcome.text = text;
  });
  call->parseResponse(response, nullptr);
  delete call;  // no event loop runs here to carry out its deleteLater
  return outcome;
}

TEST(XmlRpcMessage, CameraStateRequestIsWrittenLineByLine) {
  XmlRpcCall call;
  QVariantMap sender{{"SenderName", "VRL"}};
  // The exact layout: one blank of indentation per level, every element on its own line, and the
  // declaration first.
  EXPECT_EQ(call.prepareCall("GetCamerasState", {sender}).toStdString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<methodCall>\n"
            " <methodName>GetCamerasState</methodName>\n"
            " <params>\n"
            "  <param>\n"
            "   <value>\n"
            "    <struct>\n"
            "     <member>\n"
            "      <name>SenderName</name>\n"
            "      <value>\n"
            "       <string>VRL</string>\n"
            "      </value>\n"
            "     </member>\n"
            "    </struct>\n"
            "   </value>\n"
            "  </param>\n"
            " </params>\n"
            "</methodCall>\n");
}

TEST(XmlRpcMessage, CallWithoutArgumentsHasEmptyParamsElement) {
  XmlRpcCall call;
  EXPECT_EQ(call.prepareCall("Ping", {}).toStdString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<methodCall>\n"
            " <methodName>Ping</methodName>\n"
            " <params/>\n"
            "</methodCall>\n");
}

TEST(XmlRpcMessage, EmptyTextIsOneLineWithStartAndEndTag) {
  XmlRpcCall call;
  // The empty text node keeps the element as a start tag and end tag on one line, rather than a
  // self-closing tag.
  EXPECT_TRUE(call.prepareCall("M", {QString("")}).contains("    <string></string>\n"));
}

TEST(XmlRpcMessage, ValuesAreEncodedByType) {
  struct Case {
    const char* name;
    QVariant value;
    const char* xml;
  };
  // QVariantMap orders its keys by code point, so "A" (uppercase) comes before "a" and "b"
  // whatever order they were inserted in.
  const QVariantMap unordered{{"b", 1}, {"A", 2}, {"a", 3}};
  // An unsigned int has no case in toXml, so the member keeps its name element but has no value.
  const QVariantMap withUnknown{{"k", QVariant(7u)}};
  // The rows with an empty xml are types that toXml does not accept (unsigned, 64-bit,
  // QStringList, QDate, a null variant); each gives a null element, which encoded() turns into
  // empty text.
  const Case cases[] = {
      {"true", true, "<value><boolean>1</boolean></value>"},
      {"false", false, "<value><boolean>0</boolean></value>"},
      {"negative int", -42, "<value><int>-42</int></value>"},
      {"double 0.1", 0.1, "<value><double>0.1</double></value>"},
      {"double 1e20", 1e20, "<value><double>1e+20</double></value>"},
      {"double 0.00001", 0.00001, "<value><double>1e-05</double></value>"},
      {"double 1/3", 1.0 / 3, "<value><double>0.333333333333333</double></value>"},
      {"escaped text", QString("a < b & c"), "<value><string>a &lt; b &amp; c</string></value>"},
      {"invalid character dropped", QString("a\x01z"), "<value><string>az</string></value>"},
      {"cyrillic", QString::fromUtf8("Ворота"),
       "<value><string>\xD0\x92\xD0\xBE\xD1\x80\xD0\xBE\xD1\x82\xD0\xB0</string></value>"},
      {"bytes", QByteArray("hello"), "<value><base64>aGVsbG8=</base64></value>"},
      {"date-time", QDateTime(QDate(2020, 3, 4), QTime(5, 6, 7)),
       "<value><dateTime.iso8601>20200304T05:06:07</dateTime.iso8601></value>"},
      {"map in key order", unordered,
       "<value><struct><member><name>A</name><value><int>2</int></value></member>"
       "<member><name>a</name><value><int>3</int></value></member>"
       "<member><name>b</name><value><int>1</int></value></member></struct></value>"},
      {"member of unknown type keeps its name", withUnknown,
       "<value><struct><member><name>k</name></member></struct></value>"},
      {"list skips unknown types", QVariantList{1, QVariant(2u), "x"},
       "<value><array><data><value><int>1</int></value>"
       "<value><string>x</string></value></data></array></value>"},
      {"unsigned", QVariant(7u), ""},
      {"64-bit", QVariant(qlonglong(7)), ""},
      {"list of texts", QStringList{"a"}, ""},
      {"date alone", QDate(2020, 3, 4), ""},
      {"null variant", QVariant(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(c.value).toStdString(), c.xml) << c.name;
  }
}

TEST(XmlRpcMessage, UnknownArgTypeGivesEmptyParamAndDebugLine) {
  QtMessageCapture capture;
  XmlRpcCall call;
  const QString text = call.prepareCall("M", {QVariant(7u)});
  // An unknown argument leaves an empty param element and produces exactly one message, the
  // marshal warning.
  EXPECT_TRUE(text.contains("  <param/>\n")) << text.toStdString();
  ASSERT_EQ(capture.messages().size(), 1);
  EXPECT_TRUE(capture.messages()[0].startsWith("Failed to marshal unknown variant type: "));
}

TEST(XmlRpcMessage, ValuesAreDecodedByType) {
  struct Case {
    const char* xml;
    QVariant expected;
  };
  const QDateTime when(QDate(2020, 3, 4), QTime(5, 6, 7));
  // The expected values cover the edge cases: int parsing that fails or overflows gives 0, a
  // double that is not a number gives 0.0, only TRUE or 1 is true, invalid base64 characters are
  // skipped, a wrong date layout gives an invalid QDateTime, and for a duplicate struct key the
  // last one wins.
  const Case cases[] = {
      {"<value>abc</value>", QString("abc")},
      {"<value/>", QString("")},
      {"<value><string>a &lt; b &amp; c</string></value>", QString("a < b & c")},
      {"<value><STRING>up</STRING></value>", QString("up")},
      {"<value><i4> 12 </i4></value>", 12},
      {"<value><int>-7</int></value>", -7},
      {"<value><int>12abc</int></value>", 0},
      {"<value><int>99999999999</int></value>", 0},
      {"<value><double>2.5</double></value>", 2.5},
      {"<value><double>x</double></value>", 0.0},
      {"<value><boolean>TRUE</boolean></value>", true},
      {"<value><boolean>1</boolean></value>", true},
      {"<value><boolean>yes</boolean></value>", false},
      {"<value><boolean>0</boolean></value>", false},
      {"<value><base64>aGVs*bG8=</base64></value>", QByteArray("hello")},
      {"<value><dateTime.iso8601>20200304T05:06:07</dateTime.iso8601></value>", when},
      {"<value><DATETIME>20200304T05:06:07</DATETIME></value>", when},
      {"<value><dateTime.iso8601>2020-03-04</dateTime.iso8601></value>", QDateTime()},
      {"<value><nil/></value>", QVariant()},
      {"<value><i8>5</i8></value>", QVariant()},
      {"<value><array><data><value><int>1</int></value><value>x</value></data></array></value>",
       QVariantList{1, "x"}},
      {"<value><array/></value>", QVariantList{}},
      {"<value><struct><member><name>k</name><value>1</value></member>"
       "<member><name>k</name><value>2</value></member></struct></value>",
       QVariantMap{{"k", "2"}}},
      {"<param><value>1</value></param>", QVariant()},
  };
  for (const Case& c : cases) {
    const QVariant value = decoded(c.xml);
    // The type is compared too, so for example "12" must decode as an int, and the untyped "2" in
    // the struct case must stay a string.
    EXPECT_EQ(value.userType(), c.expected.userType()) << c.xml;
    EXPECT_EQ(value, c.expected) << c.xml;
  }
}

TEST(XmlRpcMessage, UnknownTypeNameIsNullWithOneDebugLine) {
  QtMessageCapture capture;
  EXPECT_FALSE(decoded("<value><i8>5</i8></value>").isValid());
  // The message names the type in lowercase, exactly as decodeTyped compared it.
  EXPECT_EQ(capture.messages(), QStringList{"Cannot demarshal unknown type i8"});
}

TEST(XmlRpcMessage, AnswersGiveOneValueOrOneFault) {
  struct Case {
    const char* name;
    const char* response;
    std::optional<QVariant> value;
    std::optional<int> code;
    const char* textStart;
  };
  // "first of two values" shows that only the first param is used; "fault without code" gives code
  // 0; "root name not tested" shows that any root element is accepted as long as its first child
  // is params.
  const Case cases[] = {
      {"one value",
       "<methodResponse><params><param><value>a</value></param></params>"
       "</methodResponse>",
       QVariant("a"),
       {},
       ""},
      {"first of two values",
       "<methodResponse><params><param><value>a</value></param>"
       "<param><value>b</value></param></params></methodResponse>",
       QVariant("a"),
       {},
       ""},
      {"no param", "<methodResponse><params/></methodResponse>", QVariant(), {}, ""},
      {"fault",
       "<methodResponse><fault><value><struct><member><name>faultCode</name>"
       "<value><int>4</int></value></member><member><name>faultString</name>"
       "<value><string>busy</string></value></member></struct></value></fault></methodResponse>",
       {},
       4,
       "busy"},
      {"fault without code",
       "<methodResponse><fault><value><struct><member><name>faultString</name>"
       "<value>busy</value></member></struct></value></fault></methodResponse>",
       {},
       0,
       "busy"},
      {"root name not tested",
       "<anything><params><param><value><int>3</int></value></param>"
       "</params></anything>",
       QVariant(3),
       {},
       ""},
      {"neither params nor fault",
       "<methodResponse><result/></methodResponse>",
       {},
       -32600,
       "parse error: invalid xml-rpc. not conforming to spec."},
      {"not well-formed",
       "<methodResponse><params>",
       {},
       -32700,
       "parse error: response not well formed at line 1: "},
      {"empty", "", {}, -32700, "parse error: response not well formed at line "},
  };
  for (const Case& c : cases) {
    const Outcome outcome = parsed(c.response);
    EXPECT_EQ(outcome.value.has_value(), c.value.has_value()) << c.name;
    if (c.value && outcome.value) {
      EXPECT_EQ(*outcome.value, *c.value) << c.name;
      EXPECT_EQ(outcome.value->isValid(), c.value->isValid()) << c.name;
    }
    EXPECT_EQ(outcome.code, c.code) << c.name;
    // Only the start of the text is compared, because the parser's own message and line number
    // follow it.
    EXPECT_EQ(outcome.text.left(int(strlen(c.textStart))).toStdString(), c.textStart) << c.name;
  }
}

// An answer of `levels` structs, each the single member "m" of the one
// above; the innermost value is the text "x".
QString nestedStructAnswer(int levels) {
  QString text = QStringLiteral("<methodResponse><params><param><value>");
  // Each level adds three elements (struct, member and value) below the four outer ones, and the
  // whole answer is on one line.
  for (int i = 0; i < levels; ++i) text += QStringLiteral("<struct><member><name>m</name><value>");
  text += QStringLiteral("x");
  for (int i = 0; i < levels; ++i) text += QStringLiteral("</value></member></struct>");
  return text + QStringLiteral("</value></param></params></methodResponse>");
}

TEST(XmlRpcMessage, NestingDeeperThanTheBoundIsAFault) {
  // 20 levels put the innermost value at depth 64, the bound.
  const Outcome deepest = parsed(nestedStructAnswer(20));
  ASSERT_TRUE(deepest.value.has_value()) << deepest.text.toStdString();
  QVariant inner = *deepest.value;
  // Unwraps the twenty single-member maps, one "m" at a time, to reach the innermost text.
  for (int i = 0; i < 20; ++i) inner = inner.toMap().value(QStringLiteral("m"));
  EXPECT_EQ(inner, QVariant(QStringLiteral("x")));

  // One level more, and a hostile answer that used to exhaust the stack.
  for (int levels : {21, 10000}) {
    SCOPED_TRACE(levels);
    const Outcome outcome = parsed(nestedStructAnswer(levels));
    EXPECT_FALSE(outcome.value.has_value());
    EXPECT_EQ(outcome.code, kXmlRpcParseError);
    EXPECT_EQ(outcome.text, "parse error: response nested deeper than 64 elements at line 1");
  }
}

TEST(XmlRpcMessage, FaultDocumentCarriesCodeAndText) {
  // faultCode is written before faultString because the map sorts its keys.
  EXPECT_EQ(XmlRpcFault(-32300, "Connection refused").toString().toStdString(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<methodResponse>\n"
            " <fault>\n"
            "  <value>\n"
            "   <struct>\n"
            "    <member>\n"
            "     <name>faultCode</name>\n"
            "     <value>\n"
            "      <int>-32300</int>\n"
            "     </value>\n"
            "    </member>\n"
            "    <member>\n"
            "     <name>faultString</name>\n"
            "     <value>\n"
            "      <string>Connection refused</string>\n"
            "     </value>\n"
            "    </member>\n"
            "   </struct>\n"
            "  </value>\n"
            " </fault>\n"
            "</methodResponse>\n");
  // Round trip: the "<" in the text is escaped when written and decoded again by parseResponse.
  const Outcome outcome = parsed(XmlRpcFault(7, "a < b").toString());
  EXPECT_EQ(outcome.code, 7);
  EXPECT_EQ(outcome.text, "a < b");
}

TEST(XmlRpcMessage, ResponseDocumentRoundTripsValues) {
  XmlRpcCall call;
  const QVariantMap value{{"sql", "SELECT 1 WHERE a < 2 & b"}, {"n", 5}};
  // The map goes through prepareResponse and parseResponse and comes back equal, "<" and "&"
  // included; a null value gives an empty params element.
  EXPECT_EQ(parsed(call.prepareResponse(value)).value, QVariant(value));
  EXPECT_TRUE(call.prepareResponse(QVariant()).contains(" <params/>\n"));
}

}  // namespace
