/*
 * Tests of the request checks, most of them table-driven: each row builds a QProcessEnvironment
 * from name and value pairs, hands its body to checkRequest through a QBuffer, then compares the
 * kind-1 errors of the RequestReport, in order, and chosen entries of the merged parameter map.
 * The routes are the registered ones plus "/both", which takes a query and a body. The report is
 * one shared singleton and the answer status is shared too, so each test resets them. Three
 * further tests cover what the constructor reports, the 403 answer of a refused request, and how
 * non-string body members are read.
 */
#include "cgi/process_environment.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonObject>
#include <optional>
#include <utility>
#include <vector>

#include "tests/support/qt_test_printers.h"
#include "cgi/answer_writer.h"
#include "cgi/request_report.h"
#include "common/log_qt.h"

namespace {

using Variables = std::vector<std::pair<QString, QString>>;

// Collects Qt's debug output while it lives, instead of printing it.
class DebugOutput {
 public:
  // Clearing before installing the handler means text() holds only the messages sent while this
  // object lives, and none from an earlier test.
  DebugOutput() {
    collected().clear();
    previous_ = qInstallMessageHandler(&DebugOutput::collect);
  }
  // Putting back the saved handler lets these objects nest, as long as they are destroyed in
  // reverse order of creation.
  ~DebugOutput() { qInstallMessageHandler(previous_); }
  static QString text() { return collected(); }

