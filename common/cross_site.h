// The cross-site rule: whether a request was made by a browser for a page of
// another site. The gateway (WebCgiGate) and the export service both hold
// their acting routes to it; what each of them can see of a request is in
// docs/web_server.md and docs/export_service.md.
//
// A request is from another site when
// - any Sec-Fetch-Site it carries is other than "same-origin" or "none" (any
//   case): "same-site" (another port of this host, a sibling domain),
//   "cross-site", an unknown value and the empty text all count; or
// - any Origin it carries does not name the Host's own host and port; or
// - it carries either header more than once (a web server joins the copies
//   into one value, "a, b", which is never a trusted one: the gateway and
//   the service must refuse the same requests).
// A request with neither header passes: curl, scripts, the gateway's own
// calls to the service, and whatever a browser sends without them.
//
// An Origin names the Host's own when it is "http://" or "https://" (any
// case) and an authority with nothing after it, and the Host header is an
// authority with the same host (any case) and the same port. An authority
// is a host (a name of letters, digits, "-", ".", "_" and "~", or an IPv6
// literal in brackets) with an optional ":" and port (1 to 5 digits, at most
// 65535); an absent port is the origin scheme's default (80 or 443). Any
// other form ("null", a path, user information, a second port, an empty
// host or port) never names the Host's own, and an absent or malformed
// Host never has one.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace cross_site {

// What a request says about the page it was made for: every copy of each
// header, an empty value included (a header sent with nothing after its
// colon is present), and the Host header's value ("" when it has none).
struct RequestMarks {
  std::vector<std::string> origins;
  std::vector<std::string> fetchSites;
  std::string host;
};

// Whether the request was made for a page of another site (the rule above).
bool isFromAnotherSite(const RequestMarks& marks);

// Whether an Origin header's value names the Host header's own host and
// port.
bool isOwnOrigin(const std::string& origin, const std::string& host);

}  // namespace cross_site
