/*
 * Implements the crypto layer on OpenSSL. Sha256 owns one EVP digest context through Impl,
 * prepared in the constructor and freed with the object. The Ed25519 functions load raw 32-byte
 * keys into EVP_PKEY and make one-shot DigestVerify or DigestSign calls. Failures throw
 * std::runtime_error, except in VerifyEd25519, which returns false.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "shared/crypto/crypto.h"

namespace crypto {

struct Sha256::Impl {
  // Null when allocation fails; the constructor checks it before use.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // Throwing here means a Sha256 never exists without a ready context.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("crypto: sha256 unavailable");
}

Sha256::~Sha256() = default;

void Sha256::Update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) throw std::runtime_error("crypto: sha256 failed");
}

Sha256Digest Sha256::Final() {
  Sha256Digest d{};
  unsigned int len = 0;
  // Also refuses a digest of any length other than 32 bytes.
  if (EVP_DigestFinal_ex(impl_->ctx, d.data(), &len) != 1 || len != d.size())
    throw std::runtime_error("crypto: sha256 failed");
  return d;
}

bool VerifyEd25519(std::span<const uint8_t> publicKey, std::string_view message, std::span<const uint8_t> sig) {
  // Wrong sizes are refused before OpenSSL is called; for example a 31-byte key gives false.
  if (publicKey.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no digest: the message is signed whole (pure Ed25519).
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  // Both free calls accept null, so they also run when creating the key or context failed.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // A rejected signature leaves entries in this thread's OpenSSL error queue;
  // drop them so that they don't surface in an unrelated TLS call later.
  if (!ok) ERR_clear_error();
  return ok;
}

namespace {

// The unique_ptr frees the key even when a later step throws.
std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> privateKey(const Ed25519Seed& seed) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!k) throw std::runtime_error("crypto: bad Ed25519 private key");
  return {k, EVP_PKEY_free};
}

}  // namespace

std::array<uint8_t, 32> Ed25519PublicKey(const Ed25519Seed& seed) {
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  // The temporary key is freed at the end of this expression, after the public key has been copied
  // out.
  if (EVP_PKEY_get_raw_public_key(privateKey(seed).get(), pub.data(), &len) != 1 || len != pub.size())
    throw std::runtime_error("crypto: no Ed25519 public key");
  return pub;
}

std::array<uint8_t, 64> SignEd25519(const Ed25519Seed& seed, std::string_view message) {
  auto key = privateKey(seed);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<uint8_t, 64> sig{};
  size_t len = sig.size();
  // Any failing step, or a signature of a length other than 64, throws.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(message.data()), message.size()) !=
          1 ||
      len != sig.size())
    throw std::runtime_error("crypto: Ed25519 signing failed");
  return sig;
}

}  // namespace crypto
