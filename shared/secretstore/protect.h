// The platform half of the secret store: what encrypts a secret so that only
// this computer can read it back, and what locks a new file down. One
// protect_<system>.cpp implements it per platform.
//
// Linux: the secret is sealed with AES-256-GCM under the host key, a 32-byte
// random key that lives outside every data folder (default
// halvora::settings::kHostKeyPath), readable by root only (0600 in a 0700
// folder), and is created on first use. The associated data is the entropy
// label halvora::settings::kEntropyLabel, so a block made under another label
// does not open either. Protected block, version 1:
//
//   offset 0       1 byte    version, 1
//   offset 1       12 bytes  GCM nonce, random for every block
//   offset 13      n bytes   ciphertext (n = length of the secret)
//   offset 13 + n  16 bytes  GCM tag
//
// A block sealed under another host key (a file copied from another computer)
// fails the tag check.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace secretstore {

// The protected block for secret; the platform's error unchanged on failure.
base::Result<std::string> protect(std::string_view secret);

// The secret inside block; the platform's error unchanged on failure.
base::Result<std::string> unprotect(std::string_view block);

// Gives root alone access to the open, still empty file fd (named path, for
// messages). Any failure is returned unchanged.
base::Error restrict(int fd, const std::string& path);

}  // namespace secretstore
