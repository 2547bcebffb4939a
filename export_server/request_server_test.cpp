// The connection side of the export service's HTTP server, on a server of
// its own with a few routes: a bounded head, slow clients of every kind
// held without a thread, which connection gives way at the cap, and
// clients that read an answer slowly, steadily or not at all.
#include "export_server/request_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
// Larger than what a socket whose send buffer is held to kSmallSendBuffer
// takes of an answer that nobody reads.
const size_t kMediumAnswer = 256 << 10;
const int kSmallSendBuffer = 16 << 10;

// A server with two routes and the answers "/big" and "/medium", serving on
// its own thread. A small send buffer, when given, holds what the system
// takes of an answer the client does not read (the accepted sockets take
// the listening socket's).
class Serving {
 public:
  explicit Serving(int sendBuffer = 0, size_t cap = 0) {
    server_.Get("/ping", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("pong", "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(kBigAnswer, 'b'), "text/plain");
    });
    server_.Get("/medium", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(kMediumAnswer, 'm'), "text/plain");
    });
    server_.set_socket_options([sendBuffer](int sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (sendBuffer > 0) ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    });
    if (cap > 0) server_.set_connection_cap(cap);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) listening_ = std::thread([this] { EXPECT_TRUE(server_.listen_after_bind()); });
  }
  ~Serving() {
    server_.stop_serving();
    if (listening_.joinable()) listening_.join();
  }
  int port() const { return port_; }

 private:
  RequestServer server_;
  int port_ = 0;
  std::thread listening_;
};

class RequestServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(serving_.port(), 0); }
  Serving serving_;
  const int port_ = serving_.port();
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

