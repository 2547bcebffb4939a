/*
 * Serves the three export-task operations against the export service. Each call builds a fresh
 * client from the connection settings, converts between ISO texts and the service's local
 * wall-clock readings, and turns any exception the service throws into an archive-task error in
 * the request report. Each method returns a JSON object in the route's answer shape even after a
 * failure, so callers must look at the report to tell failure from success. Times outside the
 * signed 32-bit second range are refused on the way in and left empty on the way out.
 */
#include "cgi/backends/archive_export.h"

#include <QDebug>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>

#include "cgi/backends/archive_export_build_info.h"
#include "cgi/connection_settings.h"
#include "cgi/date_time.h"
#include "cgi/request_report.h"
#include "common/log.h"
#include "common/log_qt.h"
#include "common/process_log.h"

namespace {

using exporting::Time;

constexpr int kDebug = vr_util::Log::Debug;

const Time& epoch() {
  static const Time value(boost::gregorian::date(1970, 1, 1));
  return value;
}

// The service's times hold signed 32-bit seconds: 2147483647 passes, 2147483648 does not.
bool fitsServiceTime(int64_t seconds) {
  return seconds >= std::numeric_limits<int32_t>::min() &&
         seconds <= std::numeric_limits<int32_t>::max();
}

// The local wall-clock reading of the instant an ISO text names, or nothing
// for a text that names no instant the service's times can hold (an empty
// text among them).
std::optional<Time> localReadingOfText(const QString& text) {
  // isoTextToTimeT is consulted only after the text parses; the instant is then shifted to its
  // local reading and counted from the epoch.
  if (!parseIsoDateTime(text).isValid()) return std::nullopt;
  const int64_t instant = isoTextToTimeT(text);
  if (!fitsServiceTime(instant)) return std::nullopt;
  return epoch() + boost::posix_time::seconds(localReadingOf(instant));
}

// A reading of the service as ISO text with the local offset in force at
// that reading; empty for an unset reading.
QString readingToIsoText(const Time& reading) {
  // Special values such as not_a_date_time stand for an unset reading.
  if (reading.is_special()) return QString();
  // The reading's seconds from the epoch are local time; instantOfLocalReading maps them back to
  // the instant before formatting.
  const int64_t instant = instantOfLocalReading((reading - epoch()).total_seconds());
  if (!fitsServiceTime(instant)) return QString();
  return ptimeToIsoText(ptimeFromTimeT(instant), Qt::TimeZone);
}

// step names the call that failed, e.g. "removeTask handle exception during
// exportClient.remove_it".
void addServiceError(const QString& step, const std::exception& error) {
  // The message names the step and quotes the exception's text, which also goes to qDebug.
  RequestReport::instance().addError(kReportArchiveTaskError,
                                     step + QStringLiteral(" perfomed. Error:\"") +
                                         QString::fromUtf8(error.what()) + QLatin1Char('"'));
  qDebug("%s", error.what());
}

// The task's identifier; nothing (and an error) when the text is none.
std::optional<exporting::TaskId> taskIdOf(const QString& taskId, const char* operation) {
  try {
    // get_id_from throws on text it cannot read; the exception is caught here so the caller simply
    // skips the service call.
    return exporting::get_id_from(taskId.toUtf8().toStdString());
  } catch (const std::exception& error) {
    addServiceError(QString::fromLatin1(operation) +
                        QStringLiteral(" handle exception during exporting::get_id_from"),
                    error);
    return std::nullopt;
  }
}

}  // namespace

exporting::ExportClient ArchiveExport::makeExportClient() {
  // Settings are read anew on each call, and each call prints the build information and records an
  // info line with the exporter's address and port.
  const VireoConnectionSettings settings;
  const QString address = settings.archiveServerAddress();
  const int port = settings.archiveServerPort();
  BuildInfo::print();
  RequestReport::instance().addInfo(kReportArchiveTaskError,
                                    QStringLiteral("Archive exporter IP = ") + address +
                                        QStringLiteral("; Archive exporter port = ") +
                                        QString::number(port));
  return exporting::ExportClient(
      exporting::buildServiceClient(exporting::ExportClientSettings()
                                        .ip(address.toStdString())
                                        .port(port)
                                        .login("")
                                        .passw("")
                                        .timeout(10),
                                    exporting::BasicAuthRule::LoginAndPassword));
}

QString ArchiveExport::downloadLink(const QString& scheme, const std::string& relativePath) {
  const VireoConnectionSettings settings;
  // The "[ip]", "[port]" and "[filename]" placeholders are filled in that order; any scheme other
  // than "http" takes globalHttpsPort.
  QString link = scheme + QStringLiteral("://[ip]:[port]/[filename]");
  link.replace(QStringLiteral("[ip]"), settings.ipAddrForExportLinks());
  const int port =
      scheme == QLatin1String("http") ? settings.globalPort() : settings.globalHttpsPort();
  link.replace(QStringLiteral("[port]"), QString::number(port));
  link.replace(QStringLiteral("[filename]"), QString::fromStdString(relativePath));
  return link;
}

