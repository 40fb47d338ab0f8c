// The outbound URL rule and the URL parser under it.
// Input: the URL text.
#include "fuzz/fuzz.h"
#include "shared/netutil/netutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw = fuzz::Bytes(data, size);
  base::Error err = netutil::CheckURL(raw);
  auto u = netutil::ParseURL(raw);
  if (!err) {
    fuzz::Check(u.has_value(), "an allowed URL parses");
    fuzz::Check(u->scheme == "https" || (u->scheme == "http" && (u->Hostname() == "localhost" ||
                                                                 netutil::IsLoopbackIP(u->Hostname()))),
                "https, or http to this computer");
  }
  if (u) {
    (void)u->Hostname();
    (void)u->Port();
  }
  return 0;
}
