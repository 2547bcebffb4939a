/*
 * Checks the exact answer text each writer leaves, and that a later writer replaces an earlier
 * one. It also sends answers through a temporary file written via the same text-mode stream the
 * program uses, and checks that header lines arrive ending in CR LF while the body bytes arrive
 * unchanged.
 */
#include "cgi/answer_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonObject>
#include <cstdlib>
#include <string>

#include "tests/support/qt_test_printers.h"
#include "common/log_qt.h"
#include "platform/text_file.h"

namespace {

// Header lines without a Status line, since no test here sets a status.
std::string header(int length) {
  return "Content-Type: application/json; charset=utf-8\nContent-Length: " +
         std::to_string(length) + "\n\n";
}

TEST(AnswerWriterTest, WritersProduceHeaderAndCompactSortedBody) {
  const QString cyrillicName = QString::fromUtf8("Камера");  // six letters
  struct Case {
    const char* name;
    void (*write)(const QString&);
    std::string body;
    int length;  // Content-Length: UTF-8 bytes
  };
  // Each length is the body's byte count in UTF-8: the cyrillic body is 67 because its six letters
  // take two bytes each, and the line-feed body is 12 because the escape is two characters.
  const Case cases[] = {
      {"error", [](const QString&) { writeErrorAnswer("Request error"); },
       R"({"ErrorMessage":"Request error","State":"Error"})", 48},
      {"error, empty message", [](const QString&) { writeErrorAnswer(QString()); },
       R"({"ErrorMessage":"","State":"Error"})", 35},
      {"empty array result", [](const QString&) { writeArrayResult(QJsonArray()); },
       R"({"ErrorMessage":null,"Result":[],"State":"OK"})", 46},
      {"empty object answer", [](const QString&) { writeObjectAnswer(QJsonObject()); }, "{}", 2},
      {"own State kept",
       [](const QString&) {
         // writeObjectAnswer adds no envelope, so the object's own State stays and the keys come
         // out sorted.
         writeObjectAnswer(QJsonObject{{"State", "Created"}, {"ArchiveTaskId", "x"}});
       },
       R"({"ArchiveTaskId":"x","State":"Created"})", 39},
      {"object result, keys sorted",
       [](const QString&) {
         writeObjectResult(QJsonObject{{"z", 1}, {"a", QJsonArray{true}}});
       },
       R"({"ErrorMessage":null,"Result":{"a":[true],"z":1},"State":"OK"})", 62},
      {"cyrillic",
       [](const QString& name) { writeObjectResult(QJsonObject{{"name", name}}); },
       "{\"ErrorMessage\":null,\"Result\":{\"name\":\"\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80"
       "\xD0\xB0\"},\"State\":\"OK\"}", 67},
      {"line feed escaped",
       [](const QString&) { writeObjectAnswer(QJsonObject{{"m", "a\nb"}}); },
       R"({"m":"a\nb"})", 12},
  };
  // All cases write into the one process-wide answer, and each replaces what the previous case
  // left, so no reset is needed between them.
  for (const Case& c : cases) {
    c.write(cyrillicName);
    EXPECT_EQ(answerText().toUtf8().toStdString(), header(c.length) + c.body) << c.name;
  }
}

TEST(AnswerWriterTest, LaterWriterReplacesTheAnswer) {
  writeObjectResult(QJsonObject{{"ip", "10.0.0.5"}});
  writeErrorAnswer("Database error");
  EXPECT_EQ(answerText().toStdString(),
            header(49) + R"({"ErrorMessage":"Database error","State":"Error"})");
}

class SentBytes {
 public:
  // mkstemp fills in the X's and opens the new file; the name is kept so the destructor can unlink
  // it.
  SentBytes() {
    char name[] = "/tmp/answer_writer_test_XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
  }
  ~SentBytes() {
    close(fd_);
    unlink(path_.c_str());
  }
  // Sends the text through a text-mode stream, as the program does with
  // standard output, and returns the bytes that arrived.
  std::string send(const QString& text) {
    FILE* out = platform::openTextStreamOnFd(fd_, false);
    EXPECT_NE(out, nullptr);
    EXPECT_TRUE(sendAnswer(text, out));
    // Closing the stream first pushes every byte into the file before it is read.
    std::fclose(out);
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    // Rewinds the descriptor so the read sees the file from its start.
    lseek(fd_, 0, SEEK_SET);
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

TEST(AnswerWriterTest, SentAnswerHasCrLfHeadersAndExactBody) {
  writeObjectAnswer(QJsonObject{{"name", QString::fromUtf8("Камера")}});
  const std::string body = "{\"name\":\"\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0\"}";
  ASSERT_EQ(body.size(), 23u);  // 11 + six letters of two bytes each
  EXPECT_EQ(SentBytes().send(answerText()),
            "Content-Type: application/json; charset=utf-8\r\nContent-Length: 23\r\n\r\n" + body);
}

TEST(AnswerWriterTest, EmptyAnswerSendsNothing) {
  EXPECT_EQ(SentBytes().send(QString()), "");
}

}  // namespace
