// The fifteen routes of WebCgiGate, listed once: (constant, route text,
// handler), in the order in which the request cycle's handler map takes
// them. The route table (route_table.cpp), the handler map
// (web_cgi_gate.cpp) and the aliases of the test web server
// (tests/apache/apache_instance.py reads this file) are all made from it.
#pragma once

#define WEBCGIGATE_ROUTES(ROUTE)                                          \
  ROUTE(kGetDeviceInfoRoute, "/getdeviceinfo", GetDeviceInfo)             \
  ROUTE(kMultiInfoRoute, "/multiserverfeaturesinfo", GetMultiInfo)        \
  ROUTE(kArchiveRangesRoute, "/getarchiveranges", GetArchiveRanges)       \
  ROUTE(kArchiveUrlRoute, "/getarchiveurl", GetArchiveUrl)                \
  ROUTE(kLiveUrlRoute, "/getliveurl", GetLiveUrl)                         \
  ROUTE(kCreateArchiveTaskRoute, "/createarchivetask", CreateArchiveTask) \
  ROUTE(kArchiveTaskStatusRoute, "/getarchivetaskstatus", GetArchiveTaskStatus) \
  ROUTE(kRemoveArchiveRoute, "/removearchive", RemoveArchive)             \
  ROUTE(kCamerasRoute, "/getcameras", GetCameras)                         \
  ROUTE(kExecuteRoute, "/execute", Execute)                               \
  ROUTE(kApiGetArchiveRoute, "/api/v1/get_archive", apiV1GetArchive)      \
  ROUTE(kApiGetArchiveExRoute, "/api/v1/get_archive_ex", apiV1GetArchiveEx) \
  ROUTE(kApiArchiveRecordRoute, "/api/v1/archive_record", apiV1ArchiveRecord) \
  ROUTE(kApiGetCamerasRoute, "/api/v1/get_cameras", apiV1GetCameras)      \
  ROUTE(kApiArchiveRangeRoute, "/api/v1/get_archive_range", apiV1GetArchiveRange)

#define WEBCGIGATE_ROUTE_CONSTANT(name, text, handler) inline constexpr char name[] = text;
WEBCGIGATE_ROUTES(WEBCGIGATE_ROUTE_CONSTANT)
#undef WEBCGIGATE_ROUTE_CONSTANT
