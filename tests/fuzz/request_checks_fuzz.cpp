// The CGI request checks with outside input: the route, scheme and method
// variables, the query string, the content length and the body, held
// against WebCgiGate's route table; then the merged parameters and the time
// and integer conversions of every field.
//
// Input: up to five lines (CONTEXT_PREFIX, REQUEST_SCHEME, REQUEST_METHOD,
// QUERY_STRING, CONTENT_LENGTH; a line that is missing leaves its variable
// unset), then the body.
#include <QBuffer>
#include <QList>
#include <QProcessEnvironment>

#include "cgi/date_time.h"
#include "cgi/process_environment.h"
#include "cgi/request_report.h"
#include "cgi/route_table.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char* const kVariables[] = {"CONTEXT_PREFIX", "REQUEST_SCHEME", "REQUEST_METHOD",
                                  "QUERY_STRING", "CONTENT_LENGTH"};

const RouteMap& routes() {
  static const RouteMap table = [] {
    RouteMap map;
    registerRoutes(map);
    return map;
  }();
  return table;
}

void convert(const QString& text) {
  convertsToParameterType(text, QMetaType::Int);
  convertsToParameterType(text, QMetaType::QDateTime);
  isoTextToOleDate(text);
  isoTextToTimeT(text);
  isoTextToPtime(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceQt();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input = fuzz_support::bytes(data, size);
  QProcessEnvironment variables;
  int at = 0;
  for (const char* name : kVariables) {
    const int end = input.indexOf('\n', at);
    if (end < 0) break;
    variables.insert(QString::fromLatin1(name), QString::fromUtf8(input.mid(at, end - at)));
    at = end + 1;
  }
  QBuffer body;
  body.setData(input.mid(at));
  body.open(QIODevice::ReadOnly);

  RequestReport::resetForTesting();
  ProcessEnvironment environment(variables);
  checkRequest(environment, routes(), &body);
  const QMap<QString, QString> parameters = environment.requestParameters()->parameters();
  for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) convert(it.value());
  for (const QString& name : variables.keys()) convert(variables.value(name));
  return 0;
}
