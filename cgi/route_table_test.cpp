/*
 * Holds the table that registerRoutes builds against what each route should accept. The table is
 * checked for its route keys in ascending order, and for each route its method condition, query
 * and body flags, parameter and action names, and same-site marking. It also checks chosen
 * parameter rules, and that registering a route again keeps the fields the later call does not
 * name. Each test builds its own RouteMap, so no state passes between tests.
 */
#include "cgi/route_table.h"

#include <gtest/gtest.h>

#include <QStringList>

#include "tests/support/qt_test_printers.h"
#include "common/log_qt.h"

namespace {

// A fresh map on each call, so every test sees exactly the fifteen registrations and nothing left
// by another test.
RouteMap registeredRoutes() {
  RouteMap routes;
  registerRoutes(routes);
  return routes;
}

TEST(RouteTableTest, RegistersFifteenRoutesInTextOrder) {
  const QStringList expected = {
      "/api/v1/archive_record", "/api/v1/get_archive",   "/api/v1/get_archive_ex",
      "/api/v1/get_archive_range", "/api/v1/get_cameras", "/createarchivetask",
      "/execute",               "/getarchiveranges",     "/getarchivetaskstatus",
      "/getarchiveurl",         "/getcameras",           "/getdeviceinfo",
      "/getliveurl",            "/multiserverfeaturesinfo", "/removearchive",
  };
  // QMap::keys() comes out in ascending key order, so the list is sorted text: "/api/..." precedes
  // "/createarchivetask" because 'a' sorts before 'c'.
  EXPECT_EQ(registeredRoutes().keys(), expected);
}

TEST(RouteTableTest, EachRouteHasItsMethodQueryBodyAndSameSiteRule) {
  struct Case {
    const char* route;
    const char* method;
    bool hasQuery;
    bool hasBody;
    QStringList query;
    QStringList actions;
  };
  const Case cases[] = {
      {"/getdeviceinfo", "GET", false, false, {}, {}},
      {"/multiserverfeaturesinfo", "GET", false, false, {}, {}},
      {"/getarchiveranges", "GET", true, false, {"cameraid"}, {}},
      {"/getliveurl", "GET", true, false, {"cameraid"}, {}},
      {"/getarchiveurl", "GET", true, false, {"cameraid", "fromdatetime", "todatetime"}, {}},
      {"/getcameras", "GET", false, false, {}, {}},
      {"/createarchivetask", "POST", false, true, {}, {}},
      {"/getarchivetaskstatus", "GET", true, false, {"archivetaskid"}, {}},
      {"/removearchive", "DELETE", true, false, {"archivetaskid"}, {}},
      {"/execute", "GET", true, false, {}, {"degreesmove2", "getposition", "setposition"}},
      {"/api/v1/get_archive", "GET", true, false, {"begin", "end", "id"}, {}},
      {"/api/v1/get_archive_ex", "GET", true, false, {"begin", "end", "id"}, {}},
      {"/api/v1/archive_record", "GET", true, false, {"id", "time"}, {}},
      {"/api/v1/get_cameras", "GET", false, false, {}, {}},
      {"/api/v1/get_archive_range", "GET", true, false, {"id"}, {}},
  };
  // The routes that change something.
  const QStringList sameSiteOnly{"/createarchivetask", "/removearchive", "/execute"};
  const RouteMap routes = registeredRoutes();
  for (const Case& c : cases) {
    // value() returns a default RouteSpec for an unregistered route, so a missing route fails on
    // the empty condition instead of stopping the loop.
    const RouteSpec spec = routes.value(c.route);
    EXPECT_EQ(spec.sameSiteOnly, sameSiteOnly.contains(c.route)) << c.route;
    EXPECT_EQ(spec.condition, (RouteCondition{{"REQUEST_METHOD", c.method}})) << c.route;
    EXPECT_EQ(spec.hasQuery, c.hasQuery) << c.route;
    EXPECT_EQ(spec.hasBody, c.hasBody) << c.route;
    // Keys compare as ordered lists, so each expected name list is written in ascending order,
    // such as "begin", "end", "id".
    EXPECT_EQ(spec.query.keys(), c.query) << c.route;
    EXPECT_EQ(spec.actions.keys(), c.actions) << c.route;
  }
}

TEST(RouteTableTest, ParameterRules) {
  struct Case {
    const ParameterTable& table;
    const char* name;
    int type;
    int min;
    int max;
    bool optional;
  };
  const ActionTable& ptz = ptzActions();
  const Case cases[] = {
      {cameraParameters(), "cameraid", QMetaType::Int, 0, 0, false},
      {archiveUrlParameters(), "cameraid", QMetaType::Int, 0, 0, false},
      {archiveUrlParameters(), "fromdatetime", QMetaType::QDateTime, 0, 0, true},
      {archiveUrlParameters(), "todatetime", QMetaType::QDateTime, 0, 0, true},
      {archiveTaskParameters(), "archivetaskid", QMetaType::QString, 0, 0, false},
      {archiveParameters(), "begin", QMetaType::QDateTime, 0, 0, false},
      {archiveRecordParameters(), "time", QMetaType::QDateTime, 0, 0, false},
      {archiveIdParameters(), "id", QMetaType::Int, 0, 0, false},
      {ptz["degreesmove2"], "x", QMetaType::Int, -7, 7, false},
      {ptz["degreesmove2"], "z", QMetaType::Int, -1, 1, false},
      {ptz["setposition"], "y", QMetaType::Int, -180, 180, false},
      {ptz["setposition"], "z", QMetaType::Int, 0, 100, false},
      {ptz["getposition"], "cameraid", QMetaType::Int, 0, 0, false},
  };
  for (const Case& c : cases) {
    // Without this stop, value() on a missing name would return the default spec (QString, 0, 0,
    // required), which equals the expected rule for "archivetaskid" and would pass unnoticed.
    ASSERT_TRUE(c.table.contains(c.name)) << c.name;
    const ParameterSpec spec = c.table.value(c.name);
    EXPECT_EQ(spec.type, c.type) << c.name;
    EXPECT_EQ(spec.min, c.min) << c.name;
    EXPECT_EQ(spec.max, c.max) << c.name;
    EXPECT_EQ(spec.optional, c.optional) << c.name;
  }
  EXPECT_EQ(ptz["getposition"].size(), 1);
  // setposition takes cameraid besides its three coordinates; only the z range is checked here.
  EXPECT_EQ(ptz["setposition"].keys(), (QStringList{"cameraid", "x", "y", "z"}));
}

// Traced: the first call sets GET and query {cameraid}, the second replaces the condition with
// POST and adds three actions, and the third sets DELETE, hasQuery false and hasBody true. Both
// tables must survive all three calls.
TEST(RouteTableTest, SecondRegistrationChangesOnlyItsFields) {
  RouteMap routes;
  addQueryRoute(routes, "/r", getCondition(), cameraParameters());
  addActionRoute(routes, "/r", postCondition(), ptzActions());
  EXPECT_EQ(routes["/r"].query.keys(), QStringList{"cameraid"});
  EXPECT_EQ(routes["/r"].actions.size(), 3);
  addRoute(routes, "/r", deleteCondition(), true);
  const RouteSpec spec = routes["/r"];
  EXPECT_EQ(spec.condition, deleteCondition());
  EXPECT_FALSE(spec.hasQuery);
  EXPECT_TRUE(spec.hasBody);
  EXPECT_EQ(spec.query.keys(), QStringList{"cameraid"});
  EXPECT_EQ(spec.actions.size(), 3);
}

}  // namespace
