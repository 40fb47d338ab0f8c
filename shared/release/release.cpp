/*
 * Verifies signed release manifests and release files against a list of Ed25519 keys, and picks
 * the file to install. VerifyManifest checks the signature file against the labelled manifest
 * bytes before it decodes any JSON; it then checks the format version and the version text. Accept
 * and ForPrefix decide whether to take the release and which file to use. VerifyReader streams
 * content through HashReader with one fixed buffer, then checks size, digest and the signature
 * over the labelled digest, in that order. VerifyFd and VerifyFile feed it through FdReader.
 */
#include "shared/release/release.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/core.h>

#include "base/file.h"
#include "base/strings.h"
#include "halvora/settings.h"
#include "shared/crypto/crypto.h"
#include "shared/release/internal.h"

namespace release {

// The signed formats fix the labels' lengths; a build setting of another
// length would produce signatures that no other release tool agrees with.
static_assert(halvora::settings::kManifestLabel.size() == 19, "manifest label must be 19 characters");
static_assert(halvora::settings::kFileLabel.size() == 15, "file label must be 15 characters");

namespace {

// Raw lengths after base64 decoding: a pure Ed25519 signature and a public key.
constexpr size_t kSigSize = 64;
constexpr size_t kKeySize = 32;
// Big enough to keep system calls few; this buffer is all the memory a check of any size needs.
constexpr size_t kChunk = 256 * 1024;

bool verifyOne(const PublicKey& key, std::string_view message, std::span<const uint8_t> sig) {
  return crypto::VerifyEd25519(key, message, sig);
}

// Builds the label, one NUL, then the body. Signatures made over label and body without the NUL,
// or under the other label, do not verify.
std::string Labelled(std::string_view label, std::string_view body) {
  std::string m;
  m.reserve(label.size() + 1 + body.size());
  m += label;
  m += '\0';
  m += body;
  return m;
}

}  // namespace

// Tries the keys in order and stops at the first one that verifies. Keys of the wrong length are
// skipped rather than treated as failures. An empty list gives false.
bool verifyAny(const std::vector<PublicKey>& keys, std::string_view message, std::span<const uint8_t> sig) {
  for (const PublicKey& key : keys) {
    if (key.size() != kKeySize) continue;
    if (verifyOne(key, message, sig)) return true;
  }
  return false;
}

std::string ManifestMessage(std::string_view manifest) {
  return Labelled(halvora::settings::kManifestLabel, manifest);
}

// Signs the 32 raw digest bytes, not the hex text, so the letter case of File::SHA256 has no
// effect on the signature.
std::string FileMessage(const Digest& digest) {
  return Labelled(halvora::settings::kFileLabel,
                  std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  auto bad = [] { return base::Fail(base::Error("release: not a halvora ed25519 public key")); };
  // The prefix is case-sensitive and must be followed directly by base64. A space after it fails
  // decoding, and the prefix alone decodes to zero bytes and fails the length check.
  if (!t.starts_with(kPublicKeyPrefix)) return bad();
  std::optional<std::vector<uint8_t>> raw = DecodeBase64(t.substr(kPublicKeyPrefix.size()));
  if (!raw || raw->size() != kKeySize) return bad();
  return std::move(*raw);
}

base::Result<Manifest> VerifyManifest(const std::vector<PublicKey>& keys, std::string_view manifest,
                                      std::string_view sig) {
  if (keys.empty()) return base::Fail(base::Error("release: no trusted keys"));

  auto sigFile = base::json::Decode<Signature>(sig);
  if (!sigFile) return base::Fail(base::Wrap(sigFile.error(), "release: bad signature file"));
  std::optional<std::vector<uint8_t>> raw = DecodeBase64(sigFile->Sig);
  // A missing sig field leaves Sig empty. That decodes to zero bytes and fails the 64-byte check
  // with the encoding error.
  if (!raw || raw->size() != kSigSize) return base::Fail(base::Error("release: bad signature encoding"));
  // The signature covers the bytes exactly as received, so added white space fails. The JSON has
  // not been parsed at this point.
  if (!verifyAny(keys, ManifestMessage(manifest), *raw))
    return base::Fail(base::Error("release: manifest signature does not match any trusted key"));

  auto m = base::json::Decode<Manifest>(manifest);
  if (!m) return base::Fail(base::Wrap(m.error(), "release: manifest"));
  // This runs after the signature check, so a validly signed manifest with "v":2 fails with this
  // version error, not a signature error.
  if (m->V != 1) return base::Fail(base::Error(fmt::format("release: unsupported manifest version {}", m->V)));
  if (auto v = ParseVersion(m->Version); !v) return base::Fail(v.error());
  return m;
}

// Channels must match exactly, so "Beta" does not match "beta". The installed text is parsed
// first, so its error wins when both versions are bad. Only a strictly newer version passes:
// offered 1.2.3 against installed 1.10.0 compares minor 2 below 10 and is refused.
base::Error Manifest::Accept(std::string_view channel, std::string_view installed) const {
  if (Channel != channel)
    return base::Error(fmt::format("release: manifest is for channel {}, not {}", base::Quote(Channel),
                                   base::Quote(channel)));
  auto have = ParseVersion(installed);
  if (!have) return have.error();
  auto offered = ParseVersion(Version);
  if (!offered) return offered.error();
  if (offered->Compare(*have) > 0) return {};
  return base::Error(fmt::format("release: {} is not newer than {}", Version, installed));
}

base::Result<File> Manifest::ForPrefix(std::string_view os, std::string_view arch, std::string_view prefix) const {
  std::vector<const File*> found;
  for (const File& f : Files) {
    // A prefix also matches longer names, so "halvora-agent" finds "halvora-agent-debug" as well
    // and counts two files.
    if (f.OS == os && f.Arch == arch && f.Name.starts_with(prefix)) found.push_back(&f);
  }
  if (found.size() == 1) return *found.front();
  if (found.empty())
    return base::Fail(base::Error(fmt::format("release: {} has no {}* for {}/{}", Version, prefix, os, arch)));
  return base::Fail(base::Error(
      fmt::format("release: {} has {} {}* files for {}/{}", Version, found.size(), prefix, os, arch)));
}

base::Result<Hashed> HashReader(const Reader& reader) {
  crypto::Sha256 sha;
  // One kChunk buffer is reused for every read. A reader may return fewer bytes than asked, and
  // only the first n bytes are hashed and counted.
  std::vector<uint8_t> buf(kChunk);
  Hashed h;
  for (;;) {
    base::Result<size_t> n = reader(buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    sha.Update(std::span<const uint8_t>(buf.data(), *n));
    h.Size += static_cast<int64_t>(*n);
  }
  h.SHA256 = sha.Final();
  return h;
}

base::Error VerifyReader(const std::vector<PublicKey>& keys, const Reader& reader, const File& file) {
  base::Result<Hashed> h = HashReader(reader);
  if (!h) return h.error();
  if (h->Size != file.Size)
    return base::Error(fmt::format("release: {}: size {}, manifest says {}", file.Name, h->Size, file.Size));

  std::optional<std::vector<uint8_t>> want = DecodeHex(file.SHA256);
  // Hex that does not decode, or decodes to the wrong length, gives the same message as a wrong
  // digest. Either letter case is accepted.
  if (!want || want->size() != h->SHA256.size() ||
      !crypto::ConstantTimeEqual(*want, h->SHA256))
    return base::Error(fmt::format("release: {}: sha256 does not match the manifest", file.Name));

  std::optional<std::vector<uint8_t>> sig = DecodeBase64(file.Sig);
  if (!sig || sig->size() != kSigSize)
    return base::Error(fmt::format("release: {}: bad signature encoding", file.Name));
  if (!verifyAny(keys, FileMessage(h->SHA256), *sig))
    return base::Error(fmt::format("release: {}: signature does not match any trusted key", file.Name));
  return {};
}

Reader FdReader(int fd, std::string name) {
  // The name is moved into the lambda, so the reader owns its copy. The descriptor is only
  // borrowed and is never closed here.
  return [fd, name = std::move(name)](std::span<uint8_t> buf) -> base::Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (name.empty()) return base::Fail(base::SysError("read", errno));
      return base::Fail(base::PathError("read", name, errno));
    }
  };
}

base::Error VerifyFd(const std::vector<PublicKey>& keys, int fd, const File& file) {
  return VerifyReader(keys, FdReader(fd, ""), file);
}

base::Error VerifyFile(const std::vector<PublicKey>& keys, const std::string& path, const File& file) {
  // UniqueFd closes the descriptor on return, after VerifyReader has finished with the reader that
  // borrows it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::PathError("open", path, errno);
  return VerifyReader(keys, FdReader(fd.get(), path), file);
}

}  // namespace release
