// WebCgiGate: the responder of the CGI program. One process serves one
// request: main builds the responder, registers the route table, checks the
// request, dispatches it to the route's handler and always writes one answer.
//
// Thread-safety: none; everything runs on the main thread.
#pragma once

#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <memory>

#include "cgi/backend_modules.h"
#include "cgi/backends/table_text.h"
#include "cgi/connection_settings.h"
#include "cgi/process_environment.h"
#include "cgi/qt_debug_output.h"
#include "cgi/route_table.h"

class WebCgiGate : public QObject {
  Q_OBJECT

 public:
  // A handler takes the request's parameters and returns 0, or -1 after an
  // error was recorded; the request cycle ignores the value.
  using RouteHandler = int (WebCgiGate::*)(QueryParametrs*);

  explicit WebCgiGate(QObject* parent = nullptr);
  ~WebCgiGate() override;

  // Creates and installs the process-wide daily log, unless one exists.
  void initLogger(const QString& name);

  bool addQueryRoute(const QString& route, const RouteCondition& condition,
                     const ParameterTable& table);
  bool addActionRoute(const QString& route, const RouteCondition& condition,
                      const ActionTable& actions);
  bool addRoute(const QString& route, const RouteCondition& condition, bool body);
  // The fifteen registrations, in their fixed order.
  void registerRoutes();

  // True when the request passed every check and may be dispatched.
  bool processEnvironment();
  // Runs the route's handler; false only without a checked environment.
  bool dispatch();
  // Writes the answer (the error answer when an error was recorded) to
  // standard output, reads away what standard input still holds when it is
  // mod_cgid's socket, then points standard output at /dev/null. The web
  // server sees the answer's end when the process exits.
  void respond();

  const RouteMap& routes() const { return routes_; }

  // Archive description routes.
  int apiV1GetArchive(QueryParametrs* query);
  int apiV1GetArchiveEx(QueryParametrs* query);
  int apiV1ArchiveRecord(QueryParametrs* query);
  int apiV1GetCameras(QueryParametrs* query);
  int apiV1GetArchiveRange(QueryParametrs* query);
  // Camera, device and address routes.
  int GetDeviceInfo(QueryParametrs* query);
  int GetMultiInfo(QueryParametrs* query);
  int GetArchiveRanges(QueryParametrs* query);
  int GetArchiveUrl(QueryParametrs* query);
  int GetLiveUrl(QueryParametrs* query);
  int GetCameras(QueryParametrs* query);
  // Export-task and PTZ routes.
  int CreateArchiveTask(QueryParametrs* query);
  int GetArchiveTaskStatus(QueryParametrs* query);
  int RemoveArchive(QueryParametrs* query);
  int Execute(QueryParametrs* query);

 private:
  // The address of the computer serving the camera; null, with the error
  // "Invalid camera ID", when no computer serves it.
  QVariant cameraServerAddress(const QString& cameraId);

  RouteMap routes_;
  QSharedPointer<ProcessEnvironment> environment_;
  // The back ends, each loaded on its first call: the database's with the
  // address and port the constructor read.
  std::unique_ptr<BackendModules> backends_;
  QMap<QString, RouteHandler> handlers_;
  VireoConnectionSettings settings_;
};

// A date cell of a database row as an OLE date; 0 when missing or not a
// number.
double oleDateCell(const TableRow& row, const char* column);

// The answer text as it may be logged: camera account passwords masked.
QString answerTextForLog(const QString& answer);
