// Sessions of the rtsp_server program that must end, and servers that must
// answer every client meanwhile: damaged slow recordings, fast and reverse
// play with sound, a reverse PLAY that prepares while another client asks,
// and rate headers the server refuses. Raw RTSP clients (ffmpeg sends no
// Scale), short spans: these run in the sanitizer build too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/recordings/recording_fixture.h"
#include "tests/rtsp_server/archive_server.h"

namespace {

using rtsp_test::ArchiveServer;
using rtsp_test::RtspClient;
using test_support::TempDir;

// An OPTIONS on a connection of its own: its status (0 when no answer came
// within `limit` seconds).
int optionsStatus(const std::string& url, int limit) {
  RtspClient client(url, limit);
  return RtspClient::status(client.ask("OPTIONS", url, ""));
}

// An MJPG recording of one frame every two seconds (the writer stores its
// rate as 500, frames per second x 1000) whose third frame cannot be read:
// the session plays the other three pictures and ends, and the server
// answers the next client.
TEST(RtspServerSessions, ASlowMjpgRecordingWithAnUnreadableFrameEndsAndTheServerAnswers) {
  TempDir dir;
  recordings::RecordingOptions options;
  options.seconds = 4;
  options.fps = 1;
  options.codec = "MJPG";
  options.span_seconds = 8;
  recordings::makeRecording(dir.file("m.avi"), options);
  std::string bytes = test_support::readFile(dir.file("m.avi"));
  const std::vector<rtsp_test::IndexEntry> pictures = rtsp_test::entriesOf(bytes, "00dc");
  ASSERT_EQ(pictures.size(), 4u);
  rtsp_test::put32(bytes, pictures[2].at + 12, 0xF0F0F0F0);
  std::ofstream(dir.file("m.avi"), std::ios::binary | std::ios::trunc) << bytes;

  ArchiveServer server;
  server.start(dir, rtsp_test::range(dir.file("m.avi"), 0, 8), "2021-03-04T10:00:00",
               "2021-03-04T10:00:08", false);
  {
    RtspClient client(server.url(), 30);  // the span takes 8 s
    ASSERT_TRUE(client.setUp());
    EXPECT_EQ(RtspClient::status(client.play("Range: npt=0-\r\n")), 200);
    client.readToEnd();
    EXPECT_EQ(client.byes(), 1);
    EXPECT_EQ(client.frames(0), 3);
  }
  EXPECT_EQ(optionsStatus(server.url(), 30), 200);
  EXPECT_TRUE(server.running()) << "rtsp_server died";
}

}  // namespace
