#include "export_server/api_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/uuid/string_generator.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstddef>
#include <cstdio>
#include <future>
#include <memory>
#include <vector>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "common/process_log.h"
#include "export_server/service_log.h"
#include "tests/export_e2e/fake_export_run.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/test_support.h"

namespace exporting {
namespace {

using test_support::connectLoopback;

class ApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ExportSettings exports;
    exports.dir = dir_.file("exports");
    server_.configure(exports, ApiSettings());
    listening_ =
        std::async(std::launch::async, [this] { return server_.start(1, "127.0.0.1", 0); });
    for (int i = 0; i < 1000 && server_.port() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(server_.port(), 0) << "the server did not bind";
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
  }
  void TearDown() override {
    server_.stop();
    EXPECT_TRUE(listening_.get());
    // Only now: the server's threads may log until its stop has ended.
    if (ownLog_) setProcessLogger(nullptr);
  }

  std::string get(const std::string& target, int expectedStatus = 200) {
    const httplib::Result result = client_->Get(target.c_str());
    if (!result) {
      ADD_FAILURE() << target << ": " << httplib::to_string(result.error());
      return "";
    }
    EXPECT_EQ(result->status, expectedStatus) << target;
    if (expectedStatus == 200 && target != "/ping") {
      EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    }
    return result->body;
  }
  nlohmann::json getJson(const std::string& target) { return nlohmann::json::parse(get(target)); }

