/*
 * Fills a RouteMap from route text to RouteSpec: each spec gets a REQUEST_METHOD condition and
 * either a query parameter table, a PTZ action table whose action name selects a parameter table,
 * or no query with an optional body. Conditions and tables are function-local statics built once
 * and copied into the specs. registerRoutes adds all fifteen routes, then marks three of them
 * same-site only. Each add function writes through operator[], so a second call for a route keeps
 * any fields that call does not set.
 */
#include "cgi/route_table.h"

#include <initializer_list>
#include <utility>

#include "cgi/route_names.h"

namespace {

const QString kRequestMethod = QStringLiteral("REQUEST_METHOD");

// The last field is the optional flag, as dateTimeParameter's argument shows; integer and string
// parameters here are always required.
ParameterSpec intParameter(int min = 0, int max = 0) {
  return ParameterSpec{QMetaType::Int, min, max, false};
}

ParameterSpec stringParameter() {
  return ParameterSpec{QMetaType::QString, 0, 0, false};
}

ParameterSpec dateTimeParameter(bool optional = false) {
  return ParameterSpec{QMetaType::QDateTime, 0, 0, optional};
}

// A later pair of the same name replaces the earlier one, as map insertion
// does; the checks walk the result in key order, not in list order.
ParameterTable table(std::initializer_list<std::pair<QString, ParameterSpec>> pairs) {
  ParameterTable result;
  for (const auto& pair : pairs) result.insert(pair.first, pair.second);
  return result;
}

}  // namespace

const RouteCondition& getCondition() {
  // A single pair: REQUEST_METHOD with the value "GET".
  static const RouteCondition condition{{kRequestMethod, QStringLiteral("GET")}};
  return condition;
}

const RouteCondition& postCondition() {
  static const RouteCondition condition{{kRequestMethod, QStringLiteral("POST")}};
  return condition;
}

const RouteCondition& deleteCondition() {
  static const RouteCondition condition{{kRequestMethod, QStringLiteral("DELETE")}};
  return condition;
}

const ParameterTable& cameraParameters() {
  static const ParameterTable parameters = table({{"cameraid", intParameter()}});
  return parameters;
}

// Only cameraid is required; both times may be left out.
const ParameterTable& archiveUrlParameters() {
  static const ParameterTable parameters = table({{"cameraid", intParameter()},
                                                  {"fromdatetime", dateTimeParameter(true)},
                                                  {"todatetime", dateTimeParameter(true)}});
  return parameters;
}

const ParameterTable& archiveTaskParameters() {
  static const ParameterTable parameters = table({{"archivetaskid", stringParameter()}});
  return parameters;
}

// Unlike archiveUrlParameters, begin and end are both required.
const ParameterTable& archiveParameters() {
  static const ParameterTable parameters = table(
      {{"id", intParameter()}, {"begin", dateTimeParameter()}, {"end", dateTimeParameter()}});
  return parameters;
}

const ParameterTable& archiveIdParameters() {
  static const ParameterTable parameters = table({{"id", intParameter()}});
  return parameters;
}

const ParameterTable& archiveRecordParameters() {
  static const ParameterTable parameters =
      table({{"id", intParameter()}, {"time", dateTimeParameter()}});
  return parameters;
}

// Built once by the lambda. Each action name keys its own table: degreesmove2 takes x and y in -7
// to 7 and z in -1 to 1, setposition takes x and y in -180 to 180 and z in 0 to 100, getposition
// only cameraid.
const ActionTable& ptzActions() {
  static const ActionTable actions = [] {
    ActionTable result;
    result.insert("degreesmove2", table({{"cameraid", intParameter()},
                                         {"x", intParameter(-7, 7)},
                                         {"y", intParameter(-7, 7)},
                                         {"z", intParameter(-1, 1)}}));
    result.insert("setposition", table({{"cameraid", intParameter()},
                                        {"x", intParameter(-180, 180)},
                                        {"y", intParameter(-180, 180)},
                                        {"z", intParameter(0, 100)}}));
    result.insert("getposition", table({{"cameraid", intParameter()}}));
    return result;
  }();
  return actions;
}

// Always returns true; a query route never has a body.
bool addQueryRoute(RouteMap& routes, const QString& route, const RouteCondition& condition,
                   const ParameterTable& table) {
  RouteSpec& spec = routes[route];
  spec.condition = condition;
  spec.query = table;
  spec.hasQuery = true;
  spec.hasBody = false;
  return true;
}

// Sets hasQuery but leaves spec.query untouched, so the parameters come from the action table.
bool addActionRoute(RouteMap& routes, const QString& route, const RouteCondition& condition,
                    const ActionTable& actions) {
  RouteSpec& spec = routes[route];
  spec.condition = condition;
  spec.actions = actions;
  spec.hasQuery = true;
  spec.hasBody = false;
  return true;
}

// Takes the condition by value and moves it in; query and actions are left as they were.
bool addRoute(RouteMap& routes, const QString& route, RouteCondition condition, bool body) {
  RouteSpec& spec = routes[route];
  spec.condition = std::move(condition);
  spec.hasQuery = false;
  spec.hasBody = body;
  return true;
}

// /removearchive reuses the archivetaskid table with a DELETE condition.
void registerRoutes(RouteMap& routes) {
  addRoute(routes, kGetDeviceInfoRoute, getCondition(), false);
  addRoute(routes, kMultiInfoRoute, getCondition(), false);
  addQueryRoute(routes, kArchiveRangesRoute, getCondition(), cameraParameters());
  addQueryRoute(routes, kLiveUrlRoute, getCondition(), cameraParameters());
  addQueryRoute(routes, kArchiveUrlRoute, getCondition(), archiveUrlParameters());
  addRoute(routes, kCamerasRoute, getCondition(), false);
  addRoute(routes, kCreateArchiveTaskRoute, postCondition(), true);
  addQueryRoute(routes, kArchiveTaskStatusRoute, getCondition(), archiveTaskParameters());
  addQueryRoute(routes, kRemoveArchiveRoute, deleteCondition(), archiveTaskParameters());
  addActionRoute(routes, kExecuteRoute, getCondition(), ptzActions());
  addQueryRoute(routes, kApiGetArchiveRoute, getCondition(), archiveParameters());
  addQueryRoute(routes, kApiGetArchiveExRoute, getCondition(), archiveParameters());
  addQueryRoute(routes, kApiArchiveRecordRoute, getCondition(), archiveRecordParameters());
  addRoute(routes, kApiGetCamerasRoute, getCondition(), false);
  addQueryRoute(routes, kApiArchiveRangeRoute, getCondition(), archiveIdParameters());
  // Basic authentication goes with every request the browser makes, also
  // for a page of another site: these routes act only for the server's own.
  for (const char* route : {kCreateArchiveTaskRoute, kRemoveArchiveRoute, kExecuteRoute}) {
    // These are the POST task creation, DELETE removal and PTZ execute routes; the specs already
    // exist, so operator[] only sets the flag.
    routes[route].sameSiteOnly = true;
  }
}
