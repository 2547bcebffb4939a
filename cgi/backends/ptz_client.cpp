/*
 * Runs PTZ actions named by text against a JSON-RPC service over HTTPS. Options come from registry
 * values, with fallbacks for the address, port and certificate paths. The constructor turns them
 * into one HTTP client whose TLS configuration verifies the service against the configured
 * authorities and presents a client certificate when one loads. execute looks an action up in a
 * table of member functions; each sends one request through call and judges the service's "result"
 * member in outcome. Every failure adds an error to the RequestReport singleton.
 */
#include "cgi/backends/ptz_client.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QSslSocket>

#include "cgi/backends/json_rpc_client.h"
#include "cgi/connection_settings.h"
#include "cgi/request_report.h"
#include "common/process_log.h"
#include "platform/registry_settings.h"

const QString PtzClientOptions::kDefaultAddress = QStringLiteral("127.0.0.1");
const QString PtzClientOptions::kDefaultCertificateBase = QStringLiteral("/etc/velmo/ptz/velmo");
const QString PtzClientOptions::kDefaultCaFile = QStringLiteral("/etc/velmo/ptz/ca.crt");

namespace {

// The value's text, matched without case as the registry does; fallback
// when it is missing or empty.
QString settingOr(const QSettings* settings, const char* name, const QString& fallback) {
  if (!settings) return fallback;
  const QString value =
      settings->value(platform::registryValueName(*settings, QString::fromLatin1(name)))
          .toString()
          .trimmed();
  // The value is trimmed first, so whitespace-only text also falls back.
  return value.isEmpty() ? fallback : value;
}

// A TCP port from the value; fallback when it is missing or no port.
int portSettingOr(const QSettings* settings, const char* name, int fallback) {
  if (!settings) return fallback;
  bool ok = false;
  const qlonglong port =
      settings->value(platform::registryValueName(*settings, QString::fromLatin1(name)))
          .toLongLong(&ok);
  // Non-numeric text, 0, negatives and values above 65535 all give the fallback; for example,
  // "70000" gives kPort.
  return ok && port > 0 && port <= 65535 ? static_cast<int>(port) : fallback;
}

QList<QSslCertificate> certificatesIn(const QString& path) {
  // FixedString takes the path literally, without wildcard expansion. Every PEM certificate in the
  // file is returned, and the list is empty when the file cannot be read.
  return QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
}

// The client certificate when its files can be read; the service's
// certificate is always checked against the configured authorities, so an
// unreadable CA file makes every call fail instead of trusting anybody.
QSslConfiguration sslConfigurationFor(const PtzClientOptions& options) {
  QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
  QList<QSslCertificate> chain;
  QSslKey key;
  // When loading fails, no client certificate from the options is set, and the protocol stays at
  // the default configuration's setting.
  if (PTZController::loadCertificates(options.certificateBase, chain, key)) {
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setProtocol(QSsl::AnyProtocol);
  }
  const QList<QSslCertificate> authorities = certificatesIn(options.caFile);
  if (authorities.isEmpty()) {
    logWarning("No CA certificate for the PTZ service in %s",
               options.caFile.toLocal8Bit().constData());
  }
  configuration.setCaCertificates(authorities);
  configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
  return configuration;
}

}  // namespace

QUrl PtzClientOptions::endpointFor(const QString& host, int port) {
  QUrl url;
  url.setScheme(QStringLiteral("https"));
  url.setHost(host);
  url.setPort(port);
  return url;
}

PtzClientOptions PtzClientOptions::fromSettings(platform::RegistryStore& store) {
  // The helpers accept a null settings pointer and then return their fallbacks.
  const std::unique_ptr<QSettings> settings = platform::openRegistrySettings(
      VireoConnectionSettings::kKeyPath, platform::RegView::k64, store);
  PtzClientOptions options;
  options.endpoint = endpointFor(settingOr(settings.get(), "PTZServiceAddress", kDefaultAddress),
                                 portSettingOr(settings.get(), "PTZServicePort", kPort));
  options.certificateBase =
      settingOr(settings.get(), "PTZClientCertificateBase", kDefaultCertificateBase);
  options.caFile = settingOr(settings.get(), "PTZServiceCAFile", kDefaultCaFile);
  return options;
}

PTZController::PTZController(QObject* parent)
    : PTZController(PtzClientOptions::fromSettings(), parent) {}

PTZController::PTZController(const PtzClientOptions& options, QObject* parent)
    : QObject(parent),
      client_(std::make_shared<JsonRpcHttpClient>(options.endpoint)),
      timeoutMs_(options.timeoutMs) {
  client_->setSslConfiguration(sslConfigurationFor(options));
  // execute matches these keys exactly, case included.
  actions_.insert(QStringLiteral("degreesmove2"), &PTZController::moveDegrees);
  actions_.insert(QStringLiteral("setposition"), &PTZController::setPosition);
  actions_.insert(QStringLiteral("getposition"), &PTZController::getPozition);
}

