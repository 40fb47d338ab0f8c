// Everything goes through descriptors opened without following links, so a
// link swapped in during the walk can't send a change outside the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/file.h"
#include "launcher/secure/secure.h"

namespace secure {
namespace {

using base::Error;
using base::PathError;

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Removes the access (and for folders the default) ACL of the object behind fd.
Error DropACLs(int fd, bool dir, const std::string& shown) {
  std::string p = ProcPath(fd);
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (!dir && std::strcmp(name, "system.posix_acl_default") == 0) continue;
    if (::removexattr(p.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
      return PathError("removexattr", shown, errno);
  }
  return {};
}

// Owner root, then the given mode. fd may be an O_PATH descriptor.
Error Restrict(int fd, mode_t mode, bool dir, const std::string& shown) {
  if (::fchownat(fd, "", 0, 0, AT_EMPTY_PATH) != 0) return PathError("chown", shown, errno);
  if (Error err = DropACLs(fd, dir, shown)) return err;
  if (::chmod(ProcPath(fd).c_str(), mode) != 0) return PathError("chmod", shown, errno);
  return {};
}

Error Walk(int dirfd, const std::string& shown, dev_t dev) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return PathError("open", shown, errno);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int e = errno;
    ::close(dup);
    return PathError("open", shown, e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr) return PathError("readdirent", shown, readErr);
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    std::string path = base::JoinPath(shown, name);
    base::UniqueFd fd(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return PathError("open", path, errno);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
    // Links and mount points (the folder of another file system) are neither
    // changed nor entered.
    if (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && st.st_dev != dev)) continue;
    bool dir = S_ISDIR(st.st_mode);
    if (Error err = Restrict(fd.get(), st.st_mode & 0700, dir, path)) return err;
    if (dir) {
      base::UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return PathError("open", path, errno);
      struct stat st2;
      if (::fstat(sub.get(), &st2) != 0) return PathError("stat", path, errno);
      if (st2.st_dev != st.st_dev || st2.st_ino != st.st_ino) return PathError("open", path, ESTALE);
      if (Error err = Walk(sub.get(), path, dev)) return err;
    }
  }
  return {};
}

Error lock(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  // The folder first, so nothing below it is reachable by others while the walk runs.
  if (Error err = Restrict(fd.get(), 0700, true, path)) return err;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  return Walk(fd.get(), path, st.st_dev);
}

}  // namespace

Error LockDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("lstat", path, errno);
    if (Error err = base::MkdirAll(path, 0700)) return err;
  } else if (S_ISLNK(st.st_mode)) {
    return Error("secure: " + path + " is a link, refusing to use it");
  } else if (!S_ISDIR(st.st_mode)) {
    return Error("secure: " + path + " is not a folder");
  }
  if (Error err = lock(path)) return Error("secure: lock " + path + ": " + err.message(), err);
  return {};
}

}  // namespace secure
