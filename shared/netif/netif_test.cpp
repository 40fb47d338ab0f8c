#include "shared/netif/netif.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace netif {
namespace {

TEST(VLANFromNameTest, NameRule) {
  struct Case {
    std::string_view text;
    int64_t want;
  } cases[] = {
      {"Ethernet VLAN 20", 20},
      {"vlan_5", 5},
      {"VLAN#7", 7},
      {"eth0.100", 100},
      {"Ethernet 2", 0},
      {"", 0},
      // case and mixed separator runs; no boundary is needed before "vlan"
      {"vLaN -_#12 uplink", 12},
      {"myvlan9", 9},
      {"vlan 0010", 10},
      // the digits must end at an ASCII word boundary
      {"vlan12abc", 0},
      {"vlan12_x", 0},
      {"vlan 30.40", 30},
      {"vlan 12\xc3\xa9", 12},
      {"vlans 10", 0},
      {"vlan\t12", 0},
      // range: 0 and 4095 give 0, five digits don't match at all
      {"VLAN 4095", 0},
      {"vlan 0", 0},
      {"vlan 4094", 4094},
      {"vlan12345", 0},
      {"eth0.12345", 0},
      {"eth0.0", 0},
      // the dot form only at the very end of the text
      {"eth0.100\n", 0},
      {"eth0.5 uplink", 0},
      {"a.b.7", 7},
      {".1", 1},
      // leftmost match decides, with no second search
      {"vlan 5 vlan 6", 5},
      {"eth0.5 vlan 7", 7},
      {"vlan12abc.5", 5},
      {"vlan 4095 eth0.5", 0},
      {"vlan 0 vlan 8", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(VLANFromName(c.text), c.want) << '"' << c.text << '"';
}

TEST(ProtoTest, OneRecordPerAddress) {
  std::vector<Adapter> in = {
      {.Name = "Ethernet", .Index = 7, .Desc = "Intel VLAN 9", .MAC = "00:1a:2b:3c:4d:5e", .Up = true, .VLAN = 20,
       .WiFi = true, .Addrs = {{{192, 168, 10, 5}, 24}, {{10, 0, 0, 1}, 8}}},
      {.Name = "Spare", .Index = 9, .MAC = "", .Up = false, .VLAN = 0},
  };
  std::vector<proto::Adapter> out = Proto(in);
  ASSERT_EQ(out.size(), 3u);
  std::vector<std::string> got;
  for (const auto& r : out) got.push_back(base::json::Encode(r));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"name":"Ethernet","mac":"00:1a:2b:3c:4d:5e","vlan":20,"ip":"192.168.10.5/24","up":true})",
                     R"({"name":"Ethernet","mac":"00:1a:2b:3c:4d:5e","vlan":20,"ip":"10.0.0.1/8","up":true})",
                     R"({"name":"Spare","mac":"","vlan":0,"ip":"","up":false})",
                 }));
  EXPECT_TRUE(Proto({}).empty());
}

TEST(PrefixTest, Text) {
  Prefix p{{255, 0, 10, 1}, 32};
  EXPECT_EQ(p.AddrText(), "255.0.10.1");
  EXPECT_EQ(p.Text(), "255.0.10.1/32");
  EXPECT_EQ((Prefix{{0, 0, 0, 0}, 0}).Text(), "0.0.0.0/0");
}

}  // namespace
}  // namespace netif
