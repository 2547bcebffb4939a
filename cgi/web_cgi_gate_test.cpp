#include "cgi/web_cgi_gate.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace {

// What the masking promises, written as the regular expression it stands
// for: every "password" member (any case) with a complete string value.
QString maskedByExpression(const QString& answer) {
  static const QRegularExpression password(QStringLiteral("\"password\":\"(?:[^\"\\\\]|\\\\.)*\""),
                                           QRegularExpression::CaseInsensitiveOption);
  QString masked = answer;
  masked.replace(password, QStringLiteral("\"password\":\"***\""));
  return masked;
}

TEST(AnswerTextForLog, MasksEveryPasswordValueAsTheExpressionDoes) {
  struct Case {
    const char* name;
    QString answer;
  };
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
  EXPECT_EQ(answerTextForLog(QStringLiteral("{\"password\":\"secret\"}")),
            QStringLiteral("{\"password\":\"***\"}"));
}

}  // namespace
