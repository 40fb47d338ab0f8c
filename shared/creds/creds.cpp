/*
 * Checks, stores and reads back the device credential record. Save refuses an incomplete record
 * before the secret store is touched, and Load returns the first error from the secret store, the
 * JSON decoder or Validate, in that order.
 */
#include "shared/creds/creds.h"

#include "shared/secretstore/secretstore.h"

namespace creds {

base::Error Device::Validate() const {
  if (ProductionID.empty() || EdgePCID.empty() || SupabaseURL.empty() || AnonKey.empty() || Email.empty() ||
      Password.empty())
    return base::Error("creds: incomplete device credentials");
  return {};
}

base::Error Save(const std::string& path, const Device& d) {
  if (base::Error err = d.Validate()) return err;
  return secretstore::File{path}.Save(base::json::Encode(d));
}

base::Result<Device> Load(const std::string& path) {
  auto text = secretstore::File{path}.Load();
  if (!text) return base::Fail(text.error());
  auto d = base::json::Decode<Device>(*text);
  // A decode failure is returned as is, since d already holds the decoder's error.
  if (!d) return d;
  if (base::Error err = d->Validate()) return base::Fail(err);
  return d;
}

}  // namespace creds
