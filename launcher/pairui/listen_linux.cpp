#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "launcher/pairui/listen.h"

namespace pairui {

base::Result<int> listen(std::string_view address) {
  auto fail = [&](std::string_view op, int err) {
    return base::Fail(base::Wrap(base::SysError(op, err), "listen tcp " + std::string(address)));
  };
  auto addr = listenAddress(address);
  if (!addr) return base::Fail(addr.error());
  const sockaddr_in sa = *addr;

  // Close-on-exec: the agent and the tools this process starts must not keep
  // the page's port open after the service has gone.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket", errno);
  // Address reuse lets a restarted service bind while connections of the old
  // one linger in TIME_WAIT; on Linux it never lets a second socket bind a
  // port that a live socket listens on. SO_REUSEPORT, which would, stays off.
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    int e = errno;
    ::close(fd);
    return fail("setsockopt", e);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return fail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen", e);
  }
  return fd;
}

const bool kWaitThenAccept = true;

// Not used here: acceptOne makes its sockets close-on-exec itself.
void prepareAccepted(int) {}

accepted acceptOne(int listener) {
  // accept4 rather than the library's accept: the new socket must be
  // close-on-exec from the start, as the listener is.
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) return {fd, acceptOutcome::ok, {}};
  int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO)
    return {-1, acceptOutcome::again, base::SysError("accept", e)};
  if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return {-1, acceptOutcome::later, base::SysError("accept", e)};
  return {-1, acceptOutcome::failed, base::SysError("accept", e)};
}

void closeSocket(int fd) { ::close(fd); }

}  // namespace pairui
