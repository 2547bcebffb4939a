// JsonRpcHttpClient: JSON-RPC 2.0 calls over HTTP(S), one blocking call at
// a time.
//
// Each request is POSTed as "application/json" to the endpoint; the answer
// body must be the reply to that request (same id). The TLS configuration is
// used as given: with peer verification and a CA list, a server that does
// not prove itself ends the exchange as a transport error. Errors are never
// ignored, redirects are not followed.
//
// REQUIRES: a QCoreApplication exists.
// Thread-safety: the object belongs to the creating thread.
#pragma once

#include <QNetworkAccessManager>
#include <QSslConfiguration>
#include <QUrl>

#include "cgi/backends/json_rpc_message.h"

class JsonRpcHttpClient {
 public:
  explicit JsonRpcHttpClient(const QUrl& endpoint);
  JsonRpcHttpClient(const JsonRpcHttpClient&) = delete;
  JsonRpcHttpClient& operator=(const JsonRpcHttpClient&) = delete;

  const QUrl& endpoint() const { return endpoint_; }
  void setSslConfiguration(const QSslConfiguration& configuration);
  const QSslConfiguration& sslConfiguration() const { return ssl_; }

  // Sends the request and waits in a local event loop for its reply, at
  // most msecs milliseconds. Returns the service's response or error
  // response, or an error response of the client: kTransportError (data:
  // "description" with the TLS errors or the HTTP status, "networkError"),
  // kTimeoutError (the exchange is aborted) or kInvalidReply.
  JsonRpcMessage sendMessageBlocking(const JsonRpcMessage& request, int msecs = 30000);

  // The reply to request that an answer body holds: a response or an error
  // response with the request's id (an error response without id too); an
  // invalid message otherwise, with the reason in *why.
  static JsonRpcMessage replyIn(const QByteArray& body, const JsonRpcMessage& request,
                                QString* why);

 private:
  QUrl endpoint_;
  QSslConfiguration ssl_;
  QNetworkAccessManager manager_;
};
