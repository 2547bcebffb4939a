/*
 * Drives the media client against a loopback peer that plays the server's side of each exchange on
 * its own thread. serve() starts a peer script, the test then calls the client, and finish() joins
 * the script. Scripts read the client's requests as raw bytes and answer with messages built by
 * the test message helpers, so each test checks both what the client sends and how it reads the
 * replies. Promises carry what the peer saw back to the test thread, and the test reads them only
 * after the client call that makes the peer see it. TearDown closes the peer so that a script
 * still blocked on a read ends before the fixture goes away.
 */
#include "export_server/media_client/media_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "export_server/media_client/media_test_messages.h"
#include "tests/support/loopback_peer.h"

namespace velmo {
namespace {

using namespace media_client::test_messages;
using media_client::FrameInfo;
using media_client::Result;
namespace protocol = media_client::protocol;

std::string bytes(const protocol::Request& r) { return std::string(r.begin(), r.end()); }
// The exact bytes of a close request, compared with what the peer reads after client.close().
const std::string kCloseRequest = bytes(protocol::make_request(protocol::kClose, 0));

// Runs a peer's script on its own thread; the test joins it by finish().
class MediaClientTest : public ::testing::Test {
 protected:
  // Scripts often capture test locals by reference, so those locals must stay alive until finish()
  // or TearDown has joined the script.
  void serve(std::function<void(test_support::LoopbackPeer&)> script) {
    done_ = std::async(std::launch::async, [this, script] { script(peer); });
  }
  void finish() {
    // get() rethrows any exception thrown inside the script and leaves the future invalid, so a
    // later finish() or TearDown does nothing.
    if (done_.valid()) done_.get();
  }
  void TearDown() override {
    if (done_.valid()) {
      // Closing the peer first ends a script blocked on accept or read; wait() rather than get()
      // keeps a script's exception from being rethrown in teardown.
      peer.close();
      done_.wait();
    }
  }
  // Accepts, takes the open request and answers the file information.
  static void openWith(test_support::LoopbackPeer& p, const std::string& info) {
    p.accept();
    p.readMessage();
    p.write(info);
  }
  Result open() { return client.open_file("127.0.0.1", peer.port(), L"rec.avi"); }

  test_support::LoopbackPeer peer;
  RTP1 client;

