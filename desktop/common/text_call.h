// One XML-RPC call whose answer is one text (the database service's table
// text, the light server's answer to CloseApplication), bounded in time and
// size, that keeps the calling window answering.
//
// The call runs on a thread of its own, with its own event loop: it sends
// the request, takes each piece of the answer once as it arrives, into its
// place in one buffer, and parses the answer there. The calling thread only
// waits, serving its events in a local event loop (off_thread.h), so even an
// answer near the size limit, or a busy machine on which the pieces come in
// large batches, never stops the window. The call ends when the answer has
// arrived, the time-out has passed since the call was sent, the answer has
// grown past its size limit or the caller cancelled it. The parse streams:
// an answer nested deeper than kXmlRpcMaxDepth elements is refused without
// recursion.
//
// An answer is methodResponse/params/param/value holding a string (typed or
// not); a fault answer gives its faultString; any other answer is
// unreadable.
//
// REQUIRES: a QCoreApplication; called on a thread with an event loop
// (the GUI thread). Not re-entrant per window: the caller keeps its window
// disabled while a call waits.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <atomic>

// Lets the caller end a call that waits, or other work off its thread that
// heeds it (its window is being closed). A call that can be cancelled waits
// with the operator's input let through, as the window manager's close
// request counts as input: the caller's window, disabled meanwhile, takes
// nothing else. Made and cancelled on the caller's thread; read anywhere.
class TextCallCancel : public QObject {
  Q_OBJECT

 public:
  // The waiting call ends at once with kCancelled; a call made later ends
  // so before it is sent.
  void cancel() {
    cancelled_ = true;
    emit cancelled();
  }
  bool isCancelled() const { return cancelled_; }

 signals:
  void cancelled();

 private:
  std::atomic<bool> cancelled_{false};
};

struct TextCallResult {
  enum Outcome {
    kAnswered,      // `text` holds the answer
    kNoConnection,  // no answer began: the connection failed or broke, `detail` says how
    kClosed,        // the server took the connection and closed it without an answer
    kNoAnswer,      // no answer began within the time-out
    kUnfinished,    // an answer began but did not end within the time-out
    kHttpStatus,    // the server answered with an HTTP status other than 200:
                    // `detail` is its code and reason ("500 Internal Server Error")
    kCutShort,      // the answer broke off before its end: `received` bytes of
                    // its body arrived, of `announced` (-1: not announced)
    kTooLarge,      // the answer passed the size limit
    kUnreadable,    // not an XML-RPC answer holding a text: `detail` says why
    kFault,         // a fault answer: `detail` is its faultString
    kCancelled,     // the caller cancelled it
  };
  Outcome outcome = kNoConnection;
  QString text;
  QString detail;
  qint64 received = 0;
  qint64 announced = -1;
};

struct TextCall {
  QString host;
  int port = 0;
  QString method;
  QVariantList arguments;
  int timeoutMs = 10000;
  qint64 maxBytes = 256LL * 1024 * 1024;
  TextCallCancel* cancel = nullptr;  // when the caller may end the call
};

TextCallResult callForText(const TextCall& call);

// The text of an XML-RPC answer document (parsing as described above);
// kCancelled when `cancel` is cancelled meanwhile. Exposed for tests.
TextCallResult readTextAnswer(const QByteArray& body, const TextCallCancel* cancel = nullptr);

// A parser's message with the line it names, to follow a colon in a
// sentence of a box: the message's own closing full stop is dropped and its
// first letter made small, unless the first word is all capitals ("... (line
// 3)").
QString parserProblem(const QString& message, qint64 line);

// A text of another's (a fault's reason, a connection error) without the
// full stops it ends with, to stand inside a sentence of a box.
QString withoutClosingStop(const QString& text);