  test_support::TempDir dir_;
  ApiServer server_{test_support::fakeExportRun};
  std::future<bool> listening_;
  std::unique_ptr<httplib::Client> client_;
  bool ownLog_ = false;  // the test installed a process log
};

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// "At once" for a connection the server must close or answer without delay:
// one it held instead would wait for the library's 5 s keep-alive (or a
// request's 5 s arrival limit). The margin is for a busy machine.
const milliseconds kAtOnce(3000);

// Everything the server sends until it ends the connection, or until the
// limit has passed (then the text ends in "<still open>").
std::string readUntilClosed(int sock, milliseconds limit = milliseconds(10000)) {
  const timeval wait{static_cast<time_t>(limit.count() / 1000),
                     static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char buffer[4096];
  const auto until = steady_clock::now() + limit;
  for (;;) {
    const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
    if (got == 0) return answer;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? answer + "<still open>" : answer;
    answer.append(buffer, static_cast<size_t>(got));
    if (steady_clock::now() >= until) return answer + "<still open>";
  }
}

// The time GET /ping takes on a fresh connection, or a failure.
std::chrono::duration<double> timePing(int port) {
  httplib::Client ping("127.0.0.1", port);
  ping.set_connection_timeout(30, 0);
  ping.set_read_timeout(30, 0);
  const auto begin = steady_clock::now();
  const httplib::Result pong = ping.Get("/ping");
  const auto took = steady_clock::now() - begin;
  EXPECT_TRUE(pong) << httplib::to_string(pong.error());
  if (pong) {
    EXPECT_EQ(pong->body, "pong");
  }
  return took;
}

TEST_F(ApiServerTest, ExactAnswers) {
  const struct {
    const char* target;
    const char* body;
  } cases[] = {
      {"/ping", "pong"},
      {"/api/v1/exports", R"({"Result":[],"State":"OK"})"},
      {"/api/v1/export/create?id=cam1&from=2024-05-01T10:00:00",
       R"({"ErrorMessage":"bad request arguments","State":"error"})"},
      {"/api/v1/export/create?id=&from=2024-05-01T10:00:00&to=2024-05-01T10:05:00",
       R"({"ErrorMessage":"bad request arguments","State":"error"})"},
      {"/api/v1/export/create?id=cam1&from=2024-13-01T00:00:00&to=2024-05-01T10:05:00",
       R"({"ErrorMessage":"Month number is out of range 1..12","State":"error"})"},
      {"/api/v1/export/create?id=cam1&from=2024-05-01T10:05:00&to=2024-05-01T10:00:00",
       R"({"ErrorMessage":"the end of the span is not after its begin","State":"error"})"},
      {"/api/v1/export/create?id=cam1&from=2024-05-01T10:00:00&to=2024-05-01T10:00:00",
       R"({"ErrorMessage":"the end of the span is not after its begin","State":"error"})"},
      {"/api/v1/export/create?id=cam1&from=8040485-05-01T10:00:00&to=2024-05-01T10:05:00",
       R"({"ErrorMessage":"time is not YYYY-MM-DD[THH:MM:SS[.fraction]]","State":"error"})"},
      {"/api/v1/export/create?id=cam1&from=2024-05-01T10:00:00&to=2024-05-01T25:00:00",
       R"({"ErrorMessage":"Hour is out of range 0..23","State":"error"})"},
      {"/api/v1/export", R"({"ErrorMessage":"no id","State":"error"})"},
      {"/api/v1/export?id=abc", R"({"ErrorMessage":"invalid uuid string","State":"error"})"},
      {"/api/v1/export/remove?id=", R"({"ErrorMessage":"no id","State":"error"})"},
      {"/api/v1/export/remove?id=0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
       R"({"Result":{"status":""},"State":"OK"})"},
      {"/api/v1/export?id=0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b",
       R"({"Result":{"camera":"","from":"not-a-date-time",)"
       R"("id":"00000000-0000-0000-0000-000000000000","message":"","progress":0,)"
       R"("relative_path":"","state":"nil","to":"not-a-date-time"},"State":"OK"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.target), c.body) << c.target;
}

TEST_F(ApiServerTest, NonUtf8CameraIdRefusedListStaysReadable) {
  EXPECT_EQ(get("/api/v1/export/create?id=%FF&from=2024-05-01T10:00:00&to=2024-05-01T10:05:00"),
            R"({"ErrorMessage":"bad camera id: not UTF-8 text","State":"error"})");
  EXPECT_EQ(get("/api/v1/exports"), R"({"Result":[],"State":"OK"})");
  // Text beyond ASCII is welcome.
  EXPECT_EQ(getJson("/api/v1/export/create?id=%D0%BA%D0%B0%D0%BC&from=2024-05-01T10:00:00&"
                    "to=2024-05-01T10:05:00")["State"],
            "OK");
  EXPECT_EQ(getJson("/api/v1/exports")["Result"][0]["camera"], "\u043a\u0430\u043c");
}

TEST_F(ApiServerTest, OutsideTextsLoggedWithControlsEscaped) {
  const std::string path = dir_.file("service.log");
  setProcessLogger(new vr_util::Log(std::wstring(path.begin(), path.end()), 5));
  ownLog_ = true;
  const nlohmann::json created = getJson(
      "/api/v1/export/"
      "create?id=1%0D%0AX-Injected:%201&from=2024-05-01T10:00:00&to=2024-05-01T10:05:00");
  ASSERT_EQ(created["State"], "OK") << created;
  const std::string id = created["Result"]["id"];
  for (int i = 0; i < 1000 && getJson("/api/v1/export?id=" + id)["Result"]["state"] != "done";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The server may still be logging its last answer: flushed, not removed.
  processLogger()->flush();
  const std::string log = test_support::readTextFile(path);
  EXPECT_NE(log.find("where cam is 1\\r\\nX-Injected: 1, from is"), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("X-Injected", 0), 0u) << line;
  }
}

// What a request brings is logged cut to a bounded length, each value on
// its own: a head of long values cannot grow the log by its whole size.
TEST_F(ApiServerTest, LongRequestValuesAreLoggedCut) {
  const std::string path = dir_.file("service.log");
  setProcessLogger(new vr_util::Log(std::wstring(path.begin(), path.end()), 5));
  ownLog_ = true;
  const std::string target = "/ping?" + std::string(5000, 't');
  const httplib::Result result =
      client_->Get(target.c_str(), {{"X-Long", std::string(5000, 'v')}, {"X-Short", "s"}});
  ASSERT_TRUE(result);
  // The library logs an answer once it is written.
  processLogger()->flush();
  for (int i = 0; i < 1000 && test_support::readTextFile(path).find("X-Short") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    processLogger()->flush();
  }
  const std::string log = test_support::readTextFile(path);
  EXPECT_NE(log.find("  " + target.substr(0, kLoggedValueLength) + "...(5006 bytes)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("X-Long: " + std::string(kLoggedValueLength, 'v') + "...(5000 bytes)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("X-Short: s\n"), std::string::npos) << log;
}

// A client that connects and sends a request's head one line every 200 ms,
// for ever (each line renews a read time-out).
class SlowClient {
 public:
  explicit SlowClient(int port) : sock_(connectLoopback(port)) {
    if (sock_ < 0) return;
    thread_ = std::thread([this] {
      std::string line = "GET /ping HTTP/1.1\r\n";
      while (!over_.load() && ::send(sock_, line.data(), line.size(), MSG_NOSIGNAL) > 0) {
        line = "X-Slow: 1\r\n";
        std::this_thread::sleep_for(milliseconds(200));
      }
      closed_by_server_ = !over_.load();
      ended_ = steady_clock::now();
    });
  }
  ~SlowClient() {
    over_ = true;
    if (thread_.joinable()) thread_.join();
    if (sock_ >= 0) ::close(sock_);
  }
  bool connected() const { return sock_ >= 0; }
  // Waits until the client has stopped sending; true when the server ended
  // the connection (a send failed).
  bool cut_off() {
    if (thread_.joinable()) thread_.join();
    return closed_by_server_;
  }
  steady_clock::time_point ended() const { return ended_; }

 private:
  int sock_;
  std::atomic<bool> over_{false};
  bool closed_by_server_ = false;
  steady_clock::time_point ended_;
  std::thread thread_;
};

// Slow clients' heads take long to come; a normal request must not wait for
// them: it is answered while they still hang on, and they are cut at the
// head's time.
TEST_F(ApiServerTest, PingAnswersWhile50SlowClientsHangOn) {
  const auto begin = steady_clock::now();
  std::vector<std::unique_ptr<SlowClient>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<SlowClient>(server_.port()));
    ASSERT_TRUE(slow.back()->connected());
  }
  std::this_thread::sleep_for(milliseconds(500));
  timePing(server_.port());
  const auto answered = steady_clock::now();
  // No request may take much longer than its arrival deadline to come
  // whole; twice the deadline allows for a busy machine.
  for (auto& client : slow) {
    EXPECT_TRUE(client->cut_off());
    EXPECT_LT(answered, client->ended());
    EXPECT_LT(client->ended() - begin, 2 * ConnectionLoop::kHeadArrival);
  }
}

TEST_F(ApiServerTest, PipelinedRequestsGetAnAnswerEach) {
  const int sock = connectLoopback(server_.port());
  ASSERT_GE(sock, 0);
  const std::string requests =
      "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /api/v1/exports HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(sock, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  const auto begin = steady_clock::now();
  const std::string answer = readUntilClosed(sock);
  const auto took = steady_clock::now() - begin;
  ::close(sock);
  const std::regex answers(
      "HTTP/1\\.1 200 OK\r\n[^]*?\r\n\r\npong"
      "HTTP/1\\.1 200 OK\r\n[^]*?\r\n\r\n\\{\"Result\":\\[\\],\"State\":\"OK\"\\}"
      "HTTP/1\\.1 200 OK\r\n[^]*?Connection: close\r\n[^]*?\r\n\r\npong");
  EXPECT_TRUE(std::regex_match(answer, answers)) << answer;
  // The last one asked for the close: it comes at once.
  EXPECT_LT(took, kAtOnce);
}

// The answers in what a connection gave until it closed: the status line
// and head of each.
std::vector<std::string> answerHeads(const std::string& stream) {
  std::vector<std::string> heads;
  for (size_t at = stream.find("HTTP/1.1 "); at != std::string::npos;
       at = stream.find("HTTP/1.1 ", at + 1)) {
    heads.push_back(stream.substr(at, stream.find("\r\n\r\n", at) - at + 2));
  }
  return heads;
}

// "Connection" holds a list of options, each in any case: "close" anywhere
// in it makes the answer the connection's last, and a create pipelined
// behind is read away, never run.
TEST_F(ApiServerTest, PipelinedBehindAConnectionCloseInAnyForm) {
  const std::string create =
      "GET /api/v1/export/create?id=cam1&from=2024-05-01T10:00:00&to=2024-05-01T10:05:00 "
      "HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string last = "GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const struct {
    const char* name;
    std::string head;  // of a GET /ping with the create (and a last ping) behind
    bool closes;
  } cases[] = {
      {"upper case", "HTTP/1.1\r\nConnection: CLOSE\r\n", true},
      {"after keep-alive", "HTTP/1.1\r\nConnection: keep-alive, close\r\n", true},
      {"blanks around", "HTTP/1.1\r\nConnection: x ,\tClose \r\n", true},
      {"in a second header", "HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n", true},
      {"HTTP/1.0", "HTTP/1.0\r\n", true},
      {"HTTP/1.0 with keep-alive in lower case", "HTTP/1.0\r\nConnection: keep-alive\r\n", true},
      {"keep-alive", "HTTP/1.1\r\nConnection: Keep-Alive\r\n", false},
      {"a token that only begins with close", "HTTP/1.1\r\nConnection: closed, x-close\r\n",
       false},
      {"a token that holds close and a NUL",
       std::string("HTTP/1.1\r\nConnection: keep-alive, close\0x\r\n", 43), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sock = connectLoopback(server_.port());
    ASSERT_GE(sock, 0);
    const std::string requests = "GET /ping " + c.head + "Host: a\r\n\r\n" + create + last;
    ASSERT_EQ(::send(sock, requests.data(), requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requests.size()));
    const auto begin = steady_clock::now();
    const std::string stream = readUntilClosed(sock);
    const auto took = steady_clock::now() - begin;
    ::close(sock);
    const std::vector<std::string> heads = answerHeads(stream);
    ASSERT_EQ(heads.size(), c.closes ? 1u : 3u) << stream;
    EXPECT_NE(heads.back().find("\r\nConnection: close\r\n"), std::string::npos) << stream;
    EXPECT_LT(took, kAtOnce);
    const nlohmann::json tasks = getJson("/api/v1/exports")["Result"];
    EXPECT_EQ(tasks.size(), c.closes ? 0u : 1u) << tasks;
    for (const auto& task : tasks) get("/api/v1/export/remove?id=" + task["id"].get<std::string>());
  }
}

// A request sent a moment after the connection's last answer (here once the
// client has read that answer and the connection's end) is read away
// unanswered, and meets no reset: a reset could lose the end of the answer
// at a client that has not read it yet.
TEST_F(ApiServerTest, ARequestJustAfterTheLastAnswerIsReadAwayWithoutAReset) {
  const int sock = connectLoopback(server_.port());
  ASSERT_GE(sock, 0);
  const std::string first = "GET /ping HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(sock, first.data(), first.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first.size()));
  const std::string stream = readUntilClosed(sock);
  EXPECT_EQ(answerHeads(stream).size(), 1u) << stream;
  EXPECT_EQ(stream.substr(stream.size() - 4), "pong") << stream;
  const std::string late =
      "GET /api/v1/export/create?id=cam1&from=2024-05-01T10:00:00&to=2024-05-01T10:05:00 "
      "HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(::send(sock, late.data(), late.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(late.size()));
  ::shutdown(sock, SHUT_WR);
  // Until the connection has ended, by the server's close or by a reset.
  tcp_info info{};
  for (const auto until = steady_clock::now() + std::chrono::seconds(10);
       steady_clock::now() < until; std::this_thread::sleep_for(milliseconds(5))) {
    socklen_t size = sizeof info;
    ASSERT_EQ(::getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
    if (info.tcpi_state == TCP_CLOSE) break;
  }
  int error = 0;
  socklen_t size = sizeof error;
  ASSERT_EQ(::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size), 0);
  ::close(sock);
  EXPECT_EQ(info.tcpi_state, TCP_CLOSE);
  EXPECT_EQ(error, 0) << std::strerror(error);
  EXPECT_EQ(getJson("/api/v1/exports")["Result"].size(), 0u);
}

// The library drops a header line with nothing after its colon; the server
// gives it back, so an empty Origin or Sec-Fetch-Site is refused as the
// gateway refuses it. The rule itself is common/cross_site.h's (its table
// is in common/cross_site_test.cpp); these rows show it reaches the routes.
TEST_F(ApiServerTest, CrossSiteHeadersAsSentReachTheRule) {
  const std::string own = "127.0.0.1:" + std::to_string(server_.port());
  const struct {
    const char* name;
    std::string host;
    std::string headers;
    bool refused;
  } cases[] = {
      {"neither header", own, "", false},
      {"own origin", own, "Origin: http://" + own + "\r\nSec-Fetch-Site: same-origin\r\n", false},
      {"another header empty", own, "X-Empty:\r\nOrigin: http://" + own + "\r\n", false},
      {"empty origin", own, "Origin:\r\n", true},
      {"origin of blanks", own, "Origin: \t \r\n", true},
      {"empty fetch site", own, "Sec-Fetch-Site:\r\n", true},
      {"empty fetch site beside a good one", own,
       "Sec-Fetch-Site: same-origin\r\nsec-fetch-site:\r\n", true},
      {"origin with a second port", own, "Origin: http://" + own + ":80\r\n", true},
      {"host of a bare default port", ":80", "Origin: http://\r\n", true},
  };
  const std::string refusal = R"({"ErrorMessage":"cross-site request refused","State":"error"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sock = connectLoopback(server_.port());
    ASSERT_GE(sock, 0);
    const std::string request =
        "GET /api/v1/export/create?id=cam1&from=2024-05-01T10:00:00&to=2024-05-01T10:05:00 "
        "HTTP/1.1\r\nHost: " +
        c.host + "\r\n" + c.headers + "Connection: close\r\n\r\n";
    ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = readUntilClosed(sock);
    ::close(sock);
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    if (c.refused) {
      EXPECT_EQ(body, refusal);
    } else {
      EXPECT_EQ(nlohmann::json::parse(body)["State"], "OK") << body;
    }
    const nlohmann::json tasks = getJson("/api/v1/exports")["Result"];
    EXPECT_EQ(tasks.size(), c.refused ? 0u : 1u) << tasks;
    for (const auto& task : tasks) get("/api/v1/export/remove?id=" + task["id"].get<std::string>());
  }
}

// After a request the library refuses, the rest of the stream has no known
// place to start from: the answer is sent and the connection closed at once.
TEST_F(ApiServerTest, ARefusedRequestIsAnsweredAndClosedAtOnce) {
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"no request line", "GARBAGE\r\n\r\n", "400 Bad Request"},
      {"no version", "GET /ping\r\nHost: a\r\n\r\n", "400 Bad Request"},
      {"a good request behind a bad one", "GARBAGE\r\n\r\nGET /ping HTTP/1.1\r\n\r\n",
       "400 Bad Request"},
      {"target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
       "414 URI Too Long"},
      // The library would skip such a line, and serve the create without
      // the Origin it carries.
      {"a header line that ends in a bare LF",
       "GET /api/v1/export/create?id=cam1&from=2024-05-01T10:00:00&to=2024-05-01T10:05:00 "
       "HTTP/1.1\r\nHost: a\r\nOrigin: http://evil.example\nX: 1\r\n\r\nGET /ping HTTP/1.1\r\n\r\n",
       "400 Bad Request"},
      {"an empty line of a bare LF inside the head",
       "GET /ping HTTP/1.1\r\nHost: a\r\n\nOrigin:\r\n\r\n", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sock = connectLoopback(server_.port());
    ASSERT_GE(sock, 0);
    ::send(sock, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    const std::string answer = readUntilClosed(sock, kAtOnce);
    ::close(sock);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::string(c.status) + "\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    EXPECT_EQ(answer.find("<still open>"), std::string::npos) << answer;
  }
}

// Before, each refused connection held a connection thread for the
// keep-alive time: 300 of them kept /ping waiting for many seconds.
TEST_F(ApiServerTest, ManyRefusedRequestsDoNotStarvePing) {
  const std::string request = "GARBAGE\r\n\r\n";
  std::vector<int> socks;
  for (int i = 0; i < 300; ++i) {
    const int sock = connectLoopback(server_.port());
    ASSERT_GE(sock, 0);
    ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    socks.push_back(sock);
  }
  EXPECT_LT(timePing(server_.port()), kAtOnce);
  for (const int sock : socks) {
    const std::string answer = readUntilClosed(sock, kAtOnce);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("<still open>"), std::string::npos) << answer;
    ::close(sock);
  }
}

TEST_F(ApiServerTest, ABodyIsRefusedBeforeItIsRead) {
  // No route takes a body. Each request declares 512 MB and sends the first
  // megabyte; the answer comes without waiting for the rest, and the
  // connection closes.
  const std::string megabyte(1 << 20, 'x');
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"declared length",
       "POST /api/v1/export/create HTTP/1.1\r\nContent-Length: 536870912\r\n\r\n" + megabyte},
      {"chunks", "POST /ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + megabyte},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sock = connectLoopback(server_.port());
    ASSERT_GE(sock, 0);
    ::send(sock, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    const std::string answer = readUntilClosed(sock);
    ::close(sock);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << answer;
  }
  EXPECT_EQ(get("/ping"), "pong");
}

TEST_F(ApiServerTest, UnknownPathsAndMethodsGet404) {
  get("/api/v1/export/", 404);
  get("/api/v1/exportx", 404);
  const httplib::Result post = client_->Post("/api/v1/export/create", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
  const httplib::Result head = client_->Head("/ping");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

TEST_F(ApiServerTest, CreatePollAndRemoveATask) {
  const nlohmann::json created =
      getJson("/api/v1/export/create?id=block&from=2024-05-01T10:05:00&to=2024-05-01T10:06:00");
  ASSERT_EQ(created["State"], "OK") << created;
  ASSERT_EQ(created["Result"].size(), 1u);
  const std::string id = created["Result"]["id"];
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));

  nlohmann::json status;
  for (int i = 0; i < 1000; ++i) {
    status = getJson("/api/v1/export?id=" + id)["Result"];
    if (status["state"] == "working") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status["state"], "working");
  EXPECT_EQ(status["camera"], "block");
  EXPECT_EQ(status["from"], "2024-05-01T10:05:00");
  EXPECT_EQ(status["relative_path"], id + ".mp4");
  // Braces and upper case name the same task.
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(getJson("/api/v1/export?id={" + upper + "}")["Result"]["id"], id);
  EXPECT_EQ(getJson("/api/v1/exports")["Result"].size(), 1u);

  EXPECT_EQ(get("/api/v1/export/remove?id=" + id), R"({"Result":{"status":""},"State":"OK"})");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("exports/" + id + ".mp4")));
  EXPECT_EQ(getJson("/api/v1/export?id=" + id)["Result"]["state"], "nil");
}

