// Pieces of the release checks that tests reach directly.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "shared/release/release.h"

namespace release {

// true when sig is a valid pure Ed25519 signature of message under any of
// keys, tried in order; keys that are not 32 bytes long are skipped.
bool verifyAny(const std::vector<PublicKey>& keys, std::string_view message, std::span<const uint8_t> sig);

}  // namespace release
