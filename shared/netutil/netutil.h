// The rule every outbound URL must pass, the redirect rule, and the maker of
// the HTTP clients that the pairing client, the updater and the tunnel key
// client use.
//
// Only https is allowed, except plain http to this computer itself
// ("localhost" or a loopback address), which local test set-ups need.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/strings.h"

namespace netutil {

// A URL split into its parts, by the common rules of URL parsers: the scheme
// is lower-cased; Host holds the host and the port as written (IPv6 literals
// in brackets), with %-escapes decoded.
struct URL {
  std::string scheme;
  std::string opaque;    // what follows "scheme:" when no "//" does
  std::string userinfo;  // as written, without the '@'
  std::string host;      // "host:port"
  std::string path;      // %-escapes decoded
  std::string rawQuery;  // after '?', as written
  std::string fragment;  // after '#', %-escapes decoded

  // The host without the port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port, or "".
  std::string Port() const;
};

// Parses raw; the error reads `parse "raw": <reason>`, raw's password masked.
base::Result<URL> ParseURL(std::string_view raw);

// true when host (without port or brackets) is an IP address literal of the
// loopback network: 127.0.0.0/8, ::1, or 127.x in IPv4-mapped IPv6 form.
bool IsLoopbackIP(std::string_view host);

// Empty when u may be used: any https URL with a host, or an http URL whose
// host is exactly "localhost" or a loopback address. Otherwise
// "netutil: %q is not a URL" or "netutil: %q must use https", where the URL
// shows as given but with its password masked ("https://user:***@host").
base::Error CheckURL(std::string_view u);

// The redirect check of every client made here: at most four redirects
// ("netutil: too many redirects" for a fifth), each target passing CheckURL.
base::Error CheckRedirect(const base::http::Request& next, const std::vector<base::http::Request>& via);

// A new client whose time limit covers the whole exchange (connecting, every
// redirect and the body), with CheckRedirect and no cookie store.
std::shared_ptr<base::http::Client> Client(base::Duration timeout);

inline constexpr base::Duration kPairingTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kUpdaterTimeout = std::chrono::minutes(10);
inline constexpr base::Duration kKeyTimeout = std::chrono::seconds(30);

// The pairing requests' client: made on first use, shared for the process.
std::shared_ptr<base::http::Client> PairingClient();
// The updater's client for manifests, agent files and other downloads: made
// on first use, shared for the process.
std::shared_ptr<base::http::Client> UpdaterClient();
// A new client for each call to the tunnel key service.
std::shared_ptr<base::http::Client> KeyClient();

}  // namespace netutil
