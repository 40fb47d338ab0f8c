// The VLAN number found in an adapter's name or description, and the
// kernel's 802.1Q table reader.
// Input: text.
#include "fuzz/fuzz.h"
#include "shared/netif/netif.h"
#include "shared/netif/netif_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Bytes(data, size);
  int64_t v = netif::VLANFromName(text);
  fuzz::Check(v >= 0 && v <= 4094, "0 or a VLAN number");
  for (const auto& [name, n] : netif::parseVLANTable(text)) fuzz::Check(n >= 1 && n <= 4094, "table numbers in range");
  return 0;
}
