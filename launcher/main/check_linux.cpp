// The checks that ask Linux: systemd for the service, the file system for the
// data folder's lock and the host key.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "launcher/main/check.h"
#include "shared/secretstore/secretstore.h"

namespace launcher::check {
namespace {

// Keeps the permission, setuid, setgid and sticky bits as four octal digits; for example, a folder
// with st_mode 040755 prints "0755".
std::string modeText(mode_t m) { return fmt::format("{:04o}", m & 07777); }

// Extended access entries beyond the mode bits, which the lock removes.
bool hasACL(const std::string& path, bool dir) {
  // With a null buffer and size 0, lgetxattr only asks for the attribute's size and does not
  // follow a link, so any non-negative result means the ACL attribute exists.
  if (::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
  // Default ACLs, which set the access of new entries, are checked only on folders.
  return dir && ::lgetxattr(path.c_str(), "system.posix_acl_default", nullptr, 0) >= 0;
}

// Why the entry at path is not as the lock leaves it; "" when it is.
std::string misfit(const std::string& path, const struct stat& st) {
  // Reasons are tried in order (owner, then group and other bits, then ACL), and only the first
  // one that applies is returned.
  if (S_ISLNK(st.st_mode)) return "";  // links are neither changed nor entered
  // Entries below the data folder are checked for user ownership only; their group is not
  // compared.
  if (st.st_uid != 0) return fmt::format("{} belongs to user {}, not root", path, st.st_uid);
  // For example, mode 0640 fails because 0640 & 077 is 040.
  if (st.st_mode & 077)
    return fmt::format("{} has mode {}: the lock leaves its group and others no access", path, modeText(st.st_mode));
  if (hasACL(path, S_ISDIR(st.st_mode))) return path + " has extra ACL entries";
  return "";
}

}  // namespace

Line service(const ServiceConfig& cfg, const ServicePlatform& pl) {
  // The unit is the lowercased service name plus ".service"; for example, "Halvora" gives
  // "halvora.service".
  const std::string unit = base::ToLower(cfg.name) + ".service";
  base::CommandResult r;
  std::vector<std::string> argv = {pl.systemctl, "show", "--property=LoadState", "--property=ActiveState",
                                   "--property=SubState", "--property=MainPID", unit};
  // The query is limited to 15 seconds, and cancel runs right after the command returns.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(15), *base::SystemClock());
  base::Error err = base::RunCommand(ctx, argv, {}, &r);
  cancel();
  if (err) {
    std::string msg = "systemctl show " + unit + ": " + err.message();
    // When systemctl wrote something other than blanks to its error stream, that text is added to
    // the message.
    if (std::string_view d = base::TrimSpace(r.err); !d.empty()) msg += ": " + std::string(d);
    return {"service", Level::fail, msg};
  }
  std::string load, active, sub, pid;
  // Each "Key=Value" line of the output is read; lines without '=' are skipped, and a repeated key
  // keeps its last value.
  for (const std::string& line : base::Split(r.out, '\n')) {
    std::string_view l = base::TrimSpace(line);
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = l.substr(0, eq), v = l.substr(eq + 1);
    if (k == "LoadState") load = v;
    if (k == "ActiveState") active = v;
    if (k == "SubState") sub = v;
    if (k == "MainPID") pid = v;
  }
  // An empty LoadState means the output did not include it, which counts the same as "not-found".
  if (load.empty() || load == "not-found")
    return {"service", Level::fail, unit + " is not registered (halvora-launcher install)"};
  if (active != "active")
    return {"service", Level::fail, fmt::format("{} is registered, not running ({}/{})", unit, active, sub)};
  return {"service", Level::ok, fmt::format("{} is registered and running, pid {}", unit, pid)};
}

Line dataFolder(const std::string& dataDir) {
  const std::string name = "data folder";
  struct stat st;
  // lstat examines a link at dataDir itself rather than its target, which is what the link check
  // below needs.
  if (::lstat(dataDir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {name, Level::warn, dataDir + " does not exist yet; the service makes it"};
    return {name, Level::fail, base::PathError("lstat", dataDir, errno).message()};
  }
  if (S_ISLNK(st.st_mode)) return {name, Level::fail, dataDir + " is a link: the service refuses it"};
  if (!S_ISDIR(st.st_mode)) return {name, Level::fail, dataDir + " is not a folder: the service refuses it"};
  // The top folder is held to more than the entries below it: root group as well as root user, and
  // exactly 0700, so even a setuid or sticky bit fails.
  if (st.st_uid != 0 || st.st_gid != 0)
    return {name, Level::fail, fmt::format("{} belongs to {}:{}, not root:root", dataDir, st.st_uid, st.st_gid)};
  if ((st.st_mode & 07777) != 0700)
    return {name, Level::fail, fmt::format("{} has mode {}, not 0700", dataDir, modeText(st.st_mode))};
  if (hasACL(dataDir, true)) return {name, Level::fail, dataDir + " has extra ACL entries"};

  // Everything below, without following links; the first misfit and how many.
  std::string first;
  size_t count = 0;
  std::error_code ec;
  // With an error_code the iterator reports errors instead of throwing, and by default it does not
  // descend through links to folders.
  std::filesystem::recursive_directory_iterator it(dataDir, ec), end;
  if (ec) return {name, Level::fail, fmt::format("read {}: {}", dataDir, ec.message())};
  // The first error from increment ends the walk and is reported after the loop, even if misfits
  // were found before it.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string path = it->path().string();
    struct stat est;
    if (::lstat(path.c_str(), &est) != 0) continue;  // gone meanwhile
    if (std::string why = misfit(path, est); !why.empty()) {
      if (first.empty()) first = why;
      ++count;
    }
  }
  if (ec) return {name, Level::fail, fmt::format("read {}: {}", dataDir, ec.message())};
  // For example, three misfits give the first reason followed by " (and 2 more)".
  if (!first.empty())
    return {name, Level::fail, count > 1 ? fmt::format("{} (and {} more)", first, count - 1) : first};
  return {name, Level::ok, dataDir + ": root only (0700), and so is everything in it"};
}

Line secrets(bool hasLogin) {
  const std::string name = "host key";
  const std::string path = secretstore::HostKeyPath();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing key is only a warning before pairing; once a login is stored, it is a failure,
    // since the stored login cannot be read without it.
    if (errno == ENOENT && !hasLogin) return {name, Level::warn, path + " not made yet; pairing makes it"};
    if (errno == ENOENT) return {name, Level::fail, path + " is missing: the stored login cannot be read"};
    return {name, Level::fail, base::PathError("lstat", path, errno).message()};
  }
  if (!S_ISREG(st.st_mode)) return {name, Level::fail, path + " is not a regular file"};
  if (st.st_uid != 0) return {name, Level::fail, fmt::format("{} belongs to user {}, not root", path, st.st_uid)};
  if (st.st_mode & 077)
    return {name, Level::fail, fmt::format("{} has mode {}: others may read it", path, modeText(st.st_mode))};
  // The host key must be exactly 32 bytes; any other size fails even when owner and mode are
  // right.
  if (st.st_size != 32) return {name, Level::fail, fmt::format("{} holds {} bytes, not 32", path, st.st_size)};
  return {name, Level::ok, path + ": root only"};
}

base::Result<uint64_t> freeBytes(const std::string& path) {
  std::string p = path;
  for (;;) {
    struct statvfs vfs;
    // f_bavail counts the blocks open to unprivileged users; for example, 1000 blocks of 4096
    // bytes give 4096000.
    if (::statvfs(p.c_str(), &vfs) == 0) return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Only ENOENT moves on to a parent; any other error, or a failure at "/" or ".", is returned.
    if (errno != ENOENT || p == "/" || p == ".") return base::Fail(base::PathError("statvfs", p, errno));
    // The walk goes up one level at a time, until statvfs succeeds or a stopping case above is
    // hit.
    p = base::DirName(p);
  }
}

}  // namespace launcher::check
