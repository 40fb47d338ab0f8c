#include "shared/netutil/netutil.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

#include "base/inet.h"

namespace netutil {

namespace {

// Which part of a URL a text comes from: each allows different characters.
enum class Part { Host, Zone, Path, UserInfo, Fragment };

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters that may stand unescaped in a host name: the unreserved ones,
// the sub-delimiters, and what IPv6 literals and some resolvers need.
bool AllowedInHost(char c) {
  return IsAlnum(c) || std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// Decodes %-escapes, rejecting malformed ones and, in a host, characters
// that can't be part of one.
base::Result<std::string> Unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return base::Fail(base::Error(fmt::format("invalid URL escape {}", base::Quote(s.substr(i, 3)))));
      int v = Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]);
      // In a host only bytes of non-ASCII names may be escaped (and "%25",
      // the '%' that introduces an IPv6 zone).
      if (part == Part::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return base::Fail(base::Error(fmt::format("invalid URL escape {}", base::Quote(s.substr(i, 3)))));
      if (part == Part::Zone && s.substr(i, 3) != "%25" && v < 0x80 && v != ' ' && !AllowedInHost(static_cast<char>(v)))
        return base::Fail(base::Error(fmt::format("invalid URL escape {}", base::Quote(s.substr(i, 3)))));
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    if ((part == Part::Host || part == Part::Zone) && static_cast<unsigned char>(c) < 0x80 && !AllowedInHost(c))
      return base::Fail(base::Error(fmt::format("invalid character {} in host name", base::Quote(s.substr(i, 1)))));
    out += c;
  }
  return out;
}

// "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail(base::Error("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port))
      return base::Fail(base::Error(fmt::format("invalid port {} after host", base::Quote(colon_port))));
    std::string_view inside = host.substr(1, close - 1);
    size_t zone = inside.find("%25");
    std::string addr(inside.substr(0, zone));
    in6_addr a6;
    if (inet_pton(AF_INET6, addr.c_str(), &a6) != 1)
      return base::Fail(base::Error(fmt::format("invalid IPv6 address {} in host", base::Quote(addr))));
    std::string out = "[" + addr;
    if (zone != std::string_view::npos) {
      auto z = Unescape(inside.substr(zone), Part::Zone);
      if (!z) return z;
      out += *z;
    }
    out += "]";
    out += colon_port;
    return out;
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !ValidOptionalPort(host.substr(colon)))
    return base::Fail(base::Error(fmt::format("invalid port {} after host", base::Quote(host.substr(colon)))));
  return Unescape(host, Part::Host);
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

base::Result<URL> Parse(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), Part::Fragment);
    if (!frag) return base::Fail(frag.error());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  if (HasControl(raw)) return base::Fail(base::Error("invalid control character in URL"));

  // The scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail(base::Error("missing protocol scheme"));
      u.scheme = base::ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!base::HasPrefix(rest, "/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "host:port/x" without a scheme would read as a scheme by mistake.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos)
      return base::Fail(base::Error("first path segment in URL cannot contain colon"));
  }

  if ((!u.scheme.empty() || !base::HasPrefix(rest, "///")) && base::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    std::string_view hostport = authority;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return base::Fail(base::Error("invalid userinfo"));
      auto ui = Unescape(userinfo, Part::UserInfo);
      if (!ui) return base::Fail(ui.error());
      u.userinfo = std::string(userinfo);
      hostport = authority.substr(at + 1);
    }
    auto host = ParseHost(hostport);
    if (!host) return base::Fail(host.error());
    u.host = *host;
  }
  auto path = Unescape(rest, Part::Path);
  if (!path) return base::Fail(path.error());
  u.path = *path;
  return u;
}

// Splits "host:port" as URL hosts are written.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view hostport) {
  std::string_view host = hostport, port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (base::HasPrefix(host, "[") && base::HasSuffix(host, "]")) host = host.substr(1, host.size() - 2);
  return {host, port};
}

std::shared_ptr<base::http::Client>& Shared(base::Duration timeout) {
  // Never destroyed: tasks may still hold and use it while the process exits.
  return *new std::shared_ptr<base::http::Client>(Client(timeout));
}

}  // namespace

std::string URL::Hostname() const { return std::string(SplitHostPort(host).first); }
std::string URL::Port() const { return std::string(SplitHostPort(host).second); }

base::Result<URL> ParseURL(std::string_view raw) {
  auto u = Parse(raw);
  if (!u) return base::Fail(base::Error(fmt::format("parse {}: {}", base::Quote(raw), u.error().message()), u.error()));
  return u;
}

bool IsLoopbackIP(std::string_view host) {
  std::string h(host);
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
  return false;
}

base::Error CheckURL(std::string_view u) {
  auto parsed = ParseURL(u);
  if (!parsed || parsed->host.empty()) return base::Error(fmt::format("netutil: {} is not a URL", base::Quote(u)));
  if (parsed->scheme == "https") return base::Error();
  if (parsed->scheme == "http") {
    // Plain http only to this computer. The name is compared as written:
    // only an IP literal or the exact "localhost" is sure to stay local.
    std::string host = parsed->Hostname();
    if (host == "localhost" || IsLoopbackIP(host)) return base::Error();
  }
  return base::Error(fmt::format("netutil: {} must use https", base::Quote(u)));
}

base::Error CheckRedirect(const base::http::Request& next, const std::vector<base::http::Request>& via) {
  if (via.size() >= 5) return base::Error("netutil: too many redirects");
  return CheckURL(next.url);
}

std::shared_ptr<base::http::Client> Client(base::Duration timeout) {
  return std::make_shared<base::http::Client>(base::http::ClientConfig{.timeout = timeout, .checkRedirect = CheckRedirect});
}

std::shared_ptr<base::http::Client> PairingClient() {
  static std::shared_ptr<base::http::Client>& c = Shared(kPairingTimeout);
  return c;
}

std::shared_ptr<base::http::Client> UpdaterClient() {
  static std::shared_ptr<base::http::Client>& c = Shared(kUpdaterTimeout);
  return c;
}

std::shared_ptr<base::http::Client> KeyClient() { return Client(kKeyTimeout); }

}  // namespace netutil
