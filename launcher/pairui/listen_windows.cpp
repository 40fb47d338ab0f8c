// Sockets are SOCKET handles on Windows; they fit the int the server keeps,
// as Windows guarantees for handles shared with 32-bit processes.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <charconv>
#include <mutex>
#include <string>

#include "launcher/pairui/listen.h"
#include "base/win.h"

namespace pairui {
namespace {

base::Error startWinsock() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA d;
    rc = ::WSAStartup(MAKEWORD(2, 2), &d);
  });
  if (rc != 0) return base::win::SysError("WSAStartup", static_cast<unsigned long>(rc));
  return {};
}

}  // namespace

base::Result<int> listen(std::string_view address) {
  auto fail = [&](std::string_view op, int err) {
    return base::Fail(base::Wrap(base::win::SysError(op, static_cast<unsigned long>(err)), "listen tcp " + std::string(address)));
  };
  auto addr = listenAddress(address);
  if (!addr) return base::Fail(addr.error());
  const sockaddr_in sa = *addr;
  if (base::Error err = startWinsock()) return base::Fail(base::Wrap(err, "listen tcp " + std::string(address)));

  // Not inherited: the agent and the tools this process starts must not keep
  // the page's port open after the service has gone.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail("socket", ::WSAGetLastError());
  auto closeWith = [&](std::string_view op) {
    int e = ::WSAGetLastError();
    ::closesocket(s);
    return fail(op, e);
  };
  // Without it, another program asking for address reuse could bind the
  // same port next to us and take the page's connections.
  BOOL one = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return closeWith("setsockopt");
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return closeWith("bind");
  if (::listen(s, SOMAXCONN) != 0) return closeWith("listen");
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return closeWith("ioctlsocket");
  return static_cast<int>(s);
}

const bool kWaitThenAccept = false;

void prepareAccepted(int fd) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<SOCKET>(fd))), HANDLE_FLAG_INHERIT, 0);
}

accepted acceptOne(int listener) {
  // An accepted socket takes over the listener's settings, non-inheritance
  // and non-blocking mode included.
  SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    return {static_cast<int>(s), acceptOutcome::ok, {}};
  }
  int e = ::WSAGetLastError();
  base::Error err = base::win::SysError("accept", static_cast<unsigned long>(e));
  if (e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAECONNRESET || e == WSAECONNABORTED) return {-1, acceptOutcome::again, err};
  if (e == WSAEMFILE || e == WSAENOBUFS) return {-1, acceptOutcome::later, err};
  return {-1, acceptOutcome::failed, err};
}

void closeSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }

}  // namespace pairui
