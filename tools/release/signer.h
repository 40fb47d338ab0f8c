// The private half of a release key: made, stored, loaded, and used to sign.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shared/release/release.h"

namespace releasetool {

class Signer {
 public:
  // A new random Ed25519 key.
  static base::Result<Signer> Generate();
  // Reads an unencrypted PKCS#8 PEM Ed25519 private key. Errors name the path.
  static base::Result<Signer> Load(const std::string& path);

  // Writes the key as PKCS#8 PEM to a new file readable by its owner only.
  // An existing file is never replaced: losing a release key is not undoable.
  base::Error Save(const std::string& path) const;

  base::Result<release::PublicKey> Public() const;
  // The pure Ed25519 signature of message, in standard base64.
  base::Result<std::string> Sign(std::string_view message) const;

 private:
  explicit Signer(EVP_PKEY* key) : key_(key, Free) {}
  static void Free(EVP_PKEY* k);
  std::shared_ptr<EVP_PKEY> key_;
};

// A short default key identifier: the first 8 bytes of the public key's
// SHA-256, in hexadecimal.
std::string KeyID(const release::PublicKey& pub);

}  // namespace releasetool
