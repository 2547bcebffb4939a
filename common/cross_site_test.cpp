// The one table of the cross-site rule; the gateway and the export service
// both use it (their own tests show the rule reaches each).
#include "common/cross_site.h"

#include <gtest/gtest.h>

namespace {

using cross_site::RequestMarks;

// One row of the table: the name shown when the row fails, the header values handed to the rule,
// and the answer the rule must give.
struct Case {
  const char* name;
  // Braced as {origins, fetchSites, host} in the order of the fields of RequestMarks: {{},
  // {"same-origin"}, "h"} carries no Origin, one Sec-Fetch-Site and the Host "h".
  RequestMarks marks;
  // The value isFromAnotherSite must return for these marks; true means the request counts as made
  // for another site.
  bool fromAnotherSite;
};

const Case kCases[] = {
    // Neither header: curl, scripts, the gateway's calls to the service.
    {"neither header", {{}, {}, "cams.example.org:8080"}, false},
    {"neither header, no host", {{}, {}, ""}, false},
    // Sec-Fetch-Site.
    {"fetch site same-origin", {{}, {"same-origin"}, "h"}, false},
    {"fetch site none", {{}, {"none"}, "h"}, false},
    {"fetch site in any case", {{}, {"Same-Origin"}, "h"}, false},
    {"fetch site none in any case", {{}, {"NONE"}, "h"}, false},
    {"two trusted fetch sites", {{}, {"same-origin", "none"}, "h"}, true},
    {"two trusted fetch sites joined", {{}, {"same-origin, none"}, "h"}, true},
    {"fetch site same-site", {{}, {"same-site"}, "h"}, true},
    {"fetch site cross-site", {{}, {"CROSS-SITE"}, "h"}, true},
    {"fetch site unknown", {{}, {"elsewhere"}, "h"}, true},
    {"fetch site empty", {{}, {""}, "h"}, true},
    {"fetch site with blanks", {{}, {" same-origin"}, "h"}, true},
    {"one of two fetch sites foreign", {{}, {"same-origin", "cross-site"}, "h"}, true},
    {"same-site with the own origin",
     {{"http://cams.example.org:8080"}, {"same-site"}, "cams.example.org:8080"},
     true},
    // Origin against Host.
    {"own origin",
     {{"http://cams.example.org:8080"}, {"same-origin"}, "cams.example.org:8080"},
     false},
    {"own origin in another case",
     {{"HTTP://Cams.Example.ORG:8080"}, {}, "cams.example.org:8080"},
     false},
    {"default port given on the host",
     {{"http://cams.example.org"}, {}, "cams.example.org:80"},
     false},
    {"default port given on the origin",
     {{"http://cams.example.org:80"}, {}, "cams.example.org"},
     false},
    {"https default port", {{"https://cams.example.org"}, {}, "cams.example.org:443"}, false},
    {"https page, port 80 host", {{"https://cams.example.org"}, {}, "cams.example.org:80"}, true},
    {"another scheme's page on the same port",
     {{"https://cams.example.org:8080"}, {}, "cams.example.org:8080"},
     false},
    {"IPv6 literal", {{"http://[::1]:8080"}, {}, "[::1]:8080"}, false},
    {"IPv6 literal against IPv4", {{"http://[::1]:8080"}, {}, "127.0.0.1:8080"}, true},
    {"another port", {{"http://127.0.0.1:8081"}, {}, "127.0.0.1:8080"}, true},
    {"another host", {{"http://evil.example"}, {}, "127.0.0.1"}, true},
    {"trailing dot is another host", {{"http://127.0.0.1.:8080"}, {}, "127.0.0.1:8080"}, true},
    {"null", {{"null"}, {}, "127.0.0.1"}, true},
    {"empty origin", {{""}, {}, "127.0.0.1"}, true},
    {"origin without host", {{"http://"}, {}, "127.0.0.1"}, true},
    {"bare port on host and origin", {{"http://:80"}, {}, ":80"}, true},
    {"empty origin host against bare port", {{"http://"}, {}, ":80"}, true},
    {"second port on the origin", {{"http://127.0.0.1:8080:80"}, {}, "127.0.0.1:8080"}, true},
    {"empty port", {{"http://127.0.0.1:"}, {}, "127.0.0.1:"}, true},
    {"port out of range", {{"http://h:65616"}, {}, "h:80"}, true},
    {"origin with a path", {{"http://127.0.0.1:8080/"}, {}, "127.0.0.1:8080"}, true},
    {"origin with user information", {{"http://u@127.0.0.1:8080"}, {}, "127.0.0.1:8080"}, true},
    {"other scheme", {{"file://127.0.0.1"}, {}, "127.0.0.1"}, true},
    {"no scheme", {{"127.0.0.1:8080"}, {}, "127.0.0.1:8080"}, true},
    {"origin with a blank", {{"http://127.0.0.1:8080 "}, {}, "127.0.0.1:8080"}, true},
    {"two origins joined", {{"http://h:1, http://h:1"}, {}, "h:1"}, true},
    {"one of two origins foreign", {{"http://h:1", "http://evil"}, {}, "h:1"}, true},
    {"two own origins", {{"http://h:1", "http://h:1"}, {}, "h:1"}, true},
    {"host of letters beyond ASCII", {{"http://\xC9t\xE9"}, {}, "\xC9t\xE9"}, true},
    {"no host", {{"http://127.0.0.1"}, {}, ""}, true},
    {"host with a path", {{"http://127.0.0.1"}, {}, "127.0.0.1/x"}, true},
    {"unclosed IPv6 host", {{"http://[::1"}, {}, "[::1"}, true},
};

// Checks every row in one run: EXPECT_EQ does not stop the loop, so all failing rows are reported,
// not only the first.
TEST(CrossSiteRule, EachCase) {
  for (const Case& c : kCases) {
    // Adds the row's name to any failure reported in this iteration, since every row runs inside
    // the same test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cross_site::isFromAnotherSite(c.marks), c.fromAnotherSite);
  }
}

}  // namespace
