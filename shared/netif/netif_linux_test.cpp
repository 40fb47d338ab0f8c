#include "shared/netif/netif_linux.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "tests/support/temp_dir.h"

namespace netif {
namespace {

// A scratch folder removed at the end of the test, with fixture writers.
class TempDir : public testsupport::TempDir {
 public:
  // Writes a file below the folder, creating its parents.
  void write(const std::string& rel, std::string_view text) const {
    std::string p = base::JoinPath(path(), rel);
    ASSERT_FALSE(base::MkdirAll(base::DirName(p)));
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr) << p;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  void link(const std::string& rel, const std::string& target) const {
    std::string p = base::JoinPath(path(), rel);
    ASSERT_FALSE(base::MkdirAll(base::DirName(p)));
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
  }
};

// One adapter as a line, so that a whole record compares at once and reads well.
std::string show(const Adapter& a) {
  std::string s = a.Name + " #" + std::to_string(a.Index) + " desc=\"" + a.Desc + "\" mac=" + a.MAC +
                  (a.Up ? " up" : " down") + " vlan=" + std::to_string(a.VLAN) + (a.WiFi ? " wifi" : "") + " [";
  for (size_t i = 0; i < a.Addrs.size(); ++i) s += (i ? " " : "") + a.Addrs[i].Text();
  return s + "]";
}

std::vector<std::string> lines(const std::vector<Adapter>& list) {
  std::vector<std::string> out;
  for (const Adapter& a : list) out.push_back(show(a));
  return out;
}

// The kernel's 802.1Q table as it writes it: a two-line header, then the name
// padded to 15 characters.
constexpr std::string_view kVLANTable =
    "VLAN Dev name\t | VLAN ID\n"
    "Name-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"
    "eth0.100       | 100  | eth0\n"
    "a|b            | 7  | eth0\n"
    "fifteen-chars-x| 12  | eth1\n"
    "uplink         | 4095  | eth1\n"
    "eth0.0         | 0  | eth0\n"
    "broken         | x  | eth0\n";

TEST(KernelVLANsTest, ReadsTheTable) {
  std::map<std::string, int64_t> want = {{"eth0.100", 100}, {"a|b", 7}, {"fifteen-chars-x", 12}};
  EXPECT_EQ(parseVLANTable(kVLANTable), want);

  TempDir root;
  root.write("net/vlan/config", kVLANTable);
  EXPECT_EQ(kernelVLANs(root.path()), want);
  // No 802.1Q module: no table, no VLANs, no error.
  EXPECT_TRUE(kernelVLANs(root.path() + "/missing").empty());
}

TEST(DescribeLinkTest, ReadsSysfs) {
  TempDir sys;
  auto add = [&](const std::string& name, int index, std::string_view oper) {
    std::string d = "class/net/" + name + "/";
    sys.write(d + "ifindex", std::to_string(index) + "\n");
    sys.write(d + "type", "1\n");
    sys.write(d + "operstate", std::string(oper) + "\n");
    sys.write(d + "address", "00:1A:2B:3C:4D:5E\n");
    return d;
  };
  std::string eth = add("eth0", 2, "up");
  sys.link(eth + "device/driver", "../../../bus/pci/drivers/e1000e");
  std::string wl = add("wlan0", 3, "dormant");
  sys.write(wl + "wireless/.keep", "");
  sys.write(wl + "ifalias", "Office VLAN 12\n");
  sys.link(wl + "device/driver", "../../../bus/pci/drivers/iwlwifi");
  add("wlp1s0", 4, "down");
  sys.link("class/net/wlp1s0/phy80211", "../../ieee80211/phy0");
  std::string tun = add("tun0", 5, "unknown");
  sys.write(tun + "address", "\n");
  add("lo", 1, "unknown");
  sys.write("class/net/lo/type", "772\n");
  add("elsewhere", 9, "up");  // a link of another namespace's sysfs

  struct Case {
    linkFacts link;
    std::string want;  // "" for a link that is left out
  } cases[] = {
      {{"eth0", IFF_UP, 2, "00:1a:2b:3c:4d:5e"}, R"(eth0 #2 desc="e1000e" mac=00:1a:2b:3c:4d:5e up vlan=0 [])"},
      // the alias wins over the driver; dormant is not up
      {{"wlan0", IFF_UP, 3, ""}, R"(wlan0 #3 desc="Office VLAN 12" mac=00:1a:2b:3c:4d:5e down vlan=0 wifi [])"},
      {{"wlp1s0", 0, 4, ""}, R"(wlp1s0 #4 desc="" mac=00:1a:2b:3c:4d:5e down vlan=0 wifi [])"},
      // "unknown" counts as up only while the link is switched on
      {{"tun0", IFF_UP, 5, ""}, R"(tun0 #5 desc="" mac= up vlan=0 [])"},
      {{"tun0", 0, 5, ""}, R"(tun0 #5 desc="" mac= down vlan=0 [])"},
      // without an index from getifaddrs the folder is taken as it is
      {{"eth0", IFF_UP, 0, ""}, R"(eth0 #2 desc="e1000e" mac=00:1a:2b:3c:4d:5e up vlan=0 [])"},
      // no folder, or the folder of another link: what getifaddrs said
      {{"veth7", IFF_UP | IFF_RUNNING, 7, "02:00:00:00:00:07"}, R"(veth7 #7 desc="" mac=02:00:00:00:00:07 up vlan=0 [])"},
      {{"veth7", IFF_UP, 7, ""}, R"(veth7 #7 desc="" mac= down vlan=0 [])"},
      {{"elsewhere", IFF_UP | IFF_RUNNING, 3, "02:00:00:00:00:03"}, R"(elsewhere #3 desc="" mac=02:00:00:00:00:03 up vlan=0 [])"},
      {{"../eth0", IFF_UP | IFF_RUNNING, 0, ""}, R"(../eth0 #0 desc="" mac= up vlan=0 [])"},
      // loopback by type or by flag
      {{"lo", IFF_UP, 1, ""}, ""},
      {{"lo", IFF_UP | IFF_LOOPBACK, 0, ""}, ""},
  };
  for (const Case& c : cases) {
    std::optional<Adapter> a = describeLink(sys.path(), c.link);
    EXPECT_EQ(a ? show(*a) : "", c.want) << c.link.name << " index " << c.link.index;
  }
}

// ---- the real inventory in a network namespace of the test's own ----------------

bool sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  return rc == 0;
}

int64_t indexOf(const char* name) { return static_cast<int64_t>(::if_nametoindex(name)); }

// Runs in a child that has its own network and mount namespaces.
void checkInNamespace() {
  // Only the loopback link so far.
  auto empty = List();
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->size(), 0u);

