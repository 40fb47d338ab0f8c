// The device login file: the secret file's frame, its decryption and the
// JSON record inside.
//
// Input: MODE, then bytes. MODE '0' seals the bytes as this computer would
// (so the JSON decoder and the completeness check are reached); anything
// else stores the bytes as the file itself.
#include <openssl/sha.h>

#include "base/json.h"
#include "fuzz/fuzz.h"
#include "shared/creds/creds.h"
#include "shared/secretstore/protect.h"
#include "shared/secretstore/secretstore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    secretstore::SetHostKeyPath(fuzz::Scratch() + "/keys/host.key");
    return true;
  }();
  (void)ready;
  std::string_view in = fuzz::Bytes(data, size);
  if (in.empty()) return 0;
  std::string file(in.substr(1));
  if (in[0] == '0') {
    auto block = secretstore::protect(in.substr(1));
    fuzz::Check(block.has_value(), "protect");
    uint8_t sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(block->data()), block->size(), sum);
    file = "HVS1" + std::string(reinterpret_cast<const char*>(sum), sizeof sum) + *block;
  }
  std::string path = fuzz::WriteScratch("device.cred", file);
  auto d = creds::Load(path);
  if (!d) return 0;
  fuzz::Check(!d->Validate(), "a loaded login is complete");
  // What is loaded survives being written and read again.
  std::string once = base::json::Encode(*d);
  auto again = base::json::Decode<creds::Device>(once);
  fuzz::Check(again.has_value(), "an encoded login decodes");
  fuzz::Check(base::json::Encode(*again) == once, "encoding is stable");
  return 0;
}