 private:
  // A function-local static, because collect is a plain function pointer with no object to hold
  // the text; every DebugOutput shares this one buffer.
  static QString& collected() {
    static QString all;
    return all;
  }
  // Every message type is kept, warnings included; the context is ignored.
  static void collect(QtMsgType, const QMessageLogContext&, const QString& message) {
    collected() += message + '\n';
  }
  QtMessageHandler previous_;
};
using Parameters = QMap<QString, QString>;

// insert replaces a name given twice, so the last pair of that name wins.
QProcessEnvironment environmentOf(const Variables& variables) {
  QProcessEnvironment environment;
  for (const auto& v : variables) environment.insert(v.first, v.second);
  return environment;
}

// A GET request for route with the given query (no QUERY_STRING when null).
Variables getRequest(const QString& route, const char* query) {
  // A null query leaves QUERY_STRING unset, while "" sets it to the empty text; the two give
  // different errors (QueryMissing against QueryEmpty).
  Variables v{{"CONTEXT_PREFIX", route}, {"REQUEST_SCHEME", "https"}, {"REQUEST_METHOD", "GET"}};
  if (query != nullptr) v.emplace_back("QUERY_STRING", query);
  return v;
}

// The length is text, so rows can pass "" or "abc". readBody only tests that it is present and
// non-zero, so it need not match the size of the body.
Variables postRequest(const char* contentLength) {
  return {{"CONTEXT_PREFIX", "/createarchivetask"},
          {"REQUEST_SCHEME", "http"},
          {"REQUEST_METHOD", "POST"},
          {"CONTENT_LENGTH", contentLength},
          {"CONTENT_TYPE", "application/json"}};
}

// The variables with some added or replaced (an empty name removes none).
Variables with(Variables v, const Variables& changes) {
  // Every variable of the changed name is replaced, not just the first; a name not found is
  // appended at the end.
  for (const auto& change : changes) {
    bool replaced = false;
    for (auto& variable : v) {
      if (variable.first == change.first) {
        variable.second = change.second;
        replaced = true;
      }
    }
    if (!replaced) v.push_back(change);
  }
  return v;
}

// A POST of a valid body with the content type.
Variables postOfType(const char* type) {
  // "16" is the byte count of kBody; only the content type differs between these rows.
  return with(postRequest("16"), {{"CONTENT_TYPE", type}});
}

// The method stays GET, so a GET route's condition still passes while a route with hasBody also
// needs a content length and a content type.
Variables withContentLength(Variables v) {
  return with(std::move(v), {{"CONTENT_LENGTH", "16"}, {"CONTENT_TYPE", "application/json"}});
}

// A request a browser made for a page, with the page's Origin and
// Sec-Fetch-Site (an empty text: the header is absent).
Variables fromPage(Variables v, const char* origin, const char* fetchSite) {
  // The Host is fixed with port 8080, so an Origin passes only when it names this host and port;
  // the SameOriginDefaultPort row replaces it to test port 80.
  v = with(std::move(v), {{"HTTP_HOST", "cams.example.org:8080"}});
  // The empty text here means the header is left out; to send a header empty, a row sets it
  // afterwards with with(), as EmptyOrigin does.
  if (*origin != '\0') v.emplace_back("HTTP_ORIGIN", origin);
  if (*fetchSite != '\0') v.emplace_back("HTTP_SEC_FETCH_SITE", fetchSite);
  return v;
}

// 16 bytes long: {, "CameraId" (10), :, "5" (3) and }.
const char* kBody = "{\"CameraId\":\"5\"}";
const char* kWrongType =
    "CONTENT_TYPE CGI environment meta variable contains wrong value. Expecting:application/json "
    "got:";

// The registered routes plus one that takes both a query and a body.
RouteMap testRoutes() {
  // registerRoutes fills the map with the product's routes; the added "/both" has hasQuery and
  // hasBody set, so checkRequest runs checkQuery and then the content type and body checks for one
  // request.
  RouteMap routes;
  registerRoutes(routes);
  // The body overrides a query item because QueryParametrs::parameters adds body members after the
  // items; the BodyKeyOverridesQueryItem row depends on this route.
  RouteSpec both;
  both.condition = getCondition();
  both.query = cameraParameters();
  both.hasQuery = true;
  both.hasBody = true;
  routes.insert("/both", both);
  return routes;
}

// The expected text when x=8 is given to degreesmove2, whose x bounds in the registered table are
// -7 and 7.
const char* kOutOfRange = "Parametr value \"x\" is out of range. Valid range:-7, 7. "
                          "Parametr value: 8";
// checkAction lists the valid actions as fixed text, so this message does not depend on the action
// table in use.
const char* kNotRecognized =
    "Not recognized QUERY_STRING CGI environment meta variable \"action\" value:zoom"
    "Valid QUERY_STRING CGI environment meta variable \"action\" values:"
    " degreesmove2, setposition, getposition";

// One row of the table; the expected list being empty means checkRequest must return true.
struct RequestCase {
  const char* name;
  Variables variables;
  // Both nullopt and an empty array give an open, empty buffer through value_or, which readBody
  // reports as "Request content is empty".
  std::optional<QByteArray> body;  // standard input
  // The order is the order in which the checks recorded the errors; RouteAndSchemeBothWrong lists
  // two because route and scheme are both checked before hasError is first asked.
  QStringList errors;              // kind 1, in order; none: the request is valid
  // "<absent>" as a value means the name must be missing from the map, as opposed to present with
  // the empty text.
  Parameters expected = {};        // entries the parameter map must hold
};
// A failure names its row.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestCheckTest : public ::testing::TestWithParam<RequestCase> {
 protected:
  // The report is a process-wide singleton; without this reset, errors and infos from earlier rows
  // would carry into this one.
  void SetUp() override { RequestReport::resetForTesting(); }
  // checkSameSite sets the answer status to 403, and that status would otherwise stay for the next
  // row and the next test.
  void TearDown() override { setAnswerStatus(0, ""); }
  // The ProcessEnvironment constructor and parameters() log at debug level; this member keeps that
  // output out of the test log.
  DebugOutput quiet_;
};

TEST_P(RequestCheckTest, ChecksTheRequest) {
  const RequestCase& c = GetParam();
  ProcessEnvironment environment(environmentOf(c.variables));
  // A QBuffer is passed instead of standard input, so the readBody(QIODevice&) overload reads the
  // row's body.
  QBuffer input;
  input.setData(c.body.value_or(QByteArray()));
  input.open(QIODevice::ReadOnly);

  // The routes are built again for each row, so no row can change another row's table.
  const bool valid = checkRequest(environment, testRoutes(), &input);

  const RequestReport& report = RequestReport::instance();
  EXPECT_EQ(report.errors(kReportRequestError), c.errors);
  // checkRequest's result must agree with the report: true exactly when no error was recorded.
  EXPECT_EQ(valid, c.errors.isEmpty());
  EXPECT_EQ(report.hasError(), !c.errors.isEmpty());
  // The map is taken even when the request failed; whatever the checks collected before the first
  // error stays in it.
  const Parameters parameters = environment.requestParameters()->parameters();
  for (auto it = c.expected.cbegin(); it != c.expected.cend(); ++it) {
    // Using "<absent>" as the default lets the check tell a missing name apart from an empty
    // value, for example fromdatetime in OptionalDateTimesAbsent.
    EXPECT_EQ(parameters.value(it.key(), "<absent>"), it.value()) << it.key();
  }
}

