// XmlDoc and XmlNode: a small wrapper over Qt's DOM that answers
// "/"-separated element paths with a default for what is missing.
//
// Paths: split at every "/", empty items kept, the first item skipped (so
// paths begin with "/": "/Camera/Model"); each further item moves to the
// first child element of exactly that name (an empty item: of any name).
// Lookups never fail: a missing element gives a null node or the default.
//
// Thread-safety: an object belongs to one thread.
#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QDomNode>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

// The path readers and writers shared by documents and nodes; they work on
// the DOM node of the object they belong to.
template <class Node>
class XmlNodeReadWrite {
 public:
  virtual ~XmlNodeReadWrite() = default;

  // The element at the path, or a null node.
  QDomElement findElement(const QString& path) const;
  // The text of the element's first child (a text or CDATA node; empty for
  // a child element), or the default when the element or the child is
  // missing.
  QString readText(const QString& path, const QString& defaultValue) const;
  // The element at the path; missing elements on the way are appended.
  QDomElement ensurePath(const QString& path);

  // Appends a new element and hands it out.
  bool appendChild(const QString& name, Node& out);
  // One node per child node, in order.
  std::vector<std::unique_ptr<Node>> childNodes() const;
  QString attribute(const QString& name, const QString& defaultValue) const;
  void setAttribute(const QString& name, const QString& value);
  void removeAttribute(const QString& name);
  // The value of the first child; numbers with Qt's conversion (0 when not
  // a number).
  QString text() const;
  int toInt() const;
  qint64 toInt64() const;
  // Sets the value of the first child, or appends a text node with it.
  void setText(const QString& value);
  void setInt(int value) { setText(QString::number(value)); }
  void setInt64(qint64 value) { setText(QString::number(value)); }
  // Sets the first child when it is a CDATA section, else appends one.
  void setCData(const QString& value);
  // Removes the child at `index` / this node from its parent.
  void removeChild(int index);
  void remove();

 protected:
  virtual QDomNode domNode() const = 0;
};

class XmlNode : public QObject, public XmlNodeReadWrite<XmlNode> {
  Q_OBJECT

 public:
  explicit XmlNode(const QDomNode& node = QDomNode(), QObject* parent = nullptr);
  void setNode(const QDomNode& node) { node_ = node; }
  QDomNode node() const { return node_; }

 protected:
  QDomNode domNode() const override { return node_; }

 private:
  QDomNode node_;
};

class XmlDoc : public QObject, public XmlNodeReadWrite<XmlNode> {
  Q_OBJECT

 public:
  explicit XmlDoc(QObject* parent = nullptr);

  // The DOM parser recurses once per element level, so deeper text could
  // overflow the stack: it is refused before parsing, as is longer text.
  static constexpr int kMaxDepth = 256;
  static constexpr int kMaxLength = 4 * 1024 * 1024;  // characters

  // Replaces the content by the parse of `text` (no namespace processing);
  // false, the content left empty, when the text is not well-formed XML,
  // nests elements deeper than kMaxDepth or is longer than kMaxLength.
  bool loadFromString(const QString& text);
  // Why the last loadFromString failed (the parser's message and line, or
  // the limit passed); empty after a successful load.
  const QString& loadError() const { return loadError_; }
  // An "xml" processing instruction and a root element of that name.
  bool createDocument(const QString& rootName);
  // The document as UTF-8 text, without indentation.
  void saveToString(QString& out) const;
  // Whether Qt's XML reader parses the text without error.
  static bool isWellFormed(const QString& text);

  const QDomDocument& document() const { return document_; }

 protected:
  QDomNode domNode() const override { return document_; }

 private:
  QDomDocument document_;
  QString loadError_;
};
