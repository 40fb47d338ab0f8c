// The page's listener keeps its port to itself, even against a socket that
// asks for address reuse.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "launcher/pairui/listen.h"
#include "launcher/pairui/pairui.h"

namespace pairui {
namespace {

int boundPort(int fd) {
  sockaddr_in sa{};
  int len = sizeof sa;
  ::getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

TEST(Listen, NoSecondSocketBindsThePort) {
  auto first = listen("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().message();
  int port = boundPort(*first);
  std::string address = "127.0.0.1:" + std::to_string(port);

  auto second = listen(address);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::HasPrefix(second.error().message(), "listen tcp " + address + ": bind: "))
      << second.error().message();

  // Not even with SO_REUSEADDR, which on Windows would otherwise take over a live port.
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::closesocket(s);

  // Once the first is closed the port is free again.
  closeSocket(*first);
  auto again = listen(address);
  ASSERT_TRUE(again) << again.error().message();

  // A connection comes through acceptOne.
  SOCKET c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // connect returns once the handshake is done, so the connection waits in the queue.
  accepted a = acceptOne(*again);
  EXPECT_EQ(a.outcome, acceptOutcome::ok) << a.err.message();
  if (a.fd >= 0) closeSocket(a.fd);
  ::closesocket(c);
  closeSocket(*again);
}

TEST(Listen, RefusesBadAddresses) {
  for (const char* bad : {"127.0.0.1", "127.0.0.1:70000", "localhost:1", "127.0.0.1:x"}) {
    auto r = listen(bad);
    EXPECT_FALSE(r) << bad;
  }
}

// The whole server on Windows sockets: the page over a real connection, and
// a clean shutdown.
TEST(Server, ServesThePageOnWindowsSockets) {
  Server server{nullptr, [] { return pair::Machine{}; }};
  server.Port = 0;
  ASSERT_FALSE(server.Start());
  int port = server.BoundPort();
  ASSERT_NE(port, 0);

  SOCKET c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  DWORD limit = 20000;  // guards the run against a server that never answers
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<u_short>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string req = "GET /tokens.css HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(c, req.data(), static_cast<int>(req.size()), 0), static_cast<int>(req.size()));
  std::string reply;
  char buf[4096];
  for (int n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::closesocket(c);
  EXPECT_TRUE(base::HasPrefix(reply, "HTTP/1.1 200 OK\r\n")) << reply.substr(0, 200);

  server.Shutdown();
  EXPECT_TRUE(base::Is(server.Wait(), ErrServerClosed));
}

}  // namespace
}  // namespace pairui
