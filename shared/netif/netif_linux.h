// Internals of the Linux inventory, open to its tests. Callers use netif.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared/netif/netif.h"

namespace netif {

// The VLAN numbers of the kernel's 802.1Q table (<procRoot>/net/vlan/config),
// by interface name. Numbers outside 1 to 4094 are left out; a missing or
// unreadable table gives an empty map, so the name rule applies instead.
std::map<std::string, int64_t> kernelVLANs(const std::string& procRoot);

// The same over the table's text.
std::map<std::string, int64_t> parseVLANTable(std::string_view text);

// What getifaddrs tells about one link: enough to describe it when sysfs has
// nothing (not mounted, or mounted for another network namespace).
struct linkFacts {
  std::string name;
  unsigned flags = 0;  // IFF_*
  int64_t index = 0;   // from the link's packet address; 0 when unknown
  std::string mac;     // same
};

// The adapter record of one link from sysfs under sysRoot (normally "/sys"),
// Addrs and VLAN left empty; nullopt for a loopback link.
std::optional<Adapter> describeLink(const std::string& sysRoot, const linkFacts& link);

// List, with the sysfs and proc roots given.
base::Result<std::vector<Adapter>> listFrom(const std::string& sysRoot, const std::string& procRoot);

}  // namespace netif
