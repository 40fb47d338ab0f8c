/*
 * Checks the crypto layer against known answers: SHA-256 digests fed whole and in pieces, Ed25519
 * vectors together with corrupted copies, a 1 MiB message, an overlarge S, and ConstantTimeEqual
 * on contents and lengths. Hex and HexOf convert between hex text and bytes.
 */
#include "shared/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crypto {
namespace {

std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  // Two hex digits per byte; an empty string gives no bytes, which the empty message vector relies
  // on.
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string HexOf(std::span<const uint8_t> d) {
  // Lowercase, high nibble first: 0xab becomes "ab".
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// A view of the vector's bytes without a copy, valid only while the vector lives.
std::string_view Text(const std::vector<uint8_t>& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string data;
    size_t piece;
    const char* want;
  } cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), 999, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    Sha256 h;
    // substr clamps the last piece: 1,000,000 bytes in pieces of 999 are 1001 full pieces and a
    // final piece of one byte.
    for (size_t i = 0; i < c.data.size(); i += c.piece) h.Update(std::string_view(c.data).substr(i, c.piece));
    EXPECT_EQ(HexOf(h.Final()), c.want) << c.data.size() << " bytes in pieces of " << c.piece;
  }
}

// RFC 8032 section 7.1, tests 1-3 (../shared/testdata/ed25519-rfc8032.txt).
TEST(Ed25519, Rfc8032VectorsAndTheirCorruptions) {
  struct Vector {
    const char *secret, *pub, *msg, *sig;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
       "b00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
       "c027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.pub);
    std::vector<uint8_t> pub = Hex(v.pub), msg = Hex(v.msg), sig = Hex(v.sig);
    EXPECT_TRUE(VerifyEd25519(pub, Text(msg), sig));

    std::vector<uint8_t> badSig = sig;
    // One bit flipped in a single byte of the signature.
    badSig[10] ^= 1;
    EXPECT_FALSE(VerifyEd25519(pub, Text(msg), badSig));
    // The message with one extra byte appended.
    EXPECT_FALSE(VerifyEd25519(pub, std::string(Text(msg)) + "x", sig));
    std::vector<uint8_t> otherKey = pub;
    otherKey[0] ^= 1;
    EXPECT_FALSE(VerifyEd25519(otherKey, Text(msg), sig));
    // Too-short key and signature lengths are refused by the size checks.
    EXPECT_FALSE(VerifyEd25519(std::span(pub).first(31), Text(msg), sig));
    EXPECT_FALSE(VerifyEd25519(pub, Text(msg), std::span(sig).first(63)));

    // Signing, as the release tool does, gives the same signature.
    Ed25519Seed seed{};
    std::vector<uint8_t> secret = Hex(v.secret);
    // The 32 secret bytes become the seed for deriving the key and signing.
    std::copy(secret.begin(), secret.end(), seed.begin());
    auto derived = Ed25519PublicKey(seed);
    EXPECT_EQ(std::vector<uint8_t>(derived.begin(), derived.end()), pub);
    auto made = SignEd25519(seed, Text(msg));
    EXPECT_EQ(std::vector<uint8_t>(made.begin(), made.end()), sig);
  }
}

// Manifests run to 1 MiB: longer than any item of libgcrypt's S-expressions
// (64 KiB), so the Windows check must not hand the message to them. The
// signature is OpenSSL's, so both systems agree on it.
TEST(Ed25519, LongMessages) {
  std::string msg(1 << 20, '\0');
  // A fixed byte pattern and seed, so the expected signature below stays the same on every run.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>((i * 131 + i / 7) % 251);
  Ed25519Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  auto pub = Ed25519PublicKey(seed);
  auto sig = SignEd25519(seed, msg);
  EXPECT_EQ(HexOf(sig),
            "c4d1df10f0b3d414c35742901e17fac6a36d30ec0f500a4b768ca756f2981763c84994f4055d1e78f4df5b78d4f1fff25794e8badf1fb2c"
            "9a43395dcb0915e03");
  EXPECT_TRUE(VerifyEd25519(pub, msg, sig));
  std::string changed = msg;
  // One bit changed deep in the message.
  changed[700000] ^= 1;
  EXPECT_FALSE(VerifyEd25519(pub, changed, sig));
  EXPECT_FALSE(VerifyEd25519(pub, msg.substr(0, msg.size() - 1), sig));
}

// S must be below the group order L: S + L verifies the same equation but is
// another encoding of it, which the check refuses.
TEST(Ed25519, AnOverlargeSIsRefused) {
  std::vector<uint8_t> pub = Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::vector<uint8_t> sig = Hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  const std::vector<uint8_t> l = Hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds L to the S half (bytes 32 to 63) byte by byte, little-endian with carry; a final carry of
  // 0 shows that the sum still fits in 32 bytes.
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(VerifyEd25519(pub, "", sig));
}

TEST(ConstantTimeEqual, ContentsAndLengths) {
  std::vector<uint8_t> a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  // Different lengths give false even though the shorter array is a prefix of the longer one.
  EXPECT_FALSE(ConstantTimeEqual(a, d));
}

}  // namespace
}  // namespace crypto
