// XmlRpcClient: one blocking XML-RPC call at a time per caller.
//
// call() sends the call through a transport that lives on the creating
// thread and runs a local event loop until the answer or the fault has
// arrived. There is no time-out anywhere on this road: a server that accepts
// the connection and never answers keeps the caller waiting until the
// network stack reports an error (the connection closed, refused, ...).
// Other events of the thread are processed while a call waits, so a nested
// call is possible; each call waits on its own loop.
//
// REQUIRES: a QCoreApplication exists before the first object is made.
// Thread-safety: the object and call() belong to the creating thread.
#pragma once

#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QThread>
#include <QVariant>
#include <QVariantList>
#include <functional>

class QNetworkReply;
class XmlRpcTransport;

class XmlRpcClient : public QObject {
  Q_OBJECT

 public:
  // Completes one call: (answer, ok).
  using Functor = std::function<void(const QVariant&, bool)>;

  // Returns once the worker thread runs (at once, without it, when the
  // thread cannot be created).
  explicit XmlRpcClient(QObject* parent = nullptr);
  // Stops the worker thread and waits for it.
  ~XmlRpcClient() override;
  XmlRpcClient(const XmlRpcClient&) = delete;
  XmlRpcClient& operator=(const XmlRpcClient&) = delete;

  // Calls go to "http://" + host + ":" + port, without a path. The host text
  // is used as given.
  void setHost(const QString& host, int port);
  void setUrl(const QString& url);
  // The URL that calls are sent to.
  QUrl url() const;

  // Sends the call and blocks until it ends. Returns the answer value, or a
  // null value after a fault or a transport failure; *ok, when given, is
  // true exactly for an answer.
  QVariant call(const QString& method, const QVariantList& arguments, bool* ok = nullptr);

 private slots:
  void response(QVariant& value, QNetworkReply* reply);
  void fault(int code, const QString& text, QNetworkReply* reply);
  void handleSslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

 private:
  XmlRpcTransport* newTransport(QObject* parent);

  XmlRpcTransport* client;
  XmlRpcTransport* threadClient;
  QThread workerThread;
};

Q_DECLARE_METATYPE(XmlRpcClient::Functor)
