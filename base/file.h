// Small file helpers with Go-like error texts ("open /x: no such file or directory").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct AtomicWriteOptions {
  // Name prefix of the temporary file in the target's folder (".secret-").
  std::string prefix = ".tmp-";
  // Permission bits of the temporary file, and so of the result.
  mode_t mode = 0600;
  // Runs on the open, still empty temporary file before any byte is written
  // (to restrict its access, say). An error aborts the write.
  std::function<Error(int fd, const std::string& tmp_path)> prepare;
};

// Replaces path with data atomically: a temporary file named prefix + a random
// number in the same folder is written, flushed to disk, closed and renamed
// onto path. On every failure the temporary file is removed and path is left
// as it was.
Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts = {});

// Reads a whole file; more than limit bytes is an error ("read %s: file too large").
Result<std::string> ReadFile(const std::string& path, size_t limit = 64u << 20);

// Removes a file; a missing file is not an error.
Error RemoveIfExists(const std::string& path);

// The system's path separator: '/' on Linux, '\\' on Windows, which also
// takes '/' as one.
extern const char kPathSeparator;
bool IsPathSeparator(char c);

// path joined to name with one separator (the system's, unless dir already
// ends with one).
std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// The shortest path naming the same file by text alone: repeated and
// trailing slashes, "." and "name/.." pairs removed ("/a/b/./" is "/a/b",
// "/../a" is "/a"); "." for an empty result. Links are not consulted.
std::string CleanPath(std::string_view path);

// Creates the folder and its missing parents with the given mode.
Error MkdirAll(const std::string& path, mode_t mode = 0755);
// Removes a file or a folder tree; missing is not an error. Links are removed, not followed.
Error RemoveAll(const std::string& path);

// A random decimal number for temporary names.
std::string RandomDigits();

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens path for reading only when it is a regular file of at most limit
// bytes: for files that another program may have put in place. It never
// waits: a final link is not followed, and a FIFO, device or socket is
// refused without a byte being read. Errors: the system's error of opening
// ("open %s: no such file or directory"), "open %s: not a regular file",
// "open %s: file too large".
Result<UniqueFd> OpenRegularFile(const std::string& path, uint64_t limit);

// Reads what is left of the open descriptor fd (of the file at path, for
// error texts): "read %s: file too large" past limit bytes.
Result<std::string> ReadAll(int fd, const std::string& path, size_t limit);

// Reads a whole file opened by OpenRegularFile; one that grows past limit
// while it is read is "read %s: file too large".
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

}  // namespace base
