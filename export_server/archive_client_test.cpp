/*
 * Drives api::v1::Client against a local archive API stub, and against a loopback port with no
 * listener. Each test checks the request target, the credentials sent, the record read from the
 * answer, and the type and text of every failure. The stub's answer is set before each call, and
 * the target and Authorization header are read back after that call.
 */
#include "export_server/archive_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "tests/export_e2e/archive_api_stub.h"
#include "tests/support/loopback_peer.h"

namespace api {
namespace v1 {
namespace {

using boost::posix_time::time_from_string;

// The begin has a fraction of a second, so the query shows how to_iso_extended_string writes it:
// six digits, .250000.
const auto kBegin = time_from_string("2024-05-01 10:00:00.250");
const auto kEnd = time_from_string("2024-05-01 10:05:00");

TEST(ArchiveClient, SendsTheQueryAndReadsTheDescription) {
  test_support::ArchiveApiStub stub;
  stub.answer(200, R"({"State":"OK","Result":{"ip":"127.0.0.1","port":8765,"truncated":false,
      "ranges":[{"begin":"2024-05-01T09:59:00","end":"2024-05-01T10:04:00","file":"cam 5/1.avi"}]}})");
  // The login is empty and the password is not, so no Authorization header may be sent at all.
  Client client("127.0.0.1", stub.port(), "", "secret");
  const zelk_single_archive_entry_info info = client.get_archive("5&x=1", kBegin, kEnd);
  // The parameters go in the order given: begin, end, id. ':' is escaped as %3A, and the '&' and
  // '=' inside the camera id as %26 and %3D, so a camera id cannot add query parameters of its
  // own.
  EXPECT_EQ(stub.target(),
            "/api/v1/get_archive?begin=2024-05-01T10%3A00%3A00.250000&end=2024-05-01T10%3A05%3A00"
            "&id=5%26x%3D1");
  EXPECT_EQ(stub.authorization(), "");  // no login: no credentials
  EXPECT_EQ(info.ip, "127.0.0.1");
  EXPECT_EQ(info.port, 8765);
  ASSERT_EQ(info.ranges.size(), 1u);
  EXPECT_EQ(info.ranges[0].file, "cam 5/1.avi");

  // State OK without a Result gives the default record: no ranges, port 0.
  stub.answer(200, R"({"State":"OK"})");
  Client withLogin("127.0.0.1", stub.port(), "exporter", "");
  // A begin equal to the end is sent as it is, because the client checks no span.
  const zelk_single_archive_entry_info empty = withLogin.get_archive("5", kEnd, kEnd);
  EXPECT_EQ(stub.authorization(), "Basic ZXhwb3J0ZXI6");  // "exporter:"
  EXPECT_TRUE(empty.ranges.empty());
  EXPECT_EQ(empty.port, 0);
}

TEST(ArchiveClient, FailuresAreExceptions) {
  test_support::ArchiveApiStub stub;
  Client client("127.0.0.1", stub.port(), "", "");
  const struct {
    int status;
    const char* body;
    const char* what;
  } refusals[] = {
      {200, R"({"State":"Error","ErrorMessage":"Invalid camera ID"})", "Invalid camera ID"},
      {200, R"({"State":"failed"})", "no 'ErrorMessage' key in answer"},
      {200, R"({"State":"ok","Result":{}})", "no 'ErrorMessage' key in answer"},
  };
  // State must be exactly "OK", so "ok" is refused even with a Result. With no ErrorMessage,
  // what() is the fixed text.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    stub.answer(c.status, c.body);
    // The inner catch checks what() and rethrows, so EXPECT_THROW still sees the exception type.
    EXPECT_THROW(
        {
          try {
            client.get_archive("5", kBegin, kEnd);
          } catch (const ApiException& e) {
            EXPECT_STREQ(e.what(), c.what);
            throw;
          }
        },
        ApiException);
  }

  // A 500 is refused by its status even though the body says OK. what() is the reason phrase.
  stub.answer(500, R"({"State":"OK"})");
  try {
    client.get_archive("5", kBegin, kEnd);
    ADD_FAILURE() << "a 500 answer was taken";
  } catch (const HttpException& e) {
    EXPECT_EQ(e.code, 500);
    EXPECT_STREQ(e.what(), "Internal Server Error");
  }

  // Each body raises a nlohmann::json exception, not ApiException: text that is not JSON, JSON
  // that is not an object, a null State, and a string port, which read_int32 hands to
  // get<int32_t>.
  for (const char* body : {"not json", "[1]", R"({"State":null})", R"({"State":"OK","Result":{"port":"80"}})"}) {
    SCOPED_TRACE(body);
    stub.answer(200, body);
    EXPECT_THROW(client.get_archive("5", kBegin, kEnd), nlohmann::json::exception);
  }
}

TEST(ArchiveClient, NoServerIsAConnectionError) {
  // A port that was free a moment ago and has no listener.
  const int port = test_support::unusedLoopbackPort();
  ASSERT_NE(port, 0);
  Client client("127.0.0.1", port, "", "");
  try {
    client.get_archive("5", kBegin, kEnd);
    ADD_FAILURE() << "no error";
  } catch (const HttpException& e) {
    // Code 2 with this text is what the header lists for a transport failure.
    EXPECT_EQ(e.code, 2);
    EXPECT_STREQ(e.what(), "Connection (2) / Connection");
  }
}

}  // namespace
}  // namespace v1
}  // namespace api
