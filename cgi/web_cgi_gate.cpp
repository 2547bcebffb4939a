#include "cgi/web_cgi_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cgi/answer_writer.h"
#include "cgi/request_report.h"
#include "cgi/route_names.h"
#include "common/log_qt.h"
#include "common/process_log.h"
#include "common/vireo_log.h"

namespace {

// Ends the answer's writing: nothing else goes to the web server. The web
// server sees the answer's end when the process exits.
void endAnswer() {
  std::fflush(stdout);
  struct stat input {};
  if (::fstat(STDIN_FILENO, &input) == 0 && S_ISSOCK(input.st_mode)) {
    // mod_cgid gives the program one socket as standard input and output.
    // Closing it with input unread (a body the checks refused) makes the
    // server read a reset instead of the answer's end, and drop the answer
    // and the client's connection; so the rest of the body, which the
    // server has sent whole and ended, is read away first. The socket is not
    // shut down here: mod_cgid takes its end for the program's end and then
    // sends the program SIGTERM and waits for it to go in sleeps of 10 ms
    // and more, a wait that an ending program makes every request pay. The
    // socket ends with the process, standard input holding it open.
    char buffer[4096];
    for (ssize_t got; (got = ::read(STDIN_FILENO, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno != EINTR) break;
    }
  }
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDOUT_FILENO);
    ::close(devNull);
  } else {
    ::close(STDOUT_FILENO);
  }
}

}  // namespace

WebCgiGate::WebCgiGate(QObject* parent) : QObject(parent) {
#define WEBCGIGATE_HANDLER(name, text, handler) handlers_.insert(name, &WebCgiGate::handler);
  WEBCGIGATE_ROUTES(WEBCGIGATE_HANDLER)
#undef WEBCGIGATE_HANDLER

  int port = 0;
  QString address;
  settings_.dataBaseServer(&port, &address);
  backends_ = std::make_unique<BackendModules>(address, port);
  initLogger("WebCgiGate");
}

WebCgiGate::~WebCgiGate() = default;

void WebCgiGate::initLogger(const QString& name) {
  if (processLogger() != nullptr) return;
  auto* log = new vr_util::VireoLog(name.toStdWString(), false);
  if (log->openToday()) {
    setProcessLogger(log);
  } else {
    delete log;
  }
}

bool WebCgiGate::addQueryRoute(const QString& route, const RouteCondition& condition,
                               const ParameterTable& table) {
  return ::addQueryRoute(routes_, route, condition, table);
}

bool WebCgiGate::addActionRoute(const QString& route, const RouteCondition& condition,
                                const ActionTable& actions) {
  return ::addActionRoute(routes_, route, condition, actions);
}

bool WebCgiGate::addRoute(const QString& route, const RouteCondition& condition, bool body) {
  return ::addRoute(routes_, route, condition, body);
}

void WebCgiGate::registerRoutes() { ::registerRoutes(routes_); }

bool WebCgiGate::processEnvironment() {
  logStream(vr_util::Log::Debug, "processEnvironment");
  environment_ = QSharedPointer<ProcessEnvironment>::create(QProcessEnvironment::systemEnvironment());
  return checkRequest(*environment_, routes_, nullptr);
}

bool WebCgiGate::dispatch() {
  if (environment_.isNull()) return false;
  const auto handler = handlers_.value(environment_->contextPrefix());
  if (handler != nullptr) (this->*handler)(environment_->requestParameters());
  return true;
}

void WebCgiGate::respond() {
  const RequestReport& report = RequestReport::instance();
  report.dump();
  if (report.hasError()) writeErrorAnswer(report.errorText());
  const QString answer = answerText();
  const QString forLog = answerTextForLog(answer);
  // The answer goes into the daily log once: not to Qt's debug output as
  // well, which reaches the same log here.
  logStream(vr_util::Log::Debug, "Request respond:", forLog);
  sendAnswerToStandardOutput(answer);
  endAnswer();
}

QString answerTextForLog(const QString& answer) {
  // Scanned by hand rather than with a regular expression, whose
  // compilation every request would pay.
  static const QString key = QStringLiteral("\"password\":\"");
  static const QString masked = QStringLiteral("\"password\":\"***\"");
  QString text = answer;
  int from = 0;
  for (int start; (start = text.indexOf(key, from, Qt::CaseInsensitive)) >= 0;) {
    // The value: characters other than a quote or a backslash, or a
    // backslash with the character it escapes (not a line feed).
    int end = start + key.size();
    while (end < text.size() && text.at(end) != QLatin1Char('"')) {
      if (text.at(end) == QLatin1Char('\\')) {
        if (end + 1 >= text.size() || text.at(end + 1) == QLatin1Char('\n')) break;
        ++end;
      }
      ++end;
    }
    if (end < text.size() && text.at(end) == QLatin1Char('"')) {
      text.replace(start, end + 1 - start, masked);
      from = start + masked.size();
    } else {
      from = start + 1;
    }
  }
  return text;
}