// The list answer is written record by record; its text is that of the
// success answer made of the whole array, also where texts need escapes,
// and a text the JSON writer refuses fails the list alike.
TEST(ApiServer, ListAnswerIsTheSuccessAnswerOfTheRecords) {
  const auto record = [](const std::string& camera, const std::string& message, int state) {
    Status status;
    status.camera = camera;
    status.message = message;
    status.state = state;
    status.from = boost::posix_time::time_from_string("2024-05-01 10:00:00");
    status.to = boost::posix_time::time_from_string("2024-05-01 10:05:00.250");
    status.id = boost::uuids::string_generator()("0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b");
    status.progress = 42;
    status.relative_path = export_file_name(status.id);
    return status;
  };
  std::vector<Status> many;
  for (int i = 0; i < 1000; ++i) many.push_back(record("cam" + std::to_string(i), "", kInQueue));
  const std::vector<std::vector<Status>> sets = {
      {},
      {Status()},
      {record("cam1", "", kDone), record("cam2", "no records", kFailed)},
      {record("a \"quoted\" \\ name/", "line\nnext\ttab\r\b\f", kFailed)},
      {record(std::string("nul\0one\x1f\x7f", 10), "\xd0\xba\xd0\xbc \xe2\x82\xac", kWorking)},
      many,
      {record("cam1", "", kDone), record("cam2", "bad \xff byte", kFailed)},
  };
  // The answer's text, or the refusal's.
  const auto outcome = [](auto make) -> std::string {
    try {
      return make();
    } catch (const std::exception& e) {
      return std::string("refused: ") + e.what();
    }
  };
  const auto made = [&](const std::vector<Status>& records) {
    StatusList shared;
    for (const Status& one : records) shared.push_back(std::make_shared<Status>(one));
    return outcome([&] { return list_answer(shared); });
  };
  for (const auto& records : sets) {
    // As the list was written before: a JSON document of all, then its text.
    const auto whole = [&] { return nlohmann::json{{"Result", records}, {"State", "OK"}}.dump(); };
    EXPECT_EQ(made(records), outcome(whole)) << records.size() << " records";
  }
  EXPECT_EQ(made({}), R"({"Result":[],"State":"OK"})");
  EXPECT_EQ(made(sets.back()).rfind("refused: [json.exception.type_error.316]", 0), 0u);
}

