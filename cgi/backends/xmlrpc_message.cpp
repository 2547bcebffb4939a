/*
 * Converts between Qt variants and XML-RPC documents built with Qt's DOM. When writing,
 * prepareCall and prepareResponse create a document with newXmlRpcDocument, add values produced by
 * the recursive toXml, and serialize the result with xmlRpcDocumentText. When reading,
 * parseResponse first checks nesting depth with a streaming pass, then parses the DOM, and finally
 * passes the first value (or the fault struct) to fromXml, which dispatches through decodeTyped
 * into decodeStruct and decodeArray. Each parse ends with exactly one aresponse or fault signal,
 * after which the call object schedules its own deletion. XmlRpcFault holds its code and text in a
 * map that toXml writes as a fault struct.
 */
#include "cgi/backends/xmlrpc_message.h"

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QDomImplementation>
#include <QDomNodeList>
#include <QXmlStreamReader>
#include <charconv>

namespace {

// Compact ISO 8601 with no time zone, used both for writing and reading, for example
// 20200304T05:06:07; text in any other layout, such as 2020-03-04, decodes to an invalid
// QDateTime.
const char kDateTimeFormat[] = "yyyyMMddThh:mm:ss";

QDomElement textElement(QDomDocument& doc, const QString& name, const QString& text) {
  QDomElement element = doc.createElement(name);
  // An empty text node keeps an empty string as a start and an end tag.
  element.appendChild(doc.createTextNode(text));
  return element;
}

// A value of a type the encoding does not know leaves no element behind.
void appendIfAny(QDomElement& parent, const QDomElement& child) {
  if (!child.isNull()) parent.appendChild(child);
}

// printf's %.15g, but independent of the C locale that the application
// object sets from the environment.
QString doubleText(double value) {
  char buffer[64];
  // The general format with 15 significant digits gives 0.1 as "0.1", 1e20 as "1e+20" and 1/3 as
  // "0.333333333333333"; 64 bytes is more than the longest such text, and to_chars writes no
  // terminator, so the length comes from result.ptr.
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  return QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
}

// The first element below `root` (in document order) with the given name;
// stops at the first match, so a well-formed member costs only its own
// first children.
QDomElement firstDescendant(const QDomElement& root, const QString& name) {
  // A depth-first walk with no recursion: it goes down into children, and when a subtree is
  // exhausted it climbs parent links until it finds a next sibling, stopping when it climbs back
  // to root.
  QDomNode node = root.firstChild();
  while (!node.isNull() && node != root) {
    if (node.isElement() && node.nodeName() == name) return node.toElement();
    if (node.hasChildNodes()) {
      node = node.firstChild();
      continue;
    }
    while (!node.isNull() && node != root && node.nextSibling().isNull()) node = node.parentNode();
    if (node.isNull() || node == root) break;
    node = node.nextSibling();
  }
  return QDomElement();
}

QVariant decodeStruct(const QDomElement& type) {
  QVariantMap map;
  // Each member contributes its first name and its first value; a later member with the same name
  // replaces the earlier one, because insert overwrites.
  for (QDomNode member = type.firstChild(); !member.isNull(); member = member.nextSibling()) {
    QDomElement element = member.toElement();
    QString key = firstDescendant(element, QStringLiteral("name")).text();
    QDomElement value = firstDescendant(element, QStringLiteral("value"));
    map.insert(key, XmlRpcCall::fromXml(value));
  }
  return map;
}

QVariant decodeArray(const QDomElement& type) {
  QVariantList list;
  // The items are the children of the array's first child (its data element); for <array/> that
  // child is null and the list comes out empty.
  QDomNode data = type.firstChild();
  for (QDomNode item = data.firstChild(); !item.isNull(); item = item.nextSibling()) {
    list.append(XmlRpcCall::fromXml(item.toElement()));
  }
  return list;
}

QVariant decodeTyped(const QDomElement& type) {
  // The tag name is lowercased, so type names match regardless of case: STRING, DATETIME and
  // dateTime.iso8601 are all accepted.
  const QString name = type.tagName().toLower();
  // Containers first: their text would be the text of everything below.
  if (name == QLatin1String("array")) return decodeArray(type);
  if (name == QLatin1String("struct")) return decodeStruct(type);
  const QString text = type.text();
  if (name == QLatin1String("string")) return text;
  if (name == QLatin1String("i4") || name == QLatin1String("int")) {
    // Surrounding blanks are trimmed, so " 12 " gives 12; trailing garbage such as "12abc", or a
    // value beyond 32 bits such as 99999999999, makes toInt return 0.
    return text.trimmed().toInt(nullptr, 10);
  }
  if (name == QLatin1String("double")) return text.toDouble();
  if (name == QLatin1String("boolean")) {
    // Only "true" in any case, or exactly "1", counts as true; "yes" and "0" both give false.
    return text.toLower() == QLatin1String("true") || text == QLatin1String("1");
  }
  // Characters outside the base64 alphabet are skipped, so "aGVs*bG8=" still decodes to "hello".
  if (name == QLatin1String("base64")) return QByteArray::fromBase64(text.toLatin1());
  if (name == QLatin1String("datetime") || name == QLatin1String("datetime.iso8601")) {
    return QDateTime::fromString(text, QLatin1String(kDateTimeFormat));
  }
  if (name == QLatin1String("nil")) return QVariant();
  // Types without a decoding here, i8 for example, produce a null value and one debug line that
  // names the lowercased type.
  qDebug().noquote() << QStringLiteral("Cannot demarshal unknown type ") + name;
  return QVariant();
}

// The line of the first element nested deeper than kXmlRpcMaxDepth, or 0.
// A streaming pass, without recursion: the DOM parser and the decoding
// below recurse once per level. A document that is not well-formed is left
// to the DOM parser's report.
qint64 tooDeepAtLine(const QString& response) {
  QXmlStreamReader reader(response);
  int depth = 0;
  // Depth counts the currently open elements. For example, twenty nested struct levels inside
  // methodResponse/params/param/value reach 4 + 3 × 20 = 64, which passes, while 21 levels reach
  // 67 and are refused; a read error stops the loop with no report from here.
  while (!reader.atEnd()) {
    const QXmlStreamReader::TokenType token = reader.readNext();
    if (token == QXmlStreamReader::StartElement) {
      if (++depth > kXmlRpcMaxDepth) return reader.lineNumber();
    } else if (token == QXmlStreamReader::EndElement) {
      --depth;
    }
  }
  return 0;
}

}  // namespace