PTZController::~PTZController() = default;

QSslConfiguration PTZController::sslConfiguration() const { return client_->sslConfiguration(); }

bool PTZController::loadCertificates(const QString& basePath, QList<QSslCertificate>& chain,
                                     QSslKey& key) {
  // Returns false, leaving chain and key unchanged, when base + ".crt" holds no certificate or
  // base + ".prkey" cannot be opened or is empty. The key is read as an RSA private key in PEM.
  const QList<QSslCertificate> certificates = certificatesIn(basePath + QStringLiteral(".crt"));
  if (certificates.isEmpty()) return false;
  QFile keyFile(basePath + QStringLiteral(".prkey"));
  if (!keyFile.open(QIODevice::ReadOnly)) return false;
  const QByteArray keyBytes = keyFile.readAll();
  if (keyBytes.isEmpty()) return false;
  chain = certificates;
  key = QSslKey(keyBytes, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
  return true;
}

QJsonObject PTZController::execute(const QString& action, const QVariantList& arguments) {
  const auto entry = actions_.constFind(action);
  if (entry == actions_.constEnd()) {
    RequestReport::instance().addError(
        kReportPtzError,
        QStringLiteral("Unknown action type: ") + action +
            QStringLiteral(". Valid types: degreesmove2, setposition, getposition"));
    return QJsonObject();
  }
  return (this->*entry.value())(arguments);
}

QJsonObject PTZController::moveDegrees(const QVariantList& arguments) {
  const QString method = QStringLiteral("VRLPTZService.MoveDegrees");
  QJsonObject result;
  if (!call("moveDegrees", method, arguments, &result)) return QJsonObject();
  return outcome(method, result, QJsonObject());
}

QJsonObject PTZController::setPosition(const QVariantList& arguments) {
  const QString method = QStringLiteral("VRLPTZService.SetPosition");
  QJsonObject result;
  if (!call("setPosition", method, arguments, &result)) return QJsonObject();
  return outcome(method, result, QJsonObject());
}

QJsonObject PTZController::getPozition(const QVariantList& arguments) {
  const QString method = QStringLiteral("VRLPTZService.GetPosition");
  QJsonObject result;
  if (!call("getPozition", method, arguments, &result)) return QJsonObject();
  // Only getPozition returns the service's result on "ok"; the other two actions return an empty
  // object on success.
  return outcome(method, result, result);
}

bool PTZController::call(const char* operation, const QString& method,
                         const QVariantList& arguments, QJsonObject* result) {
  const JsonRpcMessage request =
      JsonRpcMessage::createRequest(method, QJsonArray::fromVariantList(arguments));
  // Any reply that is not an error response counts as success; a result that is not an object
  // becomes an empty object.
  const JsonRpcMessage reply = client_->sendMessageBlocking(request, timeoutMs_);
  if (reply.type() == JsonRpcMessage::Error) {
    RequestReport& report = RequestReport::instance();
    report.addError(
        kReportPtzError,
        QString::fromLatin1(operation) +
            QStringLiteral(" failed while QJsonRpcHttpClient::sendMessageBlocking perfomed."));
    // The description is the one the client puts in the data of its own errors; a service error
    // without that member gives an empty description.
    report.addError(
        kReportPtzError,
        QStringLiteral("Error message: ") + reply.errorMessage() +
            QStringLiteral(". Description:") +
            reply.errorData().toObject().value(QStringLiteral("description")).toString());
    qDebug() << reply.errorData();
    return false;
  }
  *result = reply.result().toObject();
  return true;
}

QJsonObject PTZController::outcome(const QString& method, const QJsonObject& result,
                                   const QJsonObject& okAnswer) {
  // For example, {"result":"error","reason":"busy"} adds "Error message: busy". A missing "result"
  // member gives an empty said, which falls to the unexpected-answer branch.
  const QString said = result.value(QStringLiteral("result")).toString();
  const QString reason =
      QStringLiteral("Error message: ") + result.value(QStringLiteral("reason")).toString();
  RequestReport& report = RequestReport::instance();
  if (said == QLatin1String("ok")) return okAnswer;
  if (said == QLatin1String("error")) {
    report.addError(kReportPtzError, reason);
  } else if (said == QLatin1String("notSupported")) {
    // Not done is not success: the route must not answer "Success": true.
    report.addError(kReportValueNotSupported, reason);
  } else {
    report.addError(kReportPtzError, QStringLiteral("Error message: unexpected answer of ") +
                                         method + QStringLiteral(": result \"") + said +
                                         QLatin1Char('"'));
    return QJsonObject();
  }
  // For "error" and "notSupported", the service's object is still returned after the report entry.
  return result;
}
