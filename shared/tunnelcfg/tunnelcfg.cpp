/*
 * Reads the shared tunnel settings and the tailnet state file, turning any unreadable, undecodable
 * or invalid file into a zero value rather than an error, and writes the state file. Load and
 * ReadState share one size-bounded read followed by a JSON decode. WriteState calls ReadState
 * first and writes, atomically with mode 0600, only when the stored state differs.
 */
#include "shared/tunnelcfg/tunnelcfg.h"

#include <cstdint>

#include "base/file.h"
#include "base/inet.h"
#include "shared/netutil/netutil.h"

namespace tunnelcfg {

namespace {

// Both files are a few dozen bytes; anything far bigger is not ours.
constexpr size_t kMaxFile = 1 << 20;

constexpr std::string_view kStateTempPrefix = ".tunnel-state-";

// 100.64.0.0/10, the shared address space the tailnet hands out.
constexpr uint32_t kTailnetMask = ~uint32_t{0} << (32 - 10);
constexpr uint32_t kTailnetNet = (100u << 24 | 64u << 16) & kTailnetMask;

}  // namespace

base::Error validate(const Config& c) {
  if (!c.Enabled) return {};
  if (c.LoginServer.empty()) return base::Error("tunnelcfg: enabled without a login server");
  return netutil::CheckURL(c.LoginServer);
}

Config Load(const std::string& path) {
  auto text = base::ReadFile(path, kMaxFile);
  if (!text) return {};
  auto c = base::json::Decode<Config>(*text);
  // validate returns a non-empty Error for a bad config, so an enabled config that fails the check
  // is dropped whole rather than kept in part.
  if (!c || validate(*c)) return {};
  return *c;
}

bool InTailnet(std::string_view addr) {
  std::string s(addr);  // inet_pton wants a terminated string
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) & kTailnetMask) == kTailnetNet;
}

std::pair<State, bool> ReadState(const std::string& path) {
  auto text = base::ReadFile(path, kMaxFile);
  if (!text) return {State{}, false};
  auto s = base::json::Decode<State>(*text);
  if (!s) return {State{}, false};
  if (!InTailnet(s->IP)) s->IP.clear();
  return {*s, true};
}

base::Result<bool> WriteState(const std::string& path, bool joined, std::string_view ip) {
  auto [old, found] = ReadState(path);
  // The comparison is against the filtered state. A stored address outside the tailnet range
  // therefore equals an empty ip, and that file is left on disk unchanged.
  if (found && old.Joined == joined && old.IP == ip) return false;
  std::string data = base::json::Encode(State{.Joined = joined, .IP = std::string(ip)});
  base::AtomicWriteOptions opts;
  opts.prefix = std::string(kStateTempPrefix);
  opts.mode = 0600;
  if (base::Error err = base::WriteFileAtomic(path, data, opts)) return base::Fail(err);
  return true;
}

}  // namespace tunnelcfg
