/*
 * The Linux side of the file helpers: the separator, the owning descriptor, random temporary
 * names, atomic replacement, reading, folder creation and tree removal. WriteFileAtomic creates an
 * exclusive temporary beside the target, runs the caller's prepare hook, writes, syncs, closes and
 * renames it, removing the temporary on each failure on the way. RemoveAll descends through
 * directory descriptors with the *at calls, so links are unlinked as entries and never entered.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace base {

const char kPathSeparator = '/';
bool IsPathSeparator(char c) { return c == '/'; }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The self check keeps a self-move from releasing and then closing the descriptor it still
  // holds.
  if (this != &o) reset(o.release());
  return *this;
}
UniqueFd::~UniqueFd() { reset(); }
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string RandomDigits() {
  uint32_t v = 0;
  // If getrandom does not return all four bytes, the value falls back to one mixed from the
  // process id and the current time.
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(::time(nullptr));
  }
  return std::to_string(v);
}

namespace {

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take fewer bytes than offered, so the loop continues from where it stopped; EINTR
    // retries.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  std::string dir = DirName(path);
  std::string tmp;
  UniqueFd fd;
  // O_EXCL makes a name collision fail with EEXIST, which tries a fresh name; any other error ends
  // at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = JoinPath(dir, opts.prefix + RandomDigits());
    int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, opts.mode);
    if (f >= 0) {
      fd.reset(f);
      break;
    }
    if (errno != EEXIST) return PathError("open", tmp, errno);
  }
  // After 100 collisions the error names the last temporary tried.
  if (!fd.valid()) return PathError("open", tmp, EEXIST);
  // Closes before unlinking, so no descriptor outlives the removed temporary.
  auto fail = [&](Error err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  // The umask may have narrowed the mode; set it exactly.
  if (::fchmod(fd.get(), opts.mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (opts.prepare) {
    if (Error err = opts.prepare(fd.get(), tmp)) return fail(err);
  }
  if (Error err = WriteAll(fd.get(), data, tmp)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", tmp, errno));
  // close is checked because a write error may be reported only when the file is closed.
  if (::close(fd.release()) != 0) return fail(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink, which may overwrite it.
    int e = errno;
    ::unlink(tmp.c_str());
    return Error("rename " + tmp + " " + path + ": " + ErrnoText(e), Error(), std::make_shared<const ErrnoDetail>(e));
  }
  // Make the rename itself durable.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) ::fsync(dfd.get());
  return {};
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  return ReadAll(fd.get(), path, limit);
}

Error RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // Recursion stops at "." or "/", which already exist; "a/b/c" creates a, then a/b, then a/b/c.
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  // EEXIST is accepted for a folder made by someone else between the stat and the mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  return {};
}

namespace {

Error RemoveAt(int dirfd, const char* name, const std::string& shown) {
  // A link, even to a folder, is removed here as a plain entry; a folder makes unlinkat fail with
  // EISDIR or EPERM and falls through to descent.
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return PathError("unlinkat", shown, errno);
  // O_NOFOLLOW refuses to enter a link put in place since the failed unlink.
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", shown, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return PathError("opendir", shown, e);
  }
  Error err;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Entries are removed relative to the opened folder's descriptor; shown only builds the path
    // for error texts.
    if ((err = RemoveAt(::dirfd(d), e->d_name, JoinPath(shown, e->d_name)))) break;
  }
  ::closedir(d);
  if (err) return err;
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return PathError("unlinkat", shown, errno);
  return {};
}

}  // namespace

// AT_FDCWD resolves a relative path against the current working directory.
Error RemoveAll(const std::string& path) { return RemoveAt(AT_FDCWD, path.c_str(), path); }

}  // namespace base
