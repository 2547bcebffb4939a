// The route table: for each of WebCgiGate's routes, what a valid request
// looks like (required CGI variables, query parameters or actions with their
// parameters, a JSON body). The request checks hold each request against its
// RouteSpec; which handler serves a route is the request cycle's own map.
//
// Tables are ordered maps: the checks walk them in ascending key order.
#pragma once

#include <QMap>
#include <QMetaType>
#include <QString>

// The rule for one parameter. `type` is the Qt variant type id the text must
// convert to: QMetaType::Int (2), QMetaType::QString (10) or
// QMetaType::QDateTime (16). `min` and `max` are inclusive; both 0 means no
// range.
struct ParameterSpec {
  int type = QMetaType::QString;
  int min = 0;
  int max = 0;
  bool optional = false;
};

using ParameterTable = QMap<QString, ParameterSpec>;   // parameter name -> rule
using ActionTable = QMap<QString, ParameterTable>;     // action name -> parameters
using RouteCondition = QMap<QString, QString>;         // CGI variable -> required value

struct RouteSpec {
  RouteCondition condition;
  ParameterTable query;
  ActionTable actions;
  bool hasQuery = false;  // check `query` and `actions` (each when not empty)
  bool hasBody = false;   // read a JSON object from standard input
  bool sameSiteOnly = false;  // changes something: refuse cross-site requests
};

using RouteMap = QMap<QString, RouteSpec>;  // route text -> spec

// The constant tables, built once.
const RouteCondition& getCondition();     // REQUEST_METHOD = "GET"
const RouteCondition& postCondition();    // REQUEST_METHOD = "POST"
const RouteCondition& deleteCondition();  // REQUEST_METHOD = "DELETE"
const ParameterTable& cameraParameters();
const ParameterTable& archiveUrlParameters();
const ParameterTable& archiveTaskParameters();
const ParameterTable& archiveParameters();
const ParameterTable& archiveIdParameters();
const ParameterTable& archiveRecordParameters();
const ActionTable& ptzActions();

// Registration: look the route up (inserting an empty spec) and set only the
// fields named. Each returns true.
// condition, query, hasQuery = true, hasBody = false; actions kept.
bool addQueryRoute(RouteMap& routes, const QString& route, const RouteCondition& condition,
                   const ParameterTable& table);
// condition, actions, hasQuery = true, hasBody = false; query kept.
bool addActionRoute(RouteMap& routes, const QString& route, const RouteCondition& condition,
                    const ActionTable& actions);
// condition, hasQuery = false, hasBody = body; query and actions kept.
bool addRoute(RouteMap& routes, const QString& route, RouteCondition condition, bool body);

// The fifteen registrations of WebCgiGate, in their fixed order; the
// routes that change anything (/createarchivetask, /removearchive,
// /execute) are marked sameSiteOnly.
void registerRoutes(RouteMap& routes);
