// The camera, device and stream address routes. Each answers its own object,
// without the result envelope.
#include <QJsonArray>
#include <QJsonObject>

#include "cgi/answer_writer.h"
#include "cgi/archive_ranges.h"
#include "cgi/date_time.h"
#include "cgi/request_report.h"
#include "cgi/web_cgi_gate.h"
#include "common/process_log.h"
#include "platform/machine_id.h"

namespace {

// Each bracketed name is replaced as text; the values are put in exactly as the query gave them.
const char kLiveTemplate[] = "rtsp://[ip]:[port]/live?id=[id]";
const char kArchiveTemplate[] = "rtsp://[ip]:[port]/archive?id=[id]&begin=[begin]&end=[end]";

// GetMultiInfo reports every one of these flags as false.
const char* const kFeatureFlags[] = {
    "IsVideoWallDisabled",         "IsMessengerDisabled",
    "IsDuplicateArchiveDisabled",  "IsArchiveThinningDisabled",
    "IsMonitoringDisabled",        "IsActiveDirectoryAuthDisabled",
    "IsJuniorAdminDisabled",       "IsPriorityPtzDisabled",
    "IsUserBlockingDisabled",      "IsConfigurableAccessToPlansDisabled",
    "IsConfigurableAccessToAnaliticsDisabled", "IsAlarmOnPlansDisabled",
    "IsRestConfigurationDisabled", "IsArchiveEpisodesDisabled",
    "IsLongTermDatabaseDisabled",
};

// Gives 0 both for a missing column and for a value that does not convert to int.
int memberAsInt(const TableRow& row, const char* name) {
  bool ok = false;
  const int value = row.value(name).toInt(&ok);
  return ok ? value : 0;
}

}  // namespace

int WebCgiGate::GetDeviceInfo(QueryParametrs*) {
  logStream(vr_util::Log::Debug, "Process GetDeviceInfo request");
  QString serial = QString::fromStdWString(platform::machineIdentifier());
  // Braces around the machine identifier are removed so that the serial is its bare text.
  serial.remove('{').remove('}');
  writeObjectAnswer(QJsonObject{{"firmware_version", "ARM_VIREO_PRO_1_20_3_9"},
                                {"vendor", "AO ZTM VELMO"},
                                {"model", "KMTR"},
                                {"ptz-status", "not supported"},
                                {"serialnumber", serial}});
  return 0;
}

int WebCgiGate::GetMultiInfo(QueryParametrs*) {
  logStream(vr_util::Log::Debug, "Process GetMultiInfo request");
  QJsonObject flags;
  for (const char* name : kFeatureFlags) flags.insert(name, false);
  writeObjectAnswer(flags);
  return 0;
}

int WebCgiGate::GetCameras(QueryParametrs*) {
  logStream(vr_util::Log::Debug, "Process GetCameras request");
  const QList<TableRow> cameras = backends_->database()->getCamerasState();
  // The database call reports failure through RequestReport, not through its result, so the check
  // must follow the call; with -1 no answer is written.
  if (RequestReport::instance().hasError()) return -1;
  QJsonArray list;
  for (const TableRow& camera : cameras) {
    list.append(QJsonObject{
        {"id", QString::number(memberAsInt(camera, "GIndex"))},
        {"channel", memberAsInt(camera, "CamNumber")},
        {"status", memberAsInt(camera, "State") != 0 ? "Working" : "Signal_lost"}});
  }
  writeObjectAnswer(QJsonObject{{"cameras", list}});
  return 0;
}

int WebCgiGate::GetLiveUrl(QueryParametrs* query) {
  logStream(vr_util::Log::Debug, "Process GetLiveUrl request");
  QString address = kLiveTemplate;
  address.replace("[ip]", settings_.globalIPAddres())
      .replace("[port]", QString::number(settings_.globalRTSPPort()))
      .replace("[id]", query->parameters().value("cameraid"));
  writeObjectAnswer(QJsonObject{{"rtspurl", address}});
  return 0;
}

int WebCgiGate::GetArchiveUrl(QueryParametrs* query) {
  logStream(vr_util::Log::Debug, "Process GetArchiveUrl request");
  const QMap<QString, QString> p = query->parameters();
  QString address = kArchiveTemplate;
  address.replace("[ip]", settings_.globalIPAddres())
      .replace("[port]", QString::number(settings_.globalRTSPPort()))
      .replace("[id]", p.value("cameraid"));
  const QString begin = p.value("fromdatetime");
  address.replace("[begin]", begin);
  // With no fromdatetime the placeholder has already become empty, so the bare "&begin=" is cut:
  // "...&begin=&end=X" becomes "...&end=X".
  if (begin.isEmpty()) address.remove("&begin=");
  const QString end = p.value("todatetime");
  address.replace("[end]", end);
  if (end.isEmpty()) address.remove("&end=");
  writeObjectAnswer(QJsonObject{{"rtspurl", address}});
  return 0;
}

int WebCgiGate::GetArchiveRanges(QueryParametrs* query) {
  logStream(vr_util::Log::Debug, "Process GetArchiveRanges request");
  const QMap<QString, QString> p = query->parameters();
  const TableRow row = backends_->database()->getGlobalArchiveRange(p.value("cameraid"));
  if (RequestReport::instance().hasError()) return -1;
  ArchiveRanges ranges;
  // The range is keyed by its start in seconds, with the end as the value; both OLE dates are read
  // as local wall-clock readings.
  ranges.insert(oleDateToSeconds(oleDateCell(row, "StartTime")),
                oleDateToSeconds(oleDateCell(row, "EndTime")));
  mergeRanges(ranges);
  QJsonArray list;
  for (auto it = ranges.cbegin(); it != ranges.cend(); ++it) {
    list.append(QJsonObject{{"from", static_cast<qint64>(it.key())},
                            {"to", static_cast<qint64>(it.value())}});
  }
  // A cameraid that is not a number answers as 0.
  writeObjectAnswer(QJsonObject{{"cameraid", p.value("cameraid").toInt()}, {"ranges", list}});
  return 0;
}
