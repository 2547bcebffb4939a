/*
 * Builds and reads JSON-RPC 2.0 messages as a stored QJsonObject plus a type fixed when the
 * message is made. createRequest and createErrorReply set the type directly, while fromObject
 * derives it from the object's members through typeOf. The accessors read members straight from
 * the stored object.
 */
#include "cgi/backends/json_rpc_message.h"

#include <QAtomicInt>
#include <QJsonDocument>

namespace {

// Shared by all threads; fetchAndAddRelaxed returns the old value, so the first request gets id 1
// and the next one 2.
QAtomicInt requestCounter;

const QString kJsonRpc = QStringLiteral("jsonrpc");
const QString kVersion = QStringLiteral("2.0");
const QString kId = QStringLiteral("id");
const QString kMethod = QStringLiteral("method");
const QString kParams = QStringLiteral("params");
const QString kResult = QStringLiteral("result");
const QString kError = QStringLiteral("error");

QJsonObject errorObjectOf(const QJsonObject& message) { return message.value(kError).toObject(); }

}  // namespace

JsonRpcMessage JsonRpcMessage::createRequest(const QString& method, const QJsonArray& params) {
  JsonRpcMessage message;
  message.object_.insert(kJsonRpc, kVersion);
  message.object_.insert(kId, requestCounter.fetchAndAddRelaxed(1) + 1);
  message.object_.insert(kMethod, method);
  message.object_.insert(kParams, params);
  message.type_ = Request;
  return message;
}

JsonRpcMessage JsonRpcMessage::createErrorReply(const QJsonValue& id, int code, const QString& text,
                                                const QJsonValue& data) {
  QJsonObject error{{QStringLiteral("code"), code}, {QStringLiteral("message"), text}};
  // Only an undefined data value is left out; a null value, which the default argument gives, is
  // stored as "data": null.
  if (!data.isUndefined()) error.insert(QStringLiteral("data"), data);
  JsonRpcMessage message;
  message.object_.insert(kJsonRpc, kVersion);
  message.object_.insert(kId, id);
  message.object_.insert(kError, error);
  message.type_ = Error;
  return message;
}

JsonRpcMessage JsonRpcMessage::fromObject(const QJsonObject& object) {
  JsonRpcMessage message;
  message.object_ = object;
  message.type_ = typeOf(object);
  return message;
}

JsonRpcMessage::Type JsonRpcMessage::typeOf(const QJsonObject& object) {
  if (object.value(kJsonRpc).toString() != kVersion) return Invalid;
  const bool hasResult = object.contains(kResult);
  const bool hasError = object.contains(kError);
  if (object.contains(kMethod)) {
    return object.value(kMethod).isString() && !hasResult && !hasError ? Request : Invalid;
  }
  // hasResult == hasError rejects both cases: both members present and both missing.
  if (!object.contains(kId) || hasResult == hasError) return Invalid;
  if (hasResult) return Response;
  const QJsonValue error = object.value(kError);
  const QJsonObject fields = error.toObject();
  // For error responses, code only has to be a number and message a string; data is not checked.
  const bool wellFormed = error.isObject() && fields.value(QStringLiteral("code")).isDouble() &&
                          fields.value(QStringLiteral("message")).isString();
  return wellFormed ? Error : Invalid;
}

int JsonRpcMessage::errorCode() const {
  // A message without an "error" member yields code 0, an empty message and undefined data.
  return errorObjectOf(object_).value(QStringLiteral("code")).toInt();
}

QString JsonRpcMessage::errorMessage() const {
  return errorObjectOf(object_).value(QStringLiteral("message")).toString();
}

QJsonValue JsonRpcMessage::errorData() const {
  return errorObjectOf(object_).value(QStringLiteral("data"));
}

QByteArray JsonRpcMessage::toJson() const {
  return QJsonDocument(object_).toJson(QJsonDocument::Compact);
}
