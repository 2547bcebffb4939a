// The export-task and PTZ routes: thin handlers over the archive export
// front and the PTZ client, answering their objects as they come back.
#include <QJsonObject>
#include <QVariantList>

#include "cgi/answer_writer.h"
#include "cgi/request_report.h"
#include "cgi/web_cgi_gate.h"
#include "common/process_log.h"

namespace {

// Called after the back-end call has run, so that the report reflects it; on an error nothing is
// written and -1 is returned.
int answerUnlessError(const QJsonObject& object) {
  if (RequestReport::instance().hasError()) return -1;
  writeObjectAnswer(object);
  return 0;
}

}  // namespace

int WebCgiGate::CreateArchiveTask(QueryParametrs* query) {
  logStream(vr_util::Log::Debug, "Process CreateArchiveTask request");
  const QMap<QString, QString> p = query->parameters();
  // Parameter names are matched case-sensitively, and this route reads CameraId, From and To in
  // this capitalisation.
  return answerUnlessError(
      backends_->exports()->createTask(p.value("CameraId"), p.value("From"), p.value("To")));
}

int WebCgiGate::GetArchiveTaskStatus(QueryParametrs* query) {
  logStream(vr_util::Log::Debug, "Process GetArchiveTaskStatus request");
  const QMap<QString, QString> p = query->parameters();
  return answerUnlessError(
      backends_->exports()->taskStatus(p.value("archivetaskid"), p.value("REQUEST_SCHEME")));
}

int WebCgiGate::RemoveArchive(QueryParametrs* query) {
  logStream(vr_util::Log::Debug, "Process RemoveArchive request");
  return answerUnlessError(backends_->exports()->removeTask(query->parameters().value("archivetaskid")));
}

int WebCgiGate::Execute(QueryParametrs* query) {
  logStream(vr_util::Log::Debug, "Process Execute request");
  const QMap<QString, QString> p = query->parameters();
  // The camera id comes first, then x, y and z in that order, only for those present; text that is
  // not a number becomes 0.
  QVariantList arguments{p.value("cameraid").toInt()};
  for (const char* axis : {"x", "y", "z"}) {
    if (p.contains(axis)) arguments.append(p.value(axis).toInt());
  }
  QJsonObject result = backends_->ptz()->execute(p.value("action"), arguments);
  if (RequestReport::instance().hasError()) return -1;
  // ErrorMessage is added as null only when the client left it out, while Success is always set to
  // true.
  if (!result.contains("ErrorMessage")) result.insert("ErrorMessage", QJsonValue::Null);
  result.insert("Success", true);
  writeObjectAnswer(result);
  return 0;
}