TEST(ApiServer, ClampsTheExportThreads) {
  const unsigned hardware = std::thread::hardware_concurrency();
  const unsigned available = hardware == 0 ? 1 : hardware - 1;
  EXPECT_EQ(clamp_workers(0), 1u);
  EXPECT_EQ(clamp_workers(1), 1u);
  EXPECT_EQ(clamp_workers(3), std::min(3u, available));
  EXPECT_EQ(clamp_workers(16), std::min(16u, available));
}

TEST(ApiServer, AStopBeforeTheListenLoopIsNotLost) {
  ApiServer server(test_support::fakeExportRun);
  server.stop();
  auto listening = std::async(std::launch::async, [&] { return server.start(1, "127.0.0.1", 0); });
  ASSERT_EQ(listening.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(listening.get());
}

// Creates keep coming while the service stops: each is either refused or
// cancelled with the rest, and no export file outlives the stop. A "slow"
// run writes its file at once and would take two seconds to finish.
TEST(ApiServer, CreatesRacingAStopLeaveNoTaskBehind) {
  // Catches a hang only: the stop cancels runs that notice within 200 ms.
  const auto kStopBound = std::chrono::seconds(10);
  constexpr int kRounds = 50;
  constexpr int kClients = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test_support::TempDir dir;
    ApiServer server(test_support::fakeExportRun);
    ExportSettings exports;
    exports.dir = dir.file("exports");
    server.configure(exports, ApiSettings());
    auto listening =
        std::async(std::launch::async, [&] { return server.start(2, "127.0.0.1", 0); });
    while (server.port() == 0 && listening.wait_for(milliseconds(1)) != std::future_status::ready) {
    }
    ASSERT_NE(server.port(), 0) << "the server did not bind";

    std::atomic<int> created{0};
    std::vector<std::string> refusals[kClients];
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", server.port());
        const std::string target = std::string("/api/v1/export/create?id=") +
                                   (c % 2 == 0 ? "slow" : "cam1") +
                                   "&from=2024-05-01T10:00:00&to=2024-05-01T10:05:00";
        // Until the server no longer answers; the answers after the stop
        // has begun are refusals.
        while (const httplib::Result result = client.Get(target.c_str())) {
          const nlohmann::json answer = nlohmann::json::parse(result->body);
          if (answer["State"] == "OK") {
            ++created;
          } else {
            refusals[c].push_back(answer.dump());
          }
        }
      });
    }
    // Some tasks are queued and running when the stop comes.
    for (const auto until = steady_clock::now() + std::chrono::seconds(30);
         created.load() < 2 * kClients && steady_clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    const auto begin = steady_clock::now();
    server.stop();
    const auto took = steady_clock::now() - begin;
    for (std::thread& client : clients) client.join();
    EXPECT_TRUE(listening.get());

    EXPECT_LT(took, kStopBound);
    for (const auto& answers : refusals) {
      for (const std::string& answer : answers) {
        EXPECT_EQ(answer, R"({"ErrorMessage":"enqueue on stopped ThreadPool","State":"error"})");
      }
    }
    std::vector<std::string> left;
    if (std::filesystem::exists(exports.dir)) {
      for (const auto& entry : std::filesystem::directory_iterator(exports.dir)) {
        left.push_back(entry.path().filename().string());
      }
    }
    EXPECT_EQ(left, std::vector<std::string>());
    if (HasFailure()) break;
  }
}

