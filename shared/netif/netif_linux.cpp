// The adapter inventory on Linux: getifaddrs for the links and their IPv4
// addresses, sysfs for what each link is, and the kernel's 802.1Q table for
// VLAN numbers.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file.h"
#include "base/strings.h"
#include "shared/netif/netif_linux.h"

namespace netif {

namespace {

// A sysfs attribute without its trailing newline; nullopt when it can't be read.
std::optional<std::string> attr(const std::string& dir, std::string_view name) {
  auto text = base::ReadFile(base::JoinPath(dir, name), 64 << 10);
  if (!text) return std::nullopt;
  return std::string(base::TrimSpace(*text));
}

bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A decimal number of at most nine digits, or -1.
int64_t parseNumber(std::string_view s) {
  if (s.empty() || s.size() > 9) return -1;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

int leadingOnes(const unsigned char* mask, size_t len) {
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int ones = std::countl_one(mask[i]);
    bits += ones;
    if (ones < 8) break;
  }
  return bits;
}

std::string hexPairs(const unsigned char* b, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ':';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// The IPv4 prefix of one address entry, or nullopt for an address that isn't
// IPv4. An IPv4-mapped IPv6 address counts, with its prefix length taken from
// the mapped part.
std::optional<Prefix> ipv4Prefix(const ifaddrs& ifa) {
  Prefix p;
  if (ifa.ifa_addr->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
    std::memcpy(p.Addr, &sin->sin_addr, 4);
    p.Bits = 32;
    if (ifa.ifa_netmask && ifa.ifa_netmask->sa_family == AF_INET) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask);
      p.Bits = leadingOnes(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    }
    return p;
  }
  if (ifa.ifa_addr->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr);
    const unsigned char* b = sin6->sin6_addr.s6_addr;
    for (int i = 0; i < 10; ++i)
      if (b[i] != 0) return std::nullopt;
    if (b[10] != 0xff || b[11] != 0xff) return std::nullopt;
    std::memcpy(p.Addr, b + 12, 4);
    int bits = 128;
    if (ifa.ifa_netmask && ifa.ifa_netmask->sa_family == AF_INET6) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask);
      bits = leadingOnes(m->sin6_addr.s6_addr, 16);
    }
    p.Bits = bits >= 96 ? bits - 96 : 0;
    return p;
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, int64_t> parseVLANTable(std::string_view text) {
  // The kernel writes a header of two lines and then one line per VLAN link as
  // "%-15s| %d  | %s": the name padded to 15 characters (the longest name
  // there is), its VLAN number and the parent link. Reading the name by
  // position keeps a "|" inside a name from shifting the fields.
  std::map<std::string, int64_t> out;
  for (const std::string& line : base::Split(text, '\n')) {
    if (line.size() <= 15 || line[15] != '|') continue;
    std::string_view name = base::TrimSpace(std::string_view(line).substr(0, 15));
    std::string_view rest = std::string_view(line).substr(16);
    size_t bar = rest.find('|');
    if (name.empty() || bar == std::string_view::npos) continue;
    int64_t vid = parseNumber(base::TrimSpace(rest.substr(0, bar)));
    if (vid < 1 || vid > 4094) continue;
    out[std::string(name)] = vid;
  }
  return out;
}

std::map<std::string, int64_t> kernelVLANs(const std::string& procRoot) {
  // No table at all is the usual case: the 802.1Q module isn't loaded.
  auto text = base::ReadFile(procRoot + "/net/vlan/config", 1 << 20);
  if (!text) return {};
  return parseVLANTable(*text);
}

std::optional<Adapter> describeLink(const std::string& sysRoot, const linkFacts& link) {
  if (link.flags & IFF_LOOPBACK) return std::nullopt;
  Adapter a;
  a.Name = link.name;

  // sysfs shows the links of the network namespace it was mounted for, which
  // need not be ours: its folder only counts when the index agrees.
  std::string dir = sysRoot + "/class/net/" + link.name;
  bool safeName = !link.name.empty() && link.name != "." && link.name != ".." &&
                  link.name.find('/') == std::string::npos;
  int64_t sysIndex = -1;
  if (safeName)
    if (auto idx = attr(dir, "ifindex")) sysIndex = parseNumber(*idx);
  if (sysIndex <= 0 || (link.index != 0 && sysIndex != link.index)) {
    a.Index = link.index != 0 ? link.index : static_cast<int64_t>(::if_nametoindex(link.name.c_str()));
    a.MAC = link.mac;
    a.Up = (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
    return a;
  }

  if (attr(dir, "type").value_or("") == "772") return std::nullopt;  // ARPHRD_LOOPBACK
  a.Index = sysIndex;
  a.MAC = base::ToLower(attr(dir, "address").value_or(""));
  // Drivers that don't track their link state report "unknown" while they
  // work (tun devices such as a VPN's); the kernel counts that as up too.
  std::string oper = attr(dir, "operstate").value_or("");
  a.Up = oper == "up" || (oper == "unknown" && (link.flags & IFF_UP));
  a.WiFi = present(dir + "/wireless") || present(dir + "/phy80211");
  // Linux keeps no product text per link. The closest to a description is the
  // alias an administrator gave the link ("ip link set ... alias"), which is
  // also where a VLAN note fits that the short link name can't hold; without
  // one, the name of the link's driver.
  a.Desc = attr(dir, "ifalias").value_or("");
  if (a.Desc.empty()) {
    char target[4096];
    ssize_t n = ::readlink((dir + "/device/driver").c_str(), target, sizeof target - 1);
    if (n > 0) a.Desc = base::BaseName(std::string_view(target, static_cast<size_t>(n)));
  }
  return a;
}

base::Result<std::vector<Adapter>> listFrom(const std::string& sysRoot, const std::string& procRoot) {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return base::Fail(base::SysError("getifaddrs", errno));
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(head, &::freeifaddrs);

  struct entry {
    linkFacts link;
    std::vector<Prefix> addrs;
  };
  std::vector<entry> entries;  // in the order the system gives the links
  std::map<std::string, size_t> byName;
  for (const ifaddrs* ifa = head; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    // An address labelled "eth0:1" (an old-style alias) belongs to eth0; link
    // names never hold a ":".
    std::string name(ifa->ifa_name);
    name = name.substr(0, name.find(':'));
    auto [it, fresh] = byName.try_emplace(name, entries.size());
    if (fresh) entries.push_back({.link = {.name = name}});
    entry& e = entries[it->second];
    e.link.flags = ifa->ifa_flags;
    if (!ifa->ifa_addr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      e.link.index = ll->sll_ifindex;
      e.link.mac = hexPairs(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
    } else if (auto p = ipv4Prefix(*ifa)) {
      e.addrs.push_back(*p);
    }
  }

  std::map<std::string, int64_t> vlans = kernelVLANs(procRoot);
  std::vector<Adapter> out;
  for (entry& e : entries) {
    std::optional<Adapter> a = describeLink(sysRoot, e.link);
    if (!a) continue;
    a->Addrs = std::move(e.addrs);
    if (auto v = vlans.find(a->Name); v != vlans.end()) a->VLAN = v->second;
    if (a->VLAN == 0) a->VLAN = VLANFromName(a->Name);
    if (a->VLAN == 0) a->VLAN = VLANFromName(a->Desc);
    out.push_back(std::move(*a));
  }
  return out;
}

base::Result<std::vector<Adapter>> List() { return listFrom("/sys", "/proc"); }

}  // namespace netif
