/*
 * Exercises the templated HTTP client that the CGI program and the export service use to reach the
 * export API, against the simulator that ExportServiceTest provides as simulator_. Transport
 * failures surface as HttpException carrying the library's error code and a table text. A non-200
 * answer becomes that same exception only when ensureOk is called on the response. unwrapAnswer
 * turns a JSON envelope into a payload or a RefusalException. The remaining tests read back the
 * simulator's request log to check query order and encoding, Basic authorization and extra
 * headers.
 */
#include "cgi/backends/service_http_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loopback_peer.h"
#include "tests/support/export_service_test.h"

namespace {

using nlohmann::json;

// Two programs with their own exception names, as the CGI program and the
// export service have.
struct CgiProgram;
// Tag types only: they are never defined and serve just to select a separate instantiation of the
// client and exception templates for each program.
struct ExportProgram;
using CgiHttpException = service_http::HttpException<CgiProgram>;
using CgiClientException = service_http::RefusalException<CgiProgram>;
using ApiHttpException = service_http::HttpException<ExportProgram>;
using ApiException = service_http::RefusalException<ExportProgram>;

// Suite whose simulator_, inherited from ExportServiceTest, answers the export API; the helpers
// point a CGI-side client at it.
class ServiceHttpClientTest : public ExportServiceTest {
 protected:
  static service_http::ExportClientSettings settings() {
    // Only ip and port are set here; tests that need credentials chain login() and passw() onto
    // this result.
    return service_http::ExportClientSettings().ip(simulator_->host()).port(simulator_->port());
  }
  static service_http::ServiceHttpClient<CgiProgram> client() {
    // Each call builds a separate client from the same settings.
    return service_http::buildServiceClient<CgiProgram>(settings());
  }
  // The answer every API request gets for now.
  static void answerWith(int status, const std::string& reason, const std::string& body) {
    // ASSERT_TRUE inside a void helper returns only from the helper, so a failed configure marks
    // the test failed while the caller keeps running.
    ASSERT_TRUE(simulator_->configure(
        {{"answer", {{"status", status}, {"reason", reason}, {"body", body}}}}));
  }
};

// transportFailureText renders a code as "Name (code) / Name"; the table pins the texts for a set
// of codes, with 99 expected to render as Invalid.
TEST(ServiceHttpTransportTest, FailureTextsComeFromLibraryTable) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Success (0) / Success"},           {1, "Unknown (1) / Unknown"},
      {2, "Connection (2) / Connection"},     {4, "Read (4) / Read"},
      {12, "Compression (12) / Compression"}, {13, "ConnectionTimeout (13) / ConnectionTimeout"},
      {99, "Invalid (99) / Invalid"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(service_http::transportFailureText(error), text) << error;
  }
}

// Nothing listens on the chosen loopback port, so the connection fails before any response exists;
// the client reports this as code 2 with the Connection text.
TEST(ServiceHttpTransportTest, RefusedThrowsTheHttpException) {
  const auto settings =
      service_http::ExportClientSettings().ip("127.0.0.1").port(test_support::unusedLoopbackPort());
  auto cgiClient = service_http::buildServiceClient<CgiProgram>(settings);
  try {
    cgiClient.get("/api/v1/exports");
    FAIL() << "no exception";
  } catch (const CgiHttpException& error) {
    EXPECT_EQ(error.code, 2);
    EXPECT_STREQ(error.what(), "Connection (2) / Connection");
  }
  // The other program gets its own type, with the same texts.
  auto apiClient = service_http::buildServiceClient<ExportProgram>(settings);
  EXPECT_THROW(apiClient.get("/api/v1/get_archive"), ApiHttpException);
}

TEST_F(ServiceHttpClientTest, DroppedConnectionIsATransportFailure) {
  // The reset option makes the simulator drop the connection; only a nonzero code and the table
  // text that matches it are required.
  ASSERT_TRUE(simulator_->configure({{"reset", true}}));
  auto service = client();
  try {
    service.get("/api/v1/exports");
    FAIL() << "no exception";
  } catch (const CgiHttpException& error) {
    EXPECT_NE(error.code, 0);
    EXPECT_EQ(error.message, service_http::transportFailureText(error.code));
  }
}

