// The outbound HTTP client (libcurl underneath).
//
// One Do() call is one exchange: the request, every redirect (followed by our
// own loop so that each target passes the client's redirect check), and the
// response body. The client's time limit covers all of it; the Context ends it
// at any point. TLS is verified against the system's trust store; proxies come
// from the usual environment variables; no cookies are kept.
//
// Errors read like "Get \"https://h/x\": <cause>" (the method in Go's
// capitalisation: Get, Post, Head, ...) and keep the cause: ErrCanceled,
// ErrDeadlineExceeded (the client's time limit also counts as this), or the
// redirect check's own error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"

namespace base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;       // 200
  std::string url;      // the URL that answered, after redirects
  Headers headers;      // of the final response
  std::string body;     // up to the cap of BodyOptions (empty when a sink took it)
  bool truncated = false;  // the body had more bytes than the cap; they were not read
  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// Receives the body in pieces once the final response's status and headers are
// known; an error ends the exchange and Do() returns it (unwrapped).
using BodySink = std::function<Error(const Response& head, std::string_view chunk)>;

struct BodyOptions {
  // At most this many body bytes are read into Response::body.
  size_t maxBody = 1 << 20;
  // When set, the body goes to the sink instead (maxBody does not apply).
  BodySink sink;
};

// Called before each redirect with the request about to be made and those
// already made in this exchange (oldest first). An error stops the exchange.
using RedirectCheck = std::function<Error(const Request& next, const std::vector<Request>& via)>;

struct ClientConfig {
  Duration timeout{0};  // 0: no limit of the client's own
  RedirectCheck checkRedirect;
};

class Client {
 public:
  explicit Client(ClientConfig cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Safe to call from several tasks at once.
  Result<Response> Do(const Context& ctx, const Request& req, const BodyOptions& body = {});

  const ClientConfig& config() const { return cfg_; }

 private:
  ClientConfig cfg_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
