/*
 * Tests the XQuery helpers on a small settings document. It checks plain and base64 reads,
 * line-feed removal, and what reaches the request report and the Qt message log on failure.
 */
#include "cgi/backends/xml_query.h"

#include <gtest/gtest.h>

#include "tests/support/qt_message_capture.h"
#include "cgi/request_report.h"

namespace {

// MediaUri holds an &amp; entity and the account fields are base64, so both read paths and the
// entity handling are exercised.
const char kSettings[] =
    "<Camera><ONVIF><Profiles><Record><MediaUri>rtsp://10.0.0.5/main?a=1&amp;b=2</MediaUri>"
    "</Record></Profiles></ONVIF><SpecialAccount><UserName>YWRtaW4=</UserName>"
    "<Password>0L/QsNGA0L7Qu9GM</Password></SpecialAccount></Camera>";

class XmlQueryTest : public ::testing::Test {
 protected:
  // RequestReport is a process-wide instance; resetting it around each test keeps one test's
  // errors out of another's checks.
  void SetUp() override { RequestReport::resetForTesting(); }
  void TearDown() override { RequestReport::resetForTesting(); }
};

TEST_F(XmlQueryTest, QueriesReadTextsAndDecodeBase64) {
  struct Case {
    const char* path;
    bool base64;
    QString value;
  };
  const Case cases[] = {
      {"/Camera/ONVIF/Profiles/Record/MediaUri", false, "rtsp://10.0.0.5/main?a=1&b=2"},
      {"/Camera/RecordParams/VideoRequest", false, ""},
      {"/Camera/SpecialAccount/UserName", true, "admin"},
      {"/Camera/SpecialAccount/Password", true, QString::fromUtf8("пароль")},
  };
  for (const Case& c : cases) {
    const QString value =
        c.base64 ? xmlQueryBase64(kSettings, c.path) : xmlQueryString(kSettings, c.path);
    EXPECT_EQ(value, c.value) << c.path;
  }
  EXPECT_FALSE(RequestReport::instance().hasError());
}

TEST_F(XmlQueryTest, LineFeedsAreRemovedFromTheResult) {
  EXPECT_EQ(xmlQueryString("<a><b>x\ny\n</b></a>", "/a/b"), "xy");
}

TEST_F(XmlQueryTest, XmlThatDoesNotParseIsAnErrorOfKind3) {
  // Collects the Qt messages emitted during the call, so the test can check that the malformed
  // XML's contents never reach them.
  QtMessageCapture capture;
  EXPECT_EQ(xmlQueryString("<Camera><Secret>s3cr3t</Camera>", "/Camera/Secret"), "");
  RequestReport& report = RequestReport::instance();
  EXPECT_TRUE(report.hasError());
  EXPECT_EQ(report.errors(kReportXmlError),
            QStringList{"QXMLQuery::setFocus failed due parsing error"});
  for (const QString& message : capture.messages()) {
    EXPECT_FALSE(message.contains("s3cr3t")) << message.toStdString();
  }
}

TEST_F(XmlQueryTest, FailedQueryRecordsTheQueryText) {
  // The XML parses, but "/a[" fails as a query, so an info carries the string() text built from
  // the path.
  EXPECT_EQ(xmlQueryString("<a/>", "/a["), "");
  RequestReport& report = RequestReport::instance();
  EXPECT_EQ(report.errors(kReportXmlError),
            QStringList{"QXMLQuery::setFocus failed due parsing error"});
  EXPECT_TRUE(report.infos(kReportXmlError).contains("QXmlQuery = \"string(/a[)\""));
}

TEST_F(XmlQueryTest, SettingsTextIsNeverRecorded) {
  xmlQueryBase64(kSettings, "/Camera/SpecialAccount/Password");
  const QStringList infos = RequestReport::instance().infos(kReportXmlError);
  // Exactly one info is recorded, the size-only XML line; the decoded value itself is never
  // recorded.
  ASSERT_EQ(infos.size(), 1);
  EXPECT_TRUE(infos[0].startsWith("XML = \"")) << infos[0].toStdString();
  EXPECT_FALSE(infos[0].contains("SpecialAccount")) << infos[0].toStdString();
}

TEST(Base64Text, DecodesUtf8AndSkipsForeignCharacters) {
  EXPECT_EQ(fromBase64Text("0L/QsNGA0L7Qu9GM"), QString::fromUtf8("пароль"));
  // The "*" is skipped rather than treated as an error.
  EXPECT_EQ(fromBase64Text("YWRt*aW4="), "admin");
  EXPECT_EQ(fromBase64Text(""), "");
}

}  // namespace
