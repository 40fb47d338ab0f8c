#include <gcrypt.h>

#include <stdexcept>

#include "shared/crypto/crypto.h"

namespace crypto {

namespace {

// libgcrypt wants its version check before any other call; no secure memory
// is needed for public-key checks and digests.
void Init() {
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  if (!ready) throw std::runtime_error("crypto: libgcrypt is older than the build's headers");
}

struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

}  // namespace

struct Sha256::Impl {
  gcry_md_hd_t h = nullptr;
  ~Impl() { gcry_md_close(h); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  Init();
  if (gcry_md_open(&impl_->h, GCRY_MD_SHA256, 0) != 0) throw std::runtime_error("crypto: sha256 unavailable");
}

Sha256::~Sha256() = default;

void Sha256::Update(std::span<const uint8_t> data) { gcry_md_write(impl_->h, data.data(), data.size()); }

Sha256Digest Sha256::Final() {
  Sha256Digest d{};
  const unsigned char* p = gcry_md_read(impl_->h, GCRY_MD_SHA256);
  if (!p) throw std::runtime_error("crypto: sha256 failed");
  std::copy(p, p + d.size(), d.begin());
  return d;
}

bool VerifyEd25519(std::span<const uint8_t> publicKey, std::string_view message, std::span<const uint8_t> sig) {
  if (publicKey.size() != 32 || sig.size() != 64) return false;
  Init();
  Sexp key, signature, data;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(publicKey.size()), publicKey.data()) != 0)
    return false;
  if (gcry_sexp_build(&signature.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32,
                      sig.data() + 32) != 0)
    return false;
  // Pure Ed25519: the message whole, hashed inside with SHA-512.
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  return gcry_pk_verify(signature.s, data.s, key.s) == 0;
}

}  // namespace crypto
