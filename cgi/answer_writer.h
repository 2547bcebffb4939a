// The answer of the request: two CGI header lines (three with a status), an
// empty line and a compact JSON body with every object's keys in ascending
// order.
//
//   [Status: <code> <reason>\n]
//   Content-Type: application/json; charset=utf-8\n
//   Content-Length: <UTF-8 bytes of the body>\n
//   \n
//   <body>
//
// The answer lives in one process-wide text that each writer replaces whole;
// the last writer before the answer is sent decides it. Line ends are single
// line feeds here; the stream it is sent to is in text mode, so the server
// receives CR LF after each header line. The compact body never holds a raw
// line feed, so the byte count stays exact.
//
// Thread-safety: none; the request's main thread only.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <cstdio>

// The HTTP status of the answer, written before the other header lines in
// the CGI form ("Status: 403 Forbidden"); takes effect at the next writer.
// Without one, or after status 0, there is no such line and the server
// sends 200.
void setAnswerStatus(int status, const char* reason);

// {"ErrorMessage": message (a string, empty allowed), "State": "Error"}.
void writeErrorAnswer(const QString& message);
// The object exactly as given.
void writeObjectAnswer(const QJsonObject& object);
// {"ErrorMessage": null, "Result": array, "State": "OK"}.
void writeArrayResult(const QJsonArray& array);
// {"ErrorMessage": null, "Result": object, "State": "OK"}.
void writeObjectResult(const QJsonObject& object);

// A copy of the answer text; empty when no writer ran.
QString answerText();

// Writes the text as UTF-8 to out and flushes it; nothing for an empty
// text. REQUIRES: out is open for writing (in text mode for CGI).
// Returns false when the stream reported a write error.
bool sendAnswer(const QString& text, FILE* out);
// sendAnswer on a text-mode stream over standard output.
bool sendAnswerToStandardOutput(const QString& text);
