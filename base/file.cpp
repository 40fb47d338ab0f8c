/*
 * Path text helpers and the whole-descriptor reader shared by every system. JoinPath, DirName,
 * BaseName and CleanPath work on text alone, with the system's separator test; ReadAll reads a
 * descriptor to its end under a byte limit, and ReadRegularFile pairs it with OpenRegularFile.
 */
#include "base/file.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace base {

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir returns name unchanged, leading separators included.
  if (out.empty()) return std::string(name);
  if (!IsPathSeparator(out.back())) out += kPathSeparator;
  while (!name.empty() && IsPathSeparator(name.front())) name.remove_prefix(1);
  out += name;
  return out;
}

namespace {

// Scans from the end; npos when the path holds no separator.
size_t lastSeparator(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (IsPathSeparator(path[i - 1])) return i - 1;
  return std::string_view::npos;
}

}  // namespace

std::string DirName(std::string_view path) {
  while (path.size() > 1 && IsPathSeparator(path.back())) path.remove_suffix(1);
  size_t p = lastSeparator(path);
  if (p == std::string_view::npos) return ".";
  // A separator at index 0 means the parent is the root: "/b" gives "/".
  if (p == 0) return std::string(path.substr(0, 1));
  return std::string(path.substr(0, p));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && IsPathSeparator(path.back())) path.remove_suffix(1);
  size_t p = lastSeparator(path);
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t ups = 0;  // leading ".." of a relative path, which stay
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.size() > ups) {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(part);
      ++ups;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string> ReadAll(int fd, const std::string& path, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // Checked before appending, so out never exceeds limit and a file of exactly limit bytes is
    // accepted.
    if (out.size() + static_cast<size_t>(n) > limit) return Fail(Error("read " + path + ": file too large"));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The reading half is the same everywhere: the C runtime's read() works on
// the descriptor that OpenRegularFile hands out on each system.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // The descriptor is closed by UniqueFd when this returns, on success or failure.
  auto fd = OpenRegularFile(path, limit);
  if (!fd) return Fail(fd.error());
  return ReadAll(fd->get(), path, limit);
}

}  // namespace base
