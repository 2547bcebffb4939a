// The export service's HTTP API as a client meets it: raw request bytes
// over a loopback connection into the real server (request parsing, the
// limits, the routes, the time and id readers), the answer read to the
// end. The export run does nothing; every so often the tasks that created
// requests left are removed, so that long runs stay small. A crash, an
// undefined behaviour or a hang is a fault.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "export_server/api_server.h"

namespace {

exporting::ApiServer* server = nullptr;

void do_nothing(exporting::Workers&, const exporting::StatusItem&) {}

// Sends the bytes on a new connection, ends the sending side and reads
// until the server closes; the answer.
std::string exchange(int port, const uint8_t* data, size_t size) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    for (size_t at = 0; at < size;) {
      const ssize_t sent = ::send(sock, data + at, size - at, MSG_NOSIGNAL);
      if (sent <= 0) break;
      at += static_cast<size_t>(sent);
    }
    ::shutdown(sock, SHUT_WR);
    char buffer[4096];
    for (ssize_t got; (got = ::recv(sock, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, got);
  }
  ::close(sock);
  return answer;
}

std::string get(int port, const std::string& target) {
  const std::string request = "GET " + target + " HTTP/1.1\r\nConnection: close\r\n\r\n";
  return exchange(port, reinterpret_cast<const uint8_t*>(request.data()), request.size());
}

// Removes every task the inputs created, through the API.
void remove_all(int port) {
  const std::string list = get(port, "/api/v1/exports");
  for (size_t at = 0; (at = list.find("\"id\":\"", at)) != std::string::npos;) {
    at += 6;
    get(port, "/api/v1/export/remove?id=" + list.substr(at, 36));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server = new exporting::ApiServer(do_nothing);
  exporting::ExportSettings exports;
  exports.dir = "/nonexistent/export_http_api_fuzz";
  server->configure(exports, exporting::ApiSettings());
  std::thread([] { server->start(1, "127.0.0.1", 0); }).detach();
  while (server->port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned inputs = 0;
  exchange(server->port(), data, size);
  if (++inputs % 256 == 0) remove_all(server->port());
  return 0;
}
