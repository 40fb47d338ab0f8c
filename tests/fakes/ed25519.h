// Ed25519 signing for the release host's stand-in, on the platform's own
// library (the launcher itself only ever verifies).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fakes::ed25519 {

// The 32-byte private key of RFC 8032.
using Seed = std::array<uint8_t, 32>;

// The 32-byte public key of seed.
std::vector<uint8_t> PublicKey(const Seed& seed);

// The 64-byte pure Ed25519 signature of message.
std::vector<uint8_t> Sign(const Seed& seed, std::string_view message);

}  // namespace fakes::ed25519
