#include "launcher/pairui/pairui.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "launcher/pairui/assets.h"

namespace pairui {

// Wait returns this once Shutdown has ended serving; the tests match it with base::Is.
const base::Error ErrServerClosed = base::Sentinel("pairui: server closed");

namespace {

// What "/state" answers.
struct View {
  std::string Status;
  std::string Code;
  int64_t ExpiresInS = 0;
  std::string Error;
  std::string Computer;
  std::string Adapters;
  std::string Launcher;
  // OmitEmpty drops code when empty and expires_in_s when 0, so a code with under a second left
  // shows no time; status, computer, adapters and launcher are written even when empty.
  static auto JsonFields() {
    using base::json::Field;
    using base::json::OmitEmpty;
    return std::make_tuple(Field("status", &View::Status), Field("code", &View::Code, OmitEmpty),
                           Field("expires_in_s", &View::ExpiresInS, OmitEmpty),
                           Field("error", &View::Error, OmitEmpty), Field("computer", &View::Computer),
                           Field("adapters", &View::Adapters), Field("launcher", &View::Launcher));
  }
};

// ExpectSecurityHeaders in the tests checks this exact text.
constexpr std::string_view kCSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; frame-ancestors 'none'";

Response plain(int status, std::string_view text) {
  Response r;
  r.Status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  // The body always ends in a newline, so notFound answers "404 page not found\n".
  r.Body = std::string(text) + "\n";
  return r;
}

Response notFound() { return plain(404, "404 page not found"); }

Response file(std::string_view path, std::string_view contentType) {
  std::optional<std::string_view> data = assets::Lookup(path);
  // A missing asset is a 404; otherwise the status stays the default 200.
  if (!data) return notFound();
  Response r;
  r.Set("Content-Type", std::string(contentType));
  r.Body = std::string(*data);
  return r;
}

Response font(std::string_view name) {
  // The name is already percent-decoded, so "x%2Fa.woff2" is now "x/a.woff2" and is refused here;
  // the .woff2 test keeps other files in the fonts folder, such as a licence text, out.
  if (!base::HasSuffix(name, ".woff2") || name.find_first_of("/\\") != std::string_view::npos) return notFound();
  return file("assets/fonts/" + std::string(name), "font/woff2");
}

// -1 marks a character that is not a hex digit, which unescape refuses.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One path segment with its %XX escapes decoded; nothing for a broken escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the percent: for "a%4" (size 3) i is 1 and 1+2 >= 3, so the
    // segment is refused and route answers 400.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2F", hi is 2 and lo is 15, giving 47, a slash, which stays inside this one segment.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits "host:port" or "[host]:port"; false when the text has no port or
// is malformed.
bool splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;  // too many colons
  }
  if (h.find_first_of("[]") != std::string_view::npos) return false;
  host = h;
  port = hostport.substr(colon + 1);
  return true;
}

}  // namespace

// Linear scan with a case-insensitive name; the first match wins, so with "X: 0" then "X: 1" Get
// returns "0".
const std::string* Request::Get(std::string_view name) const {
  for (const auto& [k, v] : Header)
    if (base::EqualFold(k, name)) return &v;
  return nullptr;
}

// Replaces the value of the first header with this name in any letter case, keeping its spelling
// and place; only a new name is appended.
void Response::Set(std::string name, std::string value) {
  for (auto& [k, v] : Header) {
    if (base::EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  Header.emplace_back(std::move(name), std::move(value));
}

std::string adapterSummary(const std::vector<pair::Adapter>& adapters) {
  std::vector<std::pair<std::string, std::vector<int64_t>>> names;
  for (const pair::Adapter& a : adapters) {
    // Down or address-less records are skipped before the name lookup, so they add neither a name
    // nor a VLAN to a listed one.
    if (!a.Up || a.IP.empty()) continue;
    auto it = std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == a.Name; });
    if (it == names.end()) it = names.insert(names.end(), {a.Name, {}});
    // Repeated VLANs are kept: records B/10, B/10, B/30 print "B (VLAN 10, 10, 30)".
    if (a.VLAN > 0) it->second.push_back(a.VLAN);
  }
  if (names.empty()) return "None found";
  std::string out;
  for (const auto& [name, vlans] : names) {
    if (!out.empty()) out += " \u00b7 ";
    out += name;
    if (vlans.empty()) continue;
    out += " (VLAN ";
    for (size_t i = 0; i < vlans.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(vlans[i]);
    }
    out += ")";
  }
  return out;
}

void Server::SetSession(std::shared_ptr<Session> s) {
  std::lock_guard lock(mu_);
  session_ = std::move(s);
}

std::shared_ptr<Session> Server::session() {
  std::lock_guard lock(mu_);
  return session_;
}

HandlerFunc Server::Handler() {
  return guard([this](const Request& r) { return route(r); });
}