QJsonObject ArchiveExport::createTask(const QString& cameraId, const QString& from,
                                      const QString& to) {
  logStream(kDebug, "executing ArchiveExport::createTask");
  exporting::ExportClient client = makeExportClient();
  logStream(kDebug, "CameraId parameter: ", cameraId);
  logStream(kDebug, "From parameter: ", from);
  logStream(kDebug, "To parameter: ", to);

  const std::optional<Time> fromReading = localReadingOfText(from);
  const std::optional<Time> toReading = localReadingOfText(to);
  // An unusable time is logged as a default Time.
  logStream(kDebug, "From parameter ptime: ", fromReading.value_or(Time()));
  logStream(kDebug, "To parameter ptime: ", toReading.value_or(Time()));

  // Stays default when the span is refused or export_it throws. The answer below is built the same
  // way in either case, with State "Created", so only the report shows the failure.
  exporting::TaskId taskId{};
  if (!fromReading || !toReading) {
    // Sending a made-up time would export some other span and answer it as
    // this one.
    const QString& bad = fromReading ? to : from;
    RequestReport::instance().addError(
        kReportArchiveTaskError,
        QStringLiteral("createTask refused the span. Error:\"not a date-time within "
                       "1901-12-13T20:45:52Z..2038-01-19T03:14:07Z: ") +
            bad + QLatin1Char('"'));
  } else {
    try {
      taskId = client.export_it({cameraId.toUtf8().toStdString(), *fromReading, *toReading});
    } catch (const std::exception& error) {
      addServiceError(QStringLiteral("createTask handle exception during exportClient.export_it"),
                      error);
    }
  }

  QJsonObject answer;
  answer.insert(QStringLiteral("CameraId"), cameraId);
  answer.insert(QStringLiteral("From"), from);
  answer.insert(QStringLiteral("To"), to);
  // The idText of the default identifier is answered when no task was made.
  answer.insert(QStringLiteral("ArchiveTaskId"), QString::fromStdString(exporting::idText(taskId)));
  answer.insert(QStringLiteral("ErrorMessage"), QJsonValue::Null);
  answer.insert(QStringLiteral("State"), QStringLiteral("Created"));
  return answer;
}

QJsonObject ArchiveExport::removeTask(const QString& taskId) {
  // The client is built first, so its info line is recorded even for an unreadable identifier.
  exporting::ExportClient client = makeExportClient();
  // Without an identifier there is nothing to remove: the answer is an error
  // whatever the service would say.
  if (const std::optional<exporting::TaskId> id = taskIdOf(taskId, "removeTask")) {
    try {
      client.remove_it(*id);
    } catch (const std::exception& error) {
      addServiceError(QStringLiteral("removeTask handle exception during exportClient.remove_it"),
                      error);
    }
  }
  QJsonObject answer;
  answer.insert(QStringLiteral("ArchiveTaskId"), taskId);
  answer.insert(QStringLiteral("ErrorMessage"), QJsonValue::Null);
  // Success is true whatever happened; failures are recorded only in the report.
  answer.insert(QStringLiteral("Success"), true);
  return answer;
}

QJsonObject ArchiveExport::taskStatus(const QString& taskId, const QString& scheme) {
  exporting::ExportClient client = makeExportClient();
  // Stays default-constructed when the identifier cannot be read.
  exporting::Status record;
  if (const std::optional<exporting::TaskId> id = taskIdOf(taskId, "taskStatus")) {
    try {
      record = client.status(*id);
    } catch (const std::exception& error) {
      // After a throw, the answer is built from a default record.
      record = exporting::Status();
      addServiceError(QStringLiteral("taskStatus handle exception during exportClient.status"),
                      error);
    }
  }

  QJsonObject answer;
  // Example: progress 100 with state done gives ReadyForDownload and a Url, while progress 100
  // with any other state gives Error. Below 100, a queued or working task gives Working and
  // anything else gives Error.
  QString state = QStringLiteral("Error");
  if (record.progress == 100) {
    if (record.state == exporting::kTaskDone) {
      state = QStringLiteral("ReadyForDownload");
      answer.insert(QStringLiteral("Url"), downloadLink(scheme, record.relative_path));
    }
  } else if (record.state == exporting::kTaskInQueue || record.state == exporting::kTaskWorking) {
    state = QStringLiteral("Working");
  }
  answer.insert(QStringLiteral("CameraId"), QString::fromUtf8(record.camera.c_str()));
  answer.insert(QStringLiteral("From"), readingToIsoText(record.from));
  answer.insert(QStringLiteral("To"), readingToIsoText(record.to));
  answer.insert(QStringLiteral("ArchiveTaskId"),
                QString::fromStdString(exporting::idText(record.id)));

  // Percents is the reported progress for live or finished tasks; a nil or failed task shows 100
  // along with the service's message.
  if (record.state != exporting::kTaskNil && record.state != exporting::kTaskFailed) {
    answer.insert(QStringLiteral("Percents"), record.progress);
    answer.insert(QStringLiteral("ErrorMessage"), QJsonValue::Null);
  } else {
    // A failed export is answered, not recorded: the route answers it as
    // the task's state. A span without recordings ("no records") produced
    // no file, so it is a failure like any other and gets no link.
    const QString message = QString::fromUtf8(record.message.c_str());
    // An empty service message is answered as "Internal error".
    const QString text = message.isEmpty() ? QStringLiteral("Internal error") : message;
    qDebug().noquote() << "Get taskStatus failed with state: " + text + " (" +
                              QString::number(record.state) + ")";
    answer.insert(QStringLiteral("Percents"), 100);
    answer.insert(QStringLiteral("ErrorMessage"), text);
  }
  answer.insert(QStringLiteral("State"), state);
  return answer;
}
