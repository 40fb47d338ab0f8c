// The signed release manifest: signature file, signature check, manifest
// decoding and the channel/version acceptance, as the updater meets them.
//
// Input: MODE, then manifest bytes, "\n~~\n", signature file, "\n~~\n",
// channel, "\n", installed version, "\n", os/arch/prefix for ForPrefix.
// MODE '0' signs the manifest with the trusted key and ignores the given
// signature file, so that the fuzzer reaches the decoder behind the check.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "shared/crypto/crypto.h"
#include "shared/release/release.h"

namespace {

const crypto::Ed25519Seed& TheSeed() {
  static const crypto::Ed25519Seed seed = [] {
    crypto::Ed25519Seed s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 + 1);
    return s;
  }();
  return seed;
}

const release::PublicKey& ThePublicKey() {
  static const release::PublicKey pub = [] {
    auto k = crypto::Ed25519PublicKey(TheSeed());
    return release::PublicKey(k.begin(), k.end());
  }();
  return pub;
}

std::string Sign(std::string_view message) { return release::EncodeBase64(crypto::SignEd25519(TheSeed(), message)); }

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

  std::vector<release::PublicKey> keys{ThePublicKey()};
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
