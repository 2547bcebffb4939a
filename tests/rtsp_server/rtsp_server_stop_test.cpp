// The rtsp_server program stopped with SIGTERM while clients come and go,
// and while they play: it ends with status 0 and, in the sanitizer build,
// reports nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

}  // namespace