QDomDocument newXmlRpcDocument() {
  QDomDocument doc;
  // The XML declaration is the document's first child, so it comes before the root element in the
  // written text.
  doc.appendChild(doc.createProcessingInstruction(
      QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"UTF-8\"")));
  return doc;
}

// An indentation of one blank per level, with each element on its own line.
QString xmlRpcDocumentText(const QDomDocument& doc) { return doc.toString(1); }

XmlRpcCall::XmlRpcCall(QObject* parent) : QObject(parent) {
  // The policy is process-wide, so once any call object has been constructed, every DOM text node
  // in the process drops characters that XML does not allow; for example, "a\x01z" is written as
  // "az".
  QDomImplementation::setInvalidDataPolicy(QDomImplementation::DropInvalidChars);
}

QString XmlRpcCall::prepareCall(const QString& method, const QVariantList& arguments) {
  QDomDocument doc = newXmlRpcDocument();
  QDomElement root = doc.createElement(QStringLiteral("methodCall"));
  doc.appendChild(root);
  root.appendChild(textElement(doc, QStringLiteral("methodName"), method));
  QDomElement params = doc.createElement(QStringLiteral("params"));
  root.appendChild(params);
  // An argument that cannot be encoded still gets a param element, which is left empty; with no
  // arguments, params is written as <params/>.
  for (const QVariant& argument : arguments) {
    QDomElement param = doc.createElement(QStringLiteral("param"));
    appendIfAny(param, toXml(doc, argument));
    params.appendChild(param);
  }
  return xmlRpcDocumentText(doc);
}

QString XmlRpcCall::prepareResponse(const QVariant& value) {
  QDomDocument doc = newXmlRpcDocument();
  QDomElement root = doc.createElement(QStringLiteral("methodResponse"));
  doc.appendChild(root);
  QDomElement params = doc.createElement(QStringLiteral("params"));
  root.appendChild(params);
  // A null value produces <params/> with no param element.
  if (!value.isNull()) {
    QDomElement param = doc.createElement(QStringLiteral("param"));
    appendIfAny(param, toXml(doc, value));
    params.appendChild(param);
  }
  return xmlRpcDocumentText(doc);
}

// The element is created in scratch_ and is not attached to it; each call returns a new element.
QDomElement XmlRpcCall::toXml(const QVariant& value) { return toXml(scratch_, value); }