// Among the rows: ActionZeroBoundNotTested passes z=500 because setposition's z has a bound of 0,
// which turns the range test off; DuplicateParameterLastWins keeps 13, the later of two items;
// SchemeOverrideExactCase keeps the checked "https" because "HTTP" is not an exact override value.
const RequestCase kRequestCases[] = {
    {"PlainGetRoute", getRequest("/getcameras", nullptr), {}, {},
     {{"REQUEST_SCHEME", "https"}}},
    {"QueryItemsDecoded", getRequest("/getliveurl", "cameraid=5&name=%D0%BA%20a"), {}, {},
     {{"cameraid", "5"}, {"name", QString::fromUtf8("к a")}}},
    {"DuplicateParameterLastWins", getRequest("/getliveurl", "cameraid=12&cameraid=13"), {}, {},
     {{"cameraid", "13"}}},
    {"EmptyInteger", getRequest("/getliveurl", "cameraid="), {},
     {"Can't convert value of cameraid parametr to type: int"}},
    {"IntegerWithBlanks", getRequest("/getliveurl", "cameraid=5%0D%0A"), {},
     {"Can't convert value of cameraid parametr to type: int"}},
    {"MissingRequiredParameter", getRequest("/getliveurl", "camera=5"), {},
     {"QUERY_STRING CGI environment meta variable value not containscameraid parametr"}},
    {"OptionalDateTimesAbsent", getRequest("/getarchiveurl", "cameraid=1"), {}, {},
     {{"cameraid", "1"}, {"fromdatetime", "<absent>"}}},
    {"OffsetSurvivesDecoding",
     getRequest("/getarchiveurl", "cameraid=1&fromdatetime=2021-03-04T05:06:07+03:00"), {}, {},
     {{"fromdatetime", "2021-03-04T05:06:07+03:00"}}},
    {"EncodedOffsetAndZulu",
     getRequest("/getarchiveurl",
                "cameraid=1&fromdatetime=2021-03-04T05:06:07%2B03:00&todatetime=2021-03-04T06:00:00Z"),
     {}, {}, {{"fromdatetime", "2021-03-04T05:06:07+03:00"}, {"todatetime", "2021-03-04T06:00:00Z"}}},
    {"OptionalDateTimeNotADate", getRequest("/getarchiveurl", "cameraid=1&todatetime=yesterday"),
     {}, {"Can't convert value of todatetime parametr to type: QDateTime"}},
    {"DateTimeWithTrailingText",
     getRequest("/getarchiveurl", "cameraid=1&fromdatetime=2021-03-04T05:06:07%20live"), {},
     {"Can't convert value of fromdatetime parametr to type: QDateTime"}},
    {"ActionOutOfRange", getRequest("/execute", "action=degreesmove2&cameraid=1&x=8&y=0&z=0"), {},
     {kOutOfRange}},
    {"ActionZeroBoundNotTested", getRequest("/execute", "action=setposition&cameraid=1&x=0&y=0&z=500"),
     {}, {}, {{"z", "500"}}},
    {"ActionMissingParameter", getRequest("/execute", "action=degreesmove2&cameraid=1&x=1&y=1"), {},
     {"QUERY_STRING CGI environment meta variable value not containsz parametr"}},
    {"UnregisteredAction", getRequest("/execute", "action=zoom&cameraid=1"), {}, {kNotRecognized}},
    {"QueryMissing", getRequest("/getliveurl", nullptr), {},
     {"Missing QUERY_STRING CGI environment meta variable"}},
    {"QueryEmpty", getRequest("/getliveurl", ""), {},
     {"QUERY_STRING CGI environment meta variable is empty(contains no value)"}},
    {"SchemeOverrideOnlyHttpOrHttps",
     getRequest("/getarchivetaskstatus", "archivetaskid=t1&REQUEST_SCHEME=javascript"), {}, {},
     {{"REQUEST_SCHEME", "https"}, {"archivetaskid", "t1"}}},
    {"SchemeOverrideExactCase", getRequest("/getarchivetaskstatus", "archivetaskid=t1&REQUEST_SCHEME=HTTP"),
     {}, {}, {{"REQUEST_SCHEME", "https"}}},
    // A client behind a TLS-terminating proxy asks for https links.
    {"SchemeOverriddenByQuery",
     {{"CONTEXT_PREFIX", "/getarchivetaskstatus"}, {"REQUEST_SCHEME", "http"},
      {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "archivetaskid=t1&REQUEST_SCHEME=https"}},
     {}, {}, {{"REQUEST_SCHEME", "https"}}},
    {"SchemeOverriddenByBody", postRequest("45"),
     QByteArray("{\"CameraId\":\"5\",\"REQUEST_SCHEME\":\"https\"}"), {},
     {{"REQUEST_SCHEME", "https"}, {"CameraId", "5"}}},
    {"WrongMethod",
     {{"CONTEXT_PREFIX", "/getcameras"}, {"REQUEST_SCHEME", "http"}, {"REQUEST_METHOD", "POST"}},
     {},
     {"REQUEST_METHOD CGI environment meta variable contains wrong value. Expecting:GET got:POST"}},
    {"MethodMissing", {{"CONTEXT_PREFIX", "/removearchive"}, {"REQUEST_SCHEME", "http"}}, {},
     {"Missing REQUEST_METHOD CGI environment meta variable"}},
    {"MethodEmpty",
     {{"CONTEXT_PREFIX", "/getcameras"}, {"REQUEST_SCHEME", "http"}, {"REQUEST_METHOD", ""}}, {},
     {"REQUEST_METHOD CGI environment meta variable is empty(contains no value)"}},
    {"UnknownRouteCaseSensitive", getRequest("/GetCameras", nullptr), {},
     {"Can't find request route in config valid routes"}},
    {"RouteMissing", {{"REQUEST_SCHEME", "http"}, {"REQUEST_METHOD", "GET"}}, {},
     {"Missing CONTEXT_PREFIX CGI environment value"}},
    {"RouteAndSchemeBothWrong",
     {{"CONTEXT_PREFIX", "/nothing"}, {"REQUEST_SCHEME", "ftp"}, {"REQUEST_METHOD", "GET"}}, {},
     {"Can't find request route in config valid routes",
      "Unknown request scheme. Waitng for {http, https}. Gots:{ftp}"}},
    {"SchemeUpperCase",
     {{"CONTEXT_PREFIX", "/getcameras"}, {"REQUEST_SCHEME", "HTTPS"}, {"REQUEST_METHOD", "GET"}},
     {}, {"Unknown request scheme. Waitng for {http, https}. Gots:{HTTPS}"}},
    {"SchemeMissing", {{"CONTEXT_PREFIX", "/getcameras"}, {"REQUEST_METHOD", "GET"}}, {},
     {"Missing REQUEST_SCHEME CGI environment meta variable"}},
    {"BodyReadAcrossLines", postRequest("60"),
     QByteArray("{\"CameraId\": \"5\",\r\n\"From\": \"2024-03-01T10:00:00\",\n\"To\": 7}\n"), {},
     {{"CameraId", "5"}, {"From", "2024-03-01T10:00:00"}, {"To", ""}, {"REQUEST_SCHEME", "http"}}},
    {"BodyInUtf8", postRequest("25"), QByteArray("{\"CameraId\":\"\xD0\x9A\xD0\xB0\"}"), {},
     {{"CameraId", QString::fromUtf8("\xD0\x9A\xD0\xB0")}}},
    // Text that is not UTF-8 would reach the export service with replaced
    // characters, as another camera's id.
    {"BodyNotUtf8", postRequest("17"), QByteArray("{\"CameraId\":\"\xFF\"}"),
     {"Request content is not UTF-8 text"}},
    {"BodyNotUtf8InAnotherKey", postRequest("36"),
     QByteArray("{\"CameraId\":\"5\",\"From\":\"2024\xC3\x28\"}"),
     {"Request content is not UTF-8 text"}},
    {"BodyEncodedSurrogate", postRequest("19"), QByteArray("{\"CameraId\":\"\xED\xA0\x80\"}"),
     {"Request content is not UTF-8 text"}},
    {"BodyEscapedLoneSurrogate", postRequest("21"), QByteArray("{\"CameraId\":\"\\ud800\"}"),
     {"Request content is not UTF-8 text"}},
    {"BodyEscapedSurrogatePair", postRequest("27"),
     QByteArray("{\"CameraId\":\"\\ud83d\\ude00\"}"), {},
     {{"CameraId", QString::fromUtf8("\xF0\x9F\x98\x80")}}},
    {"ContentLengthInLetters", postRequest("abc"), QByteArray("{\"CameraId\":\"5\"}"),
     {"CONTENT_LENGTH CGI environment meta variable contains zero value"}},
    {"ContentLengthMissing",
     {{"CONTEXT_PREFIX", "/createarchivetask"}, {"REQUEST_SCHEME", "http"}, {"REQUEST_METHOD", "POST"},
      {"CONTENT_TYPE", "application/json"}},
     QByteArray("{\"CameraId\":\"5\"}"), {"Missing CONTENT_LENGTH CGI environment meta variable"}},
    {"ContentLengthEmpty", postRequest(""), QByteArray("{\"CameraId\":\"5\"}"),
     {"CONTENT_LENGTH CGI environment meta variable is empty(contains no value)"}},
    {"BodyMissing", postRequest("16"), QByteArray("\r\n"), {"Request content is empty"}},
    {"BodyArray", postRequest("7"), QByteArray("[1,2,3]"),
     {"Error during parcing json waiting object"}},
    {"BodyEmptyObject", postRequest("2"), QByteArray("{}"),
     {"Error during parcing json QJsonObject is empty"}},
    {"BodyNotJson", postRequest("8"), QByteArray("CameraId"),
     {"Error during parcing json QJsonDocument is empty"}},
    {"BodyKeyOverridesQueryItem", withContentLength(getRequest("/both", "cameraid=5&extra=1")),
     QByteArray("{\"cameraid\":\"9\"}"), {}, {{"cameraid", "9"}, {"extra", "1"}}},
    // Only JSON: a type a page of another site may send without asking.
    {"TypeJsonWithCharset", postOfType("application/json; charset=utf-8"), QByteArray(kBody), {},
     {{"CameraId", "5"}}},
    {"TypeJsonAnyCaseQuotedCharset", postOfType("Application/JSON;charset=\"UTF-8\""),
     QByteArray(kBody), {}, {{"CameraId", "5"}}},
    {"TypeJsonCharsetUtf8", postOfType("application/json; charset=utf8"), QByteArray(kBody), {},
     {{"CameraId", "5"}}},
    {"TypeJsonEmptyParameter", postOfType("application/json;"), QByteArray(kBody), {},
     {{"CameraId", "5"}}},
    {"TypeJsonBlanksAroundSemicolon", postOfType("application/json \t; \tCharSet=UTF8 ;"),
     QByteArray(kBody), {}, {{"CameraId", "5"}}},
    {"TypeJsonBlankInParameter", postOfType("application/json; charset = utf-8"),
     QByteArray(kBody), {QString(kWrongType) + "application/json; charset = utf-8"}},
    {"TypeJsonCharsetUtf16", postOfType("application/json; charset=utf-16"), QByteArray(kBody),
     {QString(kWrongType) + "application/json; charset=utf-16"}},
    {"TypeWithoutSlash", postOfType("application json;"), QByteArray(kBody),
     {QString(kWrongType) + "application json;"}},
    {"TypeTextPlain", postOfType("text/plain"), QByteArray(kBody),
     {QString(kWrongType) + "text/plain"}},
    {"TypeForm", postOfType("application/x-www-form-urlencoded"), QByteArray(kBody),
     {QString(kWrongType) + "application/x-www-form-urlencoded"}},
    {"TypeMultipart", postOfType("multipart/form-data; boundary=x"), QByteArray(kBody),
     {QString(kWrongType) + "multipart/form-data; boundary=x"}},
    {"TypeJsonOtherCharset", postOfType("application/json; charset=iso-8859-1"),
     QByteArray(kBody), {QString(kWrongType) + "application/json; charset=iso-8859-1"}},
    {"TypeJsonExtraParameter", postOfType("application/json; charset=utf-8; x=1"),
     QByteArray(kBody), {QString(kWrongType) + "application/json; charset=utf-8; x=1"}},
    {"TypeLikeJson", postOfType("application/jsonp"), QByteArray(kBody),
     {QString(kWrongType) + "application/jsonp"}},
    {"TypeMissing",
     {{"CONTEXT_PREFIX", "/createarchivetask"}, {"REQUEST_SCHEME", "http"},
      {"REQUEST_METHOD", "POST"}, {"CONTENT_LENGTH", "16"}},
     QByteArray(kBody), {"Missing CONTENT_TYPE CGI environment meta variable"}},
    // Routes that change something act only for the server's own pages.
    {"SameOrigin", fromPage(postRequest("16"), "http://cams.example.org:8080", "same-origin"),
     QByteArray(kBody), {}, {{"CameraId", "5"}}},
    {"SameOriginDefaultPort",
     with(fromPage(postRequest("16"), "http://Cams.Example.org", ""),
          {{"HTTP_HOST", "cams.example.org:80"}}),
     QByteArray(kBody), {}},
    {"NeitherHeader", fromPage(postRequest("16"), "", ""), QByteArray(kBody), {}},
    {"FetchSiteNone", fromPage(postRequest("16"), "", "none"), QByteArray(kBody), {}},
    {"FetchSiteSameOriginAnyCase", fromPage(postRequest("16"), "", "Same-Origin"),
     QByteArray(kBody), {}},
    // Another port of this host or a sibling domain: an <img> there acts
    // here too.
    {"FetchSiteSameSite", fromPage(postRequest("16"), "", "same-site"), QByteArray(kBody),
     {"Cross-site request refused: Origin: Sec-Fetch-Site:same-site Host:cams.example.org:8080"}},
    {"FetchSiteSameSiteWithOwnOrigin",
     fromPage(postRequest("16"), "http://cams.example.org:8080", "same-site"), QByteArray(kBody),
     {"Cross-site request refused: Origin:http://cams.example.org:8080 Sec-Fetch-Site:same-site "
      "Host:cams.example.org:8080"}},
    {"FetchSiteUnknownValue", fromPage(getRequest("/execute", "action=getposition&cameraid=1"), "",
                                       "elsewhere"),
     {}, {"Cross-site request refused: Origin: Sec-Fetch-Site:elsewhere Host:cams.example.org:8080"}},
    {"CrossSiteCreate", fromPage(postRequest("16"), "http://evil.example.com", "cross-site"),
     QByteArray(kBody),
     {"Cross-site request refused: Origin:http://evil.example.com Sec-Fetch-Site:cross-site "
      "Host:cams.example.org:8080"}},
    {"OtherOriginWithoutFetchSite",
     fromPage(postRequest("16"), "http://cams.example.org:8081", ""), QByteArray(kBody),
     {"Cross-site request refused: Origin:http://cams.example.org:8081 Sec-Fetch-Site: "
      "Host:cams.example.org:8080"}},
    {"OtherSchemeOrigin", fromPage(postRequest("16"), "https://cams.example.org:8080", ""),
     QByteArray(kBody), {}},
    {"NullOrigin", fromPage(postRequest("16"), "null", ""), QByteArray(kBody),
     {"Cross-site request refused: Origin:null Sec-Fetch-Site: Host:cams.example.org:8080"}},
    // The rule is common/cross_site.h's (its whole table is in
    // common/cross_site_test.cpp); these rows show what reaches it here: a
    // header sent empty is a variable with the empty text.
    {"EmptyOrigin", with(fromPage(postRequest("16"), "", ""), {{"HTTP_ORIGIN", ""}}),
     QByteArray(kBody),
     {"Cross-site request refused: Origin: Sec-Fetch-Site: Host:cams.example.org:8080"}},
    {"EmptyFetchSite", with(fromPage(postRequest("16"), "", ""), {{"HTTP_SEC_FETCH_SITE", ""}}),
     QByteArray(kBody),
     {"Cross-site request refused: Origin: Sec-Fetch-Site: Host:cams.example.org:8080"}},
    {"OriginWithASecondPort",
     fromPage(postRequest("16"), "http://cams.example.org:8080:80", ""), QByteArray(kBody),
     {"Cross-site request refused: Origin:http://cams.example.org:8080:80 Sec-Fetch-Site: "
      "Host:cams.example.org:8080"}},
    {"BareDefaultPortHost",
     with(fromPage(postRequest("16"), "http://", ""), {{"HTTP_HOST", ":80"}}), QByteArray(kBody),
     {"Cross-site request refused: Origin:http:// Sec-Fetch-Site: Host::80"}},
    {"CrossSiteRemove",
     fromPage(with(getRequest("/removearchive", "archivetaskid=t1"), {{"REQUEST_METHOD", "DELETE"}}),
              "", "cross-site"),
     {}, {"Cross-site request refused: Origin: Sec-Fetch-Site:cross-site Host:cams.example.org:8080"}},
    {"CrossSiteImageOnExecute",
     fromPage(getRequest("/execute", "action=getposition&cameraid=1"), "", "cross-site"), {},
     {"Cross-site request refused: Origin: Sec-Fetch-Site:cross-site Host:cams.example.org:8080"}},
    {"CrossSiteReadOnlyRoute", fromPage(getRequest("/getcameras", nullptr), "http://evil.example.com",
                                        "cross-site"),
     {}, {}},
};

