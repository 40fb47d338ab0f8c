// Between the portable part of the HTTP client (request checks, the redirect
// loop, the body caps) and the platform's transport (http_<system>.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace base::http::internal {

using SteadyTime = std::chrono::steady_clock::time_point;

// A redirect's body is read and dropped up to this size so that the
// connection can serve the next hop; a longer one closes the connection.
constexpr size_t kRedirectBodySlurp = 2 << 10;

// What one hop of an exchange collects; the transport feeds it.
struct Hop {
  const BodyOptions* opts = nullptr;
  Response resp;
  int status = 0;        // of the head being read
  bool head_done = false;
  bool redirect = false;  // the final head asks for a redirect: its body is dropped
  std::string location;
  size_t dropped = 0;
  bool stopped = false;  // we ended the body on purpose (cap reached, redirect body too long)
  Error sink_err;
};

// One line of a response head without its line end: the status line, a
// field, a folded continuation, or the empty line that ends the head.
void HeadLine(Hop& h, std::string_view line);
// A piece of the body; returns how much was taken. Less than all of it ends
// the transfer (see stopped and sink_err).
size_t BodyChunk(Hop& h, std::string_view chunk);

bool HasHeader(const Headers& hs, std::string_view name);

// "Some text" -> "some text" (kept when the word is an abbreviation such as "SSL").
std::string LowerFirst(std::string s);

// ---- the platform's part -------------------------------------------------------------

// The URL as error texts show it: a password is replaced by "***".
std::string Redacted(const std::string& url);
// The host of url in lower case, or "".
std::string HostOf(const std::string& url);
// Location resolved against the URL that answered. An absolute Location is
// taken as written, so that checks and errors show what the server sent.
Result<std::string> ResolveLocation(const std::string& base, const std::string& loc);
// An error when url can't be parsed or its scheme is not http or https.
Error CheckUrl(const std::string& url);

// The transport of one exchange: it keeps its connection across the hops.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // One request and its response into hop; the error is the bare cause. Nothing
  // is sent once ctx has ended or the deadline passed.
  virtual Error Perform(const Context& ctx, const Request& req, Hop& hop, std::optional<SteadyTime> deadline) = 0;
};

// The connections of one client; safe to use from several tasks at once.
class Transport {
 public:
  virtual ~Transport() = default;
  // nullptr when out of memory.
  virtual std::unique_ptr<Exchange> Begin() = 0;
};

std::unique_ptr<Transport> NewTransport();

}  // namespace base::http::internal