TEST_F(ServiceHttpClientTest, SlowAnswerPastTimeOutIsAReadFailure) {
  // The library reads for 5 seconds; the remove answers after 7.
  ASSERT_TRUE(simulator_->configure({{"remove_delay_ms", 7000}}));
  auto service = client();
  try {
    service.get("/api/v1/export/remove", {{"id", "00000000-0000-0000-0000-000000000001"}});
    FAIL() << "no exception";
  } catch (const CgiHttpException& error) {
    // Code 4 with the Read text distinguishes a read timeout from a refused or dropped connection.
    EXPECT_EQ(error.code, 4);
    EXPECT_STREQ(error.what(), "Read (4) / Read");
  }
  // The client stays usable.
  ASSERT_TRUE(simulator_->configure({{"remove_delay_ms", 0}}));
  // ensureOk returns the response itself, so statusCode can be read off the chained call.
  EXPECT_EQ(service.get("/api/v1/exports").ensureOk().statusCode, 200);
}

// ensureOk accepts status 200 only, so even 204 is refused. The thrown exception carries the
// status as code and the reason phrase as what(), while the response keeps both fields unchanged.
TEST_F(ServiceHttpClientTest, EnsureOkRefusesNon200WithItsReason) {
  struct Case {
    int status;
    const char* reason;
  };
  for (const Case& c : {Case{500, "Internal Server Error"}, Case{404, "Not Found"},
                        Case{401, "Unauthorized"}, Case{204, "No Content"}}) {
    // The body is a valid OK envelope on purpose, so any refusal can come only from the status.
    answerWith(c.status, c.reason, R"({"State":"OK"})");
    const auto response = client().get("/api/v1/exports");
    EXPECT_EQ(response.statusCode, c.status);
    EXPECT_EQ(response.reason, c.reason);
    try {
      response.ensureOk();
      FAIL() << c.status;
    } catch (const CgiHttpException& error) {
      EXPECT_EQ(error.code, c.status);
      EXPECT_STREQ(error.what(), c.reason);
    }
  }
  answerWith(200, "OK", "{}");
  EXPECT_NO_THROW(client().get("/api/v1/exports").ensureOk());
}

