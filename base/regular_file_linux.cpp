// Reading files that another program may have put in place (the data
// folder's request and state files, an installed agent) without ever waiting
// on one that is not a plain file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace base {
namespace {

Error NotRegular(const std::string& path) { return Error("open " + path + ": not a regular file"); }

}  // namespace

Result<UniqueFd> OpenRegularFile(const std::string& path, uint64_t limit) {
  // O_NONBLOCK: opening a FIFO with no writer returns at once instead of
  // waiting for one; O_NOFOLLOW: a link is refused, not followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    int e = errno;
    struct stat st;
    // ELOOP is a final link; ENXIO a socket.
    if ((e == ELOOP || e == ENXIO) && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return Fail(NotRegular(path));
    return Fail(PathError("open", path, e));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path));
  if (static_cast<uint64_t>(st.st_size) > limit) return Fail(Error("open " + path + ": file too large"));
  return fd;
}

}  // namespace base
