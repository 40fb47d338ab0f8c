// The few cryptographic operations the launcher needs, on the platform's own
// library: OpenSSL on Linux, libgcrypt on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace crypto {

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 of a stream fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  // The digest of everything fed so far; the object is used up.
  Sha256Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// true when sig (64 bytes) is a pure Ed25519 signature of message by the
// 32-byte public key. Any malformed input is simply not a valid signature.
bool VerifyEd25519(std::span<const uint8_t> publicKey, std::string_view message, std::span<const uint8_t> sig);

// An Ed25519 private key of RFC 8032 (32 bytes), its public key, and a pure
// Ed25519 signature by it. For the release tool and the tests: the launcher
// itself only verifies.
using Ed25519Seed = std::array<uint8_t, 32>;
std::array<uint8_t, 32> Ed25519PublicKey(const Ed25519Seed& seed);
std::array<uint8_t, 64> SignEd25519(const Ed25519Seed& seed, std::string_view message);

// Equal contents, compared in a time that doesn't depend on where they differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace crypto
