// exporting::bound_ranges: how the export service answers a request's Range
// header (bytes=first-last, first-, -suffix; parts separated by commas).
//
// The HTTP library parses the header into parts and, after the route has
// made its answer, builds an answer of every part it was given, each a copy
// of its bytes: a header of many parts, or of parts that overlap (`0-`
// repeated), would make an answer, and the memory that builds it, many
// times the body. So the parts are settled first, against the body:
// - more than kMostRangeParts parts: the whole body (200), as without Range;
// - each part is made absolute (`-N`: the last N bytes; `N-`: from N to the
//   end) and cut at the body's end; a part that starts at or past the end,
//   and `-0`, is dropped;
// - none left: 416 with "Content-Range: bytes */<body size>" and no body;
// - the rest are sorted, and parts that overlap or touch become one: each
//   byte of the body is answered once at most, in at most kMostRangeParts
//   parts (one: 206 with its Content-Range; more: 206 multipart/byteranges,
//   each part with its own).
// An answer whose status the route has set is answered whole. A header the
// library cannot parse (a part whose first byte is past its last, another
// unit) the library answers 416 itself, without a route.
#pragma once

#include <httplib.h>

#include <cstddef>

namespace exporting {

constexpr size_t kMostRangeParts = 200;

// Settles the request's parts against the answer a route has made, and
// makes the answer 416 when none is left. Called right after the route, on
// the request the library then applies the parts of.
void bound_ranges(const httplib::Request& request, httplib::Response& response);

}  // namespace exporting
