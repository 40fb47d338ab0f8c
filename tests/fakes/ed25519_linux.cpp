/*
 * Derives Ed25519 public keys and 64-byte signatures from a 32-byte seed through OpenSSL's EVP
 * interface. Each call rebuilds the key object from the seed and frees it afterwards, so nothing
 * is kept between calls.
 */
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "tests/fakes/ed25519.h"

namespace fakes::ed25519 {

namespace {

// Wraps the raw seed as an OpenSSL key whose deleter frees it, throwing instead of ever returning
// null.
std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(const Seed& seed) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!k) throw std::runtime_error("ed25519: bad private key");
  return {k, EVP_PKEY_free};
}

}  // namespace

std::vector<uint8_t> PublicKey(const Seed& seed) {
  std::vector<uint8_t> pub(32);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key(seed).get(), pub.data(), &len) != 1 || len != 32)
    throw std::runtime_error("ed25519: no public key");
  return pub;
}

std::vector<uint8_t> Sign(const Seed& seed, std::string_view message) {
  auto k = key(seed);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  // Ed25519 takes no separate digest, so the digest argument is null and the whole message goes to
  // EVP_DigestSign in one call; any length but 64 counts as failure.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(message.data()), message.size()) !=
          1 ||
      len != 64)
    throw std::runtime_error("ed25519: signing failed");
  return sig;
}

}  // namespace fakes::ed25519