HandlerFunc Server::guard(HandlerFunc h) {
  return [this, h = std::move(h)](const Request& r) {
    // Only the Host header counts: the socket accepts 127.0.0.1 alone, and a
    // page of another site that reaches it through a rebound DNS name still
    // sends that name here.
    int port = BoundPort();
    // Before Start the bound port is 0, so the configured Port stands in for the comparison.
    if (port == 0) port = Port;
    std::string_view host, portText;
    const std::string* hostHeader = r.Get("Host");
    // The port is compared as text, so a leading zero fails; the host comparison is
    // case-sensitive, so "LOCALHOST" is refused.
    if (!hostHeader || !splitHostPort(*hostHeader, host, portText) || portText != std::to_string(port) ||
        (host != "127.0.0.1" && host != "localhost"))
      return plain(403, "forbidden");
    Response res;
    res.Set("Cache-Control", "no-store");
    res.Set("X-Content-Type-Options", "nosniff");
    res.Set("Content-Security-Policy", std::string(kCSP));
    Response inner = h(r);
    res.Status = inner.Status;
    // Inner headers go through Set, so a route's own header of the same name replaces the default
    // above.
    for (auto& [k, v] : inner.Header) res.Set(std::move(k), std::move(v));
    res.Body = std::move(inner.Body);
    return res;
  };
}

Response Server::route(const Request& r) {
  std::string_view target = r.Target;
  if (target.empty() || target.front() != '/') return plain(400, "400 Bad Request");
  // The query is cut before decoding, so "/state?x=1" is the state route.
  std::string_view path = target.substr(0, target.find('?'));

  std::vector<std::string> segs;
  // Splitting happens before unescaping, so "/fonts%2Fa.woff2" stays one segment and matches no
  // route.
  for (const std::string& raw : base::Split(path.substr(1), '/')) {
    std::optional<std::string> s = unescape(raw);
    if (!s) return plain(400, "400 Bad Request");
    segs.push_back(std::move(*s));
  }

  // Which route the path names, and the methods it takes.
  enum class Route { None, Index, Tokens, Font, State, NewCode } route = Route::None;
  if (segs.size() == 1 && segs[0].empty()) route = Route::Index;
  else if (segs.size() == 1 && segs[0] == "tokens.css") route = Route::Tokens;
  else if (segs.size() == 1 && segs[0] == "state") route = Route::State;
  else if (segs.size() == 1 && segs[0] == "new-code") route = Route::NewCode;
  else if (segs.size() == 2 && segs[0] == "fonts" && !segs[1].empty()) route = Route::Font;
  // Path is checked before method, so an unknown path is 404 for every method.
  if (route == Route::None) return notFound();

  if (route == Route::NewCode) {
    if (r.Method != "POST") {
      Response res = plain(405, "Method Not Allowed");
      res.Set("Allow", "POST");
      return res;
    }
    return newCode(r);
  }
  if (r.Method != "GET" && r.Method != "HEAD") {
    Response res = plain(405, "Method Not Allowed");
    res.Set("Allow", "GET, HEAD");
    return res;
  }
  switch (route) {
    case Route::Index:
      return file("assets/index.html", "text/html; charset=utf-8");
    case Route::Tokens:
      return file("assets/tokens.css", "text/css; charset=utf-8");
    case Route::Font:
      return font(segs[1]);
    default:
      // Only State reaches here, since None and NewCode have already returned.
      return state();
  }
}

Response Server::state() {
  pair::State st;
  if (std::shared_ptr<Session> s = session()) st = s->State();
  pair::Machine m;
  if (Machine) m = Machine();

  View v{.Status = st.Status,
         .Error = st.Error,
         .Computer = m.Hostname,
         .Adapters = adapterSummary(m.Adapters),
         .Launcher = m.LauncherVersion};
  // Only a waiting session shows its code; an error or paired state hides any leftover Code.
  if (st.Status == "waiting") {
    v.Code = st.Code;
    base::Time now = Now ? Now() : base::Time::Now();
    // duration_cast truncates: 59.9 s left gives 59 and 0.5 s gives 0 (then omitted); a past
    // expiry is negative and is clamped to 0.
    int64_t left = std::chrono::duration_cast<std::chrono::seconds>(st.ExpiresAt.Sub(now)).count();
    v.ExpiresInS = left > 0 ? left : 0;
  }
  Response res;
  res.Set("Content-Type", "application/json");
  res.Body = base::json::Encode(v) + "\n";
  return res;
}

Response Server::newCode(const Request& r) {
  const std::string* h = r.Get("X-Halvora");
  // The first such header must be exactly "1"; "", "true" and "11" are refused.
  if (!h || *h != "1") return plain(403, "forbidden");
  // Without a session the request still gets 204 and changes nothing.
  if (std::shared_ptr<Session> s = session()) s->NewCode();
  Response res;
  res.Status = 204;
  return res;
}

}  // namespace pairui
