/*
 * Sends one JSON-RPC request per call as an HTTP POST and turns every outcome into a
 * JsonRpcMessage. The outcome is either the service's own response or error response, or an error
 * response the client builds for a time-out, a failed exchange or an answer that is no reply.
 * sendMessageBlocking runs a local event loop until the reply finishes or the timer fires, then
 * passes the body to replyIn. replyIn parses the body and checks it against the request's id. Only
 * when it finds no usable reply does the network error status decide between a transport error and
 * an invalid-reply error.
 */
#include "cgi/backends/json_rpc_client.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslError>
#include <QStringList>
#include <QTimer>
#include <memory>

namespace {

QString sslErrorsText(const QList<QSslError>& errors) {
  QStringList texts;
  for (const QSslError& error : errors) texts.append(error.errorString());
  return texts.join(QStringLiteral("; "));
}

}  // namespace

JsonRpcHttpClient::JsonRpcHttpClient(const QUrl& endpoint) : endpoint_(endpoint) {}

// Three checks, each of which sets *why and returns a default message of type Invalid on failure:
// the body must parse as a JSON object, the object must be a response or error response, and its
// id must equal the request's.
JsonRpcMessage JsonRpcHttpClient::replyIn(const QByteArray& body, const JsonRpcMessage& request,
                                          QString* why) {
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
  if (!document.isObject()) {
    *why = body.isEmpty()      ? QStringLiteral("empty answer")
           : document.isNull() ? parseError.errorString()
                               : QStringLiteral("the answer is no JSON object");
    return JsonRpcMessage();
  }
  const JsonRpcMessage reply = JsonRpcMessage::fromObject(document.object());
  if (reply.type() != JsonRpcMessage::Response && reply.type() != JsonRpcMessage::Error) {
    *why = QStringLiteral("the answer is no JSON-RPC 2.0 response");
    return JsonRpcMessage();
  }
  // An error the service met before it read the id (a parse error) has
  // none.
  const bool unaddressedError = reply.type() == JsonRpcMessage::Error && reply.id().isNull();
  // A reply whose id is 999999 is refused for any request with another id, unless it is an error
  // response whose id is null.
  if (reply.id() != request.id() && !unaddressedError) {
    *why = QStringLiteral("the answer belongs to another request");
    return JsonRpcMessage();
  }
  return reply;
}

void JsonRpcHttpClient::setSslConfiguration(const QSslConfiguration& configuration) {
  ssl_ = configuration;
}

JsonRpcMessage JsonRpcHttpClient::sendMessageBlocking(const JsonRpcMessage& request, int msecs) {
  QNetworkRequest httpRequest(endpoint_);
  httpRequest.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  httpRequest.setRawHeader("Accept", "application/json");
  httpRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                           QNetworkRequest::ManualRedirectPolicy);
  if (!ssl_.isNull()) httpRequest.setSslConfiguration(ssl_);

  std::unique_ptr<QNetworkReply> reply(manager_.post(httpRequest, request.toJson()));
  QList<QSslError> sslErrors;
  QObject::connect(reply.get(), &QNetworkReply::sslErrors,
                   [&sslErrors](const QList<QSslError>& errors) { sslErrors = errors; });

  QEventLoop loop;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  limit.start(msecs);
  // Skips the loop when the reply has already finished, because its finished signal would not come
  // again and the loop would wait for the full limit.
  if (!reply->isFinished()) loop.exec(QEventLoop::ExcludeUserInputEvents);

  if (!reply->isFinished()) {
    // Disconnecting before abort keeps the signals that abort may emit from reaching the loop and
    // the lambda that fills sslErrors.
    reply->disconnect();
    reply->abort();
    return JsonRpcMessage::createErrorReply(
        request.id(), JsonRpcMessage::kTimeoutError, QStringLiteral("Request timed out"),
        QJsonObject{
            {QStringLiteral("description"), QStringLiteral("no answer within %1 ms").arg(msecs)}});
  }

  QString why;
  const JsonRpcMessage answer = replyIn(reply->readAll(), request, &why);
  // A service may answer its error responses with an HTTP error status; the
  // response counts, not the status.
  if (answer.type() != JsonRpcMessage::Invalid) return answer;

  // Reached only when the body held no reply. A network error then outranks the parse reason; for
  // example, a 503 with the body "busy" becomes a transport error described as "HTTP status 503".
  if (reply->error() != QNetworkReply::NoError) {
    QString description = sslErrorsText(sslErrors);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (description.isEmpty() && status.isValid()) {
      description = QStringLiteral("HTTP status %1").arg(status.toInt());
    }
    return JsonRpcMessage::createErrorReply(
        request.id(), JsonRpcMessage::kTransportError, reply->errorString(),
        QJsonObject{{QStringLiteral("description"), description},
                    {QStringLiteral("networkError"), static_cast<int>(reply->error())}});
  }
  return JsonRpcMessage::createErrorReply(request.id(), JsonRpcMessage::kInvalidReply,
                                          QStringLiteral("Invalid reply"),
                                          QJsonObject{{QStringLiteral("description"), why}});
}
