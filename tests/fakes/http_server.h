// A small HTTP/1.1 server on 127.0.0.1 for tests.
//
// Every request goes to one handler function, on the thread of its
// connection; connections stay open between requests unless a response ends
// them. A response is either a whole body or a streamed one (written piece by
// piece, with pauses, or held open until the client goes away), which is what
// tests of redirects, slow downloads, time limits and cancellation need. The
// server records every request it has read.
//
// The fakes of the services outside this system (pairing service, release
// host, key service) are built on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace fakes {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: "/path?query"
  std::string path;    // the target up to '?'
  std::string query;   // after '?', or ""
  base::http::Headers headers;
  std::string body;
  int connection = 0;  // serial number of the connection it came on: 1, 2, ...

  // The first header of that name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// Writes a streamed body. Every call gives up as soon as the client has closed
// the connection or the server is stopping, and then returns false.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual bool Write(std::string_view data) = 0;
  // Waits for d; false when the client went away or the server stopped first.
  virtual bool Pause(std::chrono::milliseconds d) = 0;
  // Waits until the client closes the connection or the server stops.
  virtual void WaitClosed() = 0;
};

struct HttpResponse {
  int status = 200;
  base::http::Headers headers;  // Content-Length and Connection are added as needed
  std::string body;
  // Waited before the head goes out (ends early when the client goes away).
  std::chrono::milliseconds delay{0};
  // When set, the head goes out first and then this writes the body. With
  // contentLength >= 0 that length is announced; otherwise the body ends when
  // the connection closes.
  std::function<void(BodyWriter&)> stream;
  int64_t contentLength = -1;
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// A complete response with the given status and body.
HttpResponse Text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
// A redirect to location.
HttpResponse Redirect(int status, std::string location);

class HttpServer {
 public:
  // Listens on 127.0.0.1 at once, on port (0: a free one). Throws
  // std::runtime_error when no socket can be had.
  explicit HttpServer(Handler handler, uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "/") const;
  // Every request read so far, in order of arrival.
  std::vector<HttpRequest> Requests() const;
  // Replaces the handler for requests that arrive from now on.
  void SetHandler(Handler handler);
  // Stops listening, ends every connection and waits for the handlers to
  // return. Called by the destructor; safe to call twice.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
