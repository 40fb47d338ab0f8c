// The pairing service's replies as the pairing client decodes them: the
// new code of pair-start, and pair-poll's status with the login at its top
// level (the client's reply record is its own; this one has its fields).
// Input: MODE ('0' pair-start, else pair-poll), then the reply body.
#include "base/json.h"
#include "fuzz/fuzz.h"
#include "launcher/pair/pair.h"
#include "shared/creds/creds.h"

namespace {

struct pollReply : creds::Device {
  std::string Status;
  std::string TunnelAuthKey;
  static auto JsonFields() {
    using base::json::Field;
    return std::tuple_cat(std::make_tuple(Field("status", &pollReply::Status)), creds::Device::JsonFields(),
                          std::make_tuple(Field("tunnel_auth_key", &pollReply::TunnelAuthKey)));
  }
};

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
    RoundTrip<pollReply>(in.substr(1));
  return 0;
}
