#include "cgi/backends/xmlrpc_client.h"

#include <QDebug>
#include <QEventLoop>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <climits>
#include <memory>

#include "cgi/backends/xmlrpc_transport.h"

namespace {

const char kFunctorProperty[] = "Functor";

const int kFunctorTypeId = qRegisterMetaType<XmlRpcClient::Functor>("XmlRpcClient::Functor");
const int kReplyTypeId = qRegisterMetaType<QNetworkReply*>("QNetworkReply*");
const int kSslErrorsTypeId = qRegisterMetaType<QList<QSslError>>("QList<QSslError>");

// The exit code by which a call's own completion ends its loop: positive,
// and different from every other exit of that loop (0 from quit() or the
// application leaving its loops). A counter serves where a pointer value
// would not fit in 32 bits.
int nextCallToken() {
  static std::atomic<int> last{0};
  int token = last.load();
  int next;
  do {
    next = token == INT_MAX ? 1 : token + 1;
  } while (!last.compare_exchange_weak(token, next));
  return next;
}

// Calls over TLS accept any protocol version the peer offers. Only for an
// https URL: setting up TLS for a plain http call would load and initialise
// the TLS library for nothing.
void acceptAnyTlsProtocolFor(XmlRpcTransport* transport) {
  if (transport->url().scheme() != QLatin1String("https")) return;
  QSslConfiguration tls = transport->sslConfiguration();
  tls.setProtocol(QSsl::AnyProtocol);
  transport->setSslConfiguration(tls);
}

struct CallState {
  QEventLoop loop;
  QVariant result;
};

XmlRpcClient::Functor functorOf(QNetworkReply* reply) {
  if (reply == nullptr) return nullptr;
  QVariant property = reply->property(kFunctorProperty);
  if (property.userType() != kFunctorTypeId) return nullptr;
  return property.value<XmlRpcClient::Functor>();
}

}  // namespace

XmlRpcClient::XmlRpcClient(QObject* parent) : QObject(parent) {
  client = newTransport(this);
  threadClient = newTransport(nullptr);
  threadClient->moveToThread(&workerThread);

  QEventLoop started;
  connect(&workerThread, &QThread::started, &started, &QEventLoop::quit);
  connect(&workerThread, &QThread::finished, threadClient, &QObject::deleteLater);
  workerThread.start(QThread::InheritPriority);
  if (workerThread.isRunning()) {
    started.exec(QEventLoop::AllEvents);
  } else {
    // The started signal will never come; calls do not need the thread.
    qDebug() << "XmlRpcClient: the worker thread could not be started";
    delete threadClient;
    threadClient = nullptr;
  }
}

XmlRpcClient::~XmlRpcClient() {
  workerThread.quit();
  workerThread.wait();
}

XmlRpcTransport* XmlRpcClient::newTransport(QObject* parent) {
  auto* transport = new XmlRpcTransport(parent);
  connect(transport, &XmlRpcTransport::sslErrors, this, &XmlRpcClient::handleSslErrors);
  return transport;
}

void XmlRpcClient::setHost(const QString& host, int port) {
  setUrl(QStringLiteral("http://") + host + QStringLiteral(":") + QString::number(port));
}

void XmlRpcClient::setUrl(const QString& url) {
  client->setUrl(QUrl(url, QUrl::TolerantMode));
  acceptAnyTlsProtocolFor(client);
  XmlRpcTransport* target = threadClient;
  if (target == nullptr) return;
  QMetaObject::invokeMethod(
      threadClient,
      [target, url] {
        target->setUrl(QUrl(url, QUrl::TolerantMode));
        acceptAnyTlsProtocolFor(target);
      },
      Qt::QueuedConnection);
}

QUrl XmlRpcClient::url() const { return client->url(); }

QVariant XmlRpcClient::call(const QString& method, const QVariantList& arguments, bool* ok) {
  const int token = nextCallToken();
  auto state = std::make_shared<CallState>();
  std::weak_ptr<CallState> weak = state;
  Functor completion = [weak, token](const QVariant& value, bool succeeded) {
    std::shared_ptr<CallState> live = weak.lock();
    if (!live) return;  // the call has returned; a late answer changes nothing
    if (succeeded) {
      live->result = value;
      live->loop.exit(token);
    } else {
      live->loop.exit(-token);
    }
  };

  QNetworkReply* reply =
      client->call(method, arguments, this, SLOT(response(QVariant&, QNetworkReply*)), this,
                   SLOT(fault(int, const QString&, QNetworkReply*)));
  if (reply != nullptr) reply->setProperty(kFunctorProperty, QVariant::fromValue(completion));

  const int exitCode = state->loop.exec(QEventLoop::WaitForMoreEvents);
  if (ok != nullptr) *ok = exitCode > 0 && exitCode == token;
  QVariant result = state->result;
  state.reset();
  return result;
}

void XmlRpcClient::response(QVariant& value, QNetworkReply* reply) {
  if (Functor completion = functorOf(reply)) completion(value, true);
}

void XmlRpcClient::fault(int code, const QString& text, QNetworkReply* reply) {
  qDebug() << "EEE:" << code << "-" << text;
  if (Functor completion = functorOf(reply)) completion(QVariant(text), false);
}

void XmlRpcClient::handleSslErrors(QNetworkReply* /*reply*/, const QList<QSslError>& errors) {
  QStringList texts;
  for (const QSslError& error : errors) texts.append(error.errorString());
  qDebug() << "SSL Error:" << texts;
}
