// The database service's answers: an XML-RPC answer document, and the table
// text that its string value carries.
//
// Input: the answer document; its first value, when it is a text, is read
// as table text as the database calls do.
#include <QNetworkReply>
#include <QVariant>

#include "cgi/backends/table_text.h"
#include "cgi/backends/xmlrpc_message.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silenceQt();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString answer = QString::fromUtf8(fuzz_support::bytes(data, size));
  auto* call = new XmlRpcCall;
  QString text;
  QObject::connect(call, &XmlRpcCall::aresponse,
                   [&text](QVariant& value, QNetworkReply*) { text = value.toString(); });
  call->parseResponse(answer, nullptr);
  delete call;  // no event loop carries out its deleteLater here
  parseTableText(text);
  return 0;
}
