// The local pairing page: an HTTP server on 127.0.0.1 that shows the running
// pairing session's code, this PC's name, its adapters and the launcher's
// version, and lets the user ask for a new code.
//
// The page, its style sheet and its fonts are embedded in the executable.
// Every request must name the server itself in its Host header (127.0.0.1 or
// localhost with the server's port), so that a web site in the user's browser
// cannot read the code through a DNS name that points at 127.0.0.1.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "launcher/pair/pair.h"
#include "launcher/pair/state.h"

namespace pairui {

// The port of the pairing page.
inline constexpr int kPort = 47821;

// Serving ended because Shutdown was called.
extern const base::Error ErrServerClosed;

// The session whose state the page shows. Both calls may come from any
// thread; NewCode never blocks.
class Session {
 public:
  virtual ~Session() = default;
  virtual pair::State State() = 0;
  virtual void NewCode() = 0;
};

// Wraps any object with State() and NewCode() (the pairing session) as a Session.
template <class T>
std::shared_ptr<Session> SessionOf(std::shared_ptr<T> s) {
  struct Wrapped final : Session {
    explicit Wrapped(std::shared_ptr<T> p) : p(std::move(p)) {}
    pair::State State() override { return p->State(); }
    void NewCode() override { p->NewCode(); }
    std::shared_ptr<T> p;
  };
  return std::make_shared<Wrapped>(std::move(s));
}

// One line naming the adapters that are up and have an address, in order,
// each once, with their VLAN numbers: "Ethernet · Ethernet 2 (VLAN 20)";
// "None found" when there is none.
std::string adapterSummary(const std::vector<pair::Adapter>& adapters);

// A parsed request as the handler sees it.
struct Request {
  std::string Method;  // "GET", "HEAD", "POST", ...
  std::string Target;  // as sent: "/fonts/x.woff2?v=1"
  std::vector<std::pair<std::string, std::string>> Header;  // in the order sent
  // The first value of the named header (any letter case), or nullptr.
  const std::string* Get(std::string_view name) const;
};

// The answer. A HEAD request gets the same answer; the server sends its
// headers (with the full Content-Length) and no body.
struct Response {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
  void Set(std::string name, std::string value);
};

using HandlerFunc = std::function<Response(const Request&)>;

struct ServerImpl;

class Server {
 public:
  Server(std::shared_ptr<Session> session, std::function<pair::Machine()> machine,
         std::function<base::Time()> now = base::Time::Now);
  // Stops serving (as Shutdown) before the server goes away.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set these before the server starts; they are read while it serves.
  int Port = kPort;                                  // 0 picks a free port (tests); see BoundPort
  std::function<pair::Machine()> Machine;            // called for every state request
  std::function<base::Time()> Now;                   // for the time left on the code
  base::Duration HeaderTimeout = std::chrono::seconds(5);  // to send a request's whole header
  // Between requests, and for a body or an answer. The page asks every 2
  // seconds, so its connection stays; idle ones left by others go soon.
  base::Duration IdleTimeout = std::chrono::seconds(10);
  // Open connections at most. A new one beyond it closes the one idle the
  // longest (else the oldest still sending its header, else the oldest), so
  // that idle clients can neither use up the service's open files (1024 under
  // systemd unless raised) nor keep the page from being answered.
  size_t MaxConnections = 256;

  // Opens 127.0.0.1:Port and serves until serving fails or Shutdown is
  // called; returns only with an error: the listening error at once (such as
  // "listen tcp 127.0.0.1:47821: bind: address already in use"), else the
  // error that ended serving (ErrServerClosed after Shutdown).
  base::Error ListenAndServe();

  // The two halves of ListenAndServe: Start opens the socket and serves on
  // the server's own I/O thread, returning the listening error;
  // Wait blocks until serving has ended and returns why.
  base::Error Start();
  base::Error Wait();

  // Closes the listener and every connection and joins the I/O thread.
  // The server does not serve again. Safe to call more than once.
  void Shutdown();

  // The port the server listens on, once started (0 before).
  int BoundPort() const;

  // Replaces the session; requests that arrive afterwards see the new one.
  void SetSession(std::shared_ptr<Session> s);

  // The complete request handler: the routes inside the Host guard.
  HandlerFunc Handler();

 private:
  std::shared_ptr<Session> session();
  HandlerFunc guard(HandlerFunc h);
  Response route(const Request& r);
  Response state();
  Response newCode(const Request& r);

  std::mutex mu_;                      // guards session_
  std::shared_ptr<Session> session_;

  std::unique_ptr<ServerImpl> impl_;   // the network side
};

}  // namespace pairui
