// The few socket calls the fake servers make, on each system's own API.
// A socket is an int here (on Windows a SOCKET handle's value, which fits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fakes::sock {

// A TCP listener on 127.0.0.1:port (0: any free port), reusable at once after
// a restart; the port it got goes to *bound. Throws std::runtime_error.
int Listen(uint16_t port, uint16_t* bound);
// The next connection (with Nagle's delay off), or -1.
int Accept(int listener);
// What recv/send return: bytes, 0 at the end, -1 on an error (retried on EINTR).
long Recv(int fd, char* buf, size_t n);
bool SendAll(int fd, std::string_view data);
void Shutdown(int fd);
void Close(int fd);
// Waits up to timeout_ms (-1: for ever) for the peer to close its side or for
// the socket to be shut down; true when that happened.
bool WaitHangup(int fd, int timeout_ms);

// Wakes a thread that waits for the listener.
class Waker {
 public:
  Waker();  // throws std::runtime_error
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake();
  // Waits until the listener has a connection (true) or Wake() was called (false).
  bool WaitListener(int listener);

 private:
  int fd_ = -1;
};

}  // namespace fakes::sock
