// The dashboard's request files: update, restart and revocation notices.
// Input: the file's bytes; each reader gets the same file.
#include "base/json.h"
#include "fuzz/fuzz.h"
#include "shared/updatereq/updatereq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::WriteScratch("request.json", fuzz::Bytes(data, size));
  auto [req, err] = updatereq::Read(path);
  if (!err) {
    fuzz::Check(req.Channel == "stable" || req.Channel == "beta", "only the two channels pass");
    std::string once = base::json::Encode(req);
    auto again = base::json::Decode<updatereq::Request>(once);
    fuzz::Check(again.has_value() && *again == req, "a request survives being written and read again");
  }
  if (auto t = updatereq::ReadRestart(path)) fuzz::Check(!t->IsZero(), "no zero restart time");
  if (auto r = updatereq::ReadRevoked(path)) fuzz::Check(!r->RevokedAt.IsZero(), "no zero revocation time");
  return 0;
}
