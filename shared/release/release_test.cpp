/*
 * Tests the release checks end to end with keys made during the test. TestKey signs as the release
 * tool does, SignedFile builds a File record that matches given content, and StringReader hands
 * content over a few bytes per call so hashing spans many reads. The cases cover key text, the
 * exact framing of signed messages, manifest decoding and its errors, Accept and ForPrefix, file
 * checks over readers, descriptors and paths, and version parsing and ordering. Error messages are
 * compared as whole strings, so any change to a message in release.cpp needs the same change here.
 */
#include "shared/release/release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>

#include "base/file.h"
#include "halvora/settings.h"
#include "shared/crypto/crypto.h"
#include "shared/release/internal.h"
#include "tests/support/odd_files.h"
#include "tests/support/temp_dir.h"

namespace release {
namespace {

// Dereferences the result without checking, so it is only for hex literals that are known to
// decode.
std::vector<uint8_t> Hex(std::string_view h) { return *DecodeHex(h); }

// Views the bytes as characters without copying. The view is valid only while the storage behind
// the span lives.
std::string_view Bytes(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A signing key made in the test, the way the release tool signs.
class TestKey {
 public:
  // Seeds from std::random_device, so each default-made TestKey acts as a separate signer. Tests
  // use pairs of them as a trusted and an untrusted key.
  TestKey() {
    std::random_device rd;
    for (uint8_t& b : seed_) b = static_cast<uint8_t>(rd());
  }
  // Copies exactly seed_.size() bytes, so the span must be at least that long.
  explicit TestKey(std::span<const uint8_t> seed) { std::copy_n(seed.begin(), seed_.size(), seed_.begin()); }

  PublicKey Pub() const {
    auto pub = crypto::Ed25519PublicKey(seed_);
    return PublicKey(pub.begin(), pub.end());
  }
  // Returns the 64 raw signature bytes. Sign wraps them in base64, the form File and Signature
  // records hold.
  std::vector<uint8_t> SignRaw(std::string_view message) const {
    auto sig = crypto::SignEd25519(seed_, message);
    return {sig.begin(), sig.end()};
  }
  std::string Sign(std::string_view message) const { return EncodeBase64(SignRaw(message)); }

  // Signs ManifestMessage of the exact manifest bytes. The key id is written into the file but
  // VerifyManifest never reads it.
  std::string SigFile(std::string_view manifest, std::string keyid = "k1") const {
    return base::json::Encode(Signature{.KeyID = std::move(keyid), .Sig = Sign(ManifestMessage(manifest))});
  }

 private:
  crypto::Ed25519Seed seed_{};
};

Digest Sha256(std::string_view data) {
  crypto::Sha256 h;
  h.Update(data);
  return h.Final();
}

// Size, lower-case digest and signature are all derived from content, so VerifyReader over those
// same bytes passes. URL, OS and Arch play no part in that check.
File SignedFile(const TestKey& key, std::string_view content, std::string name = "halvora-agent") {
  Digest d = Sha256(content);
  return File{.Name = std::move(name),
              .OS = "linux",
              .Arch = "amd64",
              .URL = "https://releases.example/x",
              .Size = static_cast<int64_t>(content.size()),
              .SHA256 = EncodeHex(d),
              .Sig = key.Sign(FileMessage(d))};
}

// The position lives behind a shared_ptr because the lambda's call operator is const, and copies
// of the Reader share it. With step 7, reading 11 bytes takes calls returning 7, 4 and then 0.
Reader StringReader(std::string data, size_t step = 7) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos, step](std::span<uint8_t> buf) -> base::Result<size_t> {
    size_t n = std::min({buf.size(), step, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

// ---- keys and signatures ---------------------------------------------------------

TEST(Release, Rfc8032Vectors) {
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
  // For each vector, the parsed key must accept the signature and reject it after one flipped bit
  // or one appended message byte. A TestKey made from the secret must also reproduce both the
  // public key and the signature, which ties the test signer to the verifier.
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.pub);
    // Goes through the text form, so FormatPublicKey and ParsePublicKey are checked as a round
    // trip on real keys.
    auto pub = ParsePublicKey(FormatPublicKey(Hex(v.pub)));
    ASSERT_TRUE(pub);
    std::vector<uint8_t> msg = Hex(v.msg), sig = Hex(v.sig);
    EXPECT_TRUE(verifyAny({*pub}, Bytes(msg), sig));

    std::vector<uint8_t> badSig = sig;
    badSig[10] ^= 1;
    EXPECT_FALSE(verifyAny({*pub}, Bytes(msg), badSig));
    EXPECT_FALSE(verifyAny({*pub}, std::string(Bytes(msg)) + "x", sig));

    // Signing as the release tool does gives the same pure Ed25519 signature.
    TestKey key(Hex(v.secret));
    EXPECT_EQ(key.Pub(), *pub);
    EXPECT_EQ(key.SignRaw(Bytes(msg)), sig);
  }
}

TEST(Release, ParsePublicKey) {
  // Distinct non-zero bytes 1, 8, 15 and so on, so a byte decoded in the wrong place shows up as a
  // wrong value.
  std::vector<uint8_t> raw(32);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string text = FormatPublicKey(raw);
  // Sixteen prefix characters plus 44 base64 characters for 32 bytes, the last of which is "=".
  ASSERT_EQ(text.size(), 60u);

  // Spaces, tabs and line ends around the text are trimmed away before parsing.
  for (std::string ok : {text, "  " + text + "\n", "\t" + text + "\r\n"}) {
    auto k = ParsePublicKey(ok);
    ASSERT_TRUE(k) << ok;
    EXPECT_EQ(*k, raw);
  }
  // The base64 part alone, with the 16-character prefix cut off.
  std::string b64 = text.substr(16);
  std::vector<uint8_t> r31(raw.begin(), raw.end() - 1), r33 = raw;
  r33.push_back(9);
  // Each text fails for one reason: no prefix, wrong case, a space after the prefix, 31 or 33
  // bytes, 43 characters (not a multiple of four), a character outside the alphabet, stray bits,
  // or the prefix with nothing after it. All of them give the same message.
  for (std::string bad : {b64, "Halvora-ed25519:" + b64, "halvora-ed25519: " + b64, FormatPublicKey(r31),
                          FormatPublicKey(r33), "halvora-ed25519:" + b64.substr(0, 43), text.substr(0, 59) + "!",
                          "halvora-ed25519:" + b64.substr(0, 42) + "B=",  // stray bits in the last character
                          std::string("halvora-ed25519:")}) {
    auto k = ParsePublicKey(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().message(), "release: not a halvora ed25519 public key");
  }
}

// ---- manifests ------------------------------------------------------------------

constexpr std::string_view kManifest =
    R"({"v":1,"channel":"stable","version":"1.4.0","published_at":"2026-03-01T10:00:00Z","files":[)"
    R"({"name":"halvora-agent","os":"linux","arch":"amd64","url":"https://r.example/a","size":3,)"
    R"("sha256":"ab","sig":"cd"}]})";

// The 31-byte key is skipped, the first real key does not verify and the second does. The
// free-form key id has no effect.
TEST(Release, VerifyManifestAcceptsAnyTrustedKey) {
  TestKey first, second;
  PublicKey shortKey(31, 1);
  auto m = VerifyManifest({shortKey, first.Pub(), second.Pub()}, kManifest,
                          second.SigFile(kManifest, "anything at all \u00e9"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->V, 1);
  EXPECT_EQ(m->Channel, "stable");
  EXPECT_EQ(m->Version, "1.4.0");
  EXPECT_EQ(m->PublishedAt.Format(), "2026-03-01T10:00:00Z");
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Name, "halvora-agent");
  EXPECT_EQ(m->Files[0].Size, 3);

  // The signature file is read leniently.
  std::string loose = R"({"SIG":")" + second.Sign(ManifestMessage(kManifest)) + R"(","extra":[]})";
  EXPECT_TRUE(VerifyManifest({second.Pub()}, kManifest, loose));
}

// Each case stops at a different step, so the order of checks in VerifyManifest decides which
// message appears. "v 2", "version 1.2", "signed garbage" and "wrong type" carry valid signatures
// and so reach the later checks.
TEST(Release, VerifyManifestFailures) {
  TestKey key, other;
  std::vector<PublicKey> keys = {key.Pub()};
  std::string changed(kManifest);
  // Same length with one version digit changed, and signed over the old text, so only the
  // signature check can catch it.
  changed.replace(changed.find("1.4.0"), 5, "1.4.1");
  // Wraps raw bytes as a signature file, so the cases can vary the length and the message framing.
  auto withSig = [](std::vector<uint8_t> sig) {
    return base::json::Encode(Signature{.KeyID = "k", .Sig = EncodeBase64(sig)});
  };
  std::string v2 = R"({"v":2,"channel":"stable","version":"1.4.0"})";
  std::string shortVersion = R"({"v":1,"channel":"stable","version":"1.2"})";
  std::string notJson = "not json";
  std::string wrongType = R"({"v":"1"})";

  // "sig missing" leaves Sig empty, which decodes to zero bytes. The file-label, no-NUL and
  // bare-manifest cases sign almost the right bytes and must still be refused.
  struct Case {
    std::string name;
    std::vector<PublicKey> keys;
    std::string manifest, sig, want;
  } cases[] = {
      {"no keys", {}, "", "", "release: no trusted keys"},
      {"sig file not json", keys, std::string(kManifest), "{", "release: bad signature file: unexpected end of JSON input"},
      {"sig not base64", keys, std::string(kManifest), R"({"sig":"***"})", "release: bad signature encoding"},
      {"sig missing", keys, std::string(kManifest), "{}", "release: bad signature encoding"},
      {"sig 63 bytes", keys, std::string(kManifest), withSig(std::vector<uint8_t>(63)), "release: bad signature encoding"},
      {"one byte changed", keys, changed, key.SigFile(kManifest), "release: manifest signature does not match any trusted key"},
      {"white space added", keys, std::string(kManifest) + "\n", key.SigFile(kManifest),
       "release: manifest signature does not match any trusted key"},
      {"untrusted key", keys, std::string(kManifest), other.SigFile(kManifest),
       "release: manifest signature does not match any trusted key"},
      {"file label", keys, std::string(kManifest),
       withSig(key.SignRaw(std::string(halvora::settings::kFileLabel) + '\0' + std::string(kManifest))),
       "release: manifest signature does not match any trusted key"},
      {"label without NUL", keys, std::string(kManifest),
       withSig(key.SignRaw(std::string(halvora::settings::kManifestLabel) + std::string(kManifest))),
       "release: manifest signature does not match any trusted key"},
      {"bare manifest", keys, std::string(kManifest), withSig(key.SignRaw(kManifest)),
       "release: manifest signature does not match any trusted key"},
      {"v 2", keys, v2, key.SigFile(v2), "release: unsupported manifest version 2"},
      {"version 1.2", keys, shortVersion, key.SigFile(shortVersion), "release: bad version \"1.2\""},
      {"signed garbage", keys, notJson, key.SigFile(notJson), "release: manifest: invalid character 'o' at offset 1"},
      {"wrong type", keys, wrongType, key.SigFile(wrongType),
       "release: manifest: json: cannot unmarshal string into field v of type int"},
  };
  for (const auto& c : cases) {
    auto m = VerifyManifest(c.keys, c.manifest, c.sig);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.want) << c.name;
  }
}

TEST(Release, Accept) {
  Manifest m{.V = 1, .Channel = "beta", .Version = "1.2.3"};
  // Accepted: any older release, a pre-release of the same version (which orders below the
  // release), and a "v" before the installed version.
  EXPECT_FALSE(m.Accept("beta", "0.0.0"));
  EXPECT_FALSE(m.Accept("beta", "1.2.3-rc.1"));
  EXPECT_FALSE(m.Accept("beta", "v1.2.2"));

  // Refused: another channel or one in a different case, an equal version with or without "v", an
  // installed version that is higher in numeric order (1.10.0 over 1.2.3), and empty installed
  // text, which fails to parse.
  struct Case {
    std::string channel, installed, want;
  } cases[] = {
      {"stable", "0.0.0", R"(release: manifest is for channel "beta", not "stable")"},
      {"Beta", "0.0.0", R"(release: manifest is for channel "beta", not "Beta")"},
      {"beta", "1.2.3", "release: 1.2.3 is not newer than 1.2.3"},
      {"beta", "v1.2.3", "release: 1.2.3 is not newer than v1.2.3"},
      {"beta", "1.10.0", "release: 1.2.3 is not newer than 1.10.0"},
      {"beta", "", R"(release: bad version "")"},
  };
  for (const auto& c : cases) {
    base::Error err = m.Accept(c.channel, c.installed);
    EXPECT_EQ(err.message(), c.want) << c.channel << " " << c.installed;
  }
  // A bad offered version is reported only after the channel matches and the installed version
  // parses.
  m.Version = "1.2";
  EXPECT_EQ(m.Accept("beta", "0.0.0").message(), R"(release: bad version "1.2")");
}

TEST(Release, ForPrefix) {
  Manifest m{.Version = "2.0.0"};
  auto file = [](std::string name, std::string os, std::string arch) {
    return File{.Name = std::move(name), .OS = std::move(os), .Arch = std::move(arch)};
  };
  m.Files = {file("halvora-agent", "linux", "amd64"), file("halvora-agent", "linux", "arm64"),
             file("tailscale.deb", "linux", "amd64"), file("halvora-agent.exe", "windows", "amd64")};

  // Only one file is for linux/arm64, so it is returned even though other names also start with
  // the prefix.
  auto one = m.ForPrefix("linux", "arm64", "halvora-agent");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->Name, "halvora-agent");
  EXPECT_EQ(one->Arch, "arm64");

