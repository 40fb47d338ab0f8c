// Open-file-description locks (F_OFD_SETLK) rather than flock: a reader can
// ask whether the file is locked (F_OFD_GETLK) without taking a lock itself,
// so a window looking at the file never makes a starting launcher fail, and
// only a writer (root) can hold the write lock that marks the file as live.
#include "launcher/window/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/file.h"
#include "base/strings.h"

namespace window::pidfile {

namespace {

constexpr const char* kDefaultPath = "/run/halvora/launcher.pid";

struct flock wholeFile(short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

std::string contents(int fd) {
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The process id written in the file, or 0 when there is none.
uint32_t parsePID(std::string_view text) {
  text = base::TrimSpace(text);
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return pid;
}

bool sameFile(int fd, const std::string& path) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string Path() {
  const char* p = ::getenv("HALVORA_PID_FILE");
  return p && *p ? std::string(p) : std::string(kDefaultPath);
}

Lock::Lock(Lock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() { release(); }

void Lock::release() {
  if (fd_ < 0) return;
  // Remove the file while still holding the lock, and only if it is still ours.
  if (sameFile(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

base::Result<Lock> Acquire(const std::string& path) {
  // A folder made here is readable by everyone whatever the umask; one that
  // exists already is left as it is.
  const std::string dir = base::DirName(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (base::Error err = base::MkdirAll(dir, 0755)) return base::Fail(err);
    if (::chmod(dir.c_str(), 0755) != 0) return base::Fail(base::PathError("chmod", dir, errno));
  }
  // A launcher that ends between our open and our lock removes the file we
  // opened; try again on the new one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
    struct flock fl = wholeFile(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
      int e = errno;
      if (e != EAGAIN && e != EACCES) return base::Fail(base::PathError("lock", path, e));
      uint32_t holder = parsePID(contents(fd.get()));
      return base::Fail(base::Error("pid file " + path + " is held by " +
                                    (holder ? "process " + std::to_string(holder) : std::string("another process"))));
    }
    if (!sameFile(fd.get(), path)) continue;
    std::string text = std::to_string(::getpid()) + "\n";
    if (::fchmod(fd.get(), 0644) != 0 || ::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      int e = errno;
      ::unlink(path.c_str());
      return base::Fail(base::PathError("write", path, e));
    }
    Lock lock;
    lock.path_ = path;
    lock.fd_ = fd.release();
    return lock;
  }
  return base::Fail(base::Error("pid file " + path + " keeps being replaced"));
}

base::Result<uint32_t> Read(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct flock fl = wholeFile(F_RDLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return base::Fail(base::PathError("lock", path, errno));
  if (fl.l_type == F_UNLCK) return 0u;  // stale: nobody holds it
  uint32_t pid = parsePID(contents(fd.get()));
  if (pid == 0) return base::Fail(base::Error("pid file " + path + " holds no process id"));
  return pid;
}

}  // namespace window::pidfile