  ASSERT_TRUE(sh("ip link set lo up"));
  ASSERT_TRUE(sh("ip link add up0 type veth peer name peer0"));
  ASSERT_TRUE(sh("ip link add lan.30 type veth peer name peer1"));
  ASSERT_TRUE(sh("ip link set up0 address 02:AA:BB:CC:DD:01 alias 'uplink VLAN 12'"));
  ASSERT_TRUE(sh("ip link set peer0 address 02:aa:bb:cc:dd:02"));
  ASSERT_TRUE(sh("ip link set lan.30 address 02:aa:bb:cc:dd:03"));
  ASSERT_TRUE(sh("ip link set peer1 address 02:aa:bb:cc:dd:04"));
  ASSERT_TRUE(sh("ip addr add 10.9.0.1/16 dev up0"));
  ASSERT_TRUE(sh("ip addr add 10.1.0.5/24 dev up0 label up0:pub"));
  ASSERT_TRUE(sh("ip addr add 10.9.0.7/16 dev up0"));
  ASSERT_TRUE(sh("ip -6 addr add ::ffff:10.0.0.1/120 dev up0 nodad"));
  ASSERT_TRUE(sh("ip -6 addr add 2001:db8::1/64 dev up0 nodad"));
  ASSERT_TRUE(sh("ip link set up0 up && ip link set peer0 up"));

  // The links in index order, the order in which the kernel gives them.
  std::vector<Adapter> want = {
      {.Name = "up0", .Index = indexOf("up0"), .Desc = "uplink VLAN 12", .MAC = "02:aa:bb:cc:dd:01", .Up = true,
       .VLAN = 12, .Addrs = {{{10, 9, 0, 1}, 16}, {{10, 1, 0, 5}, 24}, {{10, 9, 0, 7}, 16}, {{10, 0, 0, 1}, 24}}},
      {.Name = "peer0", .Index = indexOf("peer0"), .MAC = "02:aa:bb:cc:dd:02", .Up = true},
      {.Name = "lan.30", .Index = indexOf("lan.30"), .MAC = "02:aa:bb:cc:dd:03", .VLAN = 30},
      {.Name = "peer1", .Index = indexOf("peer1"), .MAC = "02:aa:bb:cc:dd:04"},
  };
  std::ranges::sort(want, {}, &Adapter::Index);

  auto list = List();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(lines(*list), lines(want));

  // The 802.1Q table wins over the name; a number out of range in it is ignored.
  TempDir proc;
  proc.write("net/vlan/config",
             "VLAN Dev name\t | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"
             "lan.30         | 20  | peer1\n"
             "up0            | 4095  | peer0\n");
  auto tagged = listFrom("/sys", proc.path());
  ASSERT_TRUE(tagged.has_value());
  std::map<std::string, int64_t> vlans;
  for (const Adapter& a : *tagged) vlans[a.Name] = a.VLAN;
  EXPECT_EQ(vlans, (std::map<std::string, int64_t>{{"up0", 12}, {"peer0", 0}, {"lan.30", 20}, {"peer1", 0}}));

  // Without sysfs, getifaddrs alone gives the same links without descriptions
  // (so up0 loses the VLAN its alias gave it).
  for (Adapter& a : want) {
    a.Desc.clear();
    if (a.Name == "up0") a.VLAN = 0;
  }
  auto bare = listFrom("/nonexistent", "/proc");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(lines(*bare), lines(want));
}

TEST(ListTest, ReadsANetworkNamespace) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Nothing runs before the namespaces are our own: the host's links are never touched.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      std::fprintf(stderr, "unshare: %s\n", std::strerror(errno));
      ::_exit(77);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/sys", "sysfs", 0, nullptr) != 0) {
      std::fprintf(stderr, "mount: %s\n", std::strerror(errno));
      ::_exit(77);
    }
    checkInNamespace();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace for this test (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks in the namespace failed, see above";
}

}  // namespace
}  // namespace netif
