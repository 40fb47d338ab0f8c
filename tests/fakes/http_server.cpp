/*
 * Runs a small HTTP/1.1 server whose URL() points at 127.0.0.1. One acceptor thread hands each
 * connection to its own thread, which reads requests, records each in the shared list, calls the
 * current handler and writes the response, keeping the connection open where the protocol allows.
 * The mutex guards the handler, the recorded requests, the open sockets and the thread list. Stop
 * sets the stopping flag, shuts down every open socket, wakes the acceptor and joins all threads
 * before closing the listener. A response is either a whole body or a stream written through a
 * writer that notices hangups and stopping.
 */
#include "tests/fakes/http_server.h"

#include <fmt/core.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "tests/fakes/socket.h"

namespace fakes {

namespace {

// Header names compare case-insensitively and the first match wins; a missing header reads as
// empty, which callers treat as absent.
std::string FirstHeader(const base::http::Headers& hs, std::string_view name) {
  for (const auto& [k, v] : hs)
    if (base::EqualFold(k, name)) return v;
  return "";
}

bool HasHeader(const base::http::Headers& hs, std::string_view name) {
  for (const auto& h : hs)
    if (base::EqualFold(h.first, name)) return true;
  return false;
}

// Supplies only the status line's text; a code not listed still goes out with its number and the
// word Status.
std::string_view Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

using sock::SendAll;
using sock::WaitHangup;

// Passed to a streaming response's callback. Once a send fails or a hangup is seen, gone_ stays
// set and every later call returns false, and stopping makes the callback fail at its next call.
class SocketWriter final : public BodyWriter {
 public:
  SocketWriter(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  bool Write(std::string_view data) override {
    if (gone_ || stopping_) return false;
    gone_ = !SendAll(fd_, data);
    if (!gone_) written_ += data.size();
    return !gone_;
  }
  bool Pause(std::chrono::milliseconds d) override {
    if (gone_ || stopping_) return false;
    // Waits up to d for the peer to hang up, so a paused stream ends early when the client leaves;
    // true from WaitHangup marks the writer gone.
    gone_ = WaitHangup(fd_, static_cast<int>(d.count()));
    return !gone_ && !stopping_;
  }
  void WaitClosed() override {
    if (!gone_) gone_ = WaitHangup(fd_, -1);
  }
  bool gone() const { return gone_; }
  uint64_t written() const { return written_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  bool gone_ = false;
  uint64_t written_ = 0;
};

}  // namespace

std::string HttpRequest::Header(std::string_view name) const { return FirstHeader(headers, name); }

HttpResponse Text(int status, std::string body, std::string contentType) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

HttpResponse Redirect(int status, std::string location) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct HttpServer::Impl {
  int listen_fd = -1;
  std::unique_ptr<sock::Waker> waker;
  uint16_t port = 0;

  mutable std::mutex mu;
  Handler handler;
  std::vector<HttpRequest> requests;
  std::set<int> open_fds;
  std::vector<std::thread> conn_threads;
  int next_conn = 0;
  std::atomic<bool> stopping = false;  // set under mu; read without it by writers
  std::thread acceptor;

  void AcceptLoop();
  void Serve(int fd, int conn);
  // Reads one request; false when the connection ended or sent nonsense.
  bool ReadRequest(int fd, std::string& buf, HttpRequest& req, bool& keep_alive);
  bool Respond(int fd, const HttpRequest& req, HttpResponse resp, bool keep_alive);
};

HttpServer::HttpServer(Handler handler, uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->waker = std::make_unique<sock::Waker>();
  impl_->listen_fd = sock::Listen(port, &impl_->port);
  // The acceptor starts only after the handler, waker and listener are in place, since it may
  // serve at once.
  impl_->acceptor = std::thread([this] { impl_->AcceptLoop(); });
}

HttpServer::~HttpServer() { Stop(); }

uint16_t HttpServer::port() const { return impl_->port; }

std::string HttpServer::URL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port, path);
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void HttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}

void HttpServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // A second Stop, such as the destructor's after an explicit one, returns here.
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Shutting down each open socket unblocks connection threads waiting to read or for a hangup.
    // It is done under mu, so AcceptLoop cannot add a socket that this pass misses.
    for (int fd : impl_->open_fds) sock::Shutdown(fd);
  }
  impl_->waker->Wake();
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    // The thread list is taken only after the acceptor has joined, so no thread can be added after
    // the swap.
    threads.swap(impl_->conn_threads);
  }
  for (auto& t : threads) t.join();
  sock::Close(impl_->listen_fd);
}

