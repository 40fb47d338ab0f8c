/*
 * Exercises the pairing server over real loopback sockets on a POSIX system. A small blocking
 * client (Dial, SendAll, ReadToEOF, ReadOne, Parse) talks to servers started on a free port. The
 * PairUI fixture adds a fake session, a fake clock and a fixed machine. The tests cover the Host
 * guard, routing, fonts, HEAD, the new-code header, the state JSON and adapterSummary. They also
 * cover header and idle timeouts, size limits, the socket-free serveBytes path, port exclusivity,
 * shutdown, the connection cap and descriptor pressure. Every request's reply is checked by
 * status, headers and body as bytes on the wire.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/strings.h"
#include "halvora/settings.h"
#include "launcher/pairui/internal.h"
#include "launcher/pairui/pairui.h"

namespace pairui {
namespace {

using namespace std::chrono_literals;

// ---- a tiny blocking HTTP client ----------------------------------------------------

int Dial(int port) {
  // SOCK_CLOEXEC keeps the descriptor out of any child process.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Guards the test run against a server that never answers.
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect is recorded as a test failure, and the descriptor is still returned to the
  // caller.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ADD_FAILURE() << "connect: " << base::ErrnoText(errno);
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return
    // instead of SIGPIPE ending the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadToEOF(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is the server's close; a negative result includes the 20 s receive timeout set in Dial.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// true when the server closed the connection without sending anything
// (not when the read merely timed out).
bool ClosedWithoutAnswer(int fd) {
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // A timed-out read fails with EAGAIN rather than ECONNRESET, so it counts as not closed.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The header's value, "<none>" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (base::EqualFold(k, name)) return v;
    return "<none>";
  }
};

Reply Parse(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  // Without a complete header the reply stays at status 0 with no headers.
  if (end == std::string::npos) return r;
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < end;) {
    size_t nl = raw.find("\r\n", pos);
    // std::min keeps the last header line from running past the blank line that ends the header.
    lines.push_back(raw.substr(pos, std::min(nl, end) - pos));
    pos = nl + 2;
  }
  // "HTTP/1.1 " is 9 characters, so the three-digit status starts at index 9.
  r.status = std::stoi(lines[0].substr(9, 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    r.headers.emplace_back(lines[i].substr(0, colon), std::string(base::TrimSpace(lines[i].substr(colon + 1))));
  }
  // With Do's read-to-close this is the whole body; with ReadOne it is empty and filled by
  // Content-Length.
  r.body = raw.substr(end + 4);
  return r;
}

// Reads one answer from a kept-alive connection (by its Content-Length,
// which an answer to HEAD announces without sending the body).
Reply ReadOne(int fd, bool head = false) {
  std::string raw;
  char c;
  while (raw.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) raw += c;
  Reply r = Parse(raw);
  std::string len = r.header("Content-Length");
  // A HEAD answer announces the full length but has no body, so nothing more is read for it.
  size_t want = len == "<none>" || head ? 0 : std::stoul(len);
  while (r.body.size() < want && ::recv(fd, &c, 1, 0) == 1) r.body += c;
  return r;
}

// Sends one raw request on a new connection and reads the answer up to the
// server's close.
Reply Do(int port, const std::string& raw) {
  // Req sends Connection: close, so the server closes after answering and ReadToEOF ends.
  int fd = Dial(port);
  SendAll(fd, raw);
  Reply r = Parse(ReadToEOF(fd));
  ::close(fd);
  return r;
}

std::string Req(std::string_view method, std::string_view target, std::string_view host, std::string_view extra = "") {
  // Each header in extra must end in CRLF, since it is placed directly before the Connection line.
  return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", method, target, host, extra);
}

std::string ReadAsset(const std::string& rel) {
  // Served assets are compared with the files under the directory named by PAIRUI_ASSETS.
  std::ifstream in(std::string(PAIRUI_ASSETS) + "/" + rel, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- fixture ----------------------------------------------------------------------------

class FakeSession : public Session {
 public:
  pair::State State() override {
    // State is read on the server's I/O thread while the test calls Set, hence the mutex.
    std::lock_guard lock(mu);
    return state;
  }
  // newCodes is atomic because the server increments it on its own thread.
  void NewCode() override { ++newCodes; }
  void Set(pair::State s) {
    std::lock_guard lock(mu);
    state = std::move(s);
  }
  std::mutex mu;
  pair::State state;
  std::atomic<int> newCodes{0};
};

pair::Adapter Up(std::string name, std::string ip, int64_t vlan = 0) {
  pair::Adapter a;
  a.Name = std::move(name);
  // A VLAN of 0 (the default) adds no "(VLAN ...)" to the summary, which lists only VLANs above 0.
  a.VLAN = vlan;
  a.IP = std::move(ip);
  a.Up = true;
  return a;
}

class PairUI : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; BoundPort then gives the one chosen.
    server.Port = 0;
    ASSERT_TRUE(server.Start().ok());
    port = server.BoundPort();
    ASSERT_NE(port, 0);
    host = fmt::format("127.0.0.1:{}", port);
  }

  Reply Get(std::string_view target, std::string_view extra = "") { return Do(port, Req("GET", target, host, extra)); }

  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  base::FakeClock clock;
  pair::Machine machine{.Hostname = "EDGE-01", .LauncherVersion = "0.1.0"};
  // Declared after session, clock and machine, so it is built after them and destroyed first; its
  // Shutdown therefore runs while the lambdas' clock and machine still exist.
  Server server{session, [this] { return machine; }, [this] { return clock.Now(); }};
  int port = 0;
  std::string host;
};

void ExpectSecurityHeaders(const Reply& r) {
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self' "
            "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'");
}

// ---- the Host guard -----------------------------------------------------------------------

TEST_F(PairUI, HostGuardLetsOnlyTheServerItselfIn) {
  std::string page = ReadAsset("index.html");
  std::string placeholder = "@HALVORA_APP_HOST@";
  // The expected page is the asset with its placeholder replaced by the app host setting, which is
  // what the server sends.
  page.replace(page.find(placeholder), placeholder.size(), halvora::settings::kAppHost);

  for (std::string h : {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)}) {
    SCOPED_TRACE(h);
    Reply r = Do(port, Req("GET", "/", h));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    ExpectSecurityHeaders(r);
    EXPECT_EQ(r.body, page);
  }

  // Refused in turn: no port; an IPv6 literal; an upper-case name; a wrong port; the right port
  // with a leading zero; a foreign name; and two ports.
  std::vector<std::string> refused = {
      "127.0.0.1",
      fmt::format("[::1]:{}", port),
      fmt::format("LOCALHOST:{}", port),
      "127.0.0.1:8080",
      fmt::format("127.0.0.1:0{}", port),
      fmt::format("attacker.example:{}", port),
      fmt::format("127.0.0.1:{}:{}", port, port),
  };
  for (const std::string& h : refused) {
    SCOPED_TRACE(h);
    Reply r = Do(port, Req("GET", "/", h));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden\n");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    // A 403 comes from the guard before the security headers are added, so no policy header is
    // present.
    EXPECT_EQ(r.header("Content-Security-Policy"), "<none>");
  }

  // No Host header at all, and the guard runs before routing.
  EXPECT_EQ(Do(port, "GET / HTTP/1.0\r\n\r\n").status, 403);
  // The guard runs before routing: an unknown path with a foreign Host is 403, not 404.
  EXPECT_EQ(Do(port, Req("GET", "/nowhere", "evil.example")).status, 403);
  // Even with the right header, the new-code route behind a foreign Host never reaches the
  // session.
  EXPECT_EQ(Do(port, Req("POST", "/new-code", "evil.example", "X-Halvora: 1\r\n")).status, 403);
  EXPECT_EQ(session->newCodes, 0);
}

// ---- routes ---------------------------------------------------------------------------------

TEST_F(PairUI, RoutesByPathThenMethod) {
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  } cases[] = {
      {"GET", "/tokens.css", 200, "<none>"},
      {"GET", "/state?x=1", 200, "<none>"},
      {"GET", "/index.html", 404, "<none>"},
      {"GET", "/state/", 404, "<none>"},
      {"GET", "//state", 404, "<none>"},
      {"GET", "/fonts/", 404, "<none>"},
      {"GET", "/fonts/a/ibm-plex-sans-latin-400-normal.woff2", 404, "<none>"},
      {"POST", "/state", 405, "GET, HEAD"},
      {"DELETE", "/", 405, "GET, HEAD"},
      {"POST", "/fonts/x.woff2", 405, "GET, HEAD"},
      {"GET", "/new-code", 405, "POST"},
      {"HEAD", "/new-code", 405, "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Do(port, Req(c.method, c.target, host));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Allow"), c.allow);
    // Every answer past the guard, 404 and 405 included, carries the security headers.
    ExpectSecurityHeaders(r);
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  Reply css = Get("/tokens.css");
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.body, ReadAsset("tokens.css"));
}

TEST_F(PairUI, ServesTheFontsButNotTheLicenceOrEscapedPaths) {
  for (std::string name : {"ibm-plex-mono-latin-400-normal.woff2", "ibm-plex-mono-latin-500-normal.woff2",
                           "ibm-plex-sans-latin-400-normal.woff2", "ibm-plex-sans-latin-500-normal.woff2",
                           "ibm-plex-sans-latin-600-normal.woff2"}) {
    SCOPED_TRACE(name);
    Reply r = Get("/fonts/" + name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "font/woff2");
    EXPECT_EQ(r.body, ReadAsset("fonts/" + name));
  }
  for (std::string target : {
           "/fonts/OFL-IBM-Plex.txt",
           "/fonts/OFL.txt",
           "/fonts/missing.woff2",
           "/fonts/x%2Fibm-plex-sans-latin-400-normal.woff2",
           "/fonts/x%5Cibm-plex-sans-latin-400-normal.woff2",
           "/fonts/..%2Ffonts%2Fibm-plex-sans-latin-400-normal.woff2",
           "/fonts%2Fibm-plex-sans-latin-400-normal.woff2",
       }) {
    SCOPED_TRACE(target);
    Reply r = Get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // "%zz" is a broken escape, so decoding fails and the answer is 400 rather than 404.
  EXPECT_EQ(Get("/fonts/%zz.woff2").status, 400);
}

TEST_F(PairUI, HeadAnswersLikeGetWithoutBody) {
  for (std::string target : {"/", "/state", "/fonts/ibm-plex-sans-latin-600-normal.woff2", "/nowhere"}) {
    SCOPED_TRACE(target);
    Reply get = Get(target);
    Reply head = Do(port, Req("HEAD", target, host));
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
    // The HEAD answer announces the GET body's length, for a 404 as well.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
    ExpectSecurityHeaders(head);
    EXPECT_EQ(head.body, "");
  }
}

// ---- new code -------------------------------------------------------------------------------

TEST_F(PairUI, NewCodeNeedsTheHeaderExactly) {
  // Refused values: no header, "true", an empty value, "11", and a duplicate whose first value is
  // "0"; the server reads only the first header of that name.
  for (std::string extra : {"", "X-Halvora: true\r\n", "X-Halvora:\r\n", "X-Halvora: 11\r\n",
                            "X-Halvora: 0\r\nX-Halvora: 1\r\n"}) {
    SCOPED_TRACE(extra);
    Reply r = Do(port, Req("POST", "/new-code", host, extra));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden\n");
  }
  EXPECT_EQ(session->newCodes, 0);

  // A lower-case header name is accepted, since the lookup ignores letter case.
  Reply r = Do(port, Req("POST", "/new-code", host, "x-halvora: 1\r\n"));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  ExpectSecurityHeaders(r);
  EXPECT_EQ(session->newCodes, 1);

  // A body the route does not read is taken off the connection too.
  r = Do(port, Req("POST", "/new-code", host, "X-Halvora: 1\r\nContent-Length: 5\r\n") + "hello");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(session->newCodes, 2);
}

// ---- state ------------------------------------------------------------------------------------

TEST_F(PairUI, StateView) {
  machine.Hostname = "EDGE <&> 01";
  machine.Adapters = {Up("Ethernet", "192.168.1.5/24"), Up("Ethernet 2", "10.0.20.7/24", 20)};
  const std::string tail =
      R"j("computer":"EDGE \u003c\u0026\u003e 01","adapters":"Ethernet · Ethernet 2 (VLAN 20)","launcher":"0.1.0"})j"
      "\n";
  base::Time now = clock.Now();
  struct Case {
    std::string name;
    pair::State state;
    std::string want;
  } cases[] = {
      {"before the session runs", {}, R"({"status":"",)" + tail},
      {"59.9 s left",
       {.Code = "ABCD-1234", .ExpiresAt = now.Add(59900ms), .Status = "waiting"},
       R"({"status":"waiting","code":"ABCD-1234","expires_in_s":59,)" + tail},
      {"0.5 s left",
       {.Code = "ABCD-1234", .ExpiresAt = now.Add(500ms), .Status = "waiting"},
       R"({"status":"waiting","code":"ABCD-1234",)" + tail},
      {"expired",
       {.Code = "ABCD-1234", .ExpiresAt = now.Add(-3s), .Status = "waiting"},
       R"({"status":"waiting","code":"ABCD-1234",)" + tail},
      {"error keeps no code",
       {.Code = "STALE-1", .ExpiresAt = now.Add(60s), .Status = "error", .Error = "Can't reach Halvora."},
       R"({"status":"error","error":"Can't reach Halvora.",)" + tail},
      {"paired", {.Code = "STALE-1", .ExpiresAt = now.Add(60s), .Status = "paired"}, R"({"status":"paired",)" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->Set(c.state);
    Reply r = Get("/state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    ExpectSecurityHeaders(r);
    EXPECT_EQ(r.body, c.want);
  }

  // The time left follows the clock.
  session->Set({.Code = "ABCD-1234", .ExpiresAt = now.Add(125s), .Status = "waiting"});
  // 125 s minus 5 s of fake time leaves 120.
  clock.Advance(5s);
  EXPECT_NE(Get("/state").body.find(R"("expires_in_s":120,)"), std::string::npos);

  // A new session replaces the old one for later requests.
  auto next = std::make_shared<FakeSession>();
  next->Set({.Status = "starting"});
  // Later requests use the new session, both for /state and for /new-code, and the old session's
  // counter stays 0.
  server.SetSession(next);
  EXPECT_EQ(Get("/state").body, R"({"status":"starting",)" + tail);
  EXPECT_EQ(Do(port, Req("POST", "/new-code", host, "X-Halvora: 1\r\n")).status, 204);
  EXPECT_EQ(next->newCodes, 1);
  EXPECT_EQ(session->newCodes, 0);
}

TEST(AdapterSummary, Examples) {
  auto down = Up("Wi-Fi", "192.168.5.2/24");
  down.Up = false;
  struct Case {
    std::string name;
    std::vector<pair::Adapter> adapters;
    std::string want;
  } cases[] = {
      {"none", {}, "None found"},
      {"only down or without address", {down, Up("Ethernet 3", "")}, "None found"},
      {"plain and VLAN",
       {Up("Ethernet", "192.168.1.5/24"), Up("Ethernet 2", "10.0.20.7/24", 20)},
       "Ethernet · Ethernet 2 (VLAN 20)"},
      {"left out, then first-seen order, records not merged",
       {down, Up("Ethernet 3", ""), Up("B", "10.0.10.1/24", 10), Up("A", "10.0.1.1/24"), Up("B", "10.0.10.2/24", 10),
        Up("B", "10.0.30.2/24", 30)},
       "B (VLAN 10, 10, 30) · A"},
      {"down record of a listed name adds no VLAN",
       {Up("A", "10.0.1.1/24", 5), [&] {
          auto d = Up("A", "10.0.2.1/24", 6);
          d.Up = false;
          return d;
        }()},
       "A (VLAN 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adapterSummary(c.adapters), c.want);
  }
}

// ---- connections and time limits -----------------------------------------------------------

TEST(PairUIServer, SlowHeaderIsCutOffWhileOthersAreServed) {
  auto session = std::make_shared<FakeSession>();
  Server server(session, [] { return pair::Machine{}; });
  server.Port = 0;
  // A 200 ms header limit that the byte-at-a-time client cannot meet.
  server.HeaderTimeout = 200ms;
  ASSERT_TRUE(server.Start().ok());
  int port = server.BoundPort();
  std::string host = fmt::format("127.0.0.1:{}", port);

  int slow = Dial(port);
  std::string header = "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: ";
  // One byte at a time, a normal request in between each, until the server
  // has closed the slow connection.
  bool closed = false;
  // Each byte on the slow connection is followed by a whole request on a new connection. Every one
  // of those must be answered, which shows the slow header holds nothing up. The loop stops once
  // poll sees the slow socket readable, meaning closed; 200000 only bounds it. After the header
  // text the X-Pad value grows with 'a's.
  for (size_t i = 0; i < 200000 && !closed; ++i) {
    char byte = i < header.size() ? header[i] : 'a';
    if (!SendAll(slow, std::string_view(&byte, 1))) break;
    Reply r = Do(port, Req("GET", "/state", host));
    ASSERT_EQ(r.status, 200);
    pollfd p{.fd = slow, .events = POLLIN};
    closed = ::poll(&p, 1, 0) == 1;
  }
  // The slow client gets no answer, only the end of the connection.
  EXPECT_TRUE(ClosedWithoutAnswer(slow));
  ::close(slow);
}

TEST(PairUIServer, KeepsConnectionsAliveUntilIdle) {
  auto session = std::make_shared<FakeSession>();
  Server server(session, [] { return pair::Machine{}; });
  server.Port = 0;
  // 200 ms without a request closes a kept-alive connection.
  server.IdleTimeout = 200ms;
  ASSERT_TRUE(server.Start().ok());
  int port = server.BoundPort();
  std::string host = fmt::format("127.0.0.1:{}", port);

  int fd = Dial(port);
  // Two requests sent together, then one more on the same connection.
  std::string one = fmt::format("GET /state HTTP/1.1\r\nHost: {}\r\n\r\n", host);
  // Two requests in one send test pipelining; the HEAD answer is read without a body.
  ASSERT_TRUE(SendAll(fd, one + fmt::format("HEAD /tokens.css HTTP/1.1\r\nHost: {}\r\n\r\n", host)));
  EXPECT_EQ(ReadOne(fd).status, 200);
  Reply head = ReadOne(fd, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/css; charset=utf-8");
  // A third request on the same connection shows it stayed open after the pipelined pair.
  ASSERT_TRUE(SendAll(fd, one));
  EXPECT_EQ(ReadOne(fd).status, 200);
  // Then the idle connection is closed.
  EXPECT_TRUE(ClosedWithoutAnswer(fd));
  ::close(fd);
}

TEST(PairUIServer, RefusesOversizedAndMalformedRequests) {
  Server server(std::make_shared<FakeSession>(), [] { return pair::Machine{}; });
  server.Port = 0;
  ASSERT_TRUE(server.Start().ok());
  int port = server.BoundPort();
  std::string host = fmt::format("127.0.0.1:{}", port);

  // A 70000-byte header exceeds the 64 KiB header limit, giving 431.
  Reply big = Do(port, Req("GET", "/", host, "X-Big: " + std::string(70000, 'a') + "\r\n"));
  EXPECT_EQ(big.status, 431);
  // A header line without a colon is a parse error, giving 400.
  EXPECT_EQ(Do(port, "GET / HTTP/1.1\r\nHost " + host + "\r\n\r\n").status, 400);
  // Two Host headers are refused with 400 before the handler runs.
  EXPECT_EQ(Do(port, fmt::format("GET / HTTP/1.1\r\nHost: {0}\r\nHost: {0}\r\n\r\n", host)).status, 400);
  // The server still serves.
  EXPECT_EQ(Do(port, Req("GET", "/", host)).status, 200);
}

// The socket-free path that the fuzz target drives answers raw bytes exactly
// as a connection does, pipelined requests and failures included.
TEST(PairUIServer, BytesWithoutASocketAreAnsweredAsOnAConnection) {
  Server server(std::make_shared<FakeSession>(), [] { return pair::Machine{}; });
  server.Port = 0;
  ASSERT_TRUE(server.Start().ok());
  int port = server.BoundPort();
  std::string host = fmt::format("127.0.0.1:{}", port);
  std::string keep = fmt::format("GET /state HTTP/1.1\r\nHost: {}\r\n\r\n", host);
  std::string post = fmt::format("POST /new-code HTTP/1.1\r\nHost: {}\r\nContent-Length: 3\r\n\r\nabc", host);
  // Cases: one keep-alive request. Three requests plus a HEAD with Connection: close, after which
  // the last one is not answered. A malformed second request, giving 200 then 400. A cut-short
  // second request or a cut-short first one, neither of which is answered. A POST with a dropped
  // body, then a request. A duplicate Host, which closes the connection.
  const std::string cases[] = {
      keep,
      keep + keep + Req("HEAD", "/", host) + keep,  // the close ends the list
      keep + "GET / HTTP/1.1\r\nHost " + host + "\r\n\r\n",
      keep + "BREW",                     // cut short: no answer
      keep.substr(0, 20),
      post + keep,
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + keep,
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw.substr(0, 80));
    std::vector<int> want;
    int fd = Dial(port);
    SendAll(fd, raw);
    ::shutdown(fd, SHUT_WR);
    std::string got = ReadToEOF(fd);
    ::close(fd);
    // The statuses sent on the wire are gathered by finding each status line; serveBytes must
    // produce the same list.
    for (size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
      want.push_back(std::stoi(got.substr(at + 9, 3)));
    std::vector<int> seam;
    for (const Answer& a : serveBytes(server.Handler(), raw)) seam.push_back(a.Res.Status);
    EXPECT_EQ(seam, want);
  }
}

// ---- the port -------------------------------------------------------------------------------

TEST(PairUIServer, SecondListenerOnTheSamePortFails) {
  Server first(std::make_shared<FakeSession>(), [] { return pair::Machine{}; });
  first.Port = 0;
  ASSERT_TRUE(first.Start().ok());
  int port = first.BoundPort();

  Server second(std::make_shared<FakeSession>(), [] { return pair::Machine{}; });
  second.Port = port;
  // The second server fails to listen and returns that error at once instead of serving.
  base::Error err = second.ListenAndServe();
  EXPECT_EQ(err.message(), fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", port));

  // Not even a socket that asks for address and port reuse gets in.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR with SO_REUSEPORT still cannot bind the listening port, and errno is EADDRINUSE.
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(fd);

  // The first server still serves after the failed attempts, here under the localhost name.
  EXPECT_EQ(Do(port, Req("GET", "/state", fmt::format("localhost:{}", port))).status, 200);
}

TEST(PairUIServer, ShutdownEndsServingAndClosesConnections) {
  Server server(std::make_shared<FakeSession>(), [] { return pair::Machine{}; });
  server.Port = 0;
  ASSERT_TRUE(server.Start().ok());
  int port = server.BoundPort();

  base::Error waited;
  // Wait blocks on this thread until Shutdown has ended serving.
  std::jthread waiter([&] { waited = server.Wait(); });
  int idle = Dial(port);
  // A request on the connection makes sure the server has taken it.
  ASSERT_TRUE(SendAll(idle, fmt::format("GET /state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port)));
  // A request answered on the connection shows the server has accepted it before Shutdown.
  EXPECT_EQ(ReadOne(idle).status, 200);

  server.Shutdown();
  waiter.join();
  EXPECT_TRUE(base::Is(waited, ErrServerClosed));
  EXPECT_TRUE(ClosedWithoutAnswer(idle));
  ::close(idle);
  // Once Shutdown has been called, Start and so ListenAndServe refuse with ErrServerClosed.
  EXPECT_TRUE(base::Is(server.ListenAndServe(), ErrServerClosed));
}

// One connection too many: the one idle the longest is closed to make room,
// not one still sending its request.
TEST(PairUIServer, MakesRoomByClosingTheLongestIdleConnection) {
  Server server(std::make_shared<FakeSession>(), [] { return pair::Machine{}; });
  server.Port = 0;
  // With a cap of 4, the fifth connection must close one to make room.
  server.MaxConnections = 4;
  // Neither limit may end a connection here: only the cap does.
  server.HeaderTimeout = 60s;
  server.IdleTimeout = 60s;
  ASSERT_TRUE(server.Start().ok());
  int port = server.BoundPort();
  std::string get = fmt::format("GET /state HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);

  // quiet stays in the header phase and ranks after any idle connection, even though it was
  // accepted first.
  int quiet = Dial(port);  // the oldest, but its request is yet to come
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(Dial(port));
    ASSERT_TRUE(SendAll(idle.back(), get));
    ASSERT_EQ(ReadOne(idle.back()).status, 200);
  }

  // This fifth connection closes idle[0], the idle one whose phase began earliest.
  EXPECT_EQ(Do(port, Req("GET", "/state", fmt::format("127.0.0.1:{}", port))).status, 200);
  EXPECT_TRUE(ClosedWithoutAnswer(idle[0]));
  // quiet, idle[1] and idle[2] are still open and answered.
  for (int fd : {quiet, idle[1], idle[2]}) {
    ASSERT_TRUE(SendAll(fd, get));
    EXPECT_EQ(ReadOne(fd).status, 200);
  }
  for (int fd : idle) ::close(fd);
  ::close(quiet);
}

size_t OpenFiles() {
  size_t n = 0;
  // Counts this process's open descriptors through the Linux /proc file system; the iterator's own
  // descriptor is counted too.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Idle keep-alive connections, more than the cap, under a limit of open files
// that the server's ends of them all would exceed: a normal request is still
// answered (the limit of the blocking reads, 20 s, is the only bound here).
TEST(PairUIServer, AnswersUnderMoreIdleConnectionsThanTheCap) {
  Server server(std::make_shared<FakeSession>(), [] { return pair::Machine{}; });
  server.Port = 0;
  server.IdleTimeout = 60s;  // the idle ones stay: only the cap makes room
  ASSERT_EQ(server.MaxConnections, 256u);
  ASSERT_TRUE(server.Start().ok());
  int port = server.BoundPort();
  std::string host = fmt::format("127.0.0.1:{}", port);
  std::string get = fmt::format("GET /state HTTP/1.1\r\nHost: {}\r\n\r\n", host);

  // 256 + 144 = 400 kept-alive clients, more than the cap.
  const size_t clients = server.MaxConnections + 144;
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  // Room for what is open now, the clients' ends, the server's ends up to the
  // cap, and a little more; not for the server's ends of every client.
  rlimit low = was;
  // Room for the current files, the 400 client ends, 256 server ends and 64 spare. The server's
  // ends of all 400 would not fit, so serving relies on the cap closing idle ones.
  low.rlim_cur = OpenFiles() + clients + server.MaxConnections + 64;
  ASSERT_LE(low.rlim_cur, was.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit was;
    // Restores the old limit when the test leaves, also after a failed ASSERT.
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &was); }
  } restore{was};

  std::vector<int> fds;
  for (size_t i = 0; i < clients; ++i) {
    int fd = Dial(port);
    ASSERT_GE(fd, 0) << "client " << i << ": " << base::ErrnoText(errno);
    fds.push_back(fd);
    ASSERT_TRUE(SendAll(fd, get)) << "client " << i;
    ASSERT_EQ(ReadOne(fd).status, 200) << "client " << i;
  }
  // After 400 idle clients a fresh request is still answered within the 20 s read limit.
  EXPECT_EQ(Do(port, Req("GET", "/state", host)).status, 200);
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace pairui
