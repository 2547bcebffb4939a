// The CGI request: the variables the web server sets, the query and the JSON
// body, and the checks that hold them against the route's RouteSpec.
//
// No check returns a result: every failure is an error of kind 1 ("Request
// error") in the RequestReport, and the request cycle asks hasError between
// the steps. A check that records an error stops its own work there; what it
// gathered so far is kept. Nothing here throws or writes the answer.
//
// Variables read: CONTEXT_PREFIX (the route), REQUEST_SCHEME ("http" or
// "https"), QUERY_STRING, CONTENT_LENGTH (presence and non-zero value only),
// CONTENT_TYPE, the headers HTTP_ORIGIN, HTTP_SEC_FETCH_SITE and HTTP_HOST
// (routes that change anything) and the variables of the route's condition
// (REQUEST_METHOD). Names are case-sensitive.
//
// Thread-safety: none; the request's main thread only.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include "cgi/route_table.h"

class QIODevice;

// The request's parameters: the query items, the body and the scheme, merged
// for the route handlers.
class QueryParametrs {
 public:
  using Item = QPair<QString, QString>;

  QueryParametrs() = default;
  QueryParametrs(const QueryParametrs&) = delete;
  QueryParametrs& operator=(const QueryParametrs&) = delete;

  void addItem(const QString& name, const QString& value);
  // Appends every pair, in order.
  void setItems(const QList<Item>& items);
  void setBody(const QJsonObject& body);
  // The checked request scheme: the REQUEST_SCHEME entry of parameters()
  // unless the query or the body carry "http" or "https" under that name.
  void setScheme(const QString& scheme);

  // A new map from name to text: the items in order (a later item of a name
  // replaces an earlier one), then the body's members in key order (a member
  // replaces an item; non-string members give the empty text); the
  // REQUEST_SCHEME entry is the checked scheme unless the items or the body
  // gave "http" or "https" for it. Logs each body member at DEBUG.
  QMap<QString, QString> parameters() const;

  const QList<Item>& items() const { return items_; }
  const QJsonObject& body() const { return body_; }

 private:
  QList<Item> items_;
  QJsonObject body_;
  QString scheme_;
  bool hasScheme_ = false;
};

class ProcessEnvironment {
 public:
  // The variables the routes use (those set) go to Qt's debug output and, as
  // info of kind 1, to the request report: they are the "Error environment"
  // of a failed request. The rest of the environment (cookies,
  // authorization, ...) is not copied anywhere.
  explicit ProcessEnvironment(const QProcessEnvironment& environment);
  ProcessEnvironment(const ProcessEnvironment&) = delete;
  ProcessEnvironment& operator=(const ProcessEnvironment&) = delete;

  // The variables written to the debug output and the report, in this order.
  static const QStringList& loggedVariables();

  const QProcessEnvironment& environment() const { return environment_; }
  // CONTEXT_PREFIX, or the empty text.
  QString contextPrefix() const;
  // Lives as long as this object.
  QueryParametrs* requestParameters() { return &requestParameters_; }

  // CONTEXT_PREFIX is set and names one of routes exactly.
  void checkRoute(const QStringList& routes);
  // REQUEST_SCHEME is "http" or "https" exactly; it then becomes the
  // REQUEST_SCHEME parameter.
  void checkScheme();
  // The variable is set, not empty and equals required exactly.
  void checkVariable(const QString& name, const QString& required);
  // Decodes QUERY_STRING; every required parameter of the table is present
  // and every present one converts to its type. Ranges are not tested.
  void checkQuery(const ParameterTable& table);
  // Decodes QUERY_STRING; the "action" item names an action of the table,
  // whose parameters are all present, convert, and lie in their range when
  // both bounds are non-zero.
  void checkAction(const ActionTable& actions);
  // CONTENT_TYPE is the media type application/json (type and subtype in
  // any case, blanks around ";", empty parameters), with no parameter but a
  // charset of utf-8 or utf8 (any case, bare or quoted): the one type a web
  // page of another site cannot send without the browser asking this server
  // first.
  void checkContentType();
  // Refuses a request a browser made for a page of another site, by the
  // rule of common/cross_site.h: a Sec-Fetch-Site (HTTP_SEC_FETCH_SITE) other
  // than "same-origin" or "none", or an Origin (HTTP_ORIGIN) that is not the
  // Host's (HTTP_HOST) own; a variable set to the empty text counts as the
  // header sent empty. The error goes to the report, and the answer's
  // status becomes 403. A request with neither header (curl, the desktop
  // tools, and what a browser sends without them: docs/web_server.md)
  // passes.
  void checkSameSite();
  // CONTENT_LENGTH is set and non-zero; standard input (or `input`) holds a
  // JSON object with at least one member, which becomes the body. The body
  // is read to its end, whatever CONTENT_LENGTH says.
  void readBody();
  void readBody(QIODevice& input);

 private:
  bool decodeQuery();

  QProcessEnvironment environment_;
  QueryParametrs requestParameters_;
};

// Holds the request against the route table, in the request cycle's order:
// the route and the scheme (both always); then, when neither failed, the
// same-site check of a route that changes anything; the route's condition
// variables in name order (stopping at the first error), its query and
// action tables (each when the route takes a query and the table is not
// empty) and, when still clean and the route takes one, the content type
// and the body from `body` (standard input when null). True when the
// request report holds no error afterwards.
bool checkRequest(ProcessEnvironment& environment, const RouteMap& routes,
                  QIODevice* body = nullptr);

// Whether the text of a parameter converts to the type id of a
// ParameterSpec: Int is an optionally signed run of ASCII digits in the
// 32-bit range; QString always; QDateTime a whole text that
// parseIsoDateTime accepts.
bool convertsToParameterType(const QString& text, int type);
