/*
 * Produces the same Ed25519 public keys and 64-byte signatures from a 32-byte seed with libgcrypt.
 * Both entry points run a one-time library setup, then build the private key as an S-expression
 * holding the seed as d. Sign has libgcrypt sign the raw message and joins the r and s halves,
 * while PublicKey reads the point q from an EC context built on that key.
 */
#include <gcrypt.h>

#include <stdexcept>

#include "tests/fakes/ed25519.h"

namespace fakes::ed25519 {

namespace {

void init() {
  // The lambda runs once per process. If another part of the program already finished initialising
  // the library, that setup is kept; otherwise secure memory is turned off before initialisation
  // is declared finished.
  static const bool ready = [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  if (!ready) throw std::runtime_error("ed25519: libgcrypt is older than the build's headers");
}

// Owns one S-expression and releases it on scope exit, so every throw path frees what was built.
struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

void privateKey(Sexp& key, const Seed& seed) {
  init();
  if (gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      static_cast<int>(seed.size()), seed.data()) != 0)
    throw std::runtime_error("ed25519: bad private key");
}

// The bytes of the value named token in s.
std::vector<uint8_t> member(gcry_sexp_t s, const char* token) {
  Sexp t;
  t.s = gcry_sexp_find_token(s, token, 0);
  size_t len = 0;
  // Element 1 of the found list is the value after the token, e.g. the bytes in (r <bytes>).
  const char* p = t.s ? gcry_sexp_nth_data(t.s, 1, &len) : nullptr;
  if (!p) throw std::runtime_error(std::string("ed25519: no ") + token);
  return {p, p + len};
}

}  // namespace

std::vector<uint8_t> PublicKey(const Seed& seed) {
  Sexp key;
  privateKey(key, seed);
  gcry_ctx_t ctx = nullptr;
  if (gcry_mpi_ec_new(&ctx, key.s, nullptr) != 0) throw std::runtime_error("ed25519: no curve");
  // Computed from d when the key holds no public point.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  gcry_ctx_release(ctx);
  if (!q) throw std::runtime_error("ed25519: no public key");
  std::vector<uint8_t> out;
  // q can come back as an opaque byte string or as a number. A numeric q is printed unsigned into
  // a 64-byte buffer and must still come out at 32 bytes.
  if (gcry_mpi_get_flag(q, GCRYMPI_FLAG_OPAQUE)) {
    unsigned int bits = 0;
    auto* p = static_cast<const uint8_t*>(gcry_mpi_get_opaque(q, &bits));
    out.assign(p, p + (bits + 7) / 8);
  } else {
    out.resize(64);
    size_t n = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &n, q) == 0) out.resize(n);
    else out.clear();
  }
  gcry_mpi_release(q);
  if (out.size() != 32) throw std::runtime_error("ed25519: no public key");
  return out;
}

std::vector<uint8_t> Sign(const Seed& seed, std::string_view message) {
  Sexp key, data, sig;
  privateKey(key, seed);
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0 ||
      gcry_pk_sign(&sig.s, data.s, key.s) != 0)
    throw std::runtime_error("ed25519: signing failed");
  std::vector<uint8_t> out = member(sig.s, "r");
  std::vector<uint8_t> s = member(sig.s, "s");
  if (out.size() != 32 || s.size() != 32) throw std::runtime_error("ed25519: odd signature");
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

}  // namespace fakes::ed25519
