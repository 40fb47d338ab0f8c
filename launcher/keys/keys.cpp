#include "launcher/keys/keys.h"

#include "base/log.h"
#include "base/strings.h"
#include "launcher/keys/buildinfo.h"

namespace keys {

std::vector<release::PublicKey> parseList(std::string_view text) {
  std::vector<release::PublicKey> out;
  for (const std::string& entry : base::Split(text, ';')) {
    if (base::TrimSpace(entry).empty()) continue;
    auto key = release::ParsePublicKey(entry);
    // The texts are fixed at build time: a bad one means a faulty build, and
    // running on without the intended keys would only fail later and less clearly.
    if (!key) base::Fatal("keys: bad compiled-in release key: " + key.error().message());
    out.push_back(std::move(*key));
  }
  return out;
}

std::vector<release::PublicKey> Trusted() { return parseList(buildinfo::ReleaseKeysText()); }

}  // namespace keys
