#include <gcrypt.h>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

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

// ---- Ed25519 ----------------------------------------------------------------------
//
// On the curve arithmetic of libgcrypt, with the message streamed through
// SHA-512: libgcrypt's own EdDSA takes the message inside an S-expression,
// whose items hold at most 65535 bytes, and a longer one (a manifest may be
// up to 1 MiB) corrupts it and aborts the process.

namespace {

struct Mpi {
  gcry_mpi_t m = nullptr;
  Mpi() = default;
  explicit Mpi(gcry_mpi_t v) : m(v) {}
  Mpi(Mpi&& o) noexcept : m(std::exchange(o.m, nullptr)) {}
  Mpi& operator=(Mpi&&) = delete;
  ~Mpi() { gcry_mpi_release(m); }
};

struct Point {
  gcry_mpi_point_t p = gcry_mpi_point_new(0);
  Point() = default;
  explicit Point(gcry_mpi_point_t v) : p(v) {}
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() { gcry_mpi_point_release(p); }
};

// The curve, its base point and its group order L.
class Curve {
 public:
  Curve() {
    Init();
    if (gcry_mpi_ec_new(&ctx_, nullptr, "Ed25519") != 0) throw std::runtime_error("crypto: no Ed25519 curve");
    g_.p = gcry_mpi_ec_get_point("g", ctx_, 1);
    l_.m = gcry_mpi_ec_get_mpi("n", ctx_, 1);
    if (!g_.p || !l_.m) throw std::runtime_error("crypto: no Ed25519 curve");
  }
  ~Curve() { gcry_ctx_release(ctx_); }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;

  gcry_ctx_t ctx() const { return ctx_; }
  gcry_mpi_point_t base() const { return g_.p; }
  gcry_mpi_t order() const { return l_.m; }

  // [n]P, or [n]B without a point.
  void Mul(Point& out, gcry_mpi_t n, gcry_mpi_point_t p = nullptr) const {
    gcry_mpi_ec_mul(out.p, n, p ? p : g_.p, ctx_);
  }

  // The encoding of [n]B.
  std::array<uint8_t, 32> EncodeMulBase(gcry_mpi_t n) const {
    Point p;
    Mul(p, n);
    return Encode(p.p);
  }

  // The 32-byte encoding: y little-endian, the sign of x in the top bit.
  std::array<uint8_t, 32> Encode(gcry_mpi_point_t p) const {
    Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
    if (gcry_mpi_ec_get_affine(x.m, y.m, p, ctx_) != 0) throw std::runtime_error("crypto: point at infinity");
    std::array<uint8_t, 32> out = LittleEndian(y.m);
    if (gcry_mpi_test_bit(x.m, 0)) out[31] |= 0x80;
    return out;
  }

  // The point of an encoding; false when it is none.
  bool Decode(std::span<const uint8_t> bytes, Point& out) const {
    Mpi v(gcry_mpi_set_opaque_copy(nullptr, bytes.data(), static_cast<unsigned>(bytes.size() * 8)));
    return gcry_mpi_ec_decode_point(out.p, v.m, ctx_) == 0;
  }

  // A number from little-endian bytes.
  static Mpi Number(std::span<const uint8_t> le) {
    std::vector<uint8_t> be(le.rbegin(), le.rend());
    Mpi out;
    if (gcry_mpi_scan(&out.m, GCRYMPI_FMT_USG, be.data(), be.size(), nullptr) != 0)
      throw std::runtime_error("crypto: bad number");
    return out;
  }

