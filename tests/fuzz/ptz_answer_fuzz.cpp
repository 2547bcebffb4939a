// The PTZ service's answers as the PTZ client reads them: the JSON-RPC 2.0
// reply in an answer body, then its result object or its error data.
#include <QJsonArray>
#include <QJsonObject>

#include "cgi/backends/json_rpc_client.h"
#include "tests/fuzz/fuzz_support.h"

// Qt's JSON reader leaks the value of a key that one object names twice
// ({"a":{"b":1},"a":1}): a leak of Qt's own, which would end the run after
// seconds. It is suppressed by its one named frame. Qt's library keeps no
// frame pointers, so only malloc stacks unwound the slow way reach that
// frame.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:QJsonDocument::fromJson\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceQt();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const JsonRpcMessage request =
      JsonRpcMessage::createRequest(QStringLiteral("VRLPTZService.GetPosition"), QJsonArray{1});
  QString why;
  const JsonRpcMessage reply =
      JsonRpcHttpClient::replyIn(fuzz_support::bytes(data, size), request, &why);
  if (reply.type() == JsonRpcMessage::Error) {
    reply.errorMessage();
    reply.errorData().toObject().value(QStringLiteral("description")).toString();
  } else {
    const QJsonObject result = reply.result().toObject();
    result.value(QStringLiteral("result")).toString();
    result.value(QStringLiteral("reason")).toString();
  }
  return 0;
}
