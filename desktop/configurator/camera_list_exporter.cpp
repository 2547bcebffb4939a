#include "desktop/configurator/camera_list_exporter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <utility>

#include "cgi/backends/database_worker.h"
#include "common/log_qt.h"
#include "common/process_log.h"

CameraListExporter::CameraListExporter(QString programFolder, Ui ui)
    : programFolder_(std::move(programFolder)), ui_(std::move(ui)) {}

bool CameraListExporter::exportCameraList(const CameraListOwnerValues& owner,
                                          const QString& databaseAddress, int databasePort,
                                          const QString& templateName) {
  ui_.setBusy(true);
  QList<TableRow> rows;
  const bool answered = DatabaseWorker(databaseAddress, databasePort)
                            .getDataFromXMLRPC(QString::fromLatin1(kQuery), rows);
  ui_.setBusy(false);
  if (!answered) {
    ui_.showError("Error connect", "Error connecting to database server " + databaseAddress);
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
  const QByteArray text =
      CameraListTemplate(templateFile.readAll(), rows, owner).expandAll().toUtf8();
  if (output.write(text) != text.size() || !output.commit()) {
    logStream(1, currentThreadId(), " @ ", "exportCameraList", " @ ",
              "couldn't write the camera list: ", output.errorString());
    ui_.showError("Error open file", "Can't open output file " + outputPath);
    return false;
  }
  const QFileInfo written(outputPath);
  ui_.showFile(QDir::toNativeSeparators(written.absolutePath()),
               QDir::toNativeSeparators(written.absoluteFilePath()));
  return true;
}
