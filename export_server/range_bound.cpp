#include "export_server/range_bound.h"

#include <algorithm>
#include <string>

namespace exporting {

namespace {

// Settles the parts asked for a body of `size` bytes (range_bound.h): they
// are left absolute, sorted and apart, or none is left. False when none of
// them is within the body (the answer is 416).
bool settle_ranges(httplib::Ranges& parts, size_t size) {
  if (parts.size() > kMostRangeParts) {
    parts.clear();
    return true;
  }
  // The library keeps an absent number as -1.
  const auto end = static_cast<ssize_t>(size);
  httplib::Ranges kept;
  for (const auto& [first, last] : parts) {
    httplib::Range part;
    if (first < 0) {  // the last `last` bytes; "-" alone: all of them
      part = {last < 0 ? 0 : std::max<ssize_t>(0, end - last), end - 1};
    } else {
      part = {first, last < 0 ? end - 1 : std::min(last, end - 1)};
    }
    if (part.first <= part.second) kept.push_back(part);
  }
  std::sort(kept.begin(), kept.end());
  parts.clear();
  for (const auto& part : kept) {
    if (!parts.empty() && part.first <= parts.back().second + 1) {
      parts.back().second = std::max(parts.back().second, part.second);
    } else {
      parts.push_back(part);
    }
  }
  return !parts.empty();
}

}  // namespace

void bound_ranges(const httplib::Request& request, httplib::Response& response) {
  // The library hands a route its own request as const, and applies the
  // request's parts to the answer once the route returns: they are settled
  // in that same object.
  auto& parts = const_cast<httplib::Ranges&>(request.ranges);
  if (parts.empty()) return;
  if (response.status != -1) {
    parts.clear();
    return;
  }
  const size_t size = response.body.size();
  if (settle_ranges(parts, size)) return;
  response.status = 416;
  response.body.clear();
  response.headers.erase("Content-Type");
  response.set_header("Content-Range", "bytes */" + std::to_string(size));
}

}  // namespace exporting
