#include "shared/netif/netif_windows.h"

#include <gtest/gtest.h>

#include <random>

#include "base/win.h"

namespace netif {
namespace {

TEST(VLANFromRegistry, ValueRules) {
  using Values = std::map<std::wstring, RegValue>;
  struct Case {
    Values values;
    int64_t want;
  } cases[] = {
      {{}, 0},
      {{{L"VlanID", uint64_t{20}}}, 20},
      {{{L"VlanId", std::string(" 42 ")}}, 42},
      {{{L"*VlanID", std::string("+7")}}, 7},
      {{{L"VlanID", uint64_t{0}}, {L"VlanId", uint64_t{5}}}, 0},  // found but unusable: no later name
      {{{L"VlanID", uint64_t{4095}}}, 0},
      {{{L"VlanID", std::string("-3")}}, 0},
      {{{L"VlanID", std::string("12abc")}}, 0},
      {{{L"VlanId", uint64_t{4094}}, {L"*VlanID", uint64_t{9}}}, 4094},
  };
  for (const Case& c : cases) {
    int64_t got = vlanFromRegistry([&](const wchar_t* name) -> std::optional<RegValue> {
      auto it = c.values.find(name);
      if (it == c.values.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.want) << c.values.size() << " values, want " << c.want;
  }
}

// A stand-in for the adapter class key under HKEY_CURRENT_USER, made and
// removed by the test.
class TestClassKey {
 public:
  TestClassKey() : path_(L"Software\\HalvoraTest\\netif-" + std::to_wstring(std::random_device()())) {}
  ~TestClassKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str()); }
  const wchar_t* path() const { return path_.c_str(); }

  void Adapter(const std::wstring& sub, const wchar_t* id, const wchar_t* name, std::optional<DWORD> number,
               const wchar_t* text = nullptr) {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (path_ + L"\\" + sub).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &k, nullptr),
              ERROR_SUCCESS);
    if (id) SetText(k, L"NetCfgInstanceId", id);
    if (number) ::RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*number), sizeof(DWORD));
    if (text) SetText(k, name, text);
    ::RegCloseKey(k);
  }

 private:
  static void SetText(HKEY k, const wchar_t* name, const wchar_t* v) {
    ::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v),
                     static_cast<DWORD>((wcslen(v) + 1) * sizeof(wchar_t)));
  }
  std::wstring path_;
};

TEST(RegistryVLANs, ReadsTheClassKeysAdapters) {
  TestClassKey key;
  key.Adapter(L"0000", L"{AAAA-1}", L"VlanID", 20);
  key.Adapter(L"0001", L"{BBBB-2}", L"VlanId", std::nullopt, L" 42 ");
  key.Adapter(L"0002", L"{CCCC-3}", L"VlanID", 0);        // no VLAN
  key.Adapter(L"0003", nullptr, L"VlanID", 30);           // no instance identifier
  key.Adapter(L"0004", L"{DDDD-4}", L"Other", 5);         // no VLAN value
  key.Adapter(L"0005", L"{aaaa-1}", L"*VlanID", 21);      // the same adapter again: the later one wins
  key.Adapter(L"Properties", L"{EEEE-5}", L"VlanID", 4095);  // out of range
  std::map<std::string, int64_t> want = {{"{aaaa-1}", 21}, {"{bbbb-2}", 42}};
  EXPECT_EQ(registryVLANsAt(HKEY_CURRENT_USER, key.path()), want);
  EXPECT_TRUE(registryVLANsAt(HKEY_CURRENT_USER, L"Software\\HalvoraTest\\no-such-key").empty());
}

TEST(List, AdaptersOfThisComputer) {
  auto adapters = List();
  ASSERT_TRUE(adapters) << adapters.error().message();
  for (const Adapter& a : *adapters) {
    SCOPED_TRACE(a.Name);
    EXPECT_FALSE(a.WiFi);
    EXPECT_TRUE(a.MAC.empty() || a.MAC.size() == 17) << a.MAC;
    for (const Prefix& p : a.Addrs) {
      EXPECT_NE(p.Addr[0], 127) << "loopback is left out";
      EXPECT_LE(p.Bits, 32);
    }
  }
}

}  // namespace
}  // namespace netif
