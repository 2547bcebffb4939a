// XmlRpcTransport: sends XML-RPC calls over HTTP and hands each answer to
// its call object (xmlrpc_message.h).
//
// Every call sends a copy of one request template (URL, "User-Agent"
// "XmlRpcTransport/0.2", "Content-Type" "text/xml", TLS configuration).
// Outcomes arrive through the event loop of the transport's thread as the
// call object's signals aresponse and fault; a network, TLS or HTTP failure
// arrives as fault -32300 with the reply's error text, the body unread.
//
// Thread-safety: the transport, its calls and replies belong to the thread
// the transport lives on.
#pragma once

#include <QMap>
#include <QNetworkRequest>
#include <QObject>
#include <QSslError>
#include <QUrl>
#include <QVariantList>

class QNetworkAccessManager;
class QNetworkReply;
class QSslConfiguration;
class XmlRpcCall;

class XmlRpcTransport : public QObject {
  Q_OBJECT

 public:
  explicit XmlRpcTransport(QObject* parent = nullptr);
  XmlRpcTransport(const QUrl& url, QObject* parent = nullptr);
  XmlRpcTransport(const QUrl& url, const QString& userAgent, QObject* parent = nullptr);

  // An invalid URL leaves the previous one in place.
  void setUrl(const QUrl& url);
  QUrl url() const { return request.url(); }
  // The "User-Agent" value, as Latin-1 bytes.
  void setUserAgent(const QString& userAgent);
  void setSslConfiguration(const QSslConfiguration& configuration);
  QSslConfiguration sslConfiguration() const;

  // Sends the call as an HTTP POST. The call object's aresponse goes to
  // responseSlot of responseReceiver, its fault to faultSlot of
  // faultReceiver (method signatures as SLOT() writes them). Never waits.
  QNetworkReply* call(const QString& method, const QVariantList& arguments,
                      QObject* responseReceiver, const char* responseSlot, QObject* faultReceiver,
                      const char* faultSlot);
  // The same, but an HTTP GET of the URL without a body: the method and the
  // arguments are not sent.
  QNetworkReply* get(const QString& method, const QVariantList& arguments,
                     QObject* responseReceiver, const char* responseSlot, QObject* faultReceiver,
                     const char* faultSlot);

 signals:
  void sslErrors(QNetworkReply* reply, const QList<QSslError>& errors);

 public slots:
  void replyFinished(QNetworkReply* reply);

 private:
  void setUp();
  XmlRpcCall* newCall(QObject* responseReceiver, const char* responseSlot, QObject* faultReceiver,
                      const char* faultSlot);

  QNetworkAccessManager* manager;
  QNetworkRequest request;
  QMap<QNetworkReply*, XmlRpcCall*> callMap;
};
