/*
 * Builds the Linux OS and host names that pairing reports. The OS name comes from the os-release
 * file's PRETTY_NAME, else NAME, else "Linux", with the kernel release from uname appended. The
 * host name comes from gethostname.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

#include "base/file.h"
#include "base/strings.h"
#include "launcher/main/support.h"

namespace launcher {

std::string osNameFrom(const std::string& osRelease, const std::string& kernelRelease) {
  std::string pretty, name;
  for (const std::string& raw : base::Split(osRelease, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      // A key matches only when '=' follows it directly, so "NAMEX=a" is no NAME line, and a NAME
      // line is not taken as PRETTY_NAME.
      if (!base::HasPrefix(line, key) || line.size() <= key.size() || line[key.size()] != '=') return std::nullopt;
      std::string_view v = line.substr(key.size() + 1);
      // One pair of matching quotes is stripped, so "Debian 12" in double quotes gives Debian 12;
      // a lone or mismatched quote stays.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return std::string(v);
    };
    // A later line with the same key replaces an earlier one.
    if (auto v = value("PRETTY_NAME")) pretty = *v;
    if (auto v = value("NAME")) name = *v;
  }
  // For example, PRETTY_NAME="Ubuntu 22.04" with kernel 6.1.0 gives "Ubuntu 22.04, kernel 6.1.0".
  std::string os = !pretty.empty() ? pretty : !name.empty() ? name : "Linux";
  if (kernelRelease.empty()) return os;
  return os + ", kernel " + kernelRelease;
}

std::string osName() {
  // The /usr/lib copy is read only when /etc's can't be; both reads are capped at 64 KiB.
  auto rel = base::ReadFile("/etc/os-release", 64 << 10);
  if (!rel) rel = base::ReadFile("/usr/lib/os-release", 64 << 10);
  struct utsname u {};
  std::string kernel = ::uname(&u) == 0 ? u.release : "";
  return osNameFrom(rel ? *rel : "", kernel);
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is passed, so the zeroed last byte terminates even a truncated
  // name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace launcher