// PrintTo gives each row's name in failure messages.
INSTANTIATE_TEST_SUITE_P(Requests, RequestCheckTest, ::testing::ValuesIn(kRequestCases));

// Cookies and authorization are not in loggedVariables, so neither the debug output nor the report
// may contain their values.
TEST(ProcessEnvironmentTest, ReportsOnlyTheVariablesTheRoutesUse) {
  RequestReport::resetForTesting();
  Variables variables = getRequest("/getliveurl", "cameraid=5");
  variables.emplace_back("HTTP_COOKIE", "session=secret");
  variables.emplace_back("HTTP_AUTHORIZATION", "Basic dXNlcjpwYXNz");
  DebugOutput debug;
  ProcessEnvironment environment(environmentOf(variables));
  EXPECT_FALSE(DebugOutput::text().contains("secret"));
  EXPECT_FALSE(DebugOutput::text().contains("dXNlcjpwYXNz"));
  EXPECT_TRUE(DebugOutput::text().contains("/getliveurl"));
  // The infos follow the order of loggedVariables, not the order of the variables given;
  // CONTENT_LENGTH is unset here and so is skipped.
  EXPECT_EQ(RequestReport::instance().infos(kReportRequestError),
            (QStringList{"CONTEXT_PREFIX/getliveurl", "REQUEST_METHODGET", "REQUEST_SCHEMEhttps",
                         "QUERY_STRINGcameraid=5"}));
}

