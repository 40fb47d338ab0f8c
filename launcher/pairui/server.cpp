// The network side of the page server: one I/O thread serving every
// connection asynchronously, so that a slow or idle client never holds up
// another.
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <fmt/core.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "launcher/pairui/internal.h"
#include "launcher/pairui/listen.h"
#include "launcher/pairui/pairui.h"

namespace pairui {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Enough for any browser's header, cookies of other local sites included.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// No route takes a body; a small one is read and dropped so that the
// connection can carry the next request.
constexpr uint64_t kBodyLimit = 64 * 1024;

std::chrono::steady_clock::duration steady(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

using Parser = http::request_parser<http::string_body>;

void limit(Parser& p) {
  p.header_limit(kHeaderLimit);
  p.body_limit(kBodyLimit);
}

Response failure(int status, std::string_view text) {
  Response r;
  r.Status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Body = std::string(text) + "\n";
  return r;
}

// The answer to a request that could not be read, or nothing when the
// connection is just to be closed: a closed, timed-out or cut connection.
std::optional<Response> readFailure(beast::error_code ec) {
  if (ec == http::error::header_limit) return failure(431, "431 Request Header Fields Too Large");
  if (ec == http::error::body_limit) return failure(413, "413 Request Entity Too Large");
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return failure(400, "400 Bad Request");
  return std::nullopt;
}

// The answer to one whole request; a failure answer closes the connection.
Answer answer(const HandlerFunc& handler, const http::request<http::string_body>& req) {
  if (req.count(http::field::host) > 1) return {failure(400, "400 Bad Request: multiple Host headers"), false, false};
  Request r;
  r.Method = std::string(req.method_string());
  r.Target = std::string(req.target());
  for (const auto& f : req) r.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  try {
    return {handler(r), req.method() == http::verb::head, req.keep_alive(), req.version()};
  } catch (const std::exception&) {
    return {failure(500, "500 Internal Server Error"), false, false};
  }
}

}  // namespace

std::vector<Answer> serveBytes(const HandlerFunc& handler, std::string_view bytes) {
  std::vector<Answer> out;
  while (!bytes.empty()) {
    Parser p;
    limit(p);
    p.eager(true);
    beast::error_code ec;
    while (!bytes.empty() && !p.is_done()) {
      size_t n = p.put(net::buffer(bytes.data(), bytes.size()), ec);
      bytes.remove_prefix(n);
      if (ec == http::error::need_more) ec = {};
      if (ec || n == 0) break;
    }
    if (ec) {
      if (std::optional<Response> r = readFailure(ec)) out.push_back({std::move(*r), false, false});
      return out;
    }
    // Cut short by the peer's close: no answer.
    if (!p.is_done()) return out;
    out.push_back(answer(handler, p.get()));
    if (!out.back().KeepAlive) return out;
  }
  return out;
}

class Conn;

struct ServerImpl {
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer retry{io};
  std::chrono::milliseconds retryDelay{0};
  std::thread thread;
  std::atomic<int> bound{0};
  std::string address;

  // Fixed once serving starts; used on the I/O thread only.
  HandlerFunc handler;
  base::Duration headerTimeout{};
  base::Duration idleTimeout{};
  size_t maxConns = 0;
  bool finished = false;
  std::vector<std::weak_ptr<Conn>> conns;  // in the order accepted
  uint64_t ticks = 0;                      // orders the connections' changes of phase

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  bool started = false;
  bool closed = false;  // Shutdown was called
  bool done = false;    // the I/O thread has ended
  int waiters = 0;
  base::Error result;

  std::mutex joinMu;  // one joiner at a time

  void accept();
  void onAcceptable();
  void makeRoom();
  void onAccepted(beast::error_code ec, tcp::socket sock);
  void retryLater();
  void adopt(tcp::socket sock);
  void finish(base::Error err);
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Where a connection is, for choosing one to close when there are too many.
  enum class Phase { Header, Busy, Idle };

  Conn(ServerImpl& impl, tcp::socket sock) : impl_(impl), stream_(std::move(sock)) {}

