#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "shared/crypto/crypto.h"

namespace crypto {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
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
  if (EVP_DigestFinal_ex(impl_->ctx, d.data(), &len) != 1 || len != d.size())
    throw std::runtime_error("crypto: sha256 failed");
  return d;
}

bool VerifyEd25519(std::span<const uint8_t> publicKey, std::string_view message, std::span<const uint8_t> sig) {
  if (publicKey.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no digest: the message is signed whole (pure Ed25519).
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // A rejected signature leaves entries in this thread's OpenSSL error queue;
  // drop them so that they don't surface in an unrelated TLS call later.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace crypto
