/*
 * Tests SocketSendRecive against a loopback peer on the local machine: each test connects the
 * transport, has the peer write or read raw bytes, and checks the result codes, the received bytes
 * and the buffer's capacity. Receive outcomes are table-driven, one fresh connection per case, and
 * the other tests exercise split prefixes, buffer growth and reuse, time-outs, gathering sends,
 * failing calls, option round-trips, cancellation from another thread and result_name.
 */
#include "export_server/media_client/socket_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/loopback_peer.h"

namespace media_client {
namespace {

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A whole message of `length` bytes (length field included).
std::string message(uint32_t length, char fill = 'x') {
  // length must be at least 4: message(9) gives four length bytes and 5 fill bytes.
  return le32(length) + std::string(length - 4, fill);
}

class TransportTest : public ::testing::Test {
 protected:
  void connect() {
    ASSERT_EQ(transport.create(), kOk);
    ASSERT_EQ(transport.connect("127.0.0.1", peer.port()), kOk);
    peer.accept();
  }

  test_support::LoopbackPeer peer;
  // Starts with a 512 KiB buffer (0x80000), so larger messages force growth.
  SocketSendRecive transport{0x80000};
};

// What the peer writes, and the receive results it gives, in order.
struct ReceiveCase {
  const char* name;
  std::string bytes;
  bool closeAfter;
  std::vector<int32_t> results;
};

TEST_F(TransportTest, ReceiveCases) {
  // Announcing 8 consumes only the four length bytes, so the next receive reads the 10-byte
  // message after them; 0xFFFFFFFE exceeds both the 64 MiB cap and UINT32_MAX - 4.
  const ReceiveCase cases[] = {
      {"nine bytes is the smallest message", message(9), false, {kOk}},
      {"announced 8 reads nothing more", le32(8) + message(10), false, {kDisconnect, kOk}},
      {"announced 0", le32(0), false, {kDisconnect}},
      {"closed inside the length", std::string("\x20\x00", 2), true, {kDisconnect}},
      {"closed inside the body", le32(100) + std::string(50, 'y'), true, {kDisconnect}},
      {"closed right after a whole message", message(12), true, {kOk, kDisconnect}},
      {"two messages back to back", message(9) + message(300), false, {kOk, kOk}},
      {"length beyond 32 bits with its prefix", le32(0xFFFFFFFE) + "abcd", false, {kBufferFailed}},
      {"length over the sane maximum", le32(SocketSendRecive::kDefaultMaxMessage + 1), false,
       {kBufferFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // create closes the previous case's socket, so each case starts on a fresh connection.
    connect();
    peer.write(c.bytes);
    if (c.closeAfter) peer.close();
    // Each expected code consumes one receive, in order.
    for (int32_t expected : c.results) EXPECT_EQ(transport.receive(2000), expected);
  }
}

TEST_F(TransportTest, LengthPrefixInTwoSegmentsIsOneMessage) {
  connect();
  const std::string m = message(20, 'q');
  // The length prefix arrives as 1 byte and then 3 bytes, 50 ms apart, so read_exact must join the
  // pieces of the prefix itself.
  std::thread writer([&] {
    peer.write(m.substr(0, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.write(m.substr(1, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.write(m.substr(4));
  });
  EXPECT_EQ(transport.receive(2000), kOk);
  writer.join();
  EXPECT_EQ(transport.message_length(), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(transport.message()), 20), m);
}

TEST_F(TransportTest, BufferGrowsOnceAndIsReused) {
  connect();
  // Written from its own thread so that receive can drain the 1.6 MiB while it is written; the 1
  // MiB message exceeds 512 KiB and grows the buffer to exactly 1 MiB, and the 600 KiB one then
  // fits.
  std::thread writer([&] { peer.write(message(1 << 20, 'a') + message(600 << 10, 'b')); });
  EXPECT_EQ(transport.capacity(), 0x80000u);
  ASSERT_EQ(transport.receive(2000), kOk);
  EXPECT_EQ(transport.capacity(), 1u << 20);
  EXPECT_EQ(transport.message()[(1 << 20) - 1], 'a');
  const uint8_t* before = transport.message();
  ASSERT_EQ(transport.receive(2000), kOk);
  writer.join();
  EXPECT_EQ(transport.capacity(), 1u << 20);
  // The same pointer shows that a message within capacity causes no reallocation.
  EXPECT_EQ(transport.message(), before);
  EXPECT_EQ(transport.message_length(), 600u << 10);
}

TEST_F(TransportTest, WaitsWithoutData) {
  connect();
  // 0 polls once and gives kNotData, while a 50 ms wait that expires gives kTimeOutRecv.
  EXPECT_EQ(transport.receive(0), kNotData);
  EXPECT_EQ(transport.receive(50), kTimeOutRecv);
}

TEST_F(TransportTest, GatheringSendArrivesAsOneMessage) {
  connect();
  // Length 14 counts 4 length bytes, 6 header bytes and 4 tail bytes, so the two buffers form
  // exactly one message.
  const std::string head = le32(14) + "HEADER";
  const std::string tail = "tail";
  const SendBuffer buffers[2] = {{static_cast<uint32_t>(head.size()), head.data()},
                                 {static_cast<uint32_t>(tail.size()), tail.data()}};
  EXPECT_EQ(transport.send(buffers, 2, 1000), kOk);
  EXPECT_EQ(peer.readMessage(), head + tail);
}

TEST_F(TransportTest, WithoutSocket) {
  SocketOptions options;
  EXPECT_EQ(transport.get_options(&options), kInvalidSocket);
  EXPECT_EQ(transport.set_options(&options), kInvalidSocket);
  EXPECT_EQ(transport.last_error(), kInvalidSocket);
  EXPECT_EQ(transport.receive(10), kInvalidSocket);
  // The handle is checked before anything else, so even null buffers report kInvalidSocket.
  EXPECT_EQ(transport.send(nullptr, 0, 10), kInvalidSocket);
}

TEST_F(TransportTest, AddressesAreNotResolved) {
  ASSERT_EQ(transport.create(), kOk);
  EXPECT_EQ(transport.check_ip("localhost"), kInvalidSocket);
  EXPECT_EQ(transport.check_ip("127.0.0.1"), kOk);
  EXPECT_EQ(transport.connect("localhost", peer.port()), kInvalidParam);
}

TEST_F(TransportTest, RefusedConnectKeepsTheError) {
  // The peer's port is taken and then released, so a connect to it is refused.
  test_support::LoopbackPeer* gone = new test_support::LoopbackPeer;
  const int port = gone->port();
  delete gone;
  ASSERT_EQ(transport.create(), kOk);
  EXPECT_EQ(transport.connect("127.0.0.1", port), kInvalidSocket);
  EXPECT_EQ(transport.last_error(), ECONNREFUSED);
}

TEST_F(TransportTest, OptionsRoundTripWithDefaultTimeOuts) {
  connect();
  SocketOptions options;
  ASSERT_EQ(transport.get_options(&options), kOk);
  EXPECT_EQ(transport.get_options(nullptr), kInvalidParam);
  EXPECT_EQ(transport.set_options(nullptr), kInvalidParam);
  // 0 is written as 3000 ms and read back that way, and 1500 travels as 1 s and 500000 us.
  options.receive_timeout = 0;
  options.send_timeout = 1500;
  options.keepalive = 1;
  ASSERT_EQ(transport.set_options(&options), kOk);
  SocketOptions back;
  ASSERT_EQ(transport.get_options(&back), kOk);
  EXPECT_EQ(back.receive_timeout, 3000);
  EXPECT_EQ(back.send_timeout, 1500);
  EXPECT_EQ(back.keepalive, 1);
}

TEST_F(TransportTest, ACancelFromAnotherThreadEndsAWaitOnASilentPeer) {
  const struct {
    const char* name;
    std::string bytes;  // what the peer writes before it falls silent
  } cases[] = {
      {"nothing", ""},
      {"half a message", le32(100) + "abc"},
  };
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  transport.set_cancel_flag(cancel);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *cancel = false;
    connect();
    if (!c.bytes.empty()) peer.write(c.bytes);
    // Sets the flag after 100 ms, while receive is waiting on a silent peer.
    std::thread remover([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      *cancel = true;
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(transport.receive(10000), kCancelled);
    // The cancel, not the 10 s time-out, ended the wait: it is noticed
    // within 50 ms, and a busy machine may add seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    remover.join();
  }
  // A set flag ends a connect before it starts.
  ASSERT_EQ(transport.create(), kOk);
  // The flag is still set from the last case, so connect returns before any system call.
  EXPECT_EQ(transport.connect("127.0.0.1", peer.port()), kCancelled);
  // kCancelled lies outside the name table, so it gets the unknown text.
  EXPECT_STREQ(result_name(kCancelled), "unknown( -9 )");
}

TEST(TransportNames, TableAndUnknownCodes) {
  EXPECT_STREQ(result_name(-1), "nil");
  EXPECT_STREQ(result_name(0), "ok");
  EXPECT_STREQ(result_name(5), "TimeOutRecv");
  EXPECT_STREQ(result_name(11), "Disconnect");
  EXPECT_STREQ(result_name(12), "unknown( 12 )");
  // -8 is kBufferFailed, which is also outside the table.
  EXPECT_STREQ(result_name(-8), "unknown( -8 )");
}

}  // namespace
}  // namespace media_client
