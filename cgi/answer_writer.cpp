/*
 * Keeps the request's single answer as one process-wide text. Each writer rebuilds that text whole
 * from the current status line and a compact JSON document, and the send functions write it out as
 * UTF-8 through a stream. A status must be set before the writer whose answer should carry it,
 * because a writer copies the status line into the text only when it runs.
 */
#include "cgi/answer_writer.h"

#include <QJsonDocument>
#include <unistd.h>

#include "platform/text_file.h"

namespace {

// A function-local static that stays empty until the first writer runs; after that, each writer
// replaces it and nothing is ever appended to it.
QString& answer() {
  static QString text;
  return text;
}

QString& statusLine() {
  static QString line;
  return line;
}

void replaceAnswer(const QJsonDocument& document) {
  const QByteArray body = document.toJson(QJsonDocument::Compact);
  // Content-Length is taken from the UTF-8 byte array before it becomes a QString, so each
  // two-byte letter counts twice.
  answer() = statusLine() + QStringLiteral("Content-Type: application/json; charset=utf-8\n") +
             QStringLiteral("Content-Length: ") + QString::number(body.size()) +
             QStringLiteral("\n\n") + QString::fromUtf8(body);
}

QJsonObject resultEnvelope(const QJsonValue& result) {
  return QJsonObject{{"ErrorMessage", QJsonValue::Null},
                     {"Result", result},
                     {"State", QStringLiteral("OK")}};
}

}  // namespace

void setAnswerStatus(int status, const char* reason) {
  statusLine() = status == 0
                     ? QString()
                     : QStringLiteral("Status: %1 %2\n").arg(status).arg(QLatin1String(reason));
}

void writeErrorAnswer(const QString& message) {
  replaceAnswer(QJsonDocument(
      QJsonObject{{"ErrorMessage", message}, {"State", QStringLiteral("Error")}}));
}

void writeObjectAnswer(const QJsonObject& object) {
  replaceAnswer(QJsonDocument(object));
}

void writeArrayResult(const QJsonArray& array) {
  replaceAnswer(QJsonDocument(resultEnvelope(array)));
}

void writeObjectResult(const QJsonObject& object) {
  replaceAnswer(QJsonDocument(resultEnvelope(object)));
}

QString answerText() {
  return answer();
}

bool sendAnswer(const QString& text, FILE* out) {
  const QByteArray bytes = text.toUtf8();
  if (!bytes.isEmpty()) std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), out);
  return std::fflush(out) == 0 && std::ferror(out) == 0;
}

bool sendAnswerToStandardOutput(const QString& text) {
  // Flushed first so anything already buffered in stdout reaches the shared descriptor ahead of
  // the answer.
  std::fflush(stdout);
  FILE* out = platform::openTextStreamOnFd(STDOUT_FILENO, false);
  if (out == nullptr) return false;
  const bool sent = sendAnswer(text, out);
  return std::fclose(out) == 0 && sent;
}