  void Start() { readHeader(); }
  void Close() {
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }
  bool Closed() const { return closed_; }
  Phase phase() const { return phase_; }
  // When the connection entered its phase (a tick of the server's count).
  uint64_t since() const { return since_; }

 private:
  void enter(Phase p) {
    phase_ = p;
    since_ = ++impl_.ticks;
  }

  void readHeader() {
    enter(Phase::Header);
    parser_.emplace();
    limit(*parser_);
    // The whole header must arrive within the limit, however it trickles in.
    stream_.expires_after(steady(impl_.headerTimeout));
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    if (parser_->is_done()) return handle();
    stream_.expires_after(steady(impl_.idleTimeout));
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->onReadError(ec);
                       self->handle();
                     });
  }

  void onReadError(beast::error_code ec) {
    // A malformed request is answered; a closed, timed-out or cut
    // connection is just closed.
    if (std::optional<Response> r = readFailure(ec)) return send(std::move(*r), false, false, 11);
    Close();
  }

  void handle() {
    enter(Phase::Busy);
    Answer a = answer(impl_.handler, parser_->get());
    send(std::move(a.Res), a.Head, a.KeepAlive, a.Version);
  }

  void send(Response r, bool head, bool keepAlive, unsigned version) {
    res_ = {};
    res_.version(version);
    res_.result(static_cast<unsigned>(r.Status));
    for (auto& [k, v] : r.Header) res_.insert(k, v);
    if (r.Status != 204 && r.Status != 304) res_.content_length(r.Body.size());
    // A HEAD answer announces the body's length and leaves the body out.
    if (!head) res_.body() = std::move(r.Body);
    res_.keep_alive(keepAlive);
    stream_.expires_after(steady(impl_.idleTimeout));
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return self->Close();
      self->next();
    });
  }

  void next() {
    if (buf_.size() > 0) return readHeader();  // a pipelined request is waiting
    // Idle between requests: the header deadline starts with the first byte.
    enter(Phase::Idle);
    stream_.expires_after(steady(impl_.idleTimeout));
    stream_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buf_.commit(n);
      self->readHeader();
    });
  }

  ServerImpl& impl_;
  Phase phase_ = Phase::Header;
  uint64_t since_ = 0;
  bool closed_ = false;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  http::response<http::string_body> res_;
};

void ServerImpl::accept() {
  if (!kWaitThenAccept) {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) { onAccepted(ec, std::move(sock)); });
    return;
  }
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (finished) return;
    if (ec) return finish(base::Error(fmt::format("accept tcp {}: {}", address, ec.message())));
    onAcceptable();
  });
}

void ServerImpl::onAcceptable() {
  accepted a = acceptOne(acceptor.native_handle());
  if (a.fd < 0) {
    if (a.outcome == acceptOutcome::again) return accept();
    if (a.outcome == acceptOutcome::later) return retryLater();
    return finish(base::Wrap(a.err, "accept tcp " + address));
  }
  int fd = a.fd;
  retryDelay = std::chrono::milliseconds(0);
  tcp::socket sock(io);
  beast::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    closeSocket(fd);
  } else {
    adopt(std::move(sock));
  }
  accept();
}

void ServerImpl::makeRoom() {
  std::erase_if(conns, [](const std::weak_ptr<Conn>& w) {
    auto c = w.lock();
    return !c || c->Closed();
  });
  while (!conns.empty() && conns.size() >= maxConns) {
    // The one idle the longest; else the one longest on its header; else the
    // one longest on its answer.
    auto rank = [](const Conn& c) {
      int order = c.phase() == Conn::Phase::Idle ? 0 : c.phase() == Conn::Phase::Header ? 1 : 2;
      return std::make_pair(order, c.since());
    };
    auto victim = std::min_element(conns.begin(), conns.end(), [&](const auto& a, const auto& b) {
      return rank(*a.lock()) < rank(*b.lock());
    });
    victim->lock()->Close();
    conns.erase(victim);
  }
}