 private:
  std::future<void> done_;
};

struct OpenCase {
  const char* name;
  std::string reply;
  int status;        // when nothing is thrown
  const char* what;  // the exception's text, or null
  bool connectedAfter;
};

// open_file turns error replies 1, 3 and 4 into status 2 and keeps the connection, but throws for
// error 10, for a reply of the wrong type, for an oversized or malformed reply and for a lost
// connection.
TEST_F(MediaClientTest, OpenReplies) {
  FileInfo shortAudio;
  shortAudio.layout = 1;
  FileInfo tooBig;
  // 10240 - 45 + 1 codec bytes after the 45 fixed bytes make a 10241-byte reply, one byte over the
  // 10240 limit.
  tooBig.codec_data.assign(10240 - 45 + 1, 'x');
  std::string badCodecData = fileInfo(FileInfo{});
  // Offset 41 holds the codec data size; the default reply is 61 bytes, so a size of 1000 needs 45
  // + 1000 = 1045 bytes.
  badCodecData.replace(41, 4, le32(1000));
  const OpenCase cases[] = {
      {"video only", fileInfo(FileInfo{}), 0, nullptr, true},
      {"short audio block", fileInfo(shortAudio), 0, nullptr, true},
      {"file not found", errorReply(1, 0), 2, nullptr, true},
      {"not supported", errorReply(3, 0), 2, nullptr, true},
      {"invalid open file", errorReply(4, 0), 2, nullptr, true},
      {"other error", errorReply(10, 0xFFFFFFFF), 0, "something wrong: 10, last error: 4294967295",
       true},
      {"frame instead of information", videoFrame(0, "x", 1), 0, "no information about this file",
       true},
      {"longer than 10240 bytes", fileInfo(tooBig), 0, "Big response (>10'240)", true},
      {"codec data past the end", badCodecData, 0,
       "malformed packet: codec data needs 1045 bytes, message has 61", true},
      {"closed without an answer", "", 0, "transport error: Disconnect, os code: 0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> closing;
    // c and closing are captured by reference; finish() at the end of each iteration joins the
    // script before both go out of scope.
    serve([&](test_support::LoopbackPeer& p) {
      p.accept();
      p.readMessage();
      // The peer closes without answering; nothing follows on the wire, so "" is the expected
      // closing message.
      if (c.reply.empty()) {
        p.close();
        closing.set_value("");
        return;
      }
      p.write(c.reply);
      // After its reply the peer's next read is whatever client.close() sends.
      closing.set_value(p.readMessage());
    });
    if (c.what == nullptr) {
      const Result r = open();
      EXPECT_EQ(r.status, c.status);
      // Only status 0 leaves a file open; status 2 keeps the connection but opens nothing.
      EXPECT_EQ(client.opened(), c.status == 0);
      if (c.status == 2) {
        EXPECT_EQ(r.video.codec, 0);
      }
    } else {
      try {
        open();
        ADD_FAILURE() << "no exception";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.what);
      }
      EXPECT_FALSE(client.opened());
    }
    EXPECT_EQ(client.connected(), c.connectedAfter);
    client.close();
    // A kept connection gets a close request on close(); a lost one gets nothing.
    EXPECT_EQ(closing.get_future().get(), c.connectedAfter ? kCloseRequest : "");
    finish();
  }
}

TEST_F(MediaClientTest, OpenSendsThePathAndReadsTheDescription) {
  std::promise<std::string> request;
  FileInfo f;
  f.layout = 1;
  f.long_audio = true;
  serve([&](test_support::LoopbackPeer& p) {
    p.accept();
    request.set_value(p.readMessage());
    p.write(fileInfo(f));
  });
  std::vector<std::string> lines;
  client.set_logger([&](int level, const std::string& text) {
    EXPECT_EQ(level, 4);
    lines.push_back(text);
  });
  // Unlike open_file, open() is the throwing form (RefusedConnection shows it throwing where
  // open_file returns a status).
  const Result r = client.open("127.0.0.1", peer.port(), L"C:\\rec\\a.avi");
  finish();
  // Twelve characters as UTF-16LE plus a 16-bit zero are 26 bytes; the header's length is 12 + 2 ×
  // 12 = 36, the 10-byte header plus these 26.
  const std::string path("C\0:\0\\\0r\0e\0c\0\\\0a\0.\0a\0v\0i\0\0\0", 26);
  EXPECT_EQ(request.get_future().get(), le32(12 + 24) + le32(0x00010001) + "\x07\x01" + path);
  EXPECT_EQ(r.duration, boost::posix_time::milliseconds(12345));
  EXPECT_EQ(r.audio.channel_quantity, 2);
  EXPECT_EQ(r.audio.frame_quantity, 470u);
  // Three lines at level 4; with no timeout set, the client reports 5000 ms for both directions.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("open ", 0), 0u);
  EXPECT_EQ(lines[1], "open send 5000 msec.");
  EXPECT_EQ(lines[2], "open receive 5000 msec.");
}

TEST_F(MediaClientTest, RefusedConnection) {
  // The peer only reserves a free port; deleting it leaves nothing listening there, so the
  // connection is refused.
  auto* gone = new test_support::LoopbackPeer;
  const int port = gone->port();
  delete gone;
  const Result r = client.open_file("127.0.0.1", port, L"a.avi");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error, 3);
  try {
    client.open("127.0.0.1", port, L"a.avi");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "It couldn't connect to server because of 3");
  }
  // A host given by name instead of a numeric address is expected to give error 2 rather than 3.
  EXPECT_EQ(client.open_file("localhost", port, L"a.avi").error, 2);
}

TEST_F(MediaClientTest, TimeOutsBeforeTheFirstOpen) {
  // set_timeout takes seconds and sets both directions: 10 gives 10000 ms. Before any open it
  // returns 3, and zero gives 3000 ms.
  EXPECT_EQ(client.set_timeout(10), 3);
  EXPECT_EQ(client.send_timeout(), 10000);
  EXPECT_EQ(client.receive_timeout(), 10000);
  EXPECT_EQ(client.set_timeouts(0, 0), 3);
  EXPECT_EQ(client.send_timeout(), 3000);
  EXPECT_EQ(client.receive_timeout(), 3000);
}

