/*
 * Evaluates XQuery string() expressions over a camera settings XML and decodes base64 values read
 * from it. Each call first records an info giving only the XML length. It then parses and queries
 * with the engine's own messages discarded. Failures become errors in the request report rather
 * than exceptions, and the result is then empty.
 */
#include "cgi/backends/xml_query.h"

#include <QAbstractMessageHandler>
#include <QByteArray>
#include <QXmlQuery>

#include "cgi/request_report.h"

namespace {

// The same text is recorded for a parse failure and for a query failure.
const char kQueryError[] = "QXMLQuery::setFocus failed due parsing error";

// The query engine's own messages may quote the settings XML, which holds
// the camera's account; the failure is reported through the request report.
class SilentMessages : public QAbstractMessageHandler {
 protected:
  void handleMessage(QtMsgType, const QString&, const QUrl&, const QSourceLocation&) override {}
};

QString quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

}  // namespace

QString xmlQueryString(const QString& xml, const QString& path) {
  QString result;
  RequestReport& report = RequestReport::instance();
  // Recorded on every call, success or not; only the character count appears.
  report.addInfo(
      kReportXmlError,
      QStringLiteral("XML = ") +
          quoted(QStringLiteral("camera settings, %1 characters, not shown").arg(xml.size())));
  SilentMessages silent;
  QXmlQuery query;
  // The handler is a local that outlives every use of query, since both live until return.
  query.setMessageHandler(&silent);
  if (!query.setFocus(xml)) {
    report.addError(kReportXmlError, QLatin1String(kQueryError));
  } else {
    // Wrapping the path in string() makes a missing node yield empty text rather than a failure.
    const QString text = QStringLiteral("string(") + path + QLatin1Char(')');
    query.setQuery(text);
    if (!query.evaluateTo(&result)) {
      report.addError(kReportXmlError, QLatin1String(kQueryError));
      // Only the query text built from the path is recorded, never the XML.
      report.addInfo(kReportXmlError, QStringLiteral("QXmlQuery = ") + quoted(text));
    }
  }
  result.remove(QLatin1Char('\n'));
  // Every occurrence of "amp;" is removed, wherever it sits in the text.
  result.remove(QStringLiteral("amp;"));
  return result;
}

QString xmlQueryBase64(const QString& xml, const QString& path) {
  return fromBase64Text(xmlQueryString(xml, path));
}

QString fromBase64Text(const QString& text) {
  // QByteArray::fromBase64 skips characters outside the alphabet; invalid UTF-8 becomes
  // replacement characters.
  return QString::fromUtf8(QByteArray::fromBase64(text.toUtf8()));
}