  // The 32 low bytes of n, little-endian (n < 2^256).
  static std::array<uint8_t, 32> LittleEndian(gcry_mpi_t n) {
    std::array<uint8_t, 33> be{};
    size_t len = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, be.data(), be.size(), &len, n) != 0 || len > 32)
      throw std::runtime_error("crypto: number too large");
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < len; ++i) out[i] = be[len - 1 - i];
    return out;
  }

  // SHA-512 of the parts, as a number modulo L.
  Mpi HashModL(std::initializer_list<std::string_view> parts) const {
    gcry_md_hd_t h = nullptr;
    if (gcry_md_open(&h, GCRY_MD_SHA512, 0) != 0) throw std::runtime_error("crypto: sha512 unavailable");
    for (std::string_view part : parts) gcry_md_write(h, part.data(), part.size());
    const uint8_t* d = gcry_md_read(h, GCRY_MD_SHA512);
    Mpi k = Number(std::span<const uint8_t>(d, 64));
    gcry_md_close(h);
    gcry_mpi_mod(k.m, k.m, l_.m);
    return k;
  }

 private:
  gcry_ctx_t ctx_ = nullptr;
  Point g_{nullptr};
  Mpi l_;
};

std::string_view Bytes(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The secret scalar a (clamped) and the nonce prefix of a private key.
struct Expanded {
  std::array<uint8_t, 32> scalar;
  std::array<uint8_t, 32> prefix;
};

Expanded Expand(const Ed25519Seed& seed) {
  std::array<uint8_t, 64> h{};
  Init();
  gcry_md_hash_buffer(GCRY_MD_SHA512, h.data(), seed.data(), seed.size());
  Expanded e{};
  std::copy(h.begin(), h.begin() + 32, e.scalar.begin());
  std::copy(h.begin() + 32, h.end(), e.prefix.begin());
  e.scalar[0] &= 248;
  e.scalar[31] &= 127;
  e.scalar[31] |= 64;
  return e;
}

}  // namespace

bool VerifyEd25519(std::span<const uint8_t> publicKey, std::string_view message, std::span<const uint8_t> sig) {
  if (publicKey.size() != 32 || sig.size() != 64) return false;
  Curve c;
  Point a;
  if (!c.Decode(publicKey, a)) return false;
  std::span<const uint8_t> r = sig.first(32);
  Mpi s = Curve::Number(sig.last(32));
  if (gcry_mpi_cmp(s.m, c.order()) >= 0) return false;
  Mpi k = c.HashModL({Bytes(r), Bytes(publicKey), message});
  // R must be the encoding of [S]B - [k]A.
  Point sb, ka, diff;
  c.Mul(sb, s.m);
  c.Mul(ka, k.m, a.p);
  gcry_mpi_ec_sub(diff.p, sb.p, ka.p, c.ctx());
  std::array<uint8_t, 32> want = c.Encode(diff.p);
  return std::equal(want.begin(), want.end(), r.begin());
}

std::array<uint8_t, 32> Ed25519PublicKey(const Ed25519Seed& seed) {
  Curve c;
  return c.EncodeMulBase(Curve::Number(Expand(seed).scalar).m);
}

std::array<uint8_t, 64> SignEd25519(const Ed25519Seed& seed, std::string_view message) {
  Curve c;
  Expanded e = Expand(seed);
  Mpi a = Curve::Number(e.scalar);
  const std::array<uint8_t, 32> pub = c.EncodeMulBase(a.m);
  Mpi r = c.HashModL({Bytes(e.prefix), message});
  const std::array<uint8_t, 32> rBytes = c.EncodeMulBase(r.m);
  Mpi k = c.HashModL({Bytes(rBytes), Bytes(pub), message});
  // S = r + k * a (mod L)
  Mpi s(gcry_mpi_new(0));
  gcry_mpi_mulm(s.m, k.m, a.m, c.order());
  gcry_mpi_addm(s.m, s.m, r.m, c.order());
  std::array<uint8_t, 64> sig{};
  std::copy(rBytes.begin(), rBytes.end(), sig.begin());
  const std::array<uint8_t, 32> sBytes = Curve::LittleEndian(s.m);
  std::copy(sBytes.begin(), sBytes.end(), sig.begin() + 32);
  return sig;
}

}  // namespace crypto
