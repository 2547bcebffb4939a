/*
 * Keeps one request's info, error and warning texts per kind, names the most important error kind
 * and writes the whole report as lines to a sink or the process log. instance() answers the report
 * set by useShared while one is set, otherwise a report owned here and created on first use.
 * resetForTesting replaces only the owned report, so it changes nothing that instance() returns
 * while a shared report is set. dump() composes lines only when a process logger exists.
 */
#include "cgi/request_report.h"

#include <memory>

#include "common/log_qt.h"
#include "common/process_log.h"

namespace {

// A function-local static, so the owned report is built on first call; resetForTesting destroys
// the old one, so a reference fetched earlier must not be kept.
std::unique_ptr<RequestReport>& reportSlot() {
  static std::unique_ptr<RequestReport> report;
  return report;
}

// Not owned here; while non-null it takes precedence over the owned report.
RequestReport* g_sharedReport = nullptr;

// Errors are named by importance, not by number: an export failure (5)
// explains a request better than the PTZ error (4) that may follow it.
constexpr ReportKind kErrorTextOrder[] = {kReportRequestError, kReportDatabaseError,
                                          kReportXmlError, kReportArchiveTaskError,
                                          kReportPtzError};

}  // namespace

// Kind 7 has no entry, so value() in reportKindName yields an empty QString for it.
const QMap<ReportKind, QString>& reportKindNames() {
  static const QMap<ReportKind, QString> names{
      {kReportValueNotSupported, QStringLiteral("Value not supported")},
      {kReportRequestError, QStringLiteral("Request error")},
      {kReportDatabaseError, QStringLiteral("Database error")},
      {kReportXmlError, QStringLiteral("XML parsing error")},
      {kReportPtzError, QStringLiteral("PTZ error")},
      {kReportArchiveTaskError, QStringLiteral("Archive task service error")},
      {kReportSettingsWarning, QStringLiteral("Vireo registry settings warning")},
  };
  return names;
}

QString reportKindName(ReportKind kind) {
  return reportKindNames().value(kind);
}

RequestReport& RequestReport::instance() {
  if (g_sharedReport != nullptr) return *g_sharedReport;
  std::unique_ptr<RequestReport>& slot = reportSlot();
  if (!slot) slot = std::make_unique<RequestReport>();
  return *slot;
}

void RequestReport::resetForTesting() {
  reportSlot() = std::make_unique<RequestReport>();
}

void RequestReport::useShared(RequestReport* report) { g_sharedReport = report; }

void RequestReport::addInfo(ReportKind kind, const QString& text) {
  info_[kind].append(text);
}

void RequestReport::addError(ReportKind kind, const QString& text) {
  errors_[kind].append(text);
  hasError_ = true;
}

void RequestReport::addWarning(ReportKind kind, const QString& text) {
  warnings_[kind].append(text);
  hasWarning_ = true;
}

// Example: errors under kinds 4 and 3 walk 1, 2, 3 and stop at 3, giving "XML parsing error"
// whatever the order they were added in.
QString RequestReport::errorText() const {
  for (ReportKind kind : kErrorTextOrder) {
    if (!errors_.value(kind).isEmpty()) return reportKindName(kind);
  }
  return QString();
}

void RequestReport::dump() const {
  // The log filters by its own level; without a log nothing is composed.
  if (processLogger() == nullptr) return;
  dump([](int level, const QString& text) { logStream(level, text); });
}

// Errors come before warnings whatever order they were added in.
void RequestReport::dump(const LineSink& sink) const {
  dumpBlock(errors_, "Error environment:", vr_util::Log::Error, sink);
  dumpBlock(warnings_, "Warning environment:", vr_util::Log::Warning, sink);
}

void RequestReport::dumpBlock(const QMap<ReportKind, QStringList>& entries, const char* heading,
                              int entryLevel, const LineSink& sink) const {
  // QMap walks kinds in ascending order, so kind 1 comes before kind 6. A kind's info goes out
  // again under each block in which that kind has entries; info of a kind without errors or
  // warnings is never written.
  for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
    if (it.value().isEmpty()) continue;
    // For kind 7 this is an empty line. Names, headings and info go at Debug, so a log set above
    // Debug keeps only the entries.
    sink(vr_util::Log::Debug, reportKindName(it.key()));
    const QStringList context = info_.value(it.key());
    if (!context.isEmpty()) {
      sink(vr_util::Log::Debug, QString::fromLatin1(heading));
      for (const QString& text : context) sink(vr_util::Log::Debug, text);
    }
    for (const QString& text : it.value()) sink(entryLevel, text);
  }
}
