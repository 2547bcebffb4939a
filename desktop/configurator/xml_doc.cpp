/*
 * Implements path-based reading and writing over Qt DOM nodes, plus a document whose loading is
 * guarded by size and nesting limits. XmlNodeReadWrite works on whatever domNode() returns and is
 * built here only for XmlNode. Paths are split on '/' with their first item skipped.
 * XmlDoc::loadFromString runs a stream-reader check before the DOM parser sees the text, and keeps
 * the reason for a refusal in loadError_.
 */
#include "desktop/configurator/xml_doc.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QXmlStreamReader>

#include "desktop/common/text_call.h"

template <class Node>
QDomElement XmlNodeReadWrite<Node>::findElement(const QString& path) const {
  // Item 0 is skipped. So "/a/b" (items "", "a", "b") goes to the first child element named a,
  // then to its first child named b; an empty item in between takes the first child element of any
  // name.
  const QStringList items = path.split(QLatin1Char('/'));
  QDomNode at = domNode();
  for (int i = 1; i < items.size(); ++i) {
    at = items[i].isEmpty() ? at.firstChildElement() : at.firstChildElement(items[i]);
    if (at.isNull()) return QDomElement();
  }
  // With no item after the first, the start node itself (the document node
  // for a document, which is no element).
  return at.toElement();
}

template <class Node>
QString XmlNodeReadWrite<Node>::readText(const QString& path, const QString& defaultValue) const {
  const QDomElement element = findElement(path);
  // An element with no children gives the default, but one whose first child is an element gives
  // an empty string: for <a><b/></a>, reading "/a" yields "".
  if (element.isNull() || !element.hasChildNodes()) return defaultValue;
  // A text or CDATA child gives its text; a child element has none.
  const QString value = element.firstChild().nodeValue();
  return value.isNull() ? QStringLiteral("") : value;
}

template <class Node>
QDomElement XmlNodeReadWrite<Node>::ensurePath(const QString& path) {
  const QStringList items = path.split(QLatin1Char('/'));
  QDomNode at = domNode();
  QDomDocument owner = at.isDocument() ? at.toDocument() : at.ownerDocument();
  // Each missing level is created under the current one, so "/a/b" on an empty element adds
  // <a><b/></a>. Existing levels are reused, the first of a name when there are several.
  for (int i = 1; i < items.size(); ++i) {
    QDomNode next = at.firstChildElement(items[i]);
    if (next.isNull()) next = at.appendChild(owner.createElement(items[i]));
    at = next;
  }
  return at.toElement();
}

template <class Node>
bool XmlNodeReadWrite<Node>::appendChild(const QString& name, Node& out) {
  QDomNode node = domNode();
  QDomDocument owner = node.isDocument() ? node.toDocument() : node.ownerDocument();
  out.setNode(node.appendChild(owner.createElement(name)));
  return true;
}

template <class Node>
std::vector<std::unique_ptr<Node>> XmlNodeReadWrite<Node>::childNodes() const {
  std::vector<std::unique_ptr<Node>> list;
  // Every child node is wrapped, text and comments included, not just elements; these are the same
  // positions removeChild's index counts.
  for (QDomNode child = domNode().firstChild(); !child.isNull(); child = child.nextSibling()) {
    list.push_back(std::make_unique<Node>(child));
  }
  return list;
}

template <class Node>
QString XmlNodeReadWrite<Node>::attribute(const QString& name, const QString& defaultValue) const {
  // On a node that is no element, toElement gives a null element and the default comes back.
  return domNode().toElement().attribute(name, defaultValue);
}

template <class Node>
void XmlNodeReadWrite<Node>::setAttribute(const QString& name, const QString& value) {
  domNode().toElement().setAttribute(name, value);
}

template <class Node>
void XmlNodeReadWrite<Node>::removeAttribute(const QString& name) {
  domNode().toElement().removeAttribute(name);
}

template <class Node>
QString XmlNodeReadWrite<Node>::text() const {
  return domNode().firstChild().nodeValue();
}

template <class Node>
int XmlNodeReadWrite<Node>::toInt() const {
  return text().toInt();
}

template <class Node>
qint64 XmlNodeReadWrite<Node>::toInt64() const {
  return text().toLongLong();
}

