#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "base/win.h"
#include "tests/fakes/socket.h"

namespace fakes::sock {

namespace {

void Startup() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET S(int fd) { return static_cast<SOCKET>(fd); }

std::string LastError() { return base::win::ErrorText(static_cast<DWORD>(::WSAGetLastError())); }

// A shutdown doesn't wake a thread blocked in recv on every Windows (nor
// under Wine), so waits look every so often whether their socket was shut.
constexpr int kShutCheckMs = 50;
std::mutex shutMu;
std::set<int> shutFds;

bool IsShut(int fd) {
  std::lock_guard lock(shutMu);
  return shutFds.count(fd) > 0;
}

}  // namespace

int Listen(uint16_t port, uint16_t* bound) {
  Startup();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::runtime_error("fake http: socket: " + LastError());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  int len = sizeof sa;
  // No SO_REUSEADDR here: on Windows it would let a second listener take the
  // port; connections in TIME_WAIT don't block a new listener anyway.
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::string e = LastError();
    ::closesocket(s);
    throw std::runtime_error("fake http: listen: " + e);
  }
  *bound = ntohs(sa.sin_port);
  return static_cast<int>(s);
}

int Accept(int listener) {
  SOCKET s = ::accept(S(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return static_cast<int>(s);
}

long Recv(int fd, char* buf, size_t n) {
  for (;;) {
    if (IsShut(fd)) return -1;
    WSAPOLLFD p{S(fd), POLLRDNORM, 0};
    int ready = ::WSAPoll(&p, 1, kShutCheckMs);
    if (ready < 0) return -1;
    if (ready == 0) continue;
    int r = ::recv(S(fd), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
    return r < 0 ? -1 : r;
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    int n = ::send(S(fd), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Shutdown(int fd) {
  {
    std::lock_guard lock(shutMu);
    shutFds.insert(fd);
  }
  ::shutdown(S(fd), SD_BOTH);
}

void Close(int fd) {
  {
    std::lock_guard lock(shutMu);
    shutFds.erase(fd);
  }
  ::closesocket(S(fd));
}

// Windows has no "peer closed" poll event of its own: readable with nothing
// to read (a peek of 0 bytes, or an error) is the peer's close.
bool WaitHangup(int fd, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait = timeout_ms;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    if (IsShut(fd)) return true;
    WSAPOLLFD p{S(fd), POLLRDNORM, 0};
    int n = ::WSAPoll(&p, 1, wait < 0 ? kShutCheckMs : std::min(wait, kShutCheckMs));
    if (n < 0) return true;
    if (n == 0) {
      if (timeout_ms >= 0 && wait == 0) return false;
      continue;
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
    char c;
    int r = ::recv(S(fd), &c, 1, MSG_PEEK);
    if (r <= 0) return true;
    // The peer sent more (a next request): wait on without spinning.
    ::Sleep(static_cast<DWORD>(std::min(wait < 0 ? 10 : wait, 10)));
    if (timeout_ms >= 0 && wait == 0) return false;
  }
}

// A UDP socket on 127.0.0.1 that Wake() sends a datagram to: the listener and
// it are waited for together.
Waker::Waker() {
  Startup();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::runtime_error("fake http: socket: " + LastError());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string e = LastError();
    ::closesocket(s);
    throw std::runtime_error("fake http: waker: " + e);
  }
  fd_ = static_cast<int>(s);
}

Waker::~Waker() { ::closesocket(S(fd_)); }

void Waker::Wake() {
  sockaddr_in sa{};
  int len = sizeof sa;
  ::getsockname(S(fd_), reinterpret_cast<sockaddr*>(&sa), &len);
  char one = 1;
  ::sendto(S(fd_), &one, 1, 0, reinterpret_cast<sockaddr*>(&sa), len);
}

bool Waker::WaitListener(int listener) {
  WSAPOLLFD p[2] = {{S(listener), POLLRDNORM, 0}, {S(fd_), POLLRDNORM, 0}};
  int n = ::WSAPoll(p, 2, -1);
  return n > 0 && !(p[1].revents & POLLRDNORM);
}

}  // namespace fakes::sock
