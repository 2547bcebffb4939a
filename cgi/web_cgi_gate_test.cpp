/*
 * Compares answerTextForLog's hand-written scan with a regular expression of the same meaning,
 * over answers with escapes, mixed-case keys, values that never end, non-ASCII text and headers. A
 * direct check then pins the masked form. It also checks where Qt's debug, info and warning
 * messages and gateDebug lines go: into the process log only at trace level, with warnings alone
 * reaching Qt's own output.
 */
#include "cgi/web_cgi_gate.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "common/process_log.h"
#include "tests/support/qt_message_capture.h"
#include "tests/support/test_support.h"

namespace {

// What the masking promises, written as the regular expression it stands
// for: every "password" member (any case) with a complete string value.
QString maskedByExpression(const QString& answer) {
  // The value is a run of characters other than a quote or backslash, or a backslash and one more
  // character. Because '.' does not match a line feed, the "escaped line feed" case matches
  // nothing, just as the hand scan stops there.
  static const QRegularExpression password(QStringLiteral("\"password\":\"(?:[^\"\\\\]|\\\\.)*\""),
                                           QRegularExpression::CaseInsensitiveOption);
  QString masked = answer;
  // Replaces every non-overlapping match, as the scan does by resuming after each mask.
  masked.replace(password, QStringLiteral("\"password\":\"***\""));
  return masked;
}

TEST(AnswerTextForLog, MasksEveryPasswordValueAsTheExpressionDoes) {
  struct Case {
    const char* name;
    QString answer;
  };
  // In "no string value" the first key is followed by null, not by a quote, so only the second
  // member is masked. In "unterminated" and "ends in a backslash" no closing quote is found and
  // the text stays as it is.
  const Case cases[] = {
      {"none", QStringLiteral("{\"login\":\"admin\"}")},
      {"one", QStringLiteral("{\"login\":\"admin\",\"password\":\"secret\"}")},
      {"two", QStringLiteral("[{\"password\":\"a\"},{\"password\":\"b\"}]")},
      {"empty value", QStringLiteral("{\"password\":\"\"}")},
      {"escaped quote", QStringLiteral("{\"password\":\"se\\\"cr\\\\et\",\"x\":1}")},
      {"upper-case key", QStringLiteral("{\"PassWord\":\"secret\"}")},
      {"unterminated", QStringLiteral("{\"password\":\"secret")},
      {"ends in a backslash", QStringLiteral("{\"password\":\"secret\\")},
      {"escaped line feed", QStringLiteral("{\"password\":\"se\\\ncret\"}")},
      {"no string value", QStringLiteral("{\"password\":null,\"password\":\"x\"}")},
      {"non-ASCII", QStringLiteral("{\"password\":\"пароль😀\",\"name\":\"Двор\"}")},
      {"headers first", QStringLiteral("Content-Type: application/json\r\n\r\n"
                                       "{\"Result\":[{\"password\":\"s\"}]}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answerTextForLog(c.answer).toStdString(),
              maskedByExpression(c.answer).toStdString());
  }
  // Both sides could agree on leaving the text unchanged, so one exact result is fixed.
  EXPECT_EQ(answerTextForLog(QStringLiteral("{\"password\":\"secret\"}")),
            QStringLiteral("{\"password\":\"***\"}"));
}

}  // namespace

// Qt's debug output (the request's variables, the answer) reaches the daily
// log at trace level only; Qt's own output, which the web server records as
// errors, gets warnings alone.
TEST(QtDebugOutput, GoesToTheTraceLogNeverToQtsOutput) {
  struct Case {
    const char* name;
    int logLevel;
    bool inLog;
  };
  // At trace level the debug and info lines are written; at debug level they are filtered out.
  for (const Case& c : {Case{"trace level", vr_util::Log::Trace, true},
                        Case{"debug level", vr_util::Log::Debug, false}}) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const std::string path = dir.file("gate.log");
    // Each case logs to a new file in its own temporary folder, so one level's lines cannot show
    // up in the other's check.
    setProcessLogger(new vr_util::Log(std::wstring(path.begin(), path.end()), c.logLevel));
    QtMessageCapture qtOutput;
    routeQtDebugOutput();
    qDebug() << QStringLiteral("REQUEST_METHOD") << "=" << QStringLiteral("GET");
    qInfo("an info line");
    gateDebug() << "a responder line";
    qWarning("a warning line");
    setProcessLogger(nullptr);
    EXPECT_EQ(qtOutput.messages(), QStringList{QStringLiteral("a warning line")});
    const std::string log = test_support::readTextFile(path);
    // QDebug quotes QString values and puts spaces between items, while the plain "=" stays
    // unquoted, which gives the expected text.
    EXPECT_EQ(log.find("| \"REQUEST_METHOD\" = \"GET\"") != std::string::npos, c.inLog) << log;
    EXPECT_EQ(log.find("| an info line") != std::string::npos, c.inLog) << log;
    EXPECT_EQ(log.find("| a responder line") != std::string::npos, c.inLog) << log;
    // At either level the warning reaches Qt's output alone and never the log.
    EXPECT_EQ(log.find("a warning line"), std::string::npos) << log;
  }
}