template <class Node>
void XmlNodeReadWrite<Node>::setText(const QString& value) {
  QDomNode node = domNode();
  // The first child's value is overwritten whatever its kind, so an existing text child is reused
  // rather than a second one added.
  if (node.hasChildNodes()) {
    node.firstChild().setNodeValue(value);
  } else {
    node.appendChild(node.ownerDocument().createTextNode(value));
  }
}

template <class Node>
void XmlNodeReadWrite<Node>::setCData(const QString& value) {
  QDomNode node = domNode();
  // Only a CDATA first child is reused; otherwise a section is appended after the existing
  // children, so setCData("y") turns <a>x</a> into <a>x<![CDATA[y]]></a>.
  if (node.firstChild().isCDATASection()) {
    node.firstChild().setNodeValue(value);
  } else {
    node.appendChild(node.ownerDocument().createCDATASection(value));
  }
}

template <class Node>
void XmlNodeReadWrite<Node>::removeChild(int index) {
  QDomNode node = domNode();
  // index counts every child node, not only elements, in document order.
  node.removeChild(node.childNodes().at(index));
}

template <class Node>
void XmlNodeReadWrite<Node>::remove() {
  QDomNode node = domNode();
  node.parentNode().removeChild(node);
}

// The member templates are defined only in this file, so XmlNode is the one Node type they are
// built for.
template class XmlNodeReadWrite<XmlNode>;

XmlNode::XmlNode(const QDomNode& node, QObject* parent) : QObject(parent), node_(node) {}

XmlDoc::XmlDoc(QObject* parent) : QObject(parent) {}

namespace {

// One pass of the iterative stream reader, which needs no stack per level:
// why the text may not reach the DOM parser, or nothing.
QString limitsProblem(const QString& text) {
  // The length limit is checked before any parsing, so an oversized text costs no scan.
  if (text.size() > XmlDoc::kMaxLength) {
    return QCoreApplication::translate("XmlDoc", "longer than %1 characters")
        .arg(XmlDoc::kMaxLength);
  }
  QXmlStreamReader reader(text);
  int depth = 0;
  while (!reader.atEnd()) {
    const QXmlStreamReader::TokenType token = reader.readNext();
    // depth counts open elements. With a limit of 2, the start tag of c in <a><b><c/></b></a>
    // makes it 3 and ends the scan there.
    if (token == QXmlStreamReader::StartElement && ++depth > XmlDoc::kMaxDepth) {
      return QCoreApplication::translate("XmlDoc", "nested deeper than %1 elements")
          .arg(XmlDoc::kMaxDepth);
    }
    if (token == QXmlStreamReader::EndElement) --depth;
  }
  // An empty string lets the text go on to the DOM parser; a stream-reader error is put in the
  // same message form as a DOM error.
  if (!reader.hasError()) return QString();
  return parserProblem(reader.errorString(), reader.lineNumber());
}

}  // namespace

bool XmlDoc::loadFromString(const QString& text) {
  loadError_ = limitsProblem(text);
  if (!loadError_.isEmpty()) {
    // Cleared so no earlier content outlives a refused load.
    document_.clear();
    return false;
  }
  QString message;
  int line = 0;
  // Namespace processing is off; on failure, the parser's message and line fill loadError_.
  if (document_.setContent(text, false, &message, &line)) return true;
  loadError_ = parserProblem(message, line);
  return false;
}

bool XmlDoc::createDocument(const QString& rootName) {
  document_.appendChild(document_.createProcessingInstruction(QStringLiteral("xml"),
                                                              QStringLiteral("version=\"1.0\"")));
  document_.appendChild(document_.createElement(rootName));
  return true;
}

void XmlDoc::saveToString(QString& out) const {
  QTextStream stream(&out);
  stream.setCodec("UTF-8");
  // Indent 0 writes no indentation, and the encoding named in the declaration comes from the
  // stream's UTF-8 codec.
  document_.save(stream, 0, QDomNode::EncodingFromTextStream);
}

bool XmlDoc::isWellFormed(const QString& text) {
  QXmlStreamReader reader(text);
  while (!reader.atEnd()) reader.readNext();
  // Unlike loadFromString, this applies neither the length nor the depth limit.
  return !reader.hasError();
}
