// The tunnel settings file and the tunnel state file.
// Input: the file's bytes; both readers get the same file.
#include "base/json.h"
#include "fuzz/fuzz.h"
#include "shared/tunnelcfg/tunnelcfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::WriteScratch("tunnel.json", fuzz::Bytes(data, size));
  tunnelcfg::Config c = tunnelcfg::Load(path);
  fuzz::Check(!tunnelcfg::validate(c), "what Load returns is valid");
  if (c.Enabled) fuzz::Check(!c.LoginServer.empty(), "enabled with a login server");
  auto again = base::json::Decode<tunnelcfg::Config>(base::json::Encode(c));
  fuzz::Check(again.has_value() && *again == c, "settings survive being written and read again");

  auto [s, ok] = tunnelcfg::ReadState(path);
  if (!ok) fuzz::Check(s == tunnelcfg::State{}, "the zero state when unreadable");
  if (!s.IP.empty()) fuzz::Check(tunnelcfg::InTailnet(s.IP), "only tailnet addresses are kept");
  return 0;
}
