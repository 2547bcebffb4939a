#include "common/cross_site.h"

#include <cstddef>

#include "platform/text.h"

namespace cross_site {

namespace {

struct Authority {
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  unsigned port = 0;
};

// ASCII letters only, whatever the process's locale: in some locales the C
// library's tolower() maps "I" to a byte that is no ASCII letter.
char lowerAscii(char c) {
  return static_cast<char>(platform::toLowerAscii(static_cast<unsigned char>(c)));
}

std::string lower(std::string text) {
  for (char& c : text) c = lowerAscii(c);
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNameCharacter(char c) {
  const char lowered = lowerAscii(c);
  return (lowered >= 'a' && lowered <= 'z') || isDigit(c) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

bool isAddressCharacter(char c) {
  const char lowered = lowerAscii(c);
  return isDigit(c) || (lowered >= 'a' && lowered <= 'f') || c == ':' || c == '.';
}

// Reads "host[:port]" whole; false on any other form. An absent port is
// defaultPort.
bool readAuthority(const std::string& text, unsigned defaultPort, Authority& authority) {
  size_t end = 0;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close == 1) return false;
    for (size_t i = 1; i < close; ++i) {
      if (!isAddressCharacter(text[i])) return false;
    }
    end = close + 1;
  } else {
    while (end < text.size() && isNameCharacter(text[end])) ++end;
    if (end == 0) return false;
  }
  authority.host = lower(text.substr(0, end));
  if (end == text.size()) {
    authority.port = defaultPort;
    return true;
  }
  if (text[end] != ':') return false;
  const std::string port = text.substr(end + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (!isDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  authority.port = value;
  return true;
}

bool isTrustedFetchSite(const std::string& site) {
  const std::string value = lower(site);
  return value == "same-origin" || value == "none";
}

}  // namespace

bool isOwnOrigin(const std::string& origin, const std::string& host) {
  const size_t separator = origin.find("://");
  if (separator == std::string::npos) return false;
  const std::string scheme = lower(origin.substr(0, separator));
  unsigned defaultPort = 0;
  if (scheme == "http") {
    defaultPort = 80;
  } else if (scheme == "https") {
    defaultPort = 443;
  } else {
    return false;
  }
  Authority page;
  Authority own;
  return readAuthority(origin.substr(separator + 3), defaultPort, page) &&
         readAuthority(host, defaultPort, own) && page.host == own.host && page.port == own.port;
}

bool isFromAnotherSite(const RequestMarks& marks) {
  // A web server joins the copies of a header into one value, which no
  // rule below takes for a trusted one; copies seen apart count alike.
  if (marks.fetchSites.size() > 1 || marks.origins.size() > 1) return true;
  for (const std::string& site : marks.fetchSites) {
    if (!isTrustedFetchSite(site)) return true;
  }
  for (const std::string& origin : marks.origins) {
    if (!isOwnOrigin(origin, marks.host)) return true;
  }
  return false;
}

}  // namespace cross_site
