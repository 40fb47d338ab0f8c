// Internals of the Windows inventory, open to its tests. Callers use netif.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shared/netif/netif.h"

namespace netif {

// A registry value as the VLAN rules see it: a number (DWORD or QWORD) or a text.
using RegValue = std::variant<uint64_t, std::string>;
// Reads one named value of a key; nothing when it is not there (or neither kind).
using ValueReader = std::function<std::optional<RegValue>(const wchar_t* name)>;

// The VLAN number of one adapter's registry key: the first of "VlanID",
// "VlanId" and "*VlanID" that is there decides; a number or decimal text in 1
// to 4094 is the VLAN, anything else (and no value at all) gives 0.
int64_t vlanFromRegistry(const ValueReader& read);

// The reader over one open key.
ValueReader readVLAN(HKEY key);

// The VLAN numbers under the adapter class key at root\path, by lower-cased
// adapter instance identifier (NetCfgInstanceId). Every registry failure is
// silent: what can't be read gives no VLAN.
std::map<std::string, int64_t> registryVLANsAt(HKEY root, const wchar_t* path);

// The same under the system's network adapter class key.
std::map<std::string, int64_t> registryVLANs();

}  // namespace netif
