// Stand-in for the server programs the launcher starts and stops
// (stream_server, clip_export_server, core_server) and for a program that
// plays a service. Copied under the wanted module name; it acts on that name.
//
// On start it appends to the file named by VELMO_STANDIN_RECORD:
//   <name> start
//   <name> argv <arg0>|<arg1>|...
//   <name> cwd <current folder>
//   <name> password-variable <CLIP_EXPORT_API_PASSW or "(none)">
// then runs until SIGINT ("<name> SIGINT") or SIGTERM ("<name> SIGTERM").
// Named core_server, it also serves XML-RPC on 127.0.0.1 and the port in
// VELMO_CORE_SERVER_PORT: CloseApplication with the struct {SenderName}
// answers "OK", records "core_server CloseApplication <sender>" and ends.
// When VELMO_STANDIN_FAIL holds its name, it writes "<name>: cannot start"
// to standard error and, when VELMO_LOG_ROOT is set, "cannot listen on
// 127.0.0.1:30300" after a rule line to its daily log
// (<root>/<name>/<YYYY-MM-DD>/<pid>.log),
// and exits with 1 at once, or after VELMO_STANDIN_FAIL_AFTER_MS ms (a
// server whose port is taken, a web server whose configuration does not
// parse).
// When VELMO_STANDIN_MAIN_ENDS holds its name, its main thread ends at once
// while another thread sleeps 5 s and then exits with 3: a process that no
// longer shows its program but has not ended.
#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

namespace {

std::string moduleName;

void record(const std::string& line) {
  const char* path = std::getenv("VELMO_STANDIN_RECORD");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = moduleName + " " + line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string baseName(const char* path) {
  const std::string text = path;
  return text.substr(text.rfind('/') + 1);
}

// Serves CloseApplication until it is called or `server` is stopped.
void serveCloseApplication(httplib::Server& server, int port) {
  server.Post("/", [&server](const httplib::Request& request, httplib::Response& response) {
    std::smatch sender;
    const std::regex senderValue(
        "<name>SenderName</name>\\s*<value>\\s*(?:<string>)?([^<]*)");
    if (request.body.find("<methodName>CloseApplication</methodName>") == std::string::npos ||
        !std::regex_search(request.body, sender, senderValue)) {
      response.set_content(
          "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultCode"
          "</name><value><int>1</int></value></member><member><name>faultString</name><value>"
          "<string>unknown call</string></value></member></struct></value></fault></methodResponse>",
          "text/xml");
      return;
    }
    record("CloseApplication " + sender[1].str());
    response.set_content(
        "<?xml version=\"1.0\"?><methodResponse><params><param><value><string>OK</string>"
        "</value></param></params></methodResponse>",
        "text/xml");
    std::thread([&server] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      server.stop();
    }).detach();
  });
  server.listen("127.0.0.1", port);
}

}  // namespace

int main(int argc, char** argv) {
  moduleName = baseName(argv[0]);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  std::string args;
  for (int i = 0; i < argc; ++i) args += (i > 0 ? "|" : "") + std::string(argv[i]);
  char cwd[PATH_MAX] = "";
  (void)!::getcwd(cwd, sizeof cwd);
  const char* password = std::getenv("CLIP_EXPORT_API_PASSW");
  const char* fail = std::getenv("VELMO_STANDIN_FAIL");
  if (fail != nullptr && moduleName == fail) {
    if (const char* after = std::getenv("VELMO_STANDIN_FAIL_AFTER_MS")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(after)));
    }
    const std::string text = moduleName + ": cannot start\n";
    (void)!::write(2, text.data(), text.size());
    if (const char* root = std::getenv("VELMO_LOG_ROOT")) {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      char day[16];
      std::strftime(day, sizeof day, "%Y-%m-%d", &local);
      const std::filesystem::path folder = std::filesystem::path(root) / moduleName / day;
      std::filesystem::create_directories(folder);
      // As the real log writes it: a rule, then lines ended with CR LF.
      std::ofstream(folder / (std::to_string(::getpid()) + ".log"))
          << std::string(99, '-')
          << "\r\n1 @ wmain @ started\r\n1 @ wmain @ cannot listen on 127.0.0.1:30300\r\n";
    }
    return 1;
  }
  if (const char* mainEnds = std::getenv("VELMO_STANDIN_MAIN_ENDS");
      mainEnds != nullptr && moduleName == mainEnds) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      ::_exit(3);
    }).detach();
    pthread_exit(nullptr);
  }
  record("start");
  record("argv " + args);
  record(std::string("cwd ") + cwd);
  record(std::string("password-variable ") + (password != nullptr ? password : "(none)"));

  if (moduleName == "core_server") {
    const char* port = std::getenv("VELMO_CORE_SERVER_PORT");
    httplib::Server server;
    std::thread signals([&server, stops] {
      int signal = 0;
      sigwait(&stops, &signal);
      record(signal == SIGINT ? "SIGINT" : "SIGTERM");
      server.stop();
    });
    signals.detach();
    serveCloseApplication(server, port != nullptr ? std::atoi(port) : 8086);
    return 0;
  }
  int signal = 0;
  sigwait(&stops, &signal);
  record(signal == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
