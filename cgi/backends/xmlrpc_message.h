// XML-RPC documents: one call (request writing, answer parsing, the value
// encoding) and the fault value.
//
// Values are Qt variants: boolean, 32-bit integer, double, text, byte array,
// date-time, text-keyed map and list. Documents are built with the DOM of
// Qt Xml and written with an indentation of one blank; every document
// written here is well-formed, because constructing a call sets the DOM's
// process-wide policy to drop characters that XML does not allow.
//
// Thread-safety: a call object belongs to the thread it lives on.
#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class QNetworkReply;

// The codes of the XML-RPC fault code interoperability convention.
constexpr int kXmlRpcParseError = -32700;
constexpr int kXmlRpcInvalidError = -32600;
constexpr int kXmlRpcTransportError = -32300;

// The deepest element nesting an answer may have (an answer of the video
// server nests about ten). A deeper answer is refused with fault -32700
// "parse error: response nested deeper than 64 elements at line N" before
// it is parsed, so a hostile answer cannot exhaust the stack.
constexpr int kXmlRpcMaxDepth = 64;

// One call: writes the request, parses the answer, emits the outcome and
// then deletes itself (parseResponse ends with deleteLater).
class XmlRpcCall : public QObject {
  Q_OBJECT

 public:
  explicit XmlRpcCall(QObject* parent = nullptr);

  // The request document of method with the arguments, one "param" each.
  QString prepareCall(const QString& method, const QVariantList& arguments);
  // An answer document for one value; a null value gives no "param".
  QString prepareResponse(const QVariant& value);

  // The "value" element of a variant, created in this call's own document.
  // A type the encoding does not know gives a null element and one debug
  // line.
  QDomElement toXml(const QVariant& value);
  // The variant of a "value" element; null for anything else.
  static QVariant fromXml(const QDomElement& element);

  // The "value" element of a variant, created in doc.
  static QDomElement toXml(QDomDocument& doc, const QVariant& value);

 signals:
  void aresponse(QVariant& value, QNetworkReply* reply);
  void fault(int code, const QString& text, QNetworkReply* reply);

 public slots:
  // Emits aresponse or fault synchronously, then schedules this object's
  // deletion. Decoding looks at each node of the answer a bounded number
  // of times (at most once per enclosing struct member, and members nest
  // at most kXmlRpcMaxDepth / 3 deep), so it takes time linear in the
  // answer's size.
  void parseResponse(const QString& response, QNetworkReply* reply);

 private:
  QDomDocument scratch_;
};

// A fault value that writes itself as a fault answer document.
class XmlRpcFault : public QObject {
  Q_OBJECT

 public:
  XmlRpcFault(int code, const QString& text, QObject* parent = nullptr);
  XmlRpcFault(const XmlRpcFault& other);

  QString toString() const;

  int code() const { return faultMap.value(QStringLiteral("faultCode")).toInt(); }
  QString text() const { return faultMap.value(QStringLiteral("faultString")).toString(); }

 private:
  QVariantMap faultMap;
};

// A new document holding only the XML declaration of every document here.
QDomDocument newXmlRpcDocument();
// The text of a document as this layer writes it (indentation one blank).
QString xmlRpcDocumentText(const QDomDocument& doc);
