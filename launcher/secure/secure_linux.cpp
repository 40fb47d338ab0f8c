// Everything goes through descriptors opened without following links, so a
// link swapped in during the walk can't send a change outside the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// The mount the data folder lives on.
struct Mount {
  dev_t dev = 0;
  uint64_t id = 0;  // 0 where the kernel doesn't tell (before 5.8)
};

struct Entry {
  mode_t mode = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t mountId = 0;
  bool mountRoot = false;
};

// What the object behind fd is, without following a link.
Error Describe(int fd, const std::string& shown, Entry& e) {
  struct statx sx;
  constexpr unsigned want = STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, want, &sx) != 0) return PathError("stat", shown, errno);
  e.mode = sx.stx_mode;
  e.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  e.ino = sx.stx_ino;
  e.mountId = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  e.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return {};
}

// A mount point is the root of another mount. A bind mount from the same file
// system keeps the device number, so the mount itself decides; the device
// number only where the kernel names no mount.
bool OnAnotherMount(const Entry& e, const Mount& top) {
  if (e.mountRoot) return true;
  if (e.mountId != 0 && top.id != 0) return e.mountId != top.id;
  return e.dev != top.dev;
}

Error Walk(int dirfd, const std::string& shown, const Mount& top) {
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
    Entry e;
    if (Error err = Describe(fd.get(), path, e)) return err;
    // Links and mount points (of a folder or of a single file) are neither
    // changed nor entered: what they lead to belongs elsewhere.
    if (S_ISLNK(e.mode) || OnAnotherMount(e, top)) continue;
    bool dir = S_ISDIR(e.mode);
    if (Error err = Restrict(fd.get(), e.mode & 0700, dir, path)) return err;
    if (dir) {
      base::UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return PathError("open", path, errno);
      struct stat st2;
      if (::fstat(sub.get(), &st2) != 0) return PathError("stat", path, errno);
      if (st2.st_dev != e.dev || st2.st_ino != e.ino) return PathError("open", path, ESTALE);
      if (Error err = Walk(sub.get(), path, top)) return err;
    }
  }
  return {};
}

Error lock(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  // The folder first, so nothing below it is reachable by others while the walk runs.
  if (Error err = Restrict(fd.get(), 0700, true, path)) return err;
  Entry self;
  if (Error err = Describe(fd.get(), path, self)) return err;
  return Walk(fd.get(), path, Mount{self.dev, self.mountId});
}

}  // namespace

Error LockDir(const std::string& given) {
  // "/srv/link/" and "/srv/link/." name the link's target to the system but
  // must be refused like "/srv/link": judge the path by its text.
  const std::string path = base::CleanPath(given);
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
