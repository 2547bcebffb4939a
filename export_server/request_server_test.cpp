// The connection side of the export service's HTTP server, on a server of
// its own with two routes: a bounded head, and clients that read an answer
// slowly, steadily or not at all.
#include "export_server/request_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace exporting {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test_support::connectLoopback;

// The library's own stop() would skip the stop's bound, and its listen()
// the server's own loop: neither is reachable, not even through the base.
static_assert(!std::is_convertible_v<RequestServer*, httplib::Server*>);

// Larger than what the system's buffers on both sides take of an answer
// that nobody reads.
const size_t kBigAnswer = 12 << 20;

class RequestServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/ping", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("pong", "text/plain");
    });
    server_.Get("/big", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(big_, "text/plain");
    });
    // Called once an answer has been written, or its writing has failed.
    server_.set_logger([this](const httplib::Request& request, const httplib::Response&) {
      std::lock_guard<std::mutex> lock(mutex_);
      answered_.insert(request.remote_port);
      changed_.notify_all();
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    listening_ = std::thread([this] { EXPECT_TRUE(server_.listen_after_bind()); });
  }
  void TearDown() override {
    server_.stop_serving();
    if (listening_.joinable()) listening_.join();
  }

  // Waits until the server is done with the answer to the connection.
  void waitUntilAnswered(int sock) {
    sockaddr_in own{};
    socklen_t size = sizeof own;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&own), &size), 0);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return answered_.count(ntohs(own.sin_port)) > 0; });
  }

  RequestServer server_;
  int port_ = 0;
  std::thread listening_;
  std::string big_ = std::string(kBigAnswer, 'b');
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<int> answered_;  // client ports
};

