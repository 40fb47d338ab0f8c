// The signed release manifest: signature file, signature check, manifest
// decoding and the channel/version acceptance, as the updater meets them.
//
// Input: MODE, then manifest bytes, "\n~~\n", signature file, "\n~~\n",
// channel, "\n", installed version, "\n", os/arch/prefix for ForPrefix.
// MODE '0' signs the manifest with the trusted key and ignores the given
// signature file, so that the fuzzer reaches the decoder behind the check.
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "shared/release/release.h"

namespace {

struct Key {
  std::shared_ptr<EVP_PKEY> priv;
  release::PublicKey pub;
};

const Key& TheKey() {
  static const Key k = [] {
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    Key k;
    k.priv.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed), EVP_PKEY_free);
    fuzz::Check(k.priv != nullptr, "ed25519 key");
    size_t n = 32;
    k.pub.resize(n);
    fuzz::Check(EVP_PKEY_get_raw_public_key(k.priv.get(), k.pub.data(), &n) == 1 && n == 32, "public key");
    return k;
  }();
  return k;
}

std::string Sign(std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  fuzz::Check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, TheKey().priv.get()) == 1, "sign init");
  uint8_t sig[64];
  size_t n = sizeof sig;
  fuzz::Check(EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const uint8_t*>(message.data()),
                             message.size()) == 1,
              "sign");
  return release::EncodeBase64({sig, n});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::Bytes(data, size);
  if (in.empty()) return 0;
  bool sign = in[0] == '0';
  auto [manifest, rest] = fuzz::Cut(in.substr(1), "\n~~\n");
  auto [sigFile, args] = fuzz::Cut(rest, "\n~~\n");
  auto [channel, args2] = fuzz::Cut(args, "\n");
  auto [installed, args3] = fuzz::Cut(args2, "\n");
  auto [os, args4] = fuzz::Cut(args3, "/");
  auto [arch, prefix] = fuzz::Cut(args4, "/");

  std::string sig(sigFile);
  if (sign) sig = R"({"keyid":"k","sig":")" + Sign(release::ManifestMessage(manifest)) + R"("})";

  std::vector<release::PublicKey> keys{TheKey().pub};
  auto m = release::VerifyManifest(keys, manifest, sig);
  if (!m) {
    fuzz::Check(!m.error().message().empty(), "an error has a text");
    return 0;
  }
  fuzz::Check(m->V == 1, "only format version 1 is accepted");
  fuzz::Check(release::ParseVersion(m->Version).has_value(), "an accepted manifest has a valid version");
  // Without the key nothing verifies.
  fuzz::Check(!release::VerifyManifest({}, manifest, sig).has_value(), "no keys, no manifest");

  base::Error acc = m->Accept(channel, installed);
  if (!acc) {
    fuzz::Check(m->Channel == channel, "accepted for its own channel only");
    fuzz::Check(m->Accept(channel, m->Version).message() != "", "a version is not newer than itself");
  }
  auto f = m->ForPrefix(os, arch, prefix);
  if (f) fuzz::Check(f->OS == os && f->Arch == arch && f->Name.starts_with(prefix), "the file asked for");
  return 0;
}
