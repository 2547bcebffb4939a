// PTZController: one "/execute" action as one JSON-RPC 2.0 call to the PTZ
// service over HTTPS.
//
// Actions and the service's methods:
//   "degreesmove2" -> VRLPTZService.MoveDegrees  (moveDegrees)
//   "setposition"  -> VRLPTZService.SetPosition  (setPosition)
//   "getposition"  -> VRLPTZService.GetPosition  (getPozition)
// The arguments (camera id, then x, y, z) travel as the positional params.
//
// TLS: the service's certificate must chain to the CA certificates of the
// configured file, and its name must match the endpoint's host; anything
// else fails the call. The client certificate and its key (PEM, PKCS#1 RSA
// key without pass phrase) are files named by the settings; when they
// cannot be read the calls go out without a client certificate. Nothing of
// this is compiled into the program (docs/ptz_certificates.md).
//
// Outcomes (R: the service's "result" object; s: R's member "result"):
//   s "ok"            getPozition answers R, the moves an empty object
//   s "error"         error of kind 4 "Error message: " + R's "reason"
//   s "notSupported"  error of kind 0 "Error message: " + R's "reason"
//   any other s       error of kind 4 naming the method and s
//   error reply, transport or TLS failure, time-out: two errors of kind 4
// A call that recorded an error answers R or an empty object; the route
// answers the error instead.
//
// REQUIRES: a QCoreApplication; the process's request report.
// Thread-safety: the creating thread only.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <memory>

#include "platform/registry.h"

class JsonRpcHttpClient;

// Where the PTZ service is and what proves both sides.
struct PtzClientOptions {
  static constexpr int kPort = 8123;
  static constexpr int kTimeoutMs = 30000;
  static const QString kDefaultAddress;          // "127.0.0.1"
  static const QString kDefaultCertificateBase;  // "/etc/velmo/ptz/velmo"
  static const QString kDefaultCaFile;           // "/etc/velmo/ptz/ca.crt"

  QUrl endpoint;            // https://host:port (8123 unless set), no path
  QString certificateBase;  // client certificate base + ".crt", its key base + ".prkey"
  QString caFile;           // PEM certificates the service's certificate must chain to
  int timeoutMs = kTimeoutMs;

  // "https://" + host + ":" + port.
  static QUrl endpointFor(const QString& host, int port = kPort);
  // From the settings key (HKLM\SOFTWARE\WOW6432Node\VELMO\KMTR, 64-bit
  // view): PTZServiceAddress, PTZServicePort (a DWORD in 1..65535),
  // PTZClientCertificateBase, PTZServiceCAFile, each with its default when
  // missing, empty or out of range.
  static PtzClientOptions fromSettings(
      platform::RegistryStore& store = platform::RegistryStore::instance());
};

class PTZController : public QObject {
  Q_OBJECT

 public:
  // Options from the settings key.
  explicit PTZController(QObject* parent = nullptr);
  explicit PTZController(const PtzClientOptions& options, QObject* parent = nullptr);
  ~PTZController() override;

  // Runs the action's operation; an action not in the table (exact case)
  // records "Unknown action type: ..." (kind 4), sends nothing and answers
  // an empty object.
  QJsonObject execute(const QString& action, const QVariantList& arguments);

  QJsonObject moveDegrees(const QVariantList& arguments);
  QJsonObject setPosition(const QVariantList& arguments);
  QJsonObject getPozition(const QVariantList& arguments);

  // Reads every PEM certificate of basePath + ".crt" and the bytes of
  // basePath + ".prkey" (a PEM RSA key, not validated). False, with chain
  // and key untouched, when there is no certificate or no key byte.
  static bool loadCertificates(const QString& basePath, QList<QSslCertificate>& chain,
                               QSslKey& key);

  // The TLS configuration the calls use.
  QSslConfiguration sslConfiguration() const;

 private:
  using Operation = QJsonObject (PTZController::*)(const QVariantList&);

  // The service's result object R; false when the call failed (recorded).
  bool call(const char* operation, const QString& method, const QVariantList& arguments,
            QJsonObject* result);
  // Records what R's "result" says; answers R, or okAnswer for "ok".
  QJsonObject outcome(const QString& method, const QJsonObject& result,
                      const QJsonObject& okAnswer);

  std::shared_ptr<JsonRpcHttpClient> client_;
  QMap<QString, Operation> actions_;
  int timeoutMs_;
};
