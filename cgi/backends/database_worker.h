// DatabaseWorker: runs one request on the video server's database service
// and reads its table text (table_text.h) into rows.
//
// Each call makes its own blocking XML-RPC client ("http://" + host + ":" +
// port, no path) with one struct parameter: "SenderName" "VRL", and for
// GetTableData "sqlRequest" with the SQL text. Both calls always assign rows
// and return true exactly when the answer text is not empty; a fault, a
// transport failure or an empty string gives false and no rows. True with no
// rows is ordinary: nothing found, or a text that failed the table checks.
// Nothing is reported here; the caller reports.
//
// REQUIRES: a QCoreApplication exists. The calls block, without a time-out,
// on the calling thread's local event loop (xmlrpc_client.h).
#pragma once

#include <QList>
#include <QString>

#include "cgi/backends/table_text.h"

class DatabaseWorker {
 public:
  DatabaseWorker(const QString& host, int port);

  // Runs one SQL text ("GetTableData").
  bool getDataFromXMLRPC(const QString& sql, QList<TableRow>& rows) const;
  // Asks for the camera states ("GetCamerasState").
  bool getCamerasFromXMLRPC(QList<TableRow>& rows) const;

  const QString& host() const { return host_; }
  int port() const { return port_; }

 private:
  bool callService(const QString& method, const QString* sql, QList<TableRow>& rows) const;

  QString host_;
  int port_;
};
