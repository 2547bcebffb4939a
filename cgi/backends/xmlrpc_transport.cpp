/*
 * Sends XML-RPC calls through one QNetworkAccessManager and routes each finished reply back to the
 * XmlRpcCall made for it. Every constructor runs setUp first, so a user agent or URL set
 * afterwards replaces the defaults it writes. call and get each create a call object wired to the
 * caller's slots, start the request from the shared request template, and file the reply in
 * callMap. replyFinished later looks the reply up, hands the call either the body or a transport
 * fault, and drops the entry.
 */
#include "cgi/backends/xmlrpc_transport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include "cgi/backends/xmlrpc_message.h"

XmlRpcTransport::XmlRpcTransport(QObject* parent) : QObject(parent) { setUp(); }

XmlRpcTransport::XmlRpcTransport(const QUrl& url, QObject* parent) : QObject(parent) {
  setUp();
  setUrl(url);
}

XmlRpcTransport::XmlRpcTransport(const QUrl& url, const QString& userAgent, QObject* parent)
    : QObject(parent) {
  setUp();
  setUserAgent(userAgent);
  setUrl(url);
}

// Must run before setUserAgent and setUrl: it writes the default User-Agent that setUserAgent then
// overwrites, and it connects the manager's finished signal, without which no reply would reach
// replyFinished.
void XmlRpcTransport::setUp() {
  manager = new QNetworkAccessManager(this);
  request.setRawHeader("User-Agent", "XmlRpcTransport/0.2");
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml"));
  connect(manager, &QNetworkAccessManager::finished, this, &XmlRpcTransport::replyFinished);
  connect(manager, &QNetworkAccessManager::sslErrors, this, &XmlRpcTransport::sslErrors);
}

void XmlRpcTransport::setUrl(const QUrl& url) {
  // An invalid URL is dropped without notice, so the request keeps whatever URL it had; a
  // transport built without a URL keeps an empty one.
  if (url.isValid()) request.setUrl(url);
}

void XmlRpcTransport::setUserAgent(const QString& userAgent) {
  request.setRawHeader("User-Agent", userAgent.toLatin1());
}

void XmlRpcTransport::setSslConfiguration(const QSslConfiguration& configuration) {
  request.setSslConfiguration(configuration);
}

QSslConfiguration XmlRpcTransport::sslConfiguration() const { return request.sslConfiguration(); }

// The connections use string-based SIGNAL/SLOT syntax, so a slot name that matches nothing is
// reported only at run time, and the signal then goes nowhere.
XmlRpcCall* XmlRpcTransport::newCall(QObject* responseReceiver, const char* responseSlot,
                                     QObject* faultReceiver, const char* faultSlot) {
  auto* call = new XmlRpcCall(this);
  connect(call, SIGNAL(aresponse(QVariant&, QNetworkReply*)), responseReceiver, responseSlot);
  connect(call, SIGNAL(fault(int, const QString&, QNetworkReply*)), faultReceiver, faultSlot);
  return call;
}

QNetworkReply* XmlRpcTransport::call(const QString& method, const QVariantList& arguments,
                                     QObject* responseReceiver, const char* responseSlot,
                                     QObject* faultReceiver, const char* faultSlot) {
  XmlRpcCall* call = newCall(responseReceiver, responseSlot, faultReceiver, faultSlot);
  // The body is the call's XML from prepareCall, encoded as UTF-8; the reply pointer becomes the
  // key replyFinished uses to find this call again.
  QNetworkReply* reply = manager->post(request, call->prepareCall(method, arguments).toUtf8());
  callMap.insert(reply, call);
  return reply;
}

QNetworkReply* XmlRpcTransport::get(const QString& /*method*/, const QVariantList& /*arguments*/,
                                    QObject* responseReceiver, const char* responseSlot,
                                    QObject* faultReceiver, const char* faultSlot) {
  XmlRpcCall* call = newCall(responseReceiver, responseSlot, faultReceiver, faultSlot);
  QNetworkReply* reply = manager->get(request);
  callMap.insert(reply, call);
  return reply;
}

void XmlRpcTransport::replyFinished(QNetworkReply* reply) {
  XmlRpcCall* call = callMap.value(reply);
  // A reply with no entry in callMap is ignored.
  if (call == nullptr) return;
  QString answer;
  // On a network, TLS or HTTP error the error text is wrapped as an XML-RPC fault document, so
  // parseResponse reports it through the same fault signal as a server fault.
  if (reply->error() != QNetworkReply::NoError) {
    answer = XmlRpcFault(kXmlRpcTransportError, reply->errorString()).toString();
  } else {
    answer = QString::fromUtf8(reply->readAll());
  }
  call->parseResponse(answer, reply);
  reply->deleteLater();
  // By key: the receivers may have sent further calls meanwhile.
  callMap.remove(reply);
}
