// The pairing service's replies as the pairing client decodes them: the
// new code of pair-start, and pair-poll's status with the login at its top
// level, through the client's own reply records.
// Input: MODE ('0' pair-start, else pair-poll), then the reply body.
#include "base/json.h"
#include "fuzz/fuzz.h"
#include "launcher/pair/internal.h"
#include "launcher/pair/pair.h"
#include "shared/creds/creds.h"

namespace {

template <class T>
void RoundTrip(std::string_view body) {
  T v{};
  if (base::json::DecodeInto(body, v)) return;
  std::string once = base::json::Encode(v);
  auto again = base::json::Decode<T>(once);
  fuzz::Check(again.has_value(), "an encoded reply decodes");
  fuzz::Check(base::json::Encode(*again) == once, "encoding is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Bytes(data, size);
  if (in.empty()) return 0;
  if (in[0] == '0')
    RoundTrip<pair::Code>(in.substr(1));
  else
    RoundTrip<pair::internal::pollReply>(in.substr(1));
  return 0;
}
