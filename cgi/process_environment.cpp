#include "cgi/process_environment.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QVariant>
#include <cstdio>

#include "cgi/answer_writer.h"
#include "cgi/date_time.h"
#include "cgi/qt_debug_output.h"
#include "cgi/request_report.h"
#include "common/cross_site.h"
#include "common/log_qt.h"
#include "common/process_log.h"

namespace {

const QString kContextPrefix = QStringLiteral("CONTEXT_PREFIX");
const QString kRequestScheme = QStringLiteral("REQUEST_SCHEME");
const QString kQueryString = QStringLiteral("QUERY_STRING");
const QString kContentLength = QStringLiteral("CONTENT_LENGTH");
const QString kContentType = QStringLiteral("CONTENT_TYPE");
const QString kAction = QStringLiteral("action");

void requestError(const QString& text) {
  RequestReport::instance().addError(kReportRequestError, text);
}

QString missingText(const QString& name) {
  return "Missing " + name + " CGI environment meta variable";
}

QString emptyText(const QString& name) {
  return name + " CGI environment meta variable is empty(contains no value)";
}

QString notContainsText(const QString& name) {
  return "QUERY_STRING CGI environment meta variable value not contains" + name + " parametr";
}

// Records the conversion error of a parameter; false when it does not
// convert.
bool checkConversion(const QString& name, const QString& text, int type) {
  if (convertsToParameterType(text, type)) return true;
  requestError("Can't convert value of " + name + " parametr to type: " +
               QString::fromLatin1(QMetaType::typeName(type)));
  return false;
}

bool checkRange(const QString& name, const QString& text, const ParameterSpec& spec) {
  // A bound of 0 switches the range test off (setposition's z, 0..100, is
  // therefore not tested).
  if (spec.min == 0 || spec.max == 0) return true;
  const int value = text.toInt();
  if (value >= spec.min && value <= spec.max) return true;
  requestError(QStringLiteral("Parametr value \"%1\" is out of range. Valid range:%2, %3. "
                              "Parametr value: %4")
                   .arg(name)
                   .arg(spec.min)
                   .arg(spec.max)
                   .arg(value));
  return false;
}

// Joins the lines of the body with their line ends (LF or CR LF) removed.
QByteArray joinLines(const QByteArray& bytes) {
  QByteArray joined;
  for (QByteArray line : bytes.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    joined += line;
  }
  return joined;
}

// Whether every string member is Unicode text: JSON escapes can name half
// of a surrogate pair, which no UTF-8 text holds.
bool holdsUnicodeStrings(const QJsonObject& object) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.value().isString() && !it.value().toString().isValidUtf16()) return false;
  }
  return true;
}

}  // namespace

bool convertsToParameterType(const QString& text, int type) {
  switch (type) {
    case QMetaType::Int: {
      // Qt's own conversion also takes blanks and line breaks around the
      // digits; the text travels on into addresses and SQL as received, so
      // only the digits themselves pass.
      static const QRegularExpression digits(QRegularExpression::anchoredPattern("[+-]?[0-9]+"));
      bool ok = false;
      text.toInt(&ok);
      return ok && digits.match(text).hasMatch();
    }
    case QMetaType::QString:
      return true;
    case QMetaType::QDateTime:
      return parseIsoDateTime(text).isValid();
    default: {
      QVariant value(text);
      return value.convert(type);
    }
  }
}

// ---- QueryParametrs

void QueryParametrs::addItem(const QString& name, const QString& value) {
  items_.append(Item(name, value));
}

void QueryParametrs::setItems(const QList<Item>& items) {
  items_.append(items);
}

void QueryParametrs::setBody(const QJsonObject& body) {
  body_ = body;
}

void QueryParametrs::setScheme(const QString& scheme) {
  scheme_ = scheme;
  hasScheme_ = true;
}

QMap<QString, QString> QueryParametrs::parameters() const {
  QMap<QString, QString> map;
  for (const Item& item : items_) map[item.first] = item.second;
  for (auto it = body_.constBegin(); it != body_.constEnd(); ++it) {
    const QString value = it.value().isString() ? it.value().toString() : QString();
    logStream(vr_util::Log::Debug, "Add ", it.key(), " = ", value);
    map[it.key()] = value;
  }
  // A query item or body member of the same name overrides the scheme (a
  // client behind a TLS-terminating proxy asks for https links), but only
  // with "http" or "https": any other value leaves the checked scheme.
  if (hasScheme_) {
    const QString requested = map.value(kRequestScheme);
    if (requested != QLatin1String("http") && requested != QLatin1String("https")) {
      map[kRequestScheme] = scheme_;
    }
  }
  return map;
}

// ---- ProcessEnvironment

