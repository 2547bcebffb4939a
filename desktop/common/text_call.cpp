/*
 * Makes one XML-RPC call over HTTP POST and reads back a single text answer. callForText returns
 * at once when the call is already cancelled; otherwise it hands callOnThisThread to runOffThread.
 * callOnThisThread posts the request with its own network manager and event loop, and gathers the
 * body into one buffer under the size limit and the time-out. It maps early ends, HTTP statuses
 * and network errors to outcomes, and passes only a complete status-200 body on to readTextAnswer.
 * readTextAnswer streams the XML in pieces while tracking the element path, and parserProblem and
 * withoutClosingStop shape parser and server messages for the boxes.
 */
#include "desktop/common/text_call.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>
#include <algorithm>
#include <memory>

#include "cgi/backends/xmlrpc_message.h"
#include "desktop/common/off_thread.h"

namespace {

// The request document for the method and its arguments comes from XmlRpcCall and is sent as UTF-8
// bytes.
QByteArray requestBody(const TextCall& call) {
  XmlRpcCall writer;
  return writer.prepareCall(call.method, call.arguments).toUtf8();
}

// Where the answer's text and the fault's members stand.
const QString kValuePath = QStringLiteral("methodResponse/params/param/value");
const QString kFaultMemberPath = QStringLiteral("methodResponse/fault/value/struct/member");

// 4 << 20 is 4 MiB, the most the reply holds before takeArrived drains it into the body.
constexpr qint64 kReadBufferBytes = 4 << 20;

TextCallResult unreadable(const QString& why) {
  TextCallResult result;
  result.outcome = TextCallResult::kUnreadable;
  result.detail = why;
  return result;
}

}  // namespace

// The function keeps a stack of open element names. The stack's joined form is compared against
// the few paths that matter, and flags record whether a fault or a text was seen. Once the loop
// ends, a parser error wins, then a fault, then a missing value; only after those checks is the
// text answered.
TextCallResult readTextAnswer(const QByteArray& body, const TextCallCancel* cancel) {
  // Fed in pieces, so a long text comes in pieces too and a cancel is seen
  // between them.
  constexpr int kPiece = 1 << 20;
  QXmlStreamReader reader;
  int fed = 0;
  auto feed = [&] {
    // Each call passes at most kPiece bytes, starting where the last call stopped. A body of 3.2
    // MiB goes in as pieces of 1, 1, 1 and 0.2 MiB.
    const int size = std::min(kPiece, body.size() - fed);
    reader.addData(QByteArray::fromRawData(body.constData() + fed, size));
    fed += size;
  };
  QStringList path;
  // Deeper elements never match any path that is checked, so the join is not recomputed for them.
  QString joined;  // path joined with "/", kept only for the first levels
  bool haveText = false;
  bool fault = false;
  QString text;
  QString member;
  QString faultString;
  // The text-only element being read (its text goes there) and its depth.
  QString* textOnly = nullptr;
  int textOnlyDepth = 0;
  // The deepest path compared, methodResponse/fault/value/struct/member/value/string, has seven
  // elements.
  constexpr int kKeptLevels = 7;
  feed();
  for (;;) {
    // The cancel is checked before every token, so a cancelled read stops in the middle of the
    // document.
    if (cancel != nullptr && cancel->isCancelled()) {
      TextCallResult result;
      result.outcome = TextCallResult::kCancelled;
      return result;
    }
    const QXmlStreamReader::TokenType token = reader.readNext();
    // Running out of input while unfed bytes remain only means the current piece is used up, so
    // the next piece is fed and reading goes on. Once every byte has been fed, the same error is a
    // real truncation and ends the loop with an error.
    if (token == QXmlStreamReader::Invalid &&
        reader.error() == QXmlStreamReader::PrematureEndOfDocumentError && fed < body.size()) {
      feed();
      continue;
    }
    if (token == QXmlStreamReader::Invalid || token == QXmlStreamReader::EndDocument) break;
    switch (token) {
      case QXmlStreamReader::StartElement: {
        if (textOnly != nullptr) {
          reader.raiseError(QCoreApplication::translate("QXmlStream", "Expected character data."));
          break;
        }
        const QString name = reader.name().toString();
        // The depth is checked before the push, so the path never holds more than kXmlRpcMaxDepth
        // names. With 64, the 65th nested element is refused without being read any further.
        if (path.size() >= kXmlRpcMaxDepth) {
          return unreadable(QCoreApplication::translate(
                                "TextCall", "it is nested deeper than %1 elements (line %2)")
                                .arg(kXmlRpcMaxDepth)
                                .arg(reader.lineNumber()));
        }
        if (path.isEmpty() && name != QLatin1String("methodResponse")) {
          return unreadable(QCoreApplication::translate("TextCall", "it is not an XML-RPC answer"));
        }
        path << name;
        // The name is still pushed so that EndElement pops stay matched. `joined`, however, keeps
        // the value it had at the seventh level.
        if (path.size() > kKeptLevels) break;
        joined = path.join(QLatin1Char('/'));
        if (joined == QLatin1String("methodResponse/fault")) fault = true;
        // haveText is set as soon as the element starts, so an empty <string/> still counts as an
        // answer, with an empty text.
        if (joined == kValuePath + QLatin1String("/string")) {
          textOnly = &text;
          haveText = true;
        } else if (joined.startsWith(kValuePath + QLatin1Char('/'))) {
          return unreadable(QCoreApplication::translate("TextCall", "its value is not a text"));
        } else if (joined == kFaultMemberPath + QLatin1String("/name")) {
          textOnly = &member;
        } else if (member == QLatin1String("faultString") &&
                   joined == kFaultMemberPath + QLatin1String("/value/string")) {
          textOnly = &faultString;
        }
        // Clearing on entry keeps a repeated element from adding to an earlier one's text. It also
        // drops whitespace that fell into `text` between <value> and <string>.
        if (textOnly != nullptr) {
          textOnly->clear();
          textOnlyDepth = path.size();
        }
        break;
      }
      case QXmlStreamReader::Characters:
        // One element's text can arrive in several Characters tokens, for example around an entity
        // or at the end of a piece, so the text is appended.
        if (textOnly != nullptr) {
          *textOnly += reader.text();
        } else if (path.size() > kKeptLevels) {
          break;
        } else if (joined == kValuePath) {
          text += reader.text();
          haveText = true;
        } else if (member == QLatin1String("faultString") &&
                   joined == kFaultMemberPath + QLatin1String("/value")) {
          faultString += reader.text();
        }
        break;
      case QXmlStreamReader::EndElement:
        // No child element can start while textOnly is set, so the end tag at the recorded depth
        // belongs to the text-only element itself.
        if (path.size() == textOnlyDepth) textOnly = nullptr;
        path.removeLast();
        if (path.size() <= kKeptLevels) joined = path.join(QLatin1Char('/'));
        break;
      default:
        break;
    }
  }
  if (reader.hasError()) {
    return unreadable(parserProblem(reader.errorString(), reader.lineNumber()));
  }
  TextCallResult result;
  // A fault answer wins over any value read alongside it, and its detail is empty when the fault
  // had no faultString.
  if (fault) {
    result.outcome = TextCallResult::kFault;
    result.detail = faultString;
    return result;
  }
  if (!haveText) return unreadable(QCoreApplication::translate("TextCall", "it holds no value"));
  result.outcome = TextCallResult::kAnswered;
  result.text = std::move(text);
  return result;
}

