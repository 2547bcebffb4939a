// The rtsp_server program stopped with SIGTERM while clients come and go,
// and while they play: it ends with status 0 and, in the sanitizer build,
// reports nothing. And a server just started, whose first clients send
// their requests at one moment: each is answered.
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/recordings/recording_fixture.h"
#include "tests/rtsp_server/archive_server.h"

namespace {

using rtsp_test::ArchiveServer;
using rtsp_test::RtspClient;
using test_support::TempDir;

// Each round of a test stops a server of its own over one recording with
// sound (soundRecording), made once.
class RtspServerStop : public ::testing::Test {
 protected:
  void SetUp() override { recording_ = rtsp_test::soundRecording(dir_); }
  // `server` over the recording, with sound.
  void serve(ArchiveServer& server) {
    rtsp_test::serveRecording(dir_, server, recording_, 4, true);
  }

  TempDir dir_;
  std::string recording_;
};

// The server's end after a stop: status 0, no sanitizer report.
void expectCleanEnd(const ArchiveServer& server, const std::optional<platform::ProcessExit>& end) {
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited) << "killed by signal " << end->signal;
  EXPECT_EQ(end->exitCode, 0);
  const std::string err = test_support::readFile(server.err());
  for (const char* report : {"Sanitizer", "runtime error"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << err;
  }
}

// Each round on a server of its own: eight clients open sessions one after
// another (DESCRIBE, SETUP, PLAY, gone), so elements start and stop, look up
// and purge the archive cache and answer caps queries while the process
// exits. Process-wide objects freed at exit under such threads gave a
// use after free in the sanitizer build and a crash in the plain one.
TEST_F(RtspServerStop, EndsCleanlyWhileClientsComeAndGo) {
  for (int round = 0; round < 14; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ArchiveServer server;
    serve(server);
    std::atomic<int> sessions{0};
    std::atomic<bool> coming{true};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] {
        while (coming) {
          rtsp_test::playWith(server.url(), "Range: npt=0-\r\n");
          ++sessions;
        }
      });
    }
    // The stop comes once sessions come and go (the limit catches a hang).
    for (int i = 0; i < 6000 && sessions < 24; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::optional<platform::ProcessExit> end = server.stop();
    coming = false;
    for (std::thread& client : clients) client.join();
    expectCleanEnd(server, end);
  }
}

// Each round on a server of its own, stopped while four clients play with
// sound (forward, back, slow, slow back), each past its first picture, so
// that streaming threads read frames while the process exits.
TEST_F(RtspServerStop, EndsCleanlyWhileClientsPlay) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ArchiveServer server;
    serve(server);
    std::vector<std::unique_ptr<RtspClient>> clients;
    for (const char* play :
         {"Range: npt=0-\r\n", "Scale: -1\r\nRange: npt=3.9-\r\n",
          "Scale: 0.5\r\nRange: npt=1-\r\n", "Scale: -0.25\r\nRange: npt=3.9-\r\n"}) {
      SCOPED_TRACE(play);
      clients.push_back(std::make_unique<RtspClient>(server.url(), 60));
      ASSERT_TRUE(clients.back()->setUp());
      ASSERT_EQ(RtspClient::status(clients.back()->play(play)), 200);
      clients.back()->readPictures(1);
      ASSERT_GE(clients.back()->frames(0), 1);
    }
    expectCleanEnd(server, server.stop());
  }
}

// The established TCP connection from 127.0.0.1:`local` to 127.0.0.1:`remote`
// (accepted or waiting to be accepted) as the kernel holds it at one moment,
// its queues too; none when there is no such connection or the lookup failed.
// The kernel looks up that one connection (a socket-diagnostics request for
// its addresses), where a walk of its whole table (/proc/net/tcp) misses or
// repeats lines while other sockets come and go.
std::optional<inet_diag_msg> connection(int local, int remote) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << TCP_ESTABLISHED;
  ask.request.id.idiag_sport = htons(static_cast<uint16_t>(local));
  ask.request.id.idiag_dport = htons(static_cast<uint16_t>(remote));
  ask.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return std::nullopt;
  alignas(nlmsghdr) char answer[8192];
  const timeval wait{10, 0};
  ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const ssize_t size = ::send(diag, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)
                           ? ::recv(diag, answer, sizeof answer, 0)
                           : -1;
  ::close(diag);
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (size < 0 || !NLMSG_OK(header, static_cast<size_t>(size)) ||
      header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  // An exact lookup that finds no connection answers with the listener.
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  if (found->idiag_state != TCP_ESTABLISHED) return std::nullopt;
  return *found;
}

// Whether the server listening on 127.0.0.1:`port` has read every byte sent
// to it on the connections from `clients` (their ports): the server's end
// has acknowledged all of them (none waits in the client's send queue) and
// none waits in its receive queue. Each connection is looked at a moment of
// its own, and that is as good as one moment for all: the clients send
// nothing more meanwhile, so the queues once empty stay so.
bool serverHasRead(int port, const std::vector<int>& clients) {
  return std::all_of(clients.begin(), clients.end(), [port](int client) {
    const std::optional<inet_diag_msg> sent = connection(client, port);
    const std::optional<inet_diag_msg> received = connection(port, client);
    return sent && sent->idiag_wqueue == 0 && received && received->idiag_rqueue == 0;
  });
}

using RtspServerStart = RtspServerStop;

// Clients that send their first requests at one moment to a server just
// started: each request is answered 200, round after round (each round on
// a server of its own). The library's parser takes a request's CSeq as bad
// when errno is set after its g_ascii_strtoll, and GLib's first call of
// that function in a process makes GLib's C locale, once: a thread that
// waited for another thread's making of it came back with errno set by the
// wait, and its client got 400 Bad Request (here about one round in five).
// The requests are lined up: each goes out but for its last line end, and
// once the server has read all of them the ends go out together, so that
// the server's client threads come to the CSeq at one moment.
TEST_F(RtspServerStart, FirstRequestsAtOneMomentAreEachAnswered) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ArchiveServer server;
    serve(server);
    int port = 0;
    ASSERT_EQ(std::sscanf(server.url().c_str(), "rtsp://127.0.0.1:%d/", &port), 1);
    // Five: the library listens with a queue of five, and a connection
    // beyond it waits a second for the kernel to try it again.
    std::vector<std::unique_ptr<RtspClient>> clients;
    std::vector<int> ports;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<RtspClient>(server.url(), 60));
      ports.push_back(clients.back()->port());
      ASSERT_NE(ports.back(), 0) << "no connection";
      ASSERT_TRUE(clients.back()->send("OPTIONS " + server.url() + " RTSP/1.0\r\nCSeq: 1\r\n"));
    }
    // The limit only catches a hang (the server reads them in milliseconds).
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool read = false;
    while (!(read = serverHasRead(port, ports)) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(read) << "the server has not read the requests";
    for (auto& client : clients) ASSERT_TRUE(client->send("\r\n"));
    for (size_t i = 0; i < clients.size(); ++i) {
      const std::string head = clients[i]->answer();
      EXPECT_EQ(RtspClient::status(head), 200) << "client " << i << ": " << head;
    }
  }
}

}  // namespace
