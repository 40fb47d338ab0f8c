// The device login: what the PC receives when it is paired, kept as a
// protected secret file (normally "device.cred" in the data folder).
#pragma once

#include <string>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace creds {

struct Device {
  std::string ProductionID;  // the production the PC is paired with
  std::string EdgePCID;      // this edge PC in the backend
  std::string SupabaseURL;   // the backend project to sign in at
  std::string AnonKey;       // the project's public key
  std::string Email;         // the device account's sign-in name
  std::string Password;      // the device account's password
  std::string StageID;       // optional; stored, not used by the launcher
  std::string Name;          // optional; the edge PC's name

  // No error when the six required fields are all non-empty; otherwise
  // "creds: incomplete device credentials". Nothing else is checked.
  base::Error Validate() const;

  bool operator==(const Device&) const = default;

  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("production_id", &Device::ProductionID), Field("edge_pc_id", &Device::EdgePCID),
                           Field("supabase_url", &Device::SupabaseURL), Field("anon_key", &Device::AnonKey),
                           Field("email", &Device::Email), Field("password", &Device::Password),
                           Field("stage_id", &Device::StageID, base::json::OmitEmpty),
                           Field("name", &Device::Name, base::json::OmitEmpty));
  }
};

// Validates d and stores its JSON as the protected secret file at path.
// An incomplete record is refused with Validate's error and nothing is
// written; the secret store's errors are returned unchanged.
base::Error Save(const std::string& path, const Device& d);

// The record stored at path. The secret store's errors come back unchanged
// (secretstore::ErrNoSecret when there is no file), then the JSON decoder's,
// then Validate's. On an error the record is not to be used.
base::Result<Device> Load(const std::string& path);

}  // namespace creds
