/*
 * Builds the Linux list of odd things; each maker returns false when one of its system calls
 * fails, which skips that case. The link case leaves a second FIFO beside p, named p plus
 * ".target".
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/odd_files.h"

namespace testsupport {

std::vector<OddFile> OddFiles(int64_t tooBig) {
  return {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"device",  // /dev/zero's numbers: reads never end
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; }},
      {"link to a fifo",
       [](const std::string& p) {
         std::string target = p + ".target";
         return ::mkfifo(target.c_str(), 0600) == 0 && ::symlink(target.c_str(), p.c_str()) == 0;
       }},
      {"socket",
       [](const std::string& p) {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // sun_path must hold the path and its terminating zero, which a{} already supplies; a
         // longer path cannot be bound, so the case is skipped.
         if (p.size() >= sizeof a.sun_path) return false;
         std::memcpy(a.sun_path, p.c_str(), p.size());
         int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         if (s < 0) return false;
         bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
         ::close(s);
         // Closing the socket leaves the bound socket file at p.
         return ok;
       }},
      {"folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }},
      {"too big",
       [tooBig](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         bool ok = fd >= 0 && ::ftruncate(fd, tooBig) == 0;  // sparse: no disk used
         if (fd >= 0) ::close(fd);
         return ok;
       }},
  };
}

}  // namespace testsupport