// Where the system reports only completed accepts (see listen.h).
void ServerImpl::onAccepted(beast::error_code ec, tcp::socket sock) {
  if (finished) return;
  namespace aerr = boost::asio::error;
  if (ec == aerr::connection_aborted || ec == aerr::connection_reset || ec == aerr::interrupted ||
      ec == aerr::would_block)
    return accept();
  if (ec == aerr::no_descriptors || ec == aerr::no_buffer_space || ec == aerr::no_memory) return retryLater();
  if (ec) return finish(base::Error(fmt::format("accept tcp {}: {}", address, ec.message())));
  retryDelay = std::chrono::milliseconds(0);
  prepareAccepted(static_cast<int>(sock.native_handle()));
  adopt(std::move(sock));
  accept();
}

// Out of descriptors or memory for now: try again a little later, backing
// off to one second, rather than give up serving.
void ServerImpl::retryLater() {
  retryDelay = std::min(std::max(retryDelay * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
  retry.expires_after(retryDelay);
  retry.async_wait([this](beast::error_code ec) {
    if (ec || finished) return;
    accept();
  });
}

void ServerImpl::adopt(tcp::socket sock) {
  makeRoom();
  auto c = std::make_shared<Conn>(*this, std::move(sock));
  conns.push_back(c);
  c->Start();
}

void ServerImpl::finish(base::Error err) {
  if (finished) return;
  finished = true;
  {
    std::lock_guard lock(mu);
    result = std::move(err);
  }
  beast::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  for (auto& w : conns)
    if (auto c = w.lock()) c->Close();
  conns.clear();
}

Server::Server(std::shared_ptr<Session> session, std::function<pair::Machine()> machine,
               std::function<base::Time()> now)
    : Machine(std::move(machine)), Now(std::move(now)), session_(std::move(session)), impl_(std::make_unique<ServerImpl>()) {}

Server::~Server() {
  Shutdown();
  // A Wait still returning must be out before the members go.
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->waiters == 0; });
}

base::Error Server::ListenAndServe() {
  if (base::Error err = Start()) return err;
  return Wait();
}

base::Error Server::Start() {
  ServerImpl& m = *impl_;
  std::lock_guard lock(m.mu);
  if (m.closed) return ErrServerClosed;
  if (m.started) return base::Error("pairui: server already started");
  m.address = fmt::format("127.0.0.1:{}", Port);
  base::Result<int> fd = listen(m.address);
  if (!fd) return fd.error();
  beast::error_code ec;
  m.acceptor.assign(tcp::v4(), *fd, ec);
  if (ec) {
    closeSocket(*fd);
    return base::Error(fmt::format("listen tcp {}: {}", m.address, ec.message()));
  }
  m.bound = m.acceptor.local_endpoint(ec).port();
  m.handler = Handler();
  m.headerTimeout = HeaderTimeout;
  m.idleTimeout = IdleTimeout;
  m.maxConns = std::max<size_t>(MaxConnections, 1);
  m.started = true;
  m.accept();
  m.thread = std::thread([&m] {
    base::Error err;
    try {
      m.io.run();
    } catch (const std::exception& e) {
      err = base::Error(std::string("pairui: serving failed: ") + e.what());
    }
    std::lock_guard lock(m.mu);
    if (err && !m.result) m.result = err;
    if (!m.result) m.result = ErrServerClosed;
    m.done = true;
    m.cv.notify_all();
  });
  return {};
}

base::Error Server::Wait() {
  ServerImpl& m = *impl_;
  std::unique_lock lock(m.mu);
  if (!m.started) return base::Error("pairui: server not started");
  ++m.waiters;
  m.cv.wait(lock, [&] { return m.done; });
  --m.waiters;
  base::Error err = m.result;
  m.cv.notify_all();
  return err;
}

void Server::Shutdown() {
  ServerImpl& m = *impl_;
  std::lock_guard join(m.joinMu);
  {
    std::lock_guard lock(m.mu);
    m.closed = true;
  }
  if (!m.thread.joinable()) return;
  net::post(m.io, [&m] { m.finish(ErrServerClosed); });
  m.thread.join();
}

int Server::BoundPort() const { return impl_->bound.load(); }

}  // namespace pairui