TEST_F(MediaClientTest, ReadsEveryReplyKind) {
  std::string badFrame = videoFrame(0, "abc", 1);
  // Offset 13 of a 0x15 frame is its data size; 400 reaches far past the three data bytes.
  badFrame.replace(13, 4, le32(400));
  serve([&](test_support::LoopbackPeer& p) {
    openWith(p, fileInfo(FileInfo{}));
    EXPECT_EQ(p.readMessage(), bytes(protocol::make_resume(50, 0)));
    p.write(videoFrame(40000, "abc", 1) + audioFrame(21333, "aa") + videoFrame2(80999, "v2", 0) +
            errorReply(5, 7) + reply(0x33, "") + badFrame + endOfFile());
  });
  ASSERT_EQ(open().status, 0);
  client.resume(50);
  FrameInfo f;
  // A null FrameInfo gives -1 without taking a reply, since the next call still reads the first
  // frame.
  EXPECT_EQ(client.read_next(nullptr), -1);
  ASSERT_EQ(client.read_next(&f), 1);
  EXPECT_EQ(f.kind, 1);
  // Frame times are microseconds truncated to milliseconds: 40000 → 40, 21333 → 21, 80999 → 80.
  EXPECT_EQ(f.time, 40);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data), f.size), "abc");
  ASSERT_EQ(client.read_next(&f), 2);
  EXPECT_EQ(f.kind, 2);
  EXPECT_EQ(f.time, 21);
  ASSERT_EQ(client.read_next(&f), 3);
  EXPECT_EQ(f.kind, 0);
  EXPECT_EQ(f.time, 80);
  // Each bad reply throws once and is consumed: the error reply gives LogicException, type 0x33 a
  // logic_error "unknown packet", the oversized frame a ProtocolError; end of file then gives 0
  // with the connection still up.
  EXPECT_THROW(client.read_next(&f), media_client::LogicException);
  try {
    client.read_next(&f);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unknown packet");
  }
  EXPECT_THROW(client.read_next(&f), media_client::ProtocolError);
  EXPECT_EQ(client.read_next(&f), 0);
  EXPECT_TRUE(client.connected());
  finish();
}

TEST_F(MediaClientTest, AcknowledgesCountedVideoOncePerMebibyte) {
  std::promise<std::vector<std::string>> requests;
  serve([&](test_support::LoopbackPeer& p) {
    openWith(p, fileInfo(FileInfo{}));
    // Only the first frame (2^19 bytes) and the fifth (2^19 + 4) count toward the acknowledgement,
    // as the expected total 2^20 + 4 shows; reaching 1 MiB on the fifth frame sends the
    // acknowledgement at once.
    const std::string big(700000, 'b');
    p.write(videoFrame(0, std::string(1 << 19, 'a'), 1) + videoFrame(1, big, 0, false) +
            videoFrame2(2, big, 0) + audioFrame(3, big) +
            videoFrame(4, std::string((1 << 19) + 4, 'c'), 0) + videoFrame(5, "0123456789", 0));
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) got.push_back(p.readMessage());
    requests.set_value(got);
  });
  ASSERT_EQ(open().status, 0);
  FrameInfo f;
  for (int i = 0; i < 5; ++i) ASSERT_GT(client.read_next(&f), 0);
  // The acknowledgement took the whole count, so this resume carries 0; the counted 10-byte frame
  // read next stays below 1 MiB and waits for the following resume.
  client.resume(50);  // nothing pending after the acknowledgement
  ASSERT_EQ(client.read_next(&f), 1);
  client.resume(50);  // carries the 10 bytes
  const auto got = requests.get_future().get();
  EXPECT_EQ(got[0], bytes(protocol::make_acknowledge((1 << 20) + 4)));
  EXPECT_EQ(got[1], bytes(protocol::make_resume(50, 0)));
  EXPECT_EQ(got[2], bytes(protocol::make_resume(50, 10)));
  finish();
}