// unwrapAnswer accepts only a State of exactly "OK", case-sensitive, so "ok" is refused. It
// returns Result, or the fallback when Result is absent. Any other State, or none, throws a
// RefusalException. Its state is the State text, empty when the key is missing. Its what() is
// ErrorMessage, or a fixed text when that key is missing.
TEST(ServiceHttpAnswerTest, EnvelopeDecidesPayloadOrRefusal) {
  struct Case {
    std::string body;
    json expected;        // the payload, when the answer is accepted
    std::string state;    // else the refusal's state ...
    std::string message;  // ... and text
  };
  const json fallback = "fallback";
  const std::vector<Case> cases = {
      {R"({"State":"OK","Result":{"id":"x"}})", {{"id", "x"}}, "", ""},
      {R"({"State":"OK","Result":[1,2]})", {1, 2}, "", ""},
      {R"({"State":"OK"})", fallback, "", ""},
      {R"({"State":"error","ErrorMessage":"bad request arguments"})", nullptr, "error",
       "bad request arguments"},
      {R"({"State":"failed"})", nullptr, "failed", "no 'ErrorMessage' key in answer"},
      {R"({"State":"ok","Result":1})", nullptr, "ok", "no 'ErrorMessage' key in answer"},
      {R"({"Result":1})", nullptr, "", "no 'ErrorMessage' key in answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A null expected value marks a refusal case, so a payload that is JSON null cannot be
    // expressed in this table.
    if (!c.expected.is_null()) {
      EXPECT_EQ(service_http::unwrapAnswer<CgiProgram>(c.body, fallback), c.expected);
      continue;
    }
    try {
      service_http::unwrapAnswer<CgiProgram>(c.body, fallback);
      FAIL() << "accepted";
    } catch (const CgiClientException& error) {
      EXPECT_EQ(error.state, c.state);
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

// Bodies that are not an object, or whose State or ErrorMessage is not a string, let the JSON
// library's own exception escape. Being refused as a service answer counts as a failure here, and
// only a substring of the library message is matched.
TEST(ServiceHttpAnswerTest, WrongShapeThrowsTheJsonLibrarysErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "parse_error"},
      {"", "parse_error"},
      {"[]", "cannot use value() with array"},
      {R"("OK")", "cannot use value() with string"},
      {R"({"State":1})", "type must be string, but is number"},
      {R"({"State":null})", "type must be string, but is null"},
      {R"({"State":"error","ErrorMessage":5})", "type must be string, but is number"},
  };
  for (const auto& [body, text] : cases) {
    try {
      service_http::unwrapAnswer<CgiProgram>(body, json());
      ADD_FAILURE() << body << ": accepted";
    } catch (const CgiClientException& error) {
      ADD_FAILURE() << body << ": refused as a service answer";
    } catch (const nlohmann::json::exception& error) {
      EXPECT_NE(std::string(error.what()).find(text), std::string::npos)
          << body << ": " << error.what();
    }
  }
}

// Parameters go out sorted by name: to, id, from becomes from=a&id=5&to=b. Values are
// percent-encoded except letters, digits and -_.!~*(). A query already in the path is split off
// and placed first. Two values for one name keep their given order.
TEST_F(ServiceHttpClientTest, QueryIsSortedByNameAndValuesAreEncoded) {
  struct Case {
    std::string path;
    service_http::Params params;
    std::string sentPath;
    std::string sentQuery;
  };
  const std::vector<Case> cases = {
      {"/api/v1/exports", {}, "/api/v1/exports", ""},
      {"/api/v1/exports",
       {{"to", "b"}, {"id", "5"}, {"from", "a"}},
       "/api/v1/exports",
       "from=a&id=5&to=b"},
      {"/api/v1/export",
       {{"from", "2024-03-01T10:00:00"}},
       "/api/v1/export",
       "from=2024-03-01T10%3A00%3A00"},
      {"/api/v1/export", {{"id", "a b&c'd/é"}}, "/api/v1/export", "id=a%20b%26c%27d%2F%C3%A9"},
      {"/api/v1/export", {{"id", "-_.!~*()"}}, "/api/v1/export", "id=-_.!~*()"},
      {"/api/v1/export?x=1", {{"id", "2"}}, "/api/v1/export", "x=1&id=2"},
      {"/api/v1/export", {{"id", "2"}, {"id", "1"}}, "/api/v1/export", "id=2&id=1"},
  };
  // Each case uses its own client, and the request log is read in arrival order, so entry i
  // belongs to case i.
  for (const Case& c : cases) client().get(c.path, c.params);
  const json requests = simulator_->requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i]["path"], cases[i].sentPath) << i;
    EXPECT_EQ(requests[i]["query"], cases[i].sentQuery) << i;
  }
}

// LoginAndPassword sends Authorization only when both login and password are non-empty. LoginOnly
// needs just a login and allows an empty password. The header value is "Basic " followed by the
// base64 of login:password, and null means no header was sent.
TEST_F(ServiceHttpClientTest, BasicAuthenticationFollowsTheRule) {
  using service_http::BasicAuthRule;
  struct Case {
    std::string login;
    std::string passw;
    BasicAuthRule rule;
    json authorization;
  };
  const std::vector<Case> cases = {
      {"", "", BasicAuthRule::LoginAndPassword, nullptr},
      {"admin", "", BasicAuthRule::LoginAndPassword, nullptr},
      {"", "secret", BasicAuthRule::LoginAndPassword, nullptr},
      {"admin", "secret", BasicAuthRule::LoginAndPassword, "Basic YWRtaW46c2VjcmV0"},
      {"admin", "", BasicAuthRule::LoginOnly, "Basic YWRtaW46"},
      {"", "secret", BasicAuthRule::LoginOnly, nullptr},
      {"admin", "secret", BasicAuthRule::LoginOnly, "Basic YWRtaW46c2VjcmV0"},
  };
  for (const Case& c : cases) {
    service_http::buildServiceClient<CgiProgram>(settings().login(c.login).passw(c.passw), c.rule)
        .get("/api/v1/exports");
  }
  const json requests = simulator_->requests();
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i]["authorization"], cases[i].authorization) << i;
  }
}

TEST_F(ServiceHttpClientTest, ExtraHeadersTravelWithTheRequest) {
  answerWith(200, "OK", R"({"State":"OK"})");
  // The third argument adds request headers; the body comes back exactly as the simulator sent it.
  const auto response = client().get("/api/v1/exports", {}, {{"Accept-Encoding", "gzip,deflate"}});
  EXPECT_EQ(response.body, R"({"State":"OK"})");
  const json requests = simulator_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["Accept-Encoding"], "gzip,deflate");
}

}  // namespace
