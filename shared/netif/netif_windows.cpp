// Windows: the adapters from the IP Helper API, VLAN numbers from the network
// adapter class key of the registry, else from the name rule.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include <fmt/core.h>

#include <charconv>
#include <vector>

#include "base/strings.h"
#include "base/win.h"
#include "shared/netif/netif_windows.h"

namespace netif {

namespace {

constexpr wchar_t kAdapterClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";
constexpr ULONG kFirstBufferSize = 15360;
constexpr int kAttempts = 3;
constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;

int64_t inRange(int64_t v) { return v >= 1 && v <= 4094 ? v : 0; }

std::string macText(const BYTE* b, ULONG n) {
  std::string s;
  for (ULONG i = 0; i < n; ++i) {
    if (i) s += ':';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

std::optional<Prefix> ipv4Of(const IP_ADAPTER_UNICAST_ADDRESS& ua) {
  const SOCKADDR* sa = ua.Address.lpSockaddr;
  int len = ua.Address.iSockaddrLength;
  if (!sa) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(sa);
  Prefix p;
  p.Bits = ua.OnLinkPrefixLength;
  if (sa->sa_family == AF_INET && len >= 16) {
    std::copy(bytes + 4, bytes + 8, p.Addr);
    return p;
  }
  if (sa->sa_family == AF_INET6 && len >= 28) {
    const uint8_t* a = bytes + 8;  // after family, port and flow information
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, a)) {
      std::copy(a + 12, a + 16, p.Addr);
      return p;
    }
  }
  return std::nullopt;
}

}  // namespace

int64_t vlanFromRegistry(const ValueReader& read) {
  for (const wchar_t* name : {L"VlanID", L"VlanId", L"*VlanID"}) {
    std::optional<RegValue> v = read(name);
    if (!v) continue;
    if (const uint64_t* n = std::get_if<uint64_t>(&*v)) return *n <= 4094 ? inRange(static_cast<int64_t>(*n)) : 0;
    std::string_view text = base::TrimSpace(std::get<std::string>(*v));
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return inRange(n);
  }
  return 0;
}

ValueReader readVLAN(HKEY key) {
  return [key](const wchar_t* name) -> std::optional<RegValue> {
    uint64_t number = 0;
    DWORD size = sizeof number;
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_DWORD | RRF_RT_REG_QWORD | RRF_ZEROONFAILURE, nullptr, &number,
                       &size) == ERROR_SUCCESS)
      return RegValue(number);
    size = 0;
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
      return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS)
      return std::nullopt;
    text.resize(wcsnlen(text.c_str(), text.size()));
    return RegValue(base::win::Narrow(text));
  };
}

std::map<std::string, int64_t> registryVLANsAt(HKEY root, const wchar_t* path) {
  std::map<std::string, int64_t> out;
  HKEY cls = nullptr;
  if (::RegOpenKeyExW(root, path, 0, KEY_READ, &cls) != ERROR_SUCCESS) return out;
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    LSTATUS rc = ::RegEnumKeyExW(cls, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      ::RegCloseKey(cls);
      return out;
    }
    names.emplace_back(name, len);
  }
  for (const std::wstring& name : names) {
    HKEY sub = nullptr;
    if (::RegOpenKeyExW(cls, name.c_str(), 0, KEY_QUERY_VALUE, &sub) != ERROR_SUCCESS) continue;
    std::optional<RegValue> id = readVLAN(sub)(L"NetCfgInstanceId");
    if (id && std::holds_alternative<std::string>(*id)) {
      if (int64_t vlan = vlanFromRegistry(readVLAN(sub)); vlan > 0) out[base::ToLower(std::get<std::string>(*id))] = vlan;
    }
    ::RegCloseKey(sub);
  }
  ::RegCloseKey(cls);
  return out;
}

std::map<std::string, int64_t> registryVLANs() { return registryVLANsAt(HKEY_LOCAL_MACHINE, kAdapterClassKey); }

base::Result<std::vector<Adapter>> List() {
  ULONG size = kFirstBufferSize;
  std::vector<uint8_t> buf;
  bool done = false;
  for (int attempt = 0; attempt < kAttempts && !done; ++attempt) {
    buf.assign(size, 0);
    ULONG rc = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                      &size);
    if (rc == ERROR_BUFFER_OVERFLOW) continue;
    if (rc != ERROR_SUCCESS)
      return base::Fail(base::Wrap(base::Error(base::win::ErrorText(rc)), "GetAdaptersAddresses"));
    done = true;
  }
  if (!done) return base::Fail(base::Error("GetAdaptersAddresses: buffer kept growing"));

  std::map<std::string, int64_t> vlans = registryVLANs();
  std::vector<Adapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    Adapter ad;
    ad.Name = a->FriendlyName ? base::win::Narrow(a->FriendlyName) : "";
    ad.Desc = a->Description ? base::win::Narrow(a->Description) : "";
    ad.Index = a->IfIndex;
    ad.MAC = macText(a->PhysicalAddress, std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH));
    ad.Up = a->OperStatus == IfOperStatusUp;
    ad.WiFi = false;
    auto it = vlans.find(base::ToLower(a->AdapterName ? a->AdapterName : ""));
    if (it != vlans.end()) {
      ad.VLAN = it->second;
    } else {
      ad.VLAN = VLANFromName(ad.Name);
      if (ad.VLAN == 0) ad.VLAN = VLANFromName(ad.Desc);
    }
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
      if (std::optional<Prefix> p = ipv4Of(*u)) ad.Addrs.push_back(*p);
    out.push_back(std::move(ad));
  }
  return out;
}

}  // namespace netif