TEST_F(MediaClientTest, SeekDropsEverythingBeforeItsAcknowledgement) {
  serve([&](test_support::LoopbackPeer& p) {
    openWith(p, fileInfo(FileInfo{}));
    EXPECT_EQ(p.readMessage(), bytes(protocol::make_seek(5'000'000, false)));
    // The old video frame, end of file and audio before the seek acknowledgement are all
    // discarded, so the first frame read is the one after it.
    p.write(videoFrame(0, "old", 1) + endOfFile() + audioFrame(0, "a") + seekAck() +
            videoFrame(4'000'000, "new", 1));
    EXPECT_EQ(p.readMessage(), bytes(protocol::make_seek(1, true)));
    // An error reply while waiting for the seek acknowledgement makes seek throw, and the frame
    // before it is dropped.
    p.write(videoFrame(0, "x", 0) + errorReply(6, 2));
  });
  ASSERT_EQ(open().status, 0);
  const int64_t at = 5'000'000;
  client.seek(&at, false);
  FrameInfo f;
  ASSERT_EQ(client.read_next(&f), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data), f.size), "new");
  EXPECT_EQ(f.time, 4000);
  const int64_t one = 1;
  EXPECT_THROW(client.seek(&one, true), media_client::LogicException);
  finish();
}

TEST_F(MediaClientTest, FrameTimesContinueAcrossTheThirtyTwoBitWrap) {
  serve([&](test_support::LoopbackPeer& p) {
    openWith(p, fileInfo(FileInfo{}));
    // The 32-bit microsecond time wraps after about 4295 s: 1,000,000 after 4,294,900,000 is read
    // as (2^32 + 1,000,000) / 1000 = 4,295,967 ms, and the audio at 100,000 stays in the same
    // wrap, giving 4,295,067 ms.
    p.write(videoFrame(4'294'000'000u, "a", 1) + audioFrame(4'294'900'000u, "x") +
            videoFrame(1'000'000, "b", 0) + audioFrame(100'000, "y"));
    p.readMessage();  // seek
    p.write(seekAck() + videoFrame(4'000'000, "c", 1));
  });
  ASSERT_EQ(open().status, 0);
  FrameInfo f;
  const int64_t expected[] = {4'294'000, 4'294'900, 4'295'967, 4'295'067};
  for (int64_t ms : expected) {
    ASSERT_GT(client.read_next(&f), 0);
    EXPECT_EQ(f.time, ms);
  }
  const int64_t at = (int64_t{1} << 32) + 5'000'000;  // 71 min 37 s
  // After a seek past 2^32 µs, a frame stamped 4,000,000 is placed after the wrap as well.
  client.seek(&at, false);
  ASSERT_EQ(client.read_next(&f), 1);
  EXPECT_EQ(f.time, ((int64_t{1} << 32) + 4'000'000) / 1000);
  finish();
}

TEST_F(MediaClientTest, SecondOpenClosesTheFirstFile) {
  std::promise<std::string> closing;
  serve([&](test_support::LoopbackPeer& p) {
    openWith(p, fileInfo(FileInfo{}));
    // The second open sends a close request before the peer accepts its open.
    closing.set_value(p.readMessage());
    openWith(p, fileInfo(FileInfo{}));
  });
  ASSERT_EQ(open().status, 0);
  ASSERT_EQ(open().status, 0);
  EXPECT_EQ(closing.get_future().get(), kCloseRequest);
  finish();
}

TEST_F(MediaClientTest, CloseDisposeAndDelete) {
  std::promise<std::vector<std::string>> seen;
  serve([&](test_support::LoopbackPeer& p) {
    std::vector<std::string> got;
    openWith(p, fileInfo(FileInfo{}));
    got.push_back(p.readMessage());  // close
    got.push_back(p.readMessage());  // end of the connection
    openWith(p, fileInfo(FileInfo{}));
    got.push_back(p.readMessage());  // dispose
    openWith(p, fileInfo(FileInfo{}));
    got.push_back(p.readMessage());  // delete
    seen.set_value(got);
  });
  ASSERT_EQ(open().status, 0);
  client.close();
  // The second close sends nothing; the peer then reads "" as the end of the first connection.
  client.close();
  EXPECT_FALSE(client.connected());
  auto* disposed = new RTP1;
  ASSERT_EQ(disposed->open_file("127.0.0.1", peer.port(), L"a").status, 0);
  disposed->dispose();
  auto* deleted = new RTP1;
  ASSERT_EQ(deleted->open_file("127.0.0.1", peer.port(), L"a").status, 0);
  // Deleting through a client_t pointer is expected to end the connection without a close request,
  // unlike dispose().
  delete static_cast<media_client::client_t*>(deleted);
  const auto got = seen.get_future().get();
  EXPECT_EQ(got, (std::vector<std::string>{kCloseRequest, "", kCloseRequest, ""}));
  finish();
}

TEST_F(MediaClientTest, PeerClosingMidMessageLosesTheConnection) {
  serve([&](test_support::LoopbackPeer& p) {
    openWith(p, fileInfo(FileInfo{}));
    // The second frame is cut to 15 bytes, fewer than its 22-byte fixed part, before the peer
    // closes.
    p.write(videoFrame(0, "whole", 1) + videoFrame(1, "cut", 0).substr(0, 15));
    p.close();
  });
  ASSERT_EQ(open().status, 0);
  FrameInfo f;
  ASSERT_EQ(client.read_next(&f), 1);
  EXPECT_THROW(client.read_next(&f), media_client::DisconnectException);
  EXPECT_FALSE(client.connected());
  // The file stays marked open after the connection is lost, until close() clears it.
  EXPECT_TRUE(client.opened());
  client.close();  // connection lost: nothing is sent
  EXPECT_FALSE(client.opened());
  EXPECT_THROW(client.resume(1), media_client::DisconnectException);
  finish();
}

TEST_F(MediaClientTest, PushStyleAndQuery) {
  FileInfo info;
  info.codec_data = "SPSPPS";
  serve([&](test_support::LoopbackPeer& p) {
    openWith(p, fileInfo(info));
    p.write(videoFrame(40000, "KEY", 1) + videoFrame2(80000, "P", 0) + audioFrame(0, "A") +
            endOfFile());
    const std::string q = p.readMessage();
    // 19 is the 14-byte query header plus the five text bytes; the header word is 1 and the text
    // size sits at offset 10.
    EXPECT_EQ(q, le32(19) + le32(1) + "\x07\xC8" + le32(5) + "query");
    // The answer's size 6 is at offset 9 and its text at offset 17; the four bytes between them
    // are skipped.
    p.write(reply(0x20, le32(6) + "????" + "answer"));
  });
  ASSERT_EQ(open().status, 0);
  std::vector<video::frame_t> video;
  std::vector<audio::frame_t> sound;
  {
    // The sinks belong to the session and are gone once it leaves this scope.
    media_client::session_ptr session = client.make_session();
    session->set_video_sink([&](video::frame_t f) { video.push_back(std::move(f)); });
    session->set_audio_sink([&](audio::frame_t f) { sound.push_back(std::move(f)); });
    EXPECT_TRUE(client.poll(true));
    EXPECT_TRUE(client.poll());
    EXPECT_TRUE(client.poll());
  }
  EXPECT_FALSE(client.poll());  // end of file; the session's sinks are gone
  ASSERT_EQ(video.size(), 2u);
  // The key frame arrives with the file's codec data in front of it; the following frame does not.
  EXPECT_EQ(std::string(video[0].data.begin(), video[0].data.end()), "SPSPPSKEY");
  EXPECT_TRUE(video[0].key);
  EXPECT_EQ(video[0].time, boost::posix_time::milliseconds(40));
  EXPECT_EQ(std::string(video[1].data.begin(), video[1].data.end()), "P");
  ASSERT_EQ(sound.size(), 1u);
  std::string answer;
  EXPECT_EQ(client.RunQuery("query", answer), 0);
  EXPECT_EQ(answer, "answer");
  finish();
}

TEST(MediaClientExceptions, Texts) {
  // The last error prints as an unsigned 32-bit value, so -2 shows as 4294967294.
  EXPECT_STREQ(media_client::LogicException(3, -2).what(), "something wrong: 3, last error: 4294967294");
  EXPECT_STREQ(media_client::TransportException(5, 110).what(),
               "transport error: TimeOutRecv, os code: 110");
  EXPECT_STREQ(media_client::DisconnectException().what(), "transport error: Disconnect, os code: 0");
  EXPECT_EQ(media_client::commit().size(), 40u);
}

}  // namespace
}  // namespace velmo
