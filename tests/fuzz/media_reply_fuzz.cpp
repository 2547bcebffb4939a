// libFuzzer target: any bytes arriving from the media server. They go
// through the socket transport (as one stream over a socket pair) and every
// whole message is read the way the media client reads replies: header,
// file information, frame, error or query answer. Malformed replies must be
// refused, never read out of bounds.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "export_server/media_client/media_protocol.h"
#include "export_server/media_client/socket_transport.h"

namespace {

void readReply(const uint8_t* message, size_t length) {
  namespace protocol = media_client::protocol;
  try {
    const protocol::ReplyHeader h = protocol::read_header(message, length);
    switch (h.type) {
      case protocol::kFileInfo:
        if (length <= protocol::kMaxFileInfoSize) protocol::read_file_info(message, length);
        break;
      case protocol::kVideoFrame:
      case protocol::kVideoFrame2:
      case protocol::kAudioFrame: {
        const protocol::FrameReply f = protocol::read_frame(message, length);
        volatile uint8_t sink = f.size != 0 ? f.data[f.size - 1] : 0;
        (void)sink;
        break;
      }
      case protocol::kError:
        protocol::read_error(message, length);
        break;
      default:
        protocol::read_query_answer(message, length);
        break;
    }
  } catch (const media_client::ProtocolError&) {
    // Refused as the client refuses it.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int pair[2];
  if (size > 65536 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  size_t at = 0;
  while (at < size) {
    const ssize_t n = ::write(pair[1], data + at, size - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  // The end of the stream without a hang-up, so that what was sent is read.
  ::shutdown(pair[1], SHUT_WR);
  // A small buffer and cap, so that growth and refusal are both reached.
  media_client::SocketSendRecive transport(64, 1 << 20);
  transport.attach(pair[0]);
  while (transport.receive(0) == media_client::kOk) {
    readReply(transport.message(), transport.message_length());
  }
  ::close(pair[1]);
  return 0;  // the transport closes its own end
}
