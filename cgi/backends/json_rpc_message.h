// JsonRpcMessage: one JSON-RPC 2.0 message (request, response or error
// response) as the PTZ client sends and reads it.
//
// Requests carry positional parameters and an id from one counter per
// process. Errors the client meets itself (transport, TLS, time-out, a
// reply that is no JSON-RPC answer) are error responses too, with the codes
// below and a "description" member in their data.
//
// Thread-safety: a message is a value; createRequest may be called from any
// thread.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

class JsonRpcMessage {
 public:
  enum Type { Invalid, Request, Response, Error };

  // Codes of the errors the client meets itself.
  static constexpr int kTransportError = -32001;  // the exchange failed (TLS included)
  static constexpr int kTimeoutError = -32002;    // no answer within the limit
  static constexpr int kInvalidReply = -32003;    // the answer is no reply to the request

  JsonRpcMessage() = default;

  static JsonRpcMessage createRequest(const QString& method, const QJsonArray& params);
  // An error response to the request with that id.
  static JsonRpcMessage createErrorReply(const QJsonValue& id, int code, const QString& message,
                                         const QJsonValue& data = QJsonValue());
  // Any object; its type tells what it holds.
  static JsonRpcMessage fromObject(const QJsonObject& object);

  Type type() const { return type_; }
  QJsonValue id() const { return object_.value(QStringLiteral("id")); }
  QString method() const { return object_.value(QStringLiteral("method")).toString(); }
  QJsonValue params() const { return object_.value(QStringLiteral("params")); }
  QJsonValue result() const { return object_.value(QStringLiteral("result")); }
  int errorCode() const;
  QString errorMessage() const;
  QJsonValue errorData() const;

  const QJsonObject& toObject() const { return object_; }
  QByteArray toJson() const;

 private:
  static Type typeOf(const QJsonObject& object);

  QJsonObject object_;
  Type type_ = Invalid;
};