// An Origin from another host with no Sec-Fetch-Site is refused on /execute; the null body is
// never read, because /execute takes no body and checkRequest has already stopped at the same-site
// error.
TEST(ProcessEnvironmentTest, ACrossSiteRequestIsAnsweredForbidden) {
  RequestReport::resetForTesting();
  DebugOutput quiet;
  ProcessEnvironment environment(
      environmentOf(fromPage(getRequest("/execute", "action=getposition&cameraid=1"),
                             "http://evil.example.com", "")));
  EXPECT_FALSE(checkRequest(environment, testRoutes(), nullptr));
  // writeErrorAnswer uses the 403 status that checkSameSite set, and puts a Status line before
  // Content-Type.
  writeErrorAnswer(RequestReport::instance().errorText());
  EXPECT_TRUE(answerText().startsWith("Status: 403 Forbidden\nContent-Type: application/json"))
      << answerText().toStdString();
  EXPECT_TRUE(answerText().endsWith("{\"ErrorMessage\":\"Request error\",\"State\":\"Error\"}"));
  // Once the status is reset, the error answer starts straight with Content-Type and has no Status
  // line.
  setAnswerStatus(0, "");  // as another request's process would start
  writeErrorAnswer("x");
  EXPECT_TRUE(answerText().startsWith("Content-Type:"));
}

// A body member replaces a query item of the same name even when the member is not a string, and
// then gives the empty text: the item's "1" becomes "".
TEST(ProcessEnvironmentTest, ParametersTakeBodyStringsOnly) {
  QueryParametrs parameters;
  parameters.addItem("CameraId", "1");
  parameters.setBody(QJsonObject{{"CameraId", 5}, {"From", "x"}, {"Flag", true}});
  EXPECT_EQ(parameters.parameters(), (Parameters{{"CameraId", ""}, {"From", "x"}, {"Flag", ""}}));
}

}  // namespace