const QStringList& ProcessEnvironment::loggedVariables() {
  static const QStringList names{kContextPrefix, QStringLiteral("REQUEST_METHOD"), kRequestScheme,
                                 kQueryString, kContentLength};
  return names;
}

ProcessEnvironment::ProcessEnvironment(const QProcessEnvironment& environment)
    : environment_(environment) {
  gateDebug() << "All variables";
  for (const QString& name : loggedVariables()) {
    if (!environment_.contains(name)) continue;
    const QString value = environment_.value(name);
    RequestReport::instance().addInfo(kReportRequestError, name + value);
    gateDebug() << name << "=" << value;
  }
}

QString ProcessEnvironment::contextPrefix() const {
  return environment_.value(kContextPrefix);
}

void ProcessEnvironment::checkRoute(const QStringList& routes) {
  if (!environment_.contains(kContextPrefix)) {
    requestError("Missing CONTEXT_PREFIX CGI environment value");
    return;
  }
  if (!routes.contains(contextPrefix(), Qt::CaseSensitive))
    requestError("Can't find request route in config valid routes");
}

void ProcessEnvironment::checkScheme() {
  if (!environment_.contains(kRequestScheme)) {
    requestError(missingText(kRequestScheme));
    return;
  }
  const QString scheme = environment_.value(kRequestScheme);
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    requestError("Unknown request scheme. Waitng for {http, https}. Gots:{" + scheme + "}");
    return;
  }
  requestParameters_.addItem(kRequestScheme, scheme);
  requestParameters_.setScheme(scheme);
}

void ProcessEnvironment::checkVariable(const QString& name, const QString& required) {
  if (!environment_.contains(name)) {
    requestError(missingText(name));
    return;
  }
  const QString value = environment_.value(name);
  if (value.isEmpty()) {
    requestError(emptyText(name));
    return;
  }
  if (value != required) {
    requestError(name + " CGI environment meta variable contains wrong value. Expecting:" +
                 required + " got:" + value);
  }
}

bool ProcessEnvironment::decodeQuery() {
  if (!environment_.contains(kQueryString)) {
    requestError(missingText(kQueryString));
    return false;
  }
  const QString query = environment_.value(kQueryString);
  if (query.isEmpty()) {
    requestError(emptyText(kQueryString));
    return false;
  }
  // QUrlQuery leaves "+" alone, so an offset such as +03:00 survives.
  const QList<QueryParametrs::Item> items = QUrlQuery(query).queryItems(QUrl::FullyDecoded);
  if (items.isEmpty()) {
    requestError("Invalid QUERY_STRING CGI environment meta variable value");
    return false;
  }
  requestParameters_.setItems(items);
  return true;
}

void ProcessEnvironment::checkQuery(const ParameterTable& table) {
  if (!decodeQuery()) return;
  const QMap<QString, QString> parameters = requestParameters_.parameters();
  for (auto it = table.cbegin(); it != table.cend(); ++it) {
    const QString& name = it.key();
    if (!parameters.contains(name)) {
      if (it.value().optional) continue;
      requestError(notContainsText(name));
      return;
    }
    if (!checkConversion(name, parameters.value(name), it.value().type)) return;
  }
}

void ProcessEnvironment::checkAction(const ActionTable& actions) {
  if (!decodeQuery()) return;
  const QMap<QString, QString> parameters = requestParameters_.parameters();
  const QString action = parameters.value(kAction);
  const auto match = parameters.contains(kAction) ? actions.constFind(action) : actions.cend();
  if (match == actions.cend()) {
    requestError("Not recognized QUERY_STRING CGI environment meta variable \"action\" value:" +
                 action +
                 "Valid QUERY_STRING CGI environment meta variable \"action\" values:"
                 " degreesmove2, setposition, getposition");
    return;
  }
  // Every parameter of an action is required, whatever its flag says.
  for (auto it = match.value().cbegin(); it != match.value().cend(); ++it) {
    const QString& name = it.key();
    if (!parameters.contains(name)) {
      requestError(notContainsText(name));
      return;
    }
    const QString text = parameters.value(name);
    if (!checkConversion(name, text, it.value().type)) return;
    if (!checkRange(name, text, it.value())) return;
  }
}

