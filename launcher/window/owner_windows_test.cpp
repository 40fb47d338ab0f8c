// The owner check's Windows parts: the parser against the system's own table
// layout, the table read live, and the service manager's answer for a
// service that isn't there. Wine reports process 0 as every socket's owner,
// so the check itself is shown on table bytes built with the system's types.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <cstring>

#include "base/strings.h"
#include "launcher/window/internal.h"

namespace window {
namespace {

// The table as the system lays it out, built from its own structures.
std::string systemTable(const std::vector<std::pair<int, DWORD>>& rows) {
  std::string b(offsetof(MIB_TCPTABLE_OWNER_PID, table) + rows.size() * sizeof(MIB_TCPROW_OWNER_PID), '\0');
  auto* t = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(b.data());
  t->dwNumEntries = static_cast<DWORD>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    MIB_TCPROW_OWNER_PID& r = t->table[i];
    r.dwState = MIB_TCP_STATE_LISTEN;
    r.dwLocalAddr = htonl(INADDR_LOOPBACK);
    r.dwLocalPort = htons(static_cast<u_short>(rows[i].first));
    r.dwOwningPid = rows[i].second;
  }
  return b;
}

TEST(ParseTCPTable, ReadsTheSystemsLayout) {
  ASSERT_EQ(sizeof(MIB_TCPROW_OWNER_PID), 24u);
  ASSERT_EQ(offsetof(MIB_TCPTABLE_OWNER_PID, table), 4u);
  std::string b = systemTable({{47821, 4242}, {80, 7}});
  EXPECT_EQ(static_cast<unsigned char>(b[4 + 8]), 0xBA);
  EXPECT_EQ(static_cast<unsigned char>(b[4 + 9]), 0xCD);
  std::vector<std::pair<int, uint32_t>> got;
  for (const listener& l : parseTCPTableOwnerPID(b)) got.emplace_back(l.Port, l.PID);
  EXPECT_EQ(got, (std::vector<std::pair<int, uint32_t>>{{47821, 4242}, {80, 7}}));
}

TEST(VerifyServer, DecidesOnTheTable) {
  const int P = 47821;
  struct Case {
    const char* name;
    std::vector<std::pair<int, DWORD>> rows;
    uint32_t service;
    std::string want;
  } cases[] = {
      {"the service alone", {{135, 900}, {P, 500}}, 500, ""},
      {"another process on 0.0.0.0 beside it", {{P, 500}, {P, 666}}, 500,
       "port 47821 is held by process 666, not the Halvora service (500)"},
      {"nobody on the port", {{135, 900}}, 500, "nothing is serving the pairing page on port 47821"},
      {"the service stopped", {{P, 666}}, 0, "the Halvora service isn't running"},
  };
  for (const Case& c : cases) {
    platform pl;
    pl.servicePID = [&] { return base::Result<uint32_t>(c.service); };
    std::string bytes = systemTable(c.rows);
    pl.tcpListeners = [bytes] { return base::Result<std::vector<listener>>(parseTCPTableOwnerPID(bytes)); };
    pl.processUID = [](uint32_t) { return processUID(0); };
    EXPECT_EQ(verifyServer(pl, P).message(), c.want) << c.name;
  }
}

TEST(TCPListeners, FindsThisProcessListening) {
  WSADATA d;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &d), 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  int len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);

  auto ls = tcpListeners();
  ::closesocket(s);
  ASSERT_TRUE(ls) << ls.error().message();
  bool found = false;
  for (const listener& l : *ls) {
    if (l.Port != port) continue;
    found = true;
    // Wine leaves the owner out (0); Windows names this process.
    if (l.PID != 0) {
      EXPECT_EQ(l.PID, ::GetCurrentProcessId());
    }
  }
  EXPECT_TRUE(found) << port;
}

TEST(ServicePID, AServiceThatIsNotInstalled) {
  // This test's system has no Halvora service registered.
  auto pid = servicePID();
  ASSERT_FALSE(pid);
  EXPECT_TRUE(base::HasPrefix(pid.error().message(), "the Halvora service isn't installed: ") ||
              base::HasPrefix(pid.error().message(), "service manager: "))
      << pid.error().message();
}

TEST(UserDataFolder, UnderLocalAppData) {
  ::_putenv_s("LOCALAPPDATA", "C:\\Users\\op\\AppData\\Local");
  EXPECT_EQ(userDataFolder(), "C:\\Users\\op\\AppData\\Local\\Halvora\\webview");
  ::_putenv_s("LOCALAPPDATA", "");
  EXPECT_EQ(userDataFolder(), "Halvora\\webview");
}

}  // namespace
}  // namespace window
