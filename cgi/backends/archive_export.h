// ArchiveExport: what the three export-task routes call.
//
// Each operation builds a fresh ExportClient from the connection settings,
// makes one call of the export service and returns the JSON object the route
// answers. Failures never leave an operation: each becomes an error of kind
// 5 ("Archive task service error") in the request report, and the object is
// still returned; the route sees RequestReport::hasError and answers the
// error instead.
//
// Times: the export service works with local wall-clock readings. createTask
// sends the local readings of the instants the request names; taskStatus
// answers the service's readings as ISO text with the local offset (daylight
// saving as the zone has it at each reading).
//
// Answer states: "Created" (createTask), "Working", "ReadyForDownload" and
// "Error" (taskStatus).
//
// REQUIRES: the process's request report (RequestReport::instance()).
// Thread-safety: the request's main thread only.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <string>

#include "cgi/backends/export_client.h"

class ArchiveExport : public QObject {
  Q_OBJECT

 public:
  ArchiveExport() = delete;

  // {"CameraId", "From", "To" (as received), "ArchiveTaskId", "ErrorMessage":
  // null, "State": "Created"}. A From or To that names no instant within the
  // signed 32-bit seconds of the service's times is an error; the service is
  // then not called and "ArchiveTaskId" is the nil UUID.
  static QJsonObject createTask(const QString& cameraId, const QString& from, const QString& to);
  // The task's answer state, "Percents", "ErrorMessage", "CameraId", "From",
  // "To", "ArchiveTaskId" and, when ready, "Url" built for the scheme
  // ("http" or "https", the request's REQUEST_SCHEME).
  static QJsonObject taskStatus(const QString& taskId, const QString& scheme);
  // {"ArchiveTaskId" (as received), "ErrorMessage": null, "Success": true}.
  static QJsonObject removeTask(const QString& taskId);

  // A client on the export service's address and port from the settings key
  // (read on every call), 10 s connection time-out, no authentication. Logs
  // the build information and adds the address and port as info of kind 5.
  static exporting::ExportClient makeExportClient();
  // scheme + "://" + ipAddrForExportLinks + ":" + port + "/" + relativePath;
  // the port is GlobalPort for exactly "http", else GlobalHttpsPort.
  static QString downloadLink(const QString& scheme, const std::string& relativePath);
};
