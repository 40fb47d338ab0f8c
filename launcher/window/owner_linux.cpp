// The owner check on Linux: the service's process from systemd (MainPID) or,
// when it runs from a console, from its pid file; the listening sockets from
// /proc/net/tcp, each socket's process found through /proc/*/fd.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>

#include "base/file.h"
#include "base/process.h"
#include "launcher/window/internal.h"
#include "launcher/window/pidfile.h"

namespace window {

namespace {

std::string unitName() { return base::ToLower(kServiceName) + ".service"; }

struct unitState {
  bool known = false;     // systemd has a unit file for it
  uint32_t mainPID = 0;  // 0 when not running
};

template <class T>
bool parseNumber(std::string_view s, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

base::Result<unitState> askSystemd() {
  const char* sc = ::getenv("HALVORA_SYSTEMCTL");
  std::vector<std::string> argv = {sc && *sc ? sc : "systemctl", "show", "--property=LoadState",
                                   "--property=MainPID", unitName()};
  base::CommandResult r;
  if (base::Error err = base::RunCommand(base::Context(), argv, {}, &r)) {
    std::string msg = "systemctl show " + unitName() + ": " + err.message();
    std::string_view detail = base::TrimSpace(r.err);
    if (!detail.empty()) msg += ": " + std::string(detail);
    return base::Fail(base::Error(msg, err));
  }
  unitState st;
  for (const std::string& line : base::Split(r.out, '\n')) {
    std::string_view l = base::TrimSpace(line);
    if (base::HasPrefix(l, "LoadState=")) {
      std::string_view v = l.substr(10);
      st.known = !v.empty() && v != "not-found";
    } else if (base::HasPrefix(l, "MainPID=")) {
      if (!parseNumber(l.substr(8), st.mainPID)) st.mainPID = 0;
    }
  }
  return st;
}

// The blank-separated words of a line.
std::vector<std::string_view> words(std::string_view l) {
  std::vector<std::string_view> out;
  while (!l.empty()) {
    size_t start = l.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    l.remove_prefix(start);
    size_t end = l.find_first_of(" \t");
    out.push_back(l.substr(0, end));
    l.remove_prefix(end == std::string_view::npos ? l.size() : end);
  }
  return out;
}

// One LISTEN row of /proc/net/tcp.
struct socketRow {
  int port = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode"
std::vector<socketRow> listenRows(const std::string& table) {
  std::vector<socketRow> rows;
  std::vector<std::string> lines = base::Split(table, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> f = words(lines[i]);
    if (f.size() < 10 || f[3] != "0A") continue;  // 0A: TCP_LISTEN
    size_t colon = f[1].find(':');
    socketRow row;
    unsigned port = 0;
    if (colon == std::string_view::npos || !parseNumber(f[1].substr(colon + 1), port, 16) ||
        !parseNumber(f[7], row.uid) || !parseNumber(f[9], row.inode))
      continue;
    row.port = static_cast<int>(port);
    rows.push_back(row);
  }
  return rows;
}

// The processes holding each of the given socket inodes. Processes whose
// descriptors this user may not list are left out.
std::map<uint64_t, std::set<uint32_t>> socketOwners(const std::set<uint64_t>& inodes) {
  std::map<uint64_t, std::set<uint32_t>> owners;
  DIR* proc = ::opendir("/proc");
  if (!proc) return owners;
  while (dirent* e = ::readdir(proc)) {
    uint32_t pid = 0;
    if (!parseNumber(std::string_view(e->d_name), pid)) continue;
    int dfd = ::open(fmt::format("/proc/{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    DIR* fds = ::fdopendir(dfd);
    if (!fds) {
      ::close(dfd);
      continue;
    }
    while (dirent* fe = ::readdir(fds)) {
      char target[64];
      ssize_t n = ::readlinkat(dfd, fe->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<size_t>(n));
      if (!base::HasPrefix(t, "socket:[") || t.back() != ']') continue;
      uint64_t inode = 0;
      if (parseNumber(t.substr(8, t.size() - 9), inode) && inodes.contains(inode)) owners[inode].insert(pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

}  // namespace

base::Result<uint32_t> servicePID() {
  base::Result<unitState> unit = askSystemd();
  if (unit && unit->mainPID != 0) return unit->mainPID;

  // Not running under systemd: a launcher run from a console says so in its pid file.
  const std::string path = pidfile::Path();
  base::Result<uint32_t> pid = pidfile::Read(path);
  if (pid) return *pid;
  if (!base::IsNotExist(pid.error())) return base::Fail(pid.error());

  if (unit && unit->known) return 0u;  // installed, stopped
  if (!unit) return base::Fail(base::Error("service manager: " + unit.error().message(), unit.error()));
  base::Error cause("systemd has no unit " + unitName() + " and there is no pid file " + path);
  return base::Fail(base::Error(fmt::format("the {} service isn't installed: {}", kServiceName, cause.message()), cause));
}

base::Result<std::vector<listener>> tcpListeners() {
  base::Result<std::string> table = base::ReadFile("/proc/net/tcp");
  if (!table) return base::Fail(table.error());
  std::vector<socketRow> rows = listenRows(*table);
  std::set<uint64_t> inodes;
  for (const socketRow& r : rows) inodes.insert(r.inode);
  std::map<uint64_t, std::set<uint32_t>> owners = socketOwners(inodes);

  std::vector<listener> out;
  for (const socketRow& r : rows) {
    auto it = owners.find(r.inode);
    if (it == owners.end()) {
      out.push_back({.Port = r.port, .PID = 0, .UID = r.uid});
      continue;
    }
    // A socket shared by several processes (inherited) is listed once for each.
    for (uint32_t pid : it->second) out.push_back({.Port = r.port, .PID = pid, .UID = r.uid});
  }
  return out;
}

std::optional<uint32_t> processUID(uint32_t pid) {
  base::Result<std::string> status = base::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  for (const std::string& line : base::Split(*status, '\n')) {
    if (!base::HasPrefix(line, "Uid:")) continue;
    // Real, effective, saved and file-system user ids; sockets take the last.
    std::vector<std::string_view> ids = words(std::string_view(line).substr(4));
    uint32_t uid = 0;
    if (ids.size() == 4 && parseNumber(ids[3], uid)) return uid;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace window
