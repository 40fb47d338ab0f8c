#include "base/url.h"

namespace base {

namespace {

// The length of a "scheme:" prefix, or 0.
size_t SchemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return (c == ':' && i > 0) ? i + 1 : 0;
  }
  return 0;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  // Where the host's part starts: after "scheme://" or "//"; without them
  // (a mistyped URL such as "user:pw@host/x") at the start.
  size_t start = SchemeLength(url);
  if (url.substr(start).starts_with("//")) {
    start += 2;
  } else {
    start = 0;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last '@' ends the user information, as URL parsers read it.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

}  // namespace base