  // OS and arch must match exactly, so upper-case AMD64 finds nothing.
  auto none = m.ForPrefix("linux", "AMD64", "halvora-agent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "release: 2.0.0 has no halvora-agent* for linux/AMD64");

  // The prefix also matches this longer name, making two candidates for linux/amd64.
  m.Files.push_back(file("halvora-agent-debug", "linux", "amd64"));
  auto two = m.ForPrefix("linux", "amd64", "halvora-agent");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "release: 2.0.0 has 2 halvora-agent* files for linux/amd64");
}

// ---- files ---------------------------------------------------------------------

class ReleaseFile : public ::testing::Test {
 protected:
  // Always writes the same path "f" in the test's folder, so a later call replaces the earlier
  // file. EXPECT_FALSE checks that the write reported no error.
  std::string Write(std::string_view content) {
    std::string path = base::JoinPath(dir_, "f");
    EXPECT_FALSE(base::WriteFileAtomic(path, content, {.mode = 0644}));
    return path;
  }
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(ReleaseFile, VerifiesAcrossManyChunks) {
  TestKey key;
  // 614417 bytes is two full 256 KiB chunks plus a partial third, so the hash must carry across
  // reads.
  std::string content(600 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  std::string path = Write(content);
  File f = SignedFile(key, content);

  EXPECT_FALSE(VerifyFile({key.Pub()}, path, f));
  // Upper-case hex must still verify, and an unknown first key must not stop the search.
  for (char& c : f.SHA256) c = static_cast<char>(toupper(c));
  EXPECT_FALSE(VerifyFile({TestKey().Pub(), key.Pub()}, path, f)) << "upper-case digest, second key";

  {
    auto fd = base::OpenRegularFile(path, content.size());
    ASSERT_TRUE(fd);
    EXPECT_FALSE(VerifyFd({key.Pub()}, fd->get(), f));
  }  // closed: Windows replaces no open file
  // One flipped bit keeps the size unchanged, so the digest check is the one that fails.
  content[content.size() / 2] ^= 1;
  path = Write(content);
  EXPECT_EQ(VerifyFile({key.Pub()}, path, f).message(), "release: halvora-agent: sha256 does not match the manifest");
}

// The cases follow VerifyReader's checks in order: size, then digest, then signature encoding,
// then the signature itself.
TEST_F(ReleaseFile, Failures) {
  TestKey key, other;
  const std::string content = "agent bytes";
  File good = SignedFile(key, content);
  // Used by the manifest-label case to sign the correct digest under the wrong label.
  Digest d = Sha256(content);

  struct Case {
    std::string name, content;
    File file;
    std::string want;
  } cases[] = {
      {"one byte longer", content + "!", good, "release: halvora-agent: size 12, manifest says 11"},
      {"one byte shorter", content.substr(1), good, "release: halvora-agent: size 10, manifest says 11"},
      {"same size, other bytes", "Agent bytes", good, "release: halvora-agent: sha256 does not match the manifest"},
      {"digest not hex", content, [&] { File f = good; f.SHA256[0] = 'g'; return f; }(),
       "release: halvora-agent: sha256 does not match the manifest"},
      {"digest too short", content, [&] { File f = good; f.SHA256.resize(62); return f; }(),
       "release: halvora-agent: sha256 does not match the manifest"},
      {"sig not base64", content, [&] { File f = good; f.Sig = "%%%%"; return f; }(),
       "release: halvora-agent: bad signature encoding"},
      {"sig too short", content, [&] { File f = good; f.Sig = EncodeBase64(std::vector<uint8_t>(32)); return f; }(),
       "release: halvora-agent: bad signature encoding"},
      {"untrusted key", content, SignedFile(other, content),
       "release: halvora-agent: signature does not match any trusted key"},
      {"manifest label", content,
       [&] {
         File f = good;
         f.Sig = key.Sign(ManifestMessage(Bytes(d)));
         return f;
       }(),
       "release: halvora-agent: signature does not match any trusted key"},
      {"signature of another file", content, [&] { File f = good; f.Sig = SignedFile(key, "x").Sig; return f; }(),
       "release: halvora-agent: signature does not match any trusted key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyReader({key.Pub()}, StringReader(c.content), c.file).message(), c.want) << c.name;
  }
  // Reading one byte per call must give the same result as reading seven.
  EXPECT_FALSE(VerifyReader({key.Pub()}, StringReader(content, 1), good));
  // With no keys, VerifyReader still hashes and reaches the signature check, whereas
  // VerifyManifest refuses an empty key list at once.
  EXPECT_EQ(VerifyReader({}, StringReader(content), good).message(),
            "release: halvora-agent: signature does not match any trusted key");
}

TEST_F(ReleaseFile, ReadAndOpenErrorsPassThrough) {
  TestKey key;
  base::Error cause("disk on fire");
  Reader failing = [&](std::span<uint8_t>) -> base::Result<size_t> { return base::Fail(cause); };
  // An error from the reader must come back from VerifyReader unchanged, not wrapped in a release
  // message.
  base::Error err = VerifyReader({key.Pub()}, failing, SignedFile(key, ""));
  EXPECT_TRUE(err.same(cause));

  // A missing path fails at open, and the message names that path.
  std::string missing = base::JoinPath(dir_, "missing");
  err = VerifyFile({key.Pub()}, missing, SignedFile(key, ""));
  // The reason is the system's own text.
  EXPECT_TRUE(err.message().starts_with("open " + missing + ": ")) << err.message();
  EXPECT_TRUE(base::IsNotExist(err));

  err = VerifyFile({key.Pub()}, dir_, SignedFile(key, ""));
  EXPECT_EQ(err.message(), "open " + dir_ + ": not a regular file");
}

// Nothing but a regular file of the manifest's size is ever hashed: a FIFO
// or a device in its place would be read for ever.
TEST_F(ReleaseFile, OnlyARegularFileOfTheRightSizeIsHashed) {
  TestKey key;
  const File f = SignedFile(key, "12345");
  for (const auto& odd : testsupport::OddFiles(6)) {
    std::string path = base::JoinPath(dir_, odd.kind);
    if (!odd.make(path)) continue;  // a device node needs root
    // Only the kind named "too big" is expected to get past opening; it fails on its 6 bytes
    // against the 5 of "12345".
    std::string want = odd.kind == "too big" ? "release: halvora-agent: size 6, manifest says 5"
                                             : "open " + path + ": not a regular file";
    EXPECT_EQ(VerifyFile({key.Pub()}, path, f).message(), want) << odd.kind;
  }
}

// ---- versions ------------------------------------------------------------------

TEST(Release, ParseVersion) {
  struct Ok {
    std::string text;
    int64_t major, minor, patch;
    std::vector<std::string> pre;
  } oks[] = {
      {"1.2.3", 1, 2, 3, {}},
      {"v1.2.3", 1, 2, 3, {}},
      {"01.002.0", 1, 2, 0, {}},
      {"1.0.0-rc.1", 1, 0, 0, {"rc", "1"}},
      {"1.0.0-x-y.--1.Z9", 1, 0, 0, {"x-y", "--1", "Z9"}},
      {"9223372036854775807.0.0", INT64_MAX, 0, 0, {}},
  };
  // Each accepted text must give exactly these numbers and identifiers. A leading lower-case v and
  // leading zeros are allowed, and "-" may appear inside identifiers.
  for (const auto& c : oks) {
    auto v = ParseVersion(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->Major, c.major) << c.text;
    EXPECT_EQ(v->Minor, c.minor) << c.text;
    EXPECT_EQ(v->Patch, c.patch) << c.text;
    EXPECT_EQ(v->Pre, c.pre) << c.text;
  }
  // Refused: capital V, two or four numbers, an empty or malformed pre-release, build metadata,
  // signs, white space, a number one above INT64_MAX, and a non-ASCII letter. The message always
  // quotes the input.
  for (std::string bad : {"V1.2.3", "1.2", "1.2.3.4", "1.2.3-", "1.2.3+b5", "1.2.3-a+b", "1.2.3-a..b", "1.2.3-a.",
                          "+1.2.3", "-1.2.3", "1.-2.3", "1..3", "1.2.x", "1.2.3-a_b", "vv1.2.3", "", " 1.2.3",
                          "9223372036854775808.0.0", "1.2.3-\xc3\xa9"}) {
    auto v = ParseVersion(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message(), "release: bad version " + base::Quote(bad));
  }
}

TEST(Release, CompareOrdersVersions) {
  // Both texts are expected to parse, and the comparison runs on the parsed values.
  auto cmp = [](std::string_view a, std::string_view b) {
    auto va = ParseVersion(a), vb = ParseVersion(b);
    EXPECT_TRUE(va && vb) << a << " " << b;
    return va->Compare(*vb);
  };
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",       "1.10.0",        "2.0.0"};
  // Every ordered pair in the list is compared, so each version must be above all earlier ones and
  // below all later ones.
  for (size_t i = 0; i < std::size(ascending); ++i) {
    for (size_t j = 0; j < std::size(ascending); ++j) {
      int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(cmp(ascending[i], ascending[j]), want) << ascending[i] << " vs " << ascending[j];
    }
  }
  // "1.0.0-01" equals "1.0.0-1" because numeric identifiers compare as numbers. "B" is below "a"
  // because text compares byte by byte and upper-case ASCII letters come first.
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {"1.0.0-01", "1.0.0-1", 0},
      {"1.0.0--1", "1.0.0-0", -1},  // a leading "-" makes an identifier negative
      {"1.0.0--0", "1.0.0-0", 0},
      {"1.0.0-999", "1.0.0--", -1},  // "-" alone is not numeric
      {"1.0.0-9223372036854775807", "1.0.0-9223372036854775808", -1},  // too big: compared as text
      {"1.0.0-9223372036854775808", "1.0.0-a", -1},
      {"1.0.0--9223372036854775808", "1.0.0--9223372036854775807", -1},
      {"1.0.0-B", "1.0.0-a", -1},
      {"1.0.0-a.b", "1.0.0-a.b", 0},
      {"2.0.0", "10.0.0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Each case is also run with its arguments swapped and must give the negated result.
    EXPECT_EQ(cmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace release
