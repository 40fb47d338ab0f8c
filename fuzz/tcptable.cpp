// The listener table of the window's owner check.
// Input: the table buffer.
#include "fuzz/fuzz.h"
#include "launcher/window/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view b = fuzz::Bytes(data, size);
  std::vector<window::listener> ls = window::parseTCPTableOwnerPID(b);
  fuzz::Check(ls.size() <= (size < 4 ? 0 : (size - 4) / 24), "only rows that fit");
  for (const auto& l : ls) fuzz::Check(l.Port >= 0 && l.Port <= 65535, "a port");
  uint32_t pid = size > 0 ? data[0] : 0;
  (void)window::verifyOwner(ls, 47821, pid);
  return 0;
}
