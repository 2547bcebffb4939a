// RequestReport: everything that went wrong, or is worth telling, while the
// one request of this process is checked and served.
//
// Nobody throws or returns error texts up the call chain: the code that meets
// a failure adds an entry under a ReportKind and returns a failure value;
// whoever needs to know asks hasError(). At the end of the request the report
// goes to the process log (dump) and, when it holds an error, the name of the
// most important error kind becomes the message of the error answer.
//
// Thread-safety: none. Every caller runs on the request's main thread.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

using ReportKind = int;

// The kinds in use. Kind 7 has no display name.
enum : ReportKind {
  kReportValueNotSupported = 0,  // "Value not supported": the PTZ client
  kReportRequestError = 1,       // "Request error": request checks, camera ids
  kReportDatabaseError = 2,      // "Database error": database queries
  kReportXmlError = 3,           // "XML parsing error": XML query step
  kReportPtzError = 4,           // "PTZ error": the PTZ client
  kReportArchiveTaskError = 5,   // "Archive task service error": export front
  kReportSettingsWarning = 6,    // "Vireo registry settings warning"
  kReportEmptyResult = 7,        // unnamed: a query that returned no rows
};

// Kind to display name, exactly the kinds 0 to 6.
const QMap<ReportKind, QString>& reportKindNames();
// The display name of a kind; empty for a kind without one.
QString reportKindName(ReportKind kind);

class RequestReport {
 public:
  // Receives the lines of dump: a log level (vr_util::Log::TraceCategory) and
  // the text.
  using LineSink = std::function<void(int level, const QString& text)>;

  // A fresh, empty report. The program uses instance(); tests may build
  // their own.
  RequestReport() = default;
  RequestReport(const RequestReport&) = delete;
  RequestReport& operator=(const RequestReport&) = delete;

  // The process-wide report, created empty on first use and destroyed at
  // process exit. Callers fetch it at the point of use and never keep it.
  static RequestReport& instance();
  // Replaces the process-wide report by an empty one. Tests only.
  static void resetForTesting();
  // From now on instance() answers report, which stays owned by its maker
  // (the program that loaded this back-end module); null undoes it.
  static void useShared(RequestReport* report);

  void addInfo(ReportKind kind, const QString& text);
  // Sets hasError for the rest of the process.
  void addError(ReportKind kind, const QString& text);
  // Sets hasWarning for the rest of the process.
  void addWarning(ReportKind kind, const QString& text);

  bool hasError() const { return hasError_; }
  bool hasWarning() const { return hasWarning_; }

  // The display name of the first kind with errors in the order 1, 2, 3, 5,
  // 4; empty when none of these has errors (errors of kinds 0, 6 and 7 are
  // never named).
  QString errorText() const;

  // Writes the report to the process log, when one is installed: per kind
  // with errors its name, its info as "Error environment:" and the errors;
  // then the same for warnings. Changes nothing.
  void dump() const;
  // The same lines, handed to sink in order regardless of any log level.
  void dump(const LineSink& sink) const;

  // The texts recorded under a kind, in the order they were added.
  QStringList infos(ReportKind kind) const { return info_.value(kind); }
  QStringList errors(ReportKind kind) const { return errors_.value(kind); }
  QStringList warnings(ReportKind kind) const { return warnings_.value(kind); }

 private:
  void dumpBlock(const QMap<ReportKind, QStringList>& entries, const char* heading,
                 int entryLevel, const LineSink& sink) const;

  bool hasError_ = false;
  bool hasWarning_ = false;
  QMap<ReportKind, QStringList> info_;
  QMap<ReportKind, QStringList> errors_;
  QMap<ReportKind, QStringList> warnings_;
};