void HttpServer::Impl::AcceptLoop() {
  for (;;) {
    // Returning false here ends the loop, as happens once Stop wakes it.
    if (!waker->WaitListener(listen_fd)) return;
    int fd = sock::Accept(listen_fd);
    if (fd < 0) continue;
    std::lock_guard lock(mu);
    // A connection accepted after Stop set the flag is closed instead of served, so no thread
    // outlives the joins in Stop.
    if (stopping) {
      sock::Close(fd);
      return;
    }
    open_fds.insert(fd);
    int conn = ++next_conn;
    conn_threads.emplace_back([this, fd, conn] { Serve(fd, conn); });
  }
}

void HttpServer::Impl::Serve(int fd, int conn) {
  std::string buf;
  for (;;) {
    HttpRequest req;
    bool keep_alive = true;
    if (!ReadRequest(fd, buf, req, keep_alive)) break;
    req.connection = conn;
    Handler h;
    {
      std::lock_guard lock(mu);
      // The request is recorded before the handler runs. The handler is copied so that a
      // SetHandler during a slow response doesn't affect it.
      requests.push_back(req);
      h = handler;
    }
    HttpResponse resp = h ? h(req) : Text(404, "no handler\n");
    if (!Respond(fd, req, std::move(resp), keep_alive)) break;
  }
  // The socket leaves open_fds before it closes, under mu, so Stop never shuts down a descriptor
  // number that was closed and reused.
  std::lock_guard lock(mu);
  open_fds.erase(fd);
  sock::Close(fd);
}

bool HttpServer::Impl::ReadRequest(int fd, std::string& buf, HttpRequest& req, bool& keep_alive) {
  auto fill = [&]() -> bool {
    char tmp[16384];
    long n = sock::Recv(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // A head still lacking its blank line beyond 64 KiB, e.g. 65,537 bytes read, ends the
    // connection.
    if (buf.size() > (64 << 10) || !fill()) return false;
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);

  std::vector<std::string> lines;
  // pos <= head.size() makes an empty trailing piece count as a line, so lines[0] exists even for
  // an empty head.
  for (size_t pos = 0; pos <= head.size();) {
    size_t nl = head.find("\r\n", pos);
    if (nl == std::string::npos) nl = head.size();
    lines.push_back(head.substr(pos, nl - pos));
    pos = nl + 2;
  }
  auto parts = base::Split(lines[0], ' ');
  if (parts.size() != 3) return false;
  req.method = parts[0];
  req.target = parts[1];
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) return false;
    req.headers.emplace_back(lines[i].substr(0, colon),
                             std::string(base::TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
  }
  // Only HTTP/1.1 without Connection: close keeps the socket open; HTTP/1.0 closes after one
  // response.
  keep_alive = parts[2] == "HTTP/1.1" && !base::EqualFold(req.Header("Connection"), "close");

  if (HasHeader(req.headers, "Transfer-Encoding")) {
    // Nothing here sends chunked uploads; say so instead of guessing.
    SendAll(fd, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return false;
  }
  size_t length = 0;
  std::string cl = req.Header("Content-Length");
  if (!cl.empty()) {
    // The whole trimmed value must be digits: "12" gives 12, while "12x" or "-1" rejects the
    // request.
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc() || p != cl.data() + cl.size()) return false;
  }
  // Bytes past the body stay in buf for the next request on the same connection.
  while (buf.size() < length)
    if (!fill()) return false;
  req.body = buf.substr(0, length);
  buf.erase(0, length);
  return true;
}

bool HttpServer::Impl::Respond(int fd, const HttpRequest& req, HttpResponse resp, bool keep_alive) {
  // The delay is spent watching for a hangup, so a client that leaves during it gets no reply.
  if (resp.delay.count() > 0 && WaitHangup(fd, static_cast<int>(resp.delay.count()))) return false;
  bool streamed = static_cast<bool>(resp.stream);
  // A stream of unknown length can only be ended by closing. For example, contentLength -1 sends
  // no Content-Length header and adds Connection: close.
  bool announced = !streamed || resp.contentLength >= 0;
  if (!announced) keep_alive = false;

  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
  for (const auto& [k, v] : resp.headers) head += fmt::format("{}: {}\r\n", k, v);
  // A Content-Length the handler set itself is kept and not checked against the body.
  if (announced && !HasHeader(resp.headers, "Content-Length"))
    head += fmt::format("Content-Length: {}\r\n", streamed ? static_cast<uint64_t>(resp.contentLength) : resp.body.size());
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  if (!streamed && req.method != "HEAD") {
    head += resp.body;
    // Returning false when keep_alive is off tells Serve to close after this response.
    return SendAll(fd, head) && keep_alive;
  }
  if (!SendAll(fd, head)) return false;
  if (req.method == "HEAD") return keep_alive;

  // Checked again after the head is sent, so no stream starts once Stop has begun.
  if (stopping) return false;
  SocketWriter w(fd, stopping);
  resp.stream(w);
  // A body shorter than announced leaves the connection unusable.
  return keep_alive && !w.gone() && w.written() == static_cast<uint64_t>(resp.contentLength);
}

}  // namespace fakes
