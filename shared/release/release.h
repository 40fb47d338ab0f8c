// Signed release manifests, release files and release version numbers.
//
// A release channel on the release host holds "manifest.json" and, beside it,
// "manifest.json.sig". Both the manifest and every file it lists carry an
// Ed25519 signature (pure Ed25519, no pre-hashing, no context) under one of
// the keys compiled into the launcher:
//
//   manifest message: manifest label + NUL, then the manifest bytes as received
//   file message:     file label + NUL, then the 32-byte SHA-256 of the content
//
// The file signature covers the content alone, so an installed file can be
// checked again later from its File record without the manifest.
//
// Every operation is free of shared state and safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace release {

// An Ed25519 public key: 32 bytes when it came from ParsePublicKey. A key of
// another length is skipped by every check.
using PublicKey = std::vector<uint8_t>;

// The text form of a public key starts with this prefix.
inline constexpr std::string_view kPublicKeyPrefix = "halvora-ed25519:";

// One file of a release; also the install record of an installed agent.
struct File {
  std::string Name;    // file name
  std::string OS;      // operating system
  std::string Arch;    // processor
  std::string URL;     // full download URL
  int64_t Size = 0;    // size in bytes
  std::string SHA256;  // digest of the content, 64 hexadecimal digits (either case)
  std::string Sig;     // standard base64 of the 64-byte file signature

  static auto JsonFields() {
    namespace j = base::json;
    return std::make_tuple(j::Field("name", &File::Name), j::Field("os", &File::OS), j::Field("arch", &File::Arch),
                           j::Field("url", &File::URL), j::Field("size", &File::Size),
                           j::Field("sha256", &File::SHA256), j::Field("sig", &File::Sig));
  }
};

// A parsed release version: MAJOR.MINOR.PATCH with optional pre-release
// identifiers. There is no build-metadata part.
struct Version {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::vector<std::string> Pre;  // empty for a plain release

  // -1, 0 or 1 as this version is lower than, equal to or higher than other.
  // Pre-release identifiers order as numbers when both are numeric (an
  // optional leading "-" makes one negative), numbers before other texts,
  // other texts byte by byte; a release without them is higher than one with.
  int Compare(const Version& other) const;
};

// The manifest of one release channel.
struct Manifest {
  int64_t V = 0;            // format version; only 1 is accepted
  std::string Channel;      // "stable", "beta"
  std::string Version;      // release version text
  base::Time PublishedAt;   // decoded, not used
  std::vector<File> Files;  // the files of the release

  // Empty when this manifest is for channel and newer than the installed
  // version text. Otherwise "release: manifest is for channel %q, not %q",
  // a version parse error, or "release: %s is not newer than %s".
  base::Error Accept(std::string_view channel, std::string_view installed) const;

  // The one file for os/arch (exact matches) whose name begins with prefix.
  // None: "release: %s has no %s* for %s/%s"; several:
  // "release: %s has %d %s* files for %s/%s".
  base::Result<File> ForPrefix(std::string_view os, std::string_view arch, std::string_view prefix) const;

  static auto JsonFields() {
    namespace j = base::json;
    return std::make_tuple(j::Field("v", &Manifest::V), j::Field("channel", &Manifest::Channel),
                           j::Field("version", &Manifest::Version), j::Field("published_at", &Manifest::PublishedAt),
                           j::Field("files", &Manifest::Files));
  }
};

// The signature file "manifest.json.sig".
struct Signature {
  std::string KeyID;  // identifier of the signing key; not used when checking
  std::string Sig;    // standard base64 of the 64-byte manifest signature

  static auto JsonFields() {
    namespace j = base::json;
    return std::make_tuple(j::Field("keyid", &Signature::KeyID), j::Field("sig", &Signature::Sig));
  }
};

// Parses "halvora-ed25519:" + standard base64 of 32 bytes, white space
// around it allowed. Fails with "release: not a halvora ed25519 public key".
base::Result<PublicKey> ParsePublicKey(std::string_view text);

// Checks the signature file sig against the manifest bytes, then decodes and
// checks the manifest. The signature is checked before the manifest is read.
// Errors: "release: no trusted keys", "release: bad signature file: ...",
// "release: bad signature encoding", "release: manifest signature does not
// match any trusted key", "release: manifest: ...", "release: unsupported
// manifest version %d", or the version's parse error.
base::Result<Manifest> VerifyManifest(const std::vector<PublicKey>& keys, std::string_view manifest,
                                      std::string_view sig);

// Reads into buf and returns the number of bytes read; 0 at the end.
using Reader = std::function<base::Result<size_t>(std::span<uint8_t> buf)>;

// Reads the stream to its end, hashing as it goes (memory use does not grow
// with the size), and checks size, digest and signature against file.
// A read error is returned unchanged. Otherwise "release: %s: size %d,
// manifest says %d", "release: %s: sha256 does not match the manifest",
// "release: %s: bad signature encoding" or "release: %s: signature does not
// match any trusted key", %s being file.Name.
base::Error VerifyReader(const std::vector<PublicKey>& keys, const Reader& reader, const File& file);

// VerifyReader over an open descriptor, from its current offset to the end.
// The caller keeps the descriptor, so it can go on to use the very bytes checked.
base::Error VerifyFd(const std::vector<PublicKey>& keys, int fd, const File& file);

// VerifyReader over the file at path; an open or read error names the path.
// Only a regular file is read, and only when its size is the manifest's:
// "open %s: not a regular file" for a link, FIFO, device or folder.
base::Error VerifyFile(const std::vector<PublicKey>& keys, const std::string& path, const File& file);

// Parses [v]MAJOR.MINOR.PATCH[-PRE] (decimal numbers that fit 64 bits, leading
// zeros allowed; PRE: dot-separated non-empty identifiers of ASCII letters,
// digits and "-"). Every failure is "release: bad version %q".
base::Result<Version> ParseVersion(std::string_view text);

// ---- pieces shared with the signing side -------------------------------------

using Digest = std::array<uint8_t, 32>;

// The exact signed messages.
std::string ManifestMessage(std::string_view manifest);
std::string FileMessage(const Digest& digest);

struct Hashed {
  Digest SHA256{};
  int64_t Size = 0;
};
// SHA-256 and length of a stream read to its end; a read error is returned unchanged.
base::Result<Hashed> HashReader(const Reader& reader);

// A reader over a descriptor; read errors read "read <name>: <reason>", or
// "read: <reason>" without a name.
Reader FdReader(int fd, std::string name);

// "halvora-ed25519:" + base64 of key.
std::string FormatPublicKey(std::span<const uint8_t> key);

// Standard base64 with "=" padding. Decoding is strict: only the alphabet,
// correct padding, no white space, no stray bits.
std::string EncodeBase64(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text);
// Lower-case hexadecimal.
std::string EncodeHex(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> DecodeHex(std::string_view text);

}  // namespace release
