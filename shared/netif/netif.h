// The PC's network adapters with their IPv4 addresses and VLAN numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shared/proto/proto.h"

namespace netif {

// One IPv4 address with its on-link prefix length, such as 192.168.1.20/24.
struct Prefix {
  uint8_t Addr[4] = {0, 0, 0, 0};
  int Bits = 0;
  std::string AddrText() const;  // "192.168.1.20"
  std::string Text() const;      // "192.168.1.20/24"
};

struct Adapter {
  std::string Name;
  int64_t Index = 0;
  std::string Desc;
  std::string MAC;  // "00:1a:2b:3c:4d:5e", empty when the adapter has none
  bool Up = false;
  int64_t VLAN = 0;  // 1 to 4094, or 0 when none was found
  bool WiFi = false;
  std::vector<Prefix> Addrs;
};

// The adapters of this PC, loopback left out; down adapters and adapters
// without an address are kept.
base::Result<std::vector<Adapter>> List();

// The VLAN number the name rule finds in text, or 0.
int64_t VLANFromName(std::string_view text);

// The flat wire records for the pairing request.
std::vector<proto::Adapter> Proto(const std::vector<Adapter>& adapters);

}  // namespace netif