QString parserProblem(const QString& message, qint64 line) {
  QString text = withoutClosingStop(message);
  // The first letter is lowered only when the second letter is not a capital, so "Premature
  // end..." becomes "premature end..." while "XML declaration..." stays as it is.
  if (text.size() > 1 && text[0].isUpper() && !text[1].isUpper()) text[0] = text[0].toLower();
  return QCoreApplication::translate("TextCall", "%1 (line %2)").arg(text).arg(line);
}

QString withoutClosingStop(const QString& text) {
  QString trimmed = text.trimmed();
  while (trimmed.endsWith(QLatin1Char('.'))) trimmed = trimmed.chopped(1).trimmed();
  return trimmed;
}

namespace {

// The call on the calling thread, which runs an event loop of its own
// meanwhile: a worker thread, so the GUI thread never touches the answer.
TextCallResult callOnThisThread(const TextCall& call) {
  TextCallResult result;
  // `reply` is declared after the manager, so it is destroyed first.
  QNetworkAccessManager manager;
  QNetworkRequest request(QUrl(QStringLiteral("http://%1:%2").arg(call.host).arg(call.port)));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/xml"));
  request.setRawHeader("User-Agent", "XmlRpcTransport/0.2");
  std::unique_ptr<QNetworkReply> reply(manager.post(request, requestBody(call)));
  // What arrives waits in a bounded buffer, so a cancel or the time-out,
  // queued behind the arrived pieces, is never far behind.
  reply->setReadBufferSize(kReadBufferBytes);
  // The first reason the call ended early.
  TextCallResult::Outcome early = TextCallResult::kAnswered;
  // The first reason sticks: a time-out followed by a cancel stays kNoAnswer. Aborting makes the
  // reply finish, which quits the loop.
  auto endEarly = [&](TextCallResult::Outcome why) {
    if (early == TextCallResult::kAnswered) early = why;
    reply->abort();
  };
  // Each piece is taken once, into its place in one buffer, sized at once
  // when the length is announced.
  QByteArray body;
  // Nothing more is taken after an early end. With a 256 MiB limit, 255 MiB held and 2 MiB
  // arriving, the call ends as kTooLarge before anything is read.
  auto takeArrived = [&] {
    const qint64 arrived = reply->bytesAvailable();
    if (arrived <= 0 || early != TextCallResult::kAnswered) return;
    if (body.size() + arrived > call.maxBytes) {
      endEarly(TextCallResult::kTooLarge);
      return;
    }
    if (body.isEmpty()) {
      const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
      if (announced > call.maxBytes) {
        endEarly(TextCallResult::kTooLarge);
        return;
      }
      // The first piece reserves room for the announced length, which is at most maxBytes here, so
      // later pieces fit without regrowing the buffer. A missing length reads as 0, and only the
      // arrived size is reserved.
      body.reserve(static_cast<int>(std::max(announced, arrived)));
    }
    const int at = body.size();
    body.resize(at + static_cast<int>(arrived));
    const qint64 got = reply->read(body.data() + at, arrived);
    // read may return fewer bytes than were available, or -1, so the buffer is cut back to what
    // was actually read.
    body.resize(at + static_cast<int>(std::max<qint64>(got, 0)));
  };
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.setTimerType(Qt::PreciseTimer);  // a coarse one may end 5 % early
  // The reply is the context object, so the handler runs on the reply's thread and is dropped
  // together with the reply.
  QObject::connect(&deadline, &QTimer::timeout, reply.get(),
                   [&] { endEarly(TextCallResult::kNoAnswer); });
  QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(),
                   [&](qint64 received, qint64 total) {
                     // This catches an oversized answer from the counts alone, before its data is
                     // read. An unknown total is -1 and never passes the limit.
                     if (received > call.maxBytes || total > call.maxBytes) {
                       endEarly(TextCallResult::kTooLarge);
                     }
                   });
  QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), takeArrived);
  if (call.cancel != nullptr) {
    // Queued to this thread: the reply lives here.
    QObject::connect(call.cancel, &TextCallCancel::cancelled, reply.get(),
                     [&] { endEarly(TextCallResult::kCancelled); });
    // A cancel made before the connection was in place would never be signalled, so it is caught
    // here.
    if (call.cancel->isCancelled()) endEarly(TextCallResult::kCancelled);
  }
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  deadline.start(call.timeoutMs);
  // A reply that already finished, for example one aborted just above, would never emit finished
  // again, so the loop would wait for nothing.
  if (!reply->isFinished()) loop.exec();
  deadline.stop();
  // This takes in what arrived after the last readyRead signal.
  takeArrived();
  // The status line has arrived: the connection was made and answered.
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (early != TextCallResult::kAnswered) {
    // A time-out after the status line means the answer began but did not end, so it becomes
    // kUnfinished.
    result.outcome = early == TextCallResult::kNoAnswer && status.isValid()
                         ? TextCallResult::kUnfinished
                         : early;
    return result;
  }
  if (status.isValid() && status.toInt() != 200) {
    result.outcome = TextCallResult::kHttpStatus;
    // The detail is the code and the reason, such as "500 Internal Server Error". Trimming leaves
    // just "500" when the reason is empty.
    result.detail =
        QStringLiteral("%1 %2")
            .arg(status.toInt())
            .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString())
            .trimmed();
    return result;
  }
  if (reply->error() != QNetworkReply::NoError) {
    // With a status, the answer began and then broke off, so the counts are reported. Without a
    // status, no answer began.
    if (status.isValid()) {
      result.outcome = TextCallResult::kCutShort;
      result.received = body.size();
      const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid()) result.announced = length.toLongLong();
      return result;
    }
    result.outcome = reply->error() == QNetworkReply::RemoteHostClosedError
                         ? TextCallResult::kClosed
                         : TextCallResult::kNoConnection;
    result.detail = reply->errorString();
    return result;
  }
  // The reply is let go before the parse, which may take a while on a large body.
  reply.reset();
  return readTextAnswer(body, call.cancel);
}

}  // namespace

TextCallResult callForText(const TextCall& call) {
  TextCallResult result;
  // A call cancelled before it starts sends no request at all.
  if (call.cancel != nullptr && call.cancel->isCancelled()) {
    result.outcome = TextCallResult::kCancelled;
    return result;
  }
  runOffThread([&] { result = callOnThisThread(call); },
               call.cancel != nullptr ? OffThreadInput::kLetThrough : OffThreadInput::kHoldBack);
  return result;
}
