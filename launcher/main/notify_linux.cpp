/*
 * Sends one datagram of state text to the Unix socket named in $NOTIFY_SOCKET, building the socket
 * address from that variable. A leading '@' selects the abstract namespace. An unset or empty
 * variable makes the send a no-op.
 */
#include "launcher/main/notify_linux.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>


namespace launcher {

bool UnderSystemd() {
  const char* path = ::getenv("NOTIFY_SOCKET");
  // An empty value counts as unset, so NotifySystemd reads path[0] only on a non-empty string.
  return path && *path;
}

base::Error NotifySystemd(std::string_view state) {
  if (!UnderSystemd()) return {};
  std::string path = ::getenv("NOTIFY_SOCKET");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is rejected, so the copy below fits; addr was zeroed, so the path
  // keeps a terminating NUL.
  if (path.size() >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@'))
    return base::Error("notify systemd: NOTIFY_SOCKET is not a socket path: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // The length counts only the name's bytes: for "@foo" it is the field offset plus 4, the leading
  // NUL included.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error("notify systemd: socket: " + base::ErrnoText(errno));
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
  } while (n < 0 && errno == EINTR);
  // errno is saved first because close may overwrite it.
  int err = errno;
  ::close(fd);
  if (n < 0) return base::Error("notify systemd: send to " + path + ": " + base::ErrnoText(err));
  return {};
}

}  // namespace launcher