void ProcessEnvironment::checkContentType() {
  if (!environment_.contains(kContentType)) {
    requestError(missingText(kContentType));
    return;
  }
  // "application/json" read as a media type (RFC 9110, 8.3.1): type and
  // subtype in any case, parameters after ";" with optional blanks around
  // it (empty ones too), and no parameter but a UTF-8 charset ("utf-8" or
  // "utf8", any case, bare or quoted). A type a browser page may send to
  // another site without asking first (text/plain, a form) never passes.
  static const QRegularExpression json(
      QRegularExpression::anchoredPattern(
          QStringLiteral("[ \\t]*application/json[ \\t]*"
                         "(?:;[ \\t]*(?:charset=(?:utf-?8|\"utf-?8\")[ \\t]*)?)*")),
      QRegularExpression::CaseInsensitiveOption);
  const QString type = environment_.value(kContentType);
  const bool accepted = json.match(type).hasMatch();
  if (!accepted) {
    requestError(kContentType +
                 " CGI environment meta variable contains wrong value. "
                 "Expecting:application/json got:" +
                 type);
  }
}

void ProcessEnvironment::checkSameSite() {
  const QString fetchSite = environment_.value(QStringLiteral("HTTP_SEC_FETCH_SITE"));
  const QString origin = environment_.value(QStringLiteral("HTTP_ORIGIN"));
  const QString host = environment_.value(QStringLiteral("HTTP_HOST"));
  // The web server joins the copies of a header into one variable; an
  // empty header is a variable with the empty text.
  cross_site::RequestMarks marks;
  if (environment_.contains(QStringLiteral("HTTP_ORIGIN"))) {
    marks.origins.push_back(origin.toStdString());
  }
  if (environment_.contains(QStringLiteral("HTTP_SEC_FETCH_SITE"))) {
    marks.fetchSites.push_back(fetchSite.toStdString());
  }
  marks.host = host.toStdString();
  if (!cross_site::isFromAnotherSite(marks)) return;
  // The text goes to the log, and the answer is 403.
  requestError("Cross-site request refused: Origin:" + origin + " Sec-Fetch-Site:" + fetchSite +
               " Host:" + host);
  setAnswerStatus(403, "Forbidden");
}

void ProcessEnvironment::readBody() {
  QFile input;
  // When standard input cannot be opened, nothing is read and the body
  // counts as empty.
  input.open(stdin, QIODevice::ReadOnly);
  readBody(input);
}

void ProcessEnvironment::readBody(QIODevice& input) {
  if (!environment_.contains(kContentLength)) {
    requestError(missingText(kContentLength));
    return;
  }
  const QString length = environment_.value(kContentLength);
  if (length.isEmpty()) {
    requestError(emptyText(kContentLength));
    return;
  }
  // The length is only a presence test: letters read as 0 as well.
  if (length.toLongLong() == 0) {
    requestError("CONTENT_LENGTH CGI environment meta variable contains zero value");
    return;
  }
  const QByteArray bytes = joinLines(input.isReadable() ? input.readAll() : QByteArray());
  if (bytes.isEmpty()) {
    requestError("Request content is empty");
    return;
  }
  // Narrow text is UTF-8 here, whatever locale the web server gives us.
  // Decoding replaces what is not UTF-8, and the replaced text would reach
  // the back ends as a text the client never sent: such a body is refused.
  const QString text = QString::fromUtf8(bytes);
  logStream(vr_util::Log::Debug, "Input JSON: ", text);
  if (text.toUtf8() != bytes) {
    requestError("Request content is not UTF-8 text");
    return;
  }
  const QJsonDocument document = QJsonDocument::fromJson(bytes);
  if (document.isEmpty()) {
    requestError("Error during parcing json QJsonDocument is empty");
  } else if (!document.isObject()) {
    requestError("Error during parcing json waiting object");
  } else if (document.object().isEmpty()) {
    requestError("Error during parcing json QJsonObject is empty");
  } else if (!holdsUnicodeStrings(document.object())) {
    requestError("Request content is not UTF-8 text");
  } else {
    requestParameters_.setBody(document.object());
  }
}

bool checkRequest(ProcessEnvironment& environment, const RouteMap& routes, QIODevice* body) {
  const RequestReport& report = RequestReport::instance();
  environment.checkRoute(routes.keys());
  environment.checkScheme();
  if (report.hasError()) return false;

  const RouteSpec spec = routes.value(environment.contextPrefix());
  if (spec.sameSiteOnly) {
    environment.checkSameSite();
    if (report.hasError()) return false;
  }
  for (auto it = spec.condition.cbegin(); it != spec.condition.cend(); ++it) {
    environment.checkVariable(it.key(), it.value());
    if (report.hasError()) return false;
  }
  if (spec.hasQuery && !spec.query.isEmpty()) environment.checkQuery(spec.query);
  if (spec.hasQuery && !spec.actions.isEmpty()) environment.checkAction(spec.actions);
  if (report.hasError()) return false;

  if (spec.hasBody) {
    environment.checkContentType();
    if (report.hasError()) return false;
    if (body != nullptr) environment.readBody(*body);
    else environment.readBody();
  }
  return !report.hasError();
}
