// The PTZ service's answers as the PTZ client reads them: the JSON-RPC 2.0
// reply in an answer body, then its result object or its error data.
#include <QJsonArray>
#include <QJsonObject>

#include "cgi/backends/json_rpc_client.h"
#include "tests/fuzz/fuzz_support.h"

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