QDomElement XmlRpcCall::toXml(QDomDocument& doc, const QVariant& value) {
  QDomElement element = doc.createElement(QStringLiteral("value"));
  // userType() tells QVariantList and QVariantMap from look-alikes such as
  // QStringList, which the format does not carry.
  switch (value.userType()) {
    case QMetaType::Bool:
      element.appendChild(textElement(doc, QStringLiteral("boolean"),
                                      value.toBool() ? QStringLiteral("1") : QStringLiteral("0")));
      break;
    case QMetaType::Int:
      element.appendChild(textElement(doc, QStringLiteral("int"), QString::number(value.toInt())));
      break;
    case QMetaType::Double:
      element.appendChild(textElement(doc, QStringLiteral("double"), doubleText(value.toDouble())));
      break;
    case QMetaType::QString:
      element.appendChild(textElement(doc, QStringLiteral("string"), value.toString()));
      break;
    case QMetaType::QByteArray:
      element.appendChild(textElement(doc, QStringLiteral("base64"),
                                      QString::fromLatin1(value.toByteArray().toBase64())));
      break;
    case QMetaType::QDateTime:
      element.appendChild(textElement(doc, QStringLiteral("dateTime.iso8601"),
                                      value.toDateTime().toString(QLatin1String(kDateTimeFormat))));
      break;
    case QMetaType::QVariantMap: {
      QDomElement structElement = doc.createElement(QStringLiteral("struct"));
      const QVariantMap map = value.toMap();
      for (auto it = map.cbegin(); it != map.cend(); ++it) {
        QDomElement member = doc.createElement(QStringLiteral("member"));
        member.appendChild(textElement(doc, QStringLiteral("name"), it.key()));
        appendIfAny(member, toXml(doc, it.value()));
        structElement.appendChild(member);
      }
      element.appendChild(structElement);
      break;
    }
    case QMetaType::QVariantList: {
      QDomElement array = doc.createElement(QStringLiteral("array"));
      QDomElement data = doc.createElement(QStringLiteral("data"));
      for (const QVariant& item : value.toList()) {
        appendIfAny(data, toXml(doc, item));
      }
      array.appendChild(data);
      element.appendChild(array);
      break;
    }
    default: {
      // For a variant with no value, typeName would give no name, so "Invalid" is printed instead.
      const char* typeName = value.isValid() ? value.typeName() : "Invalid";
      qDebug().noquote() << QStringLiteral("Failed to marshal unknown variant type: ") +
                                QString::fromLatin1(typeName);
      return QDomElement();
    }
  }
  return element;
}

QVariant XmlRpcCall::fromXml(const QDomElement& element) {
  // Anything other than a value element decodes to null. A value whose first child is text, or
  // that has no children, decodes as a plain string: <value>abc</value> gives "abc" and <value/>
  // gives "".
  if (element.tagName().toLower() != QLatin1String("value")) return QVariant();
  if (!element.firstChild().isElement()) return element.text();
  return decodeTyped(element.firstChildElement());
}

void XmlRpcCall::parseResponse(const QString& response, QNetworkReply* reply) {
  QDomDocument doc;
  QString parserMessage;
  int line = 0;
  // The depth check runs before setContent, so an answer nested too deeply never reaches the
  // recursive DOM parser or the decoders.
  if (const qint64 deepLine = tooDeepAtLine(response); deepLine != 0) {
    emit fault(kXmlRpcParseError,
               QStringLiteral("parse error: response nested deeper than %1 elements at line %2")
                   .arg(QString::number(kXmlRpcMaxDepth), QString::number(deepLine)),
               reply);
  } else if (!doc.setContent(response, &parserMessage, &line)) {
    emit fault(kXmlRpcParseError,
               QStringLiteral("parse error: response not well formed at line %1: %2")
                   .arg(QString::number(line), parserMessage),
               reply);
  } else {
    // Only the first child of the root is examined, and the root's own name is never checked.
    QDomNode first = doc.documentElement().firstChild();
    const QString name = first.nodeName().toLower();
    if (name == QLatin1String("params")) {
      QDomNode param = first.firstChild();
      QVariant value;
      // Only the first param is decoded. An empty params element still emits aresponse, with a
      // null value.
      if (!param.isNull()) value = fromXml(param.firstChild().toElement());
      emit aresponse(value, reply);
    } else if (name == QLatin1String("fault")) {
      // A missing faultCode gives 0 and a missing faultString gives empty text.
      const QVariantMap map = fromXml(first.firstChild().toElement()).toMap();
      emit fault(map.value(QStringLiteral("faultCode")).toInt(),
                 map.value(QStringLiteral("faultString")).toString(), reply);
    } else {
      emit fault(kXmlRpcInvalidError, tr("parse error: invalid xml-rpc. not conforming to spec."),
                 reply);
    }
  }
  // Runs after the signal has been emitted and handled, so connected slots can still use this
  // object. The deletion happens only once an event loop of the owning thread runs.
  deleteLater();
}

XmlRpcFault::XmlRpcFault(int code, const QString& text, QObject* parent) : QObject(parent) {
  // A QVariantMap orders its keys, so faultCode is always written before faultString.
  faultMap.insert(QStringLiteral("faultCode"), code);
  faultMap.insert(QStringLiteral("faultString"), text);
}

XmlRpcFault::XmlRpcFault(const XmlRpcFault& other)
    : QObject(other.parent()), faultMap(other.faultMap) {}

QString XmlRpcFault::toString() const {
  QDomDocument doc = newXmlRpcDocument();
  QDomElement root = doc.createElement(QStringLiteral("methodResponse"));
  doc.appendChild(root);
  QDomElement fault = doc.createElement(QStringLiteral("fault"));
  // The static toXml is used with this document because XmlRpcFault has no scratch document of its
  // own.
  fault.appendChild(XmlRpcCall::toXml(doc, faultMap));
  root.appendChild(fault);
  return xmlRpcDocumentText(doc);
}
