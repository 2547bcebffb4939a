#include "cgi/backends/database_worker.h"

#include <QVariantMap>

#include "cgi/backends/xmlrpc_client.h"

DatabaseWorker::DatabaseWorker(const QString& host, int port) : host_(host), port_(port) {}

bool DatabaseWorker::getDataFromXMLRPC(const QString& sql, QList<TableRow>& rows) const {
  return callService(QStringLiteral("GetTableData"), &sql, rows);
}

bool DatabaseWorker::getCamerasFromXMLRPC(QList<TableRow>& rows) const {
  return callService(QStringLiteral("GetCamerasState"), nullptr, rows);
}

bool DatabaseWorker::callService(const QString& method, const QString* sql,
                                 QList<TableRow>& rows) const {
  // One client per call, released with it: a client keeps a thread of its
  // own, which a long-running program must not pile up.
  XmlRpcClient client;
  client.setHost(host_, port_);
  QVariantMap parameter;
  parameter.insert(QStringLiteral("SenderName"), QStringLiteral("VRL"));
  if (sql != nullptr) parameter.insert(QStringLiteral("sqlRequest"), *sql);
  const QString text = client.call(method, QVariantList{parameter}).toString();
  rows = parseTableText(text);
  return !text.isEmpty();
}