TEST(ApiServer, AnAddressThatCannotBeBoundEndsStart) {
  ApiServer holder(test_support::fakeExportRun);
  auto listening = std::async(std::launch::async, [&] { return holder.start(1, "127.0.0.1", 0); });
  for (int i = 0; i < 1000 && holder.port() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ApiServer second(test_support::fakeExportRun);
  EXPECT_FALSE(second.start(1, "127.0.0.1", holder.port()));
  holder.stop();
  EXPECT_TRUE(listening.get());
}

// From here on, epoll_create1 fails with EMFILE on this thread and the
// threads it starts; true when the filter is in place.
bool refuseEpollSets() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_epoll_create1, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A loop that cannot run (here its epoll set cannot be made) ends start
// with an error that says why, never as a stop.
TEST(ApiServerDeathTest, ALoopThatCannotRunEndsStartWithItsCause) {
  EXPECT_EXIT(
      {
        ApiServer server(test_support::fakeExportRun);
        if (!refuseEpollSets()) std::_Exit(2);
        try {
          std::_Exit(server.start(1, "127.0.0.1", 0) ? 0 : 1);
        } catch (const std::runtime_error& e) {
          std::fputs(e.what(), stderr);
          std::_Exit(3);
        }
      },
      ::testing::ExitedWithCode(3),
      "the connections' loop cannot run: epoll_create1: Too many open files");
}

}  // namespace
}  // namespace exporting