void sendAll(int sock, const std::string& bytes) {
  ASSERT_EQ(::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// The body of an answer read to the connection's end; "-" without an answer.
std::string bodyOf(const std::string& stream) {
  const size_t head = stream.find("\r\n\r\n");
  return head == std::string::npos ? "-" : stream.substr(head + 4);
}

// Whether the server has ended the connection: nothing is left to read but
// its end, or a reset. The client has read everything the server sent.
bool endedByServer(int sock) {
  pollfd fd{sock, POLLIN, 0};
  if (::poll(&fd, 1, 0) == 0) return false;
  char byte;
  return ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// GET /ping on a new connection, answered whole.
void expectPong(int port) {
  const int sock = connectLoopback(port);
  ASSERT_GE(sock, 0);
  sendAll(sock, "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(readToEnd(sock)), "pong");
  ::close(sock);
}

// A request's head is held to its bounds: the line and field counts of the
// common web servers, and a total. The answer to a head over a bound is the
// connection's last, and what the client sends after it is not read: a
// client that sends header lines without end fails to send long before it
// has sent them all.
TEST_F(RequestServerTest, AHeadOverItsBoundsIsRefused) {
  const size_t longest = ConnectionLoop::kLongestHeadLine;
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
    bool endless;  // the head is followed by header lines without end
  } cases[] = {
      {"the longest request line", longLine, "404 Not Found", false},
      {"a request line one byte longer", "GET /a" + longLine.substr(5), "414 URI Too Long", false},
      {"the longest header line", ping + fields(1, longest), "200 OK", false},
      {"a header line one byte longer", ping + fields(1, longest + 1),
       "431 Request Header Fields Too Large", false},
      {"a header line of CRs", ping + "X: " + std::string(longest, '\r') + "\r\n",
       "431 Request Header Fields Too Large", false},
      {"the most fields", ping + fields(ConnectionLoop::kMostHeadFields - 1, 10), "200 OK", false},
      {"one field more", ping + fields(ConnectionLoop::kMostHeadFields, 10),
       "431 Request Header Fields Too Large", false},
      {"lines of a colon each count as fields",
       ping + [] {
         std::string lines;
         for (size_t i = 0; i < ConnectionLoop::kMostHeadFields; ++i) lines += ":\r\n";
         return lines;
       }(),
       "431 Request Header Fields Too Large", false},
      {"long lines over the total",
       ping + fields(ConnectionLoop::kLongestHead / longest + 1, longest),
       "431 Request Header Fields Too Large", false},
      {"header lines without end", ping, "431 Request Header Fields Too Large", true},
  };
  const size_t endless = size_t{1} << 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sock = connectLoopback(port_);
    ASSERT_GE(sock, 0);
    size_t sent = 0;
    std::thread sender([&] {
      if (!c.endless) {
        const std::string request = c.head + "Connection: close\r\n\r\n";
        ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
        return;
      }
      // Lines of a bit less than the longest, a MiB at a time, until the
      // server ends the connection.
      std::string lines = c.head;
      while (lines.size() < (1 << 20)) lines += "X-Line: " + std::string(8000, 'v') + "\r\n";
      while (sent < endless) {
        const ssize_t n = ::send(sock, lines.data(), lines.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    });
    const std::string answer = readToEnd(sock);
    sender.join();
    ::close(sock);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 " + std::string(c.status));
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    EXPECT_LT(sent, endless);
  }
}

// A head must come whole within its time from its first byte, however the
// client spreads it: it is then closed without an answer (the client is not
// told that the connection stays open when it does not). A header line
// every 250 ms would reach the field bound (431) in 25 s, well after the
// head's time.
TEST_F(RequestServerTest, AHeadThatIsNotWholeInTimeGetsNoAnswer) {
  const struct {
    const char* name;
    std::chrono::milliseconds lineEvery;  // 0: half a head, then nothing
  } cases[] = {{"half a head", milliseconds(0)}, {"a header line every 250 ms", milliseconds(250)}};
  std::vector<std::string> answers(std::size(cases));
  std::vector<std::thread> clients;
  for (size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back([&, i] {
      const int sock = connectLoopback(port_);
      ASSERT_GE(sock, 0);
      // A server that never ends the connection fails the test instead of
      // holding it.
      const timeval bound{3 * ConnectionLoop::kHeadArrival.count(), 0};
      ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      sendAll(sock, "GET /ping HTTP/1.1\r\nHost: a\r\n");
      std::atomic<bool> over{false};
      std::thread trickle([&] {
        for (int line = 0; cases[i].lineEvery.count() > 0 && !over; ++line) {
          std::this_thread::sleep_for(cases[i].lineEvery);
          const std::string text = "X-" + std::to_string(line) + ": v\r\n";
          if (::send(sock, text.data(), text.size(), MSG_NOSIGNAL) <= 0) break;
        }
      });
      char byte;
      const ssize_t got = ::recv(sock, &byte, 1, 0);
      answers[i] = got > 0 ? std::string(1, byte) + readToEnd(sock)
                   : got == 0 || errno == ECONNRESET ? "" : "(still open)";
      over = true;
      trickle.join();
      ::close(sock);
    });
  }
  for (std::thread& client : clients) client.join();
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], "") << cases[i].name;
}

// More connections than there are threads, each of a kind that takes long
// to read or to answer, leave /ping its answer at once: none of them has
// been let go by the time it comes, and a reader not reading yet gets its
// answer whole after it.
TEST(RequestServer, PingIsAnsweredBesideManySlowConnectionsOfEachKind) {
  Serving serving(kSmallSendBuffer);
  ASSERT_GT(serving.port(), 0);
  const size_t many = ConnectionLoop::kThreads + 72;
  const struct {
    const char* name;
    const char* sends;
    bool answered;  // the client reads its answer before /ping
  } cases[] = {
      {"nothing sent", "", false},
      {"one byte", "G", false},
      {"half a head", "GET /ping HTTP/1.1\r\nHost: a\r\n", false},
      {"kept alive after an answer", "GET /ping HTTP/1.1\r\n\r\n", true},
      {"not reading its answer yet", "GET /medium HTTP/1.1\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> socks;
    for (size_t i = 0; i < many; ++i) {
      const int sock = connectLoopback(serving.port());
      ASSERT_GE(sock, 0);
      socks.push_back(sock);
      sendAll(sock, c.sends);
      if (c.answered) {
        char answer[256];
        ASSERT_GT(::recv(sock, answer, sizeof answer, 0), 0);
      }
    }
    expectPong(serving.port());
    size_t ended = 0;
    for (const int sock : socks) {
      if (std::string(c.sends).find("/medium") != std::string::npos) {
        EXPECT_EQ(bodyOf(readToEnd(sock)).size(), kMediumAnswer);
      } else if (endedByServer(sock)) {
        ++ended;
      }
      ::close(sock);
    }
    EXPECT_EQ(ended, 0u);
  }
}

// At the cap of connections a new one takes the place of one waiting for a
// request (the oldest, a kept-alive one first, then one that has sent
// nothing), or else of the one reading its head longest. A connection
// whose answer is being written never gives way: with nothing else to
// close, the new one waits in the listen queue until one of them ends.
TEST(RequestServer, WhichConnectionGivesWayAtTheCap) {
  enum Kind { kFresh, kReading, kKept, kAnswering };
  const struct {
    const char* name;
    Kind held[4];  // in the order they came
    int givesWay;  // -1: none; the new one waits
  } cases[] = {
      {"a kept-alive one first", {kAnswering, kFresh, kKept, kFresh}, 2},
      {"then the oldest that sent nothing", {kAnswering, kReading, kFresh, kFresh}, 2},
      {"then the oldest reading its head", {kReading, kAnswering, kReading, kAnswering}, 0},
      {"none while every answer is being written",
       {kAnswering, kAnswering, kAnswering, kAnswering}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serving serving(kSmallSendBuffer, std::size(c.held));
    ASSERT_GT(serving.port(), 0);
    std::vector<int> socks;
    for (const Kind kind : c.held) {
      const int sock = connectLoopback(serving.port());
      ASSERT_GE(sock, 0);
      socks.push_back(sock);
      // Each is in its state once its client has seen the answer's start:
      // the one reading a head has its next head's first byte behind a
      // request.
      const char* sends[] = {"", "GET /ping HTTP/1.1\r\n\r\nG", "GET /ping HTTP/1.1\r\n\r\n",
                             "GET /medium HTTP/1.1\r\nConnection: close\r\n\r\n"};
      sendAll(sock, sends[kind]);
      char start[4096];
      if (kind != kFresh) {
        // A /ping answer is read whole; an answer being written is left.
        ASSERT_GT(::recv(sock, start, sizeof start, kind == kAnswering ? MSG_PEEK : 0), 0);
      }
    }
    const int late = connectLoopback(serving.port());
    ASSERT_GE(late, 0);
    sendAll(late, "GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
    if (c.givesWay < 0) {
      pollfd fd{late, POLLIN, 0};
      EXPECT_EQ(::poll(&fd, 1, 300), 0) << "answered at the cap";
      ::close(socks[0]);  // its answer's writing fails, and it ends
      socks[0] = -1;
    }
    EXPECT_EQ(bodyOf(readToEnd(late)), "pong");
    ::close(late);
    for (size_t i = 0; i < socks.size(); ++i) {
      if (socks[i] < 0) continue;
      SCOPED_TRACE(i);
      if (c.held[i] == kAnswering) {
        EXPECT_EQ(bodyOf(readToEnd(socks[i])).size(), kMediumAnswer);
      } else {
        EXPECT_EQ(endedByServer(socks[i]), static_cast<int>(i) == c.givesWay);
      }
      ::close(socks[i]);
    }
  }
}

// A client reading an answer of many megabytes at the given rate, from a
// socket with the system's default buffers and, when given, segments of
// that size (a LAN's 1460 bytes instead of loopback's 64 KiB), for longer
// than a span, and then the rest at once. A steady one gets the answer
// whole; the others have been let go by then.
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
  const auto slowly = ConnectionLoop::kProgressSpan + std::chrono::seconds(5);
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
      stream += readToEnd(sock);
      ::close(sock);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < std::size(readers); ++i) {
    SCOPED_TRACE(readers[i].name);
    const std::string body = bodyOf(got[i]);
    ASSERT_NE(body, "-");
    if (readers[i].steady) {
      EXPECT_EQ(body.size(), kBigAnswer);
    } else {
      EXPECT_LT(body.size(), kBigAnswer);
    }
  }
}

}  // namespace
}  // namespace exporting