// Everything the connection gives until the server ends it (end of file or
// a reset).
std::string readToEnd(int sock) {
  std::string stream;
  char buffer[65536];
  for (ssize_t got; (got = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) {
    stream.append(buffer, static_cast<size_t>(got));
  }
  return stream;
}

// A request's head is held to its bounds: the line and field counts of the
// common web servers, and a total. The answer to a head over a bound is the
// connection's last.
TEST_F(RequestServerTest, AHeadOverItsBoundsIsRefused) {
  const size_t longest = RequestServer::kLongestHeadLine;
  const auto fields = [](size_t count, size_t length) {
    std::string lines;
    for (size_t i = 0; i < count; ++i) {
      const std::string name = "X-" + std::to_string(i) + ": ";
      lines += name + std::string(length - name.size(), 'v') + "\r\n";
    }
    return lines;
  };
  const std::string ping = "GET /ping HTTP/1.1\r\n";
  const std::string longLine = "GET /" + std::string(longest - 14, 'a') + " HTTP/1.1\r\n";
  ASSERT_EQ(longLine.size(), longest + 2);
  const struct {
    const char* name;
    std::string head;  // ahead of "Connection: close" and the empty line
    const char* status;
  } cases[] = {
      {"the longest request line", longLine, "404 Not Found"},
      {"a request line one byte longer", "GET /a" + longLine.substr(5), "414 URI Too Long"},
      {"the longest header line", ping + fields(1, longest), "200 OK"},
      {"a header line one byte longer", ping + fields(1, longest + 1),
       "431 Request Header Fields Too Large"},
      {"a header line of CRs", ping + "X: " + std::string(longest, '\r') + "\r\n",
       "431 Request Header Fields Too Large"},
      {"the most fields", ping + fields(RequestServer::kMostHeadFields - 1, 10), "200 OK"},
      {"one field more", ping + fields(RequestServer::kMostHeadFields, 10),
       "431 Request Header Fields Too Large"},
      {"lines of a colon each count as fields",
       ping + [] {
         std::string lines;
         for (size_t i = 0; i < RequestServer::kMostHeadFields; ++i) lines += ":\r\n";
         return lines;
       }(),
       "431 Request Header Fields Too Large"},
      {"long lines over the total",
       ping + fields(RequestServer::kLongestHead / longest + 1, longest),
       "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sock = connectLoopback(port_);
    ASSERT_GE(sock, 0);
    const std::string request = c.head + "Connection: close\r\n\r\n";
    ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    const std::string answer = readToEnd(sock);
    ::close(sock);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 " + std::string(c.status));
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
}

// A client that sends header lines without end is answered at the bound,
// and what it sends on is not read: its sending fails long before it has
// sent them all.
TEST_F(RequestServerTest, AnEndlessHeadIsNotReadOn) {
  const int sock = connectLoopback(port_);
  ASSERT_GE(sock, 0);
  std::string lines = "GET /ping HTTP/1.1\r\n";
  while (lines.size() < (1 << 20)) lines += "X-Line: " + std::string(8000, 'v') + "\r\n";
  size_t sent = 0;
  const size_t endless = size_t{1} << 30;
  while (sent < endless) {
    const ssize_t n = ::send(sock, lines.data(), lines.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_LT(sent, endless);
  const std::string answer = readToEnd(sock);
  ::close(sock);
  // The answer comes before the close; a reset may have taken it.
  if (!answer.empty()) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << answer;
  }
}

// A head that does not come whole in time gets no answer: the client is
// not told that the connection stays open when it does not.
TEST_F(RequestServerTest, HalfAHeadGetsNoAnswer) {
  const int sock = connectLoopback(port_);
  ASSERT_GE(sock, 0);
  const std::string half = "GET /ping HTTP/1.1\r\nHost: a\r\n";
  ::send(sock, half.data(), half.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readToEnd(sock), "");
  ::close(sock);
}

// A client reading an answer of many megabytes at the given rate, from a
// socket with the system's default buffers and, when given, segments of
// that size (a LAN's 1460 bytes instead of loopback's 64 KiB). A steady one
// reads the rest at once after a while; the others once the server has
// given up the answer.
struct Reader {
  const char* name;
  size_t bytesPerSecond;  // 0: reads nothing
  int segment;            // 0: the system's
  bool steady;            // whether it gets the answer whole
};

TEST_F(RequestServerTest, SteadySlowReadersGetTheAnswerWholeOthersAreLetGo) {
  const Reader readers[] = {
      {"20 KB/s", 20000, 0, true},
      {"20 KB/s over 1460-byte segments", 20000, 1460, true},
      {"10 KB/s over 1460-byte segments", 10000, 1460, true},
      {"a byte every 100 ms", 10, 0, false},
      {"a byte every 100 ms over 1460-byte segments", 10, 1460, false},
      {"nothing", 0, 0, false},
  };
  // Longer than a span, so that a reader that is not let go has shown that
  // it is not taken for a stuck one.
  const auto slowly = RequestServer::kProgressSpan + std::chrono::seconds(5);
  std::vector<std::string> got(std::size(readers));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(readers); ++i) {
    threads.emplace_back([&, i] {
      const Reader& reader = readers[i];
      const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (reader.segment != 0) {
        ::setsockopt(sock, IPPROTO_TCP, TCP_MAXSEG, &reader.segment, sizeof reader.segment);
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port_));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ADD_FAILURE() << reader.name << ": no connection";
        ::close(sock);
        return;
      }
      const std::string request = "GET /big HTTP/1.1\r\nConnection: close\r\n\r\n";
      ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
      const auto begin = steady_clock::now();
      std::string& stream = got[i];
      if (reader.steady) {
        // In pieces of a tenth of a second's worth.
        char buffer[65536];
        for (auto now = begin; now - begin < slowly; now = steady_clock::now()) {
          const auto due = static_cast<size_t>(
              std::chrono::duration<double>(now - begin).count() * reader.bytesPerSecond);
          if (due > stream.size()) {
            const ssize_t n = ::recv(sock, buffer, std::min(sizeof buffer, due - stream.size()), 0);
            if (n <= 0) break;
            stream.append(buffer, static_cast<size_t>(n));
          }
          std::this_thread::sleep_for(milliseconds(100));
        }
      } else {
        // A byte now and then, until the server has given up the answer.
        std::atomic<bool> over{false};
        std::thread trickle([&, sock] {
          for (char byte; reader.bytesPerSecond != 0 && !over.load();) {
            const ssize_t n = ::recv(sock, &byte, 1, MSG_DONTWAIT);
            if (n == 0) break;
            if (n == 1) stream += byte;
            std::this_thread::sleep_for(milliseconds(1000 / reader.bytesPerSecond));
          }
        });
        waitUntilAnswered(sock);
        over = true;
        trickle.join();
      }
      stream += readToEnd(sock);
      ::close(sock);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < std::size(readers); ++i) {
    SCOPED_TRACE(readers[i].name);
    const size_t head = got[i].find("\r\n\r\n");
    if (head == std::string::npos) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    const size_t body = got[i].size() - head - 4;
    if (readers[i].steady) {
      EXPECT_EQ(body, kBigAnswer);
    } else {
      EXPECT_LT(body, kBigAnswer);
    }
  }
}

}  // namespace
}  // namespace exporting
