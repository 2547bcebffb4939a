/*
 * Checks which error kind RequestReport names, the kind names, the error and warning flags, the
 * exact lines and levels dump hands to a collecting sink, that dump without a logger leaves the
 * report as it was, that a log at Warning level gets only the entries, and that instance() stays
 * one report until reset.
 */
#include "cgi/request_report.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/qt_test_printers.h"
#include "common/log.h"
#include "common/log_qt.h"
#include "common/process_log.h"
#include "tests/support/test_support.h"

namespace {

using Line = std::pair<int, QString>;
constexpr int kDebug = vr_util::Log::Debug;
constexpr int kWarning = vr_util::Log::Warning;
constexpr int kError = vr_util::Log::Error;

// Uses the sink overload, so every line appears regardless of any log level.
std::vector<Line> dumpLines(const RequestReport& report) {
  std::vector<Line> lines;
  report.dump([&lines](int level, const QString& text) { lines.emplace_back(level, text); });
  return lines;
}

TEST(RequestReportTest, ErrorTextNamesTheMostImportantKind) {
  struct Case {
    std::vector<ReportKind> errorKinds;  // in the order they are added
    const char* text;
  };
  // {5, 4} and {4, 5} both name kind 5 because the order list puts 5 before 4; {0, 4} names PTZ
  // because kind 0 is never named; {0} still sets hasError with an empty text.
  const Case cases[] = {
      {{}, ""},
      {{2, 1}, "Request error"},
      {{1, 2}, "Request error"},
      {{4, 5}, "Archive task service error"},
      {{5, 4}, "Archive task service error"},
      {{4, 3}, "XML parsing error"},
      {{4}, "PTZ error"},
      {{0}, ""},
      {{6}, ""},
      {{7}, ""},
      {{0, 4}, "PTZ error"},
  };
  for (const Case& c : cases) {
    RequestReport report;
    for (ReportKind kind : c.errorKinds) report.addError(kind, "failed");
    EXPECT_EQ(report.errorText(), c.text);
    EXPECT_EQ(report.hasError(), !c.errorKinds.empty());
  }
}

TEST(RequestReportTest, KindNamesCoverKindsZeroToSix) {
  // Seven entries, one per kind 0 to 6.
  EXPECT_EQ(reportKindNames().size(), 7);
  EXPECT_EQ(reportKindName(0), "Value not supported");
  EXPECT_EQ(reportKindName(6), "Vireo registry settings warning");
  EXPECT_TRUE(reportKindName(7).isEmpty());
}

TEST(RequestReportTest, WarningsAndInfoDoNotMakeAnError) {
  RequestReport report;
  report.addInfo(1, "CONTEXT_PREFIX/getcameras");
  report.addWarning(6, "Failed read X");
  EXPECT_FALSE(report.hasError());
  EXPECT_TRUE(report.hasWarning());
  EXPECT_TRUE(report.errorText().isEmpty());
}

TEST(RequestReportTest, EmptyReportDumpsNothing) {
  RequestReport report;
  EXPECT_TRUE(dumpLines(report).empty());
  EXPECT_FALSE(report.hasWarning());
}

// i3 is added after e1 yet is written before it, because info and errors are kept in separate
// lists and the info is written first.
TEST(RequestReportTest, DumpWritesEachKindWithItsEnvironment) {
  RequestReport report;
  report.addInfo(1, "i1");
  report.addInfo(1, "i2");
  report.addError(1, "e1");
  report.addInfo(1, "i3");
  report.addError(1, "e2");
  report.addInfo(5, "unrelated");        // kind 5 has nothing to explain
  report.addError(7, "no rows");         // unnamed kind
  report.addWarning(6, "w1");
  report.addInfo(6, "key");
  report.addInfo(6, "key");              // one per settings object
  report.addWarning(1, "w2");            // kind 1 info goes out again
  // Kind 5 info is absent since kind 5 has no errors or warnings; kind 7 gives an empty name line
  // and no heading since it has no info; the warning block takes kind 1 before kind 6 and repeats
  // i1 to i3.
  const std::vector<Line> expected = {
      {kDebug, "Request error"}, {kDebug, "Error environment:"},
      {kDebug, "i1"},            {kDebug, "i2"},
      {kDebug, "i3"},            {kError, "e1"},
      {kError, "e2"},            {kDebug, ""},
      {kError, "no rows"},       {kDebug, "Request error"},
      {kDebug, "Warning environment:"}, {kDebug, "i1"},
      {kDebug, "i2"},            {kDebug, "i3"},
      {kWarning, "w2"},          {kDebug, "Vireo registry settings warning"},
      {kDebug, "Warning environment:"}, {kDebug, "key"},
      {kDebug, "key"},           {kWarning, "w1"},
  };
  EXPECT_EQ(dumpLines(report), expected);
}

// dump() returns before composing anything when no logger is installed; the error stays, so
// errorText still names kind 2.
TEST(RequestReportTest, DumpWithoutProcessLogDoesNothing) {
  RequestReport report;
  report.addError(2, "connection");
  report.dump();
  EXPECT_EQ(report.errorText(), "Database error");
}

std::string readFile(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log at Warning level drops the Debug lines (name, heading, info) and keeps the Error and
// Warning entries.
TEST(RequestReportTest, LogBelowDebugReceivesOnlyErrorsAndWarnings) {
  test_support::TempDir folder;
  const boost::filesystem::path file = folder.file("report.log");
  setProcessLogger(new vr_util::Log(file.wstring(), vr_util::Log::Warning));
  RequestReport report;
  report.addInfo(1, "CONTEXT_PREFIX/getcameras");
  report.addError(1, "Can't find request route in config valid routes");
  report.addWarning(6, "Failed read GlobalPort value from registry. Using default value = 80");
  report.dump();
  // Removed before the file is read so later tests run without this log.
  setProcessLogger(nullptr);

  const std::string text = readFile(file);
  EXPECT_NE(text.find("Can't find request route in config valid routes"), std::string::npos);
  EXPECT_NE(text.find("Failed read GlobalPort value from registry"), std::string::npos);
  EXPECT_EQ(text.find("Request error"), std::string::npos);
  EXPECT_EQ(text.find("Error environment:"), std::string::npos);
  EXPECT_EQ(text.find("CONTEXT_PREFIX"), std::string::npos);
}

// Reset first so errors added through instance() by other tests cannot leak in; this works only
// while no shared report is set.
TEST(RequestReportTest, InstanceIsOneReportUntilReset) {
  RequestReport::resetForTesting();
  RequestReport::instance().addError(3, "bad xml");
  EXPECT_EQ(RequestReport::instance().errors(3), QStringList{"bad xml"});
  RequestReport::resetForTesting();
  EXPECT_FALSE(RequestReport::instance().hasError());
}

}  // namespace
