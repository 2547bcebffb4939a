#include "desktop/configurator/camera_list_exporter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QVariantMap>
#include <utility>

#include "common/log_qt.h"
#include "common/process_log.h"
#include "desktop/common/off_thread.h"
#include "desktop/common/text_call.h"
#include "desktop/configurator/xml_doc.h"

namespace {

template <class... Ts>
void log(int level, const Ts&... pieces) {
  logStream(level, currentThreadId(), " @ ", "exportCameraList", " @ ", pieces...);
}

// A table text announces its row count first; "0;+;" is a table without
// rows.
bool isEmptyTable(const QString& text) { return text.startsWith(QLatin1String("0;+;")); }

// Why a camera's Settings text gives no values; empty when it reads (or is
// empty: a camera without settings is no fault).
QString settingsProblem(const QString& settingsXml) {
  if (settingsXml.isEmpty()) return QString();
  XmlDoc doc;
  return doc.loadFromString(settingsXml) ? QString() : doc.loadError();
}

}  // namespace

CameraListExporter::CameraListExporter(QString programFolder, Ui ui, int databaseTimeoutMs)
    : programFolder_(std::move(programFolder)),
      ui_(std::move(ui)),
      databaseTimeoutMs_(databaseTimeoutMs) {}

bool CameraListExporter::exportCameraList(const CameraListOwnerValues& owner,
                                          const QString& databaseAddress, int databasePort,
                                          const QString& templateName) {
  ui_.setBusy(true);
  TextCall call;
  call.host = databaseAddress;
  call.port = databasePort;
  call.method = QStringLiteral("GetTableData");
  call.arguments = {QVariantMap{{QStringLiteral("SenderName"), QStringLiteral("VRL")},
                                {QStringLiteral("sqlRequest"), QString::fromLatin1(kQuery)}}};
  call.timeoutMs = databaseTimeoutMs_;
  call.cancel = ui_.cancel;
  TextCallResult answer = callForText(call);
  QList<TableRow> rows;
  if (answer.outcome == TextCallResult::kAnswered) {
    runOffThread([&] { rows = parseTableText(answer.text); });
    if (ui_.cancel != nullptr && ui_.cancel->isCancelled()) {
      answer.outcome = TextCallResult::kCancelled;
    }
  }
  ui_.setBusy(false);
  const QString server = QStringLiteral("%1:%2").arg(databaseAddress).arg(databasePort);
  switch (answer.outcome) {
    case TextCallResult::kCancelled:
      log(3, "cancelled while waiting for ", server);
      return false;
    case TextCallResult::kAnswered:
      if (answer.text.isEmpty()) {
        ui_.showError(tr("Error"), tr("The database server %1 answered with an empty text; "
                                      "the camera list was not written.")
                                       .arg(server));
        return false;
      }
      if (rows.isEmpty() && !isEmptyTable(answer.text)) {
        log(1, "the answer is not a camera table, ", answer.text.size(), " characters");
        ui_.showError(tr("Error"), tr("The answer of the database server %1 (%2 characters) is "
                                      "not a camera table; the camera list was not written.")
                                       .arg(server)
                                       .arg(answer.text.size()));
        return false;
      }
      break;
    case TextCallResult::kNoConnection:
      log(1, "no connection to ", server, ": ", answer.detail);
      ui_.showError("Error connect", "Error connecting to database server " + databaseAddress);
      return false;
    case TextCallResult::kNoAnswer:
      log(1, "no answer from ", server, " within ", databaseTimeoutMs_, " ms");
      ui_.showError(tr("Error"), tr("The database server %1 did not answer within %2 s; the "
                                    "camera list was not written.")
                                     .arg(server)
                                     .arg(databaseTimeoutMs_ / 1000.0));
      return false;
    case TextCallResult::kTooLarge:
      ui_.showError(tr("Error"), tr("The answer of the database server %1 is larger than %2 MiB; "
                                    "the camera list was not written.")
                                     .arg(server)
                                     .arg(TextCall().maxBytes / (1024 * 1024)));
      return false;
    case TextCallResult::kUnreadable:
      log(1, "unreadable answer from ", server, ": ", answer.detail);
      ui_.showError(tr("Error"), tr("The answer of the database server %1 could not be read: %2. "
                                    "The camera list was not written.")
                                     .arg(server, answer.detail));
      return false;
    case TextCallResult::kFault:
      log(1, "fault from ", server, ": ", answer.detail);
      ui_.showError(tr("Error"), tr("The database server %1 refused the query: %2. The camera "
                                    "list was not written.")
                                     .arg(server, answer.detail));
      return false;
  }
  const QString templatePath = programFolder_ + "/" + templateName;
  const QString outputPath = programFolder_ + "/" + QString::fromLatin1(kOutputName);
  QFile templateFile(templatePath);
  if (!templateFile.open(QIODevice::ReadOnly)) {
    ui_.showError("Error open file", "Can't open schema file " + templatePath);
    return false;
  }
  QSaveFile output(outputPath);
  if (!output.open(QIODevice::WriteOnly) ||
      !output.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    ui_.showError("Error open file", "Can't open output file " + outputPath);
    return false;
  }
  QByteArray text;
  QStringList unreadCameras;
  runOffThread([&] {
    const QByteArray templateBytes = templateFile.readAll();
    for (const TableRow& row : rows) {
      const QString why = settingsProblem(row.value(QStringLiteral("Settings")).toString());
      if (!why.isEmpty()) {
        unreadCameras << tr("%1 (channel %2): %3")
                             .arg(row.value(QStringLiteral("Name")).toString(),
                                  row.value(QStringLiteral("GIndex")).toString(), why);
      }
    }
    text = CameraListTemplate(templateBytes, rows, owner).expandAll().toUtf8();
  });
  if (output.write(text) != text.size() || !output.commit()) {
    log(1, "couldn't write the camera list: ", output.errorString());
    ui_.showError("Error open file", "Can't open output file " + outputPath);
    return false;
  }
  const QFileInfo written(outputPath);
  const QString file = QDir::toNativeSeparators(written.absoluteFilePath());
  const bool shown = ui_.showFile(QDir::toNativeSeparators(written.absolutePath()), file);
  QString notice;
  if (!unreadCameras.isEmpty()) {
    log(2, "cameras whose settings could not be read: ", unreadCameras.join("; "));
    constexpr int kNamed = 20;  // the box stays readable; the log has them all
    if (unreadCameras.size() > kNamed) {
      const int more = unreadCameras.size() - kNamed;
      unreadCameras.erase(unreadCameras.begin() + kNamed, unreadCameras.end());
      unreadCameras << tr("... and %1 more cameras (see the log)").arg(more);
    }
    notice = tr("The settings of these cameras could not be read; their model, fps, resolution "
                "and bitrate are left empty in the list:\n%1\n\n")
                 .arg(unreadCameras.join(QLatin1Char('\n')));
  }
  if (!notice.isEmpty() || !shown) {
    ui_.showNotice(tr("Camera list"), notice + tr("The camera list was written to %1.").arg(file));
  }
  return true;
}
