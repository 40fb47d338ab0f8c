/*
 * Linux tests of the secret store. Each test gets a fresh temporary folder and points the
 * process-wide host key path into it, and TearDown restores the old path. Files are checked byte
 * by byte against the documented layout, and blocks are opened by a separate AES-GCM decryption
 * that reads the key file directly. The ownership checks expect files owned by root, so the suite
 * must run as root.
 */
#include "shared/secretstore/secretstore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/file.h"
#include "halvora/settings.h"

namespace secretstore {
namespace {

namespace fs = std::filesystem;

// A temporary folder with its own host key; the process-wide key path is
// restored afterwards.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvora-secretstore-XXXXXX";
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Saved before it is overridden, so TearDown can put it back.
    saved_key_path_ = HostKeyPath();
    // Put under a folder that does not exist yet, so the first Save must create it; one test
    // checks that folder is 0700.
    key_path_ = base::JoinPath(dir_, "hostkey/host.key");
    SetHostKeyPath(key_path_);
  }
  void TearDown() override {
    SetHostKeyPath(saved_key_path_);
    fs::remove_all(dir_);
  }

  std::string Path(std::string_view name) const { return base::JoinPath(dir_, name); }

  static std::string Raw(const std::string& path) {
    auto data = base::ReadFile(path);
    EXPECT_TRUE(data.has_value()) << data.error().message();
    // Falls back to "" so the test keeps going after a failed expectation.
    return data.value_or("");
  }
  static void WriteRaw(const std::string& path, std::string_view data) {
    // Writes the bytes directly, bypassing the store, to plant damaged or foreign content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Sha256(std::string_view data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    return std::string(reinterpret_cast<const char*>(d), sizeof d);
  }
  // A secret file around block with a correct digest.
  static std::string Frame(std::string_view block) { return "HVS1" + Sha256(block) + std::string(block); }

  std::string dir_;
  std::string key_path_;
  std::string saved_key_path_;
};

// Opens a version 1 block by the documented layout, independently of the
// store, as the agent does.
std::string OpenBlock(std::string_view block, std::string_view key) {
  // The version byte must be 1.
  EXPECT_EQ(block[0], 1);
  std::string_view nonce = block.substr(1, 12);
  // Ciphertext length is the block size minus 29: 1 version byte, 12 nonce bytes and 16 tag bytes.
  std::string_view ct = block.substr(13, block.size() - 29);
  std::string tag(block.substr(block.size() - 16));
  std::string_view aad = halvora::settings::kEntropyLabel;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  std::string out(ct.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // No IV length is set, because 12 bytes is the GCM default.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, u(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, o, &n, u(ct), static_cast<int>(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, o + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  // Trimmed to the bytes the two decrypt calls actually produced.
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST_F(SecretStoreTest, RoundTripWritesTheDocumentedFormat) {
  const std::string big(5000, '\xA7');
  // Covers an empty secret, one with an embedded NUL (5 bytes) and one of 5000 bytes.
  for (std::string secret : {std::string(), std::string("pa\0ss", 5), big}) {
    File f{Path("deep/er/device.cred")};
    ASSERT_FALSE(f.Save(secret));
    auto back = f.Load();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, secret);

    std::string raw = Raw(f.Path);
    // 36 header bytes plus 29 overhead bytes plus the secret; an empty secret gives 65.
    ASSERT_EQ(raw.size(), 36 + 1 + 12 + secret.size() + 16);
    EXPECT_EQ(raw.substr(0, 4), "HVS1");
    std::string block = raw.substr(36);
    EXPECT_EQ(raw.substr(4, 32), Sha256(block));
    EXPECT_EQ(OpenBlock(block, Raw(key_path_)), secret);
    // The secret never appears in the clear.
    if (!secret.empty()) {
      EXPECT_EQ(raw.find(secret), std::string::npos);
    }
  }
}

TEST_F(SecretStoreTest, EverySaveUsesAFreshNonce) {
  File f{Path("s")};
  ASSERT_FALSE(f.Save("same"));
  std::string first = Raw(f.Path);
  ASSERT_FALSE(f.Save("same"));
  std::string second = Raw(f.Path);
  // Offset 37 is the 36-byte header plus the version byte, which is where the 12-byte nonce
  // starts.
  EXPECT_NE(first.substr(37, 12), second.substr(37, 12));
}

TEST_F(SecretStoreTest, FileIsRootOnlyAndNoTemporaryRemains) {
  File f{Path("data/tunnel.key")};
  ASSERT_FALSE(f.Save("k1"));
  ASSERT_FALSE(f.Save("k2"));
  struct stat st;
  ASSERT_EQ(::stat(f.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // Only the final name is left; no ".secret-*" temporary remains.
  EXPECT_EQ(Names(Path("data")), std::vector<std::string>{"tunnel.key"});
}

TEST_F(SecretStoreTest, HostKeyIsCreatedOnceRootOnlyAndReused) {
  // The key must not exist before the first Save.
  ASSERT_FALSE(fs::exists(key_path_));
  File a{Path("a")}, b{Path("b")};
  ASSERT_FALSE(a.Save("one"));
  std::string key = Raw(key_path_);
  EXPECT_EQ(key.size(), 32u);
  struct stat st;
  ASSERT_EQ(::stat(key_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(base::DirName(key_path_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_FALSE(b.Save("two"));
  EXPECT_EQ(Raw(key_path_), key);
  EXPECT_EQ(a.Load().value_or("?"), "one");
  // Only the key itself remains in its folder, with no ".host.key-*" temporary.
  EXPECT_EQ(Names(base::DirName(key_path_)), std::vector<std::string>{"host.key"});
}

TEST_F(SecretStoreTest, ConcurrentFirstUseAgreesOnOneHostKey) {
  // Eight threads race to first use of the key. The jthreads join when the inner block ends,
  // before the results are checked.
  constexpr int kWriters = 8;
  std::vector<base::Error> errs(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] { errs[i] = File{Path("s" + std::to_string(i))}.Save("secret " + std::to_string(i)); });
  }
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_FALSE(errs[i]) << errs[i].message();
    auto back = File{Path("s" + std::to_string(i))}.Load();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, "secret " + std::to_string(i));
  }
  // Every secret loads and exactly one key remains, so all eight writers ended up with the same
  // key.
  EXPECT_EQ(Names(base::DirName(key_path_)), std::vector<std::string>{"host.key"});
}

TEST_F(SecretStoreTest, DamagedFilesAreToldApart) {
  File f{Path("device.cred")};
  ASSERT_FALSE(f.Save("secret"));
  const std::string good = Raw(f.Path);
  const std::string block = good.substr(36);
  std::string tampered = block;
  // In a 6-byte secret's block the ciphertext spans offsets 13 to 18, so byte 20 lies in the tag.
  // Re-framing it below with a fresh digest makes the tag check the one that fails.
  tampered[20] ^= 1;
  std::string v2 = block;
  v2[0] = 2;

  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::string notOurs = "secretstore: not a Halvora secret file";
  // "35 bytes" is one byte short of the header, and "short block" is 28 bytes, one under the
  // 29-byte minimum.
  std::vector<Case> cases = {
      {"empty", "", notOurs},
      {"35 bytes", good.substr(0, 35), notOurs},
      {"other magic, rest intact", "HVS2" + good.substr(4), notOurs},
      {"header only", Frame(""), "secretstore: unprotect: protected block is too short"},
      {"short block", Frame(block.substr(0, 28)), "secretstore: unprotect: protected block is too short"},
      {"unknown version", Frame(v2), "secretstore: unprotect: unknown protected block version 2"},
      {"block changed, digest fixed", Frame(tampered), "secretstore: unprotect: message authentication failed"},
  };
  // Flipping any byte after the magic, digest bytes included, breaks the digest match and is
  // reported as corrupt.
  for (size_t i = 4; i < good.size(); ++i) {
    std::string c = good;
    c[i] ^= 0x80;
    cases.push_back({"byte flipped", c, "secretstore: secret file is corrupt"});
  }
  for (const auto& c : cases) {
    WriteRaw(f.Path, c.content);
    auto got = f.Load();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST_F(SecretStoreTest, FileFromAnotherHostKeyFailsToUnprotect) {
  File f{Path("device.cred")};
  ASSERT_FALSE(f.Save("secret"));
  SetHostKeyPath(Path("other/host.key"));
  // This Save creates a second key at the new path, and the old file then fails the tag check.
  ASSERT_FALSE(File{Path("x")}.Save("makes the other key"));
  auto got = f.Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "secretstore: unprotect: message authentication failed");
}

TEST_F(SecretStoreTest, HostKeyProblems) {
  File f{Path("device.cred")};
  ASSERT_FALSE(f.Save("secret"));
  SetHostKeyPath(Path("missing/host.key"));
  auto got = f.Load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "secretstore: unprotect: host key: open " + Path("missing/host.key") +
                                       ": no such file or directory");
  // Load only reads a key, so the missing folder must not appear.
  EXPECT_FALSE(fs::exists(Path("missing"))) << "reading must not invent a key";

  WriteRaw(Path("short.key"), "12345");
  SetHostKeyPath(Path("short.key"));
  // A key file of the wrong size is reported and left untouched, never replaced.
  EXPECT_EQ(f.Save("new").message(), "secretstore: protect: host key: " + Path("short.key") + " is 5 bytes, want 32");
  EXPECT_EQ(Raw(Path("short.key")), "12345");
}

TEST_F(SecretStoreTest, FailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  File f{Path("data/device.cred")};
  ASSERT_FALSE(f.Save("old"));

  // Protection fails: nothing is written.
  ASSERT_TRUE(fs::create_directories(Path("keydir/host.key")));
  // A folder at the key path is not a "missing" error, so no key is created and Save fails before
  // writing.
  SetHostKeyPath(Path("keydir/host.key"));
  base::Error err = f.Save("new");
  EXPECT_TRUE(err.message().starts_with("secretstore: protect: host key: ")) << err.message();
  SetHostKeyPath(key_path_);
  EXPECT_EQ(f.Load().value_or("?"), "old");

  // The rename fails: the temporary is removed.
  File dirTarget{Path("data/folder")};
  // The target is a non-empty folder, so renaming the temporary over it fails with EISDIR.
  ASSERT_TRUE(fs::create_directories(Path("data/folder/inside")));
  err = dirTarget.Save("x");
  EXPECT_TRUE(err.message().starts_with("rename ")) << err.message();
  EXPECT_EQ(base::ErrnoOf(err), EISDIR);
  // The failed rename removed its temporary.
  EXPECT_EQ(Names(Path("data")), (std::vector<std::string>{"device.cred", "folder"}));
}

TEST_F(SecretStoreTest, MissingFileAndDelete) {
  File f{Path("nothing/here")};
  auto got = f.Load();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNoSecret));
  EXPECT_EQ(got.error().message(), "secretstore: no saved secret");
  // base::Is still finds the sentinel through an extra Wrap.
  EXPECT_TRUE(base::Is(base::Wrap(got.error(), "load login"), ErrNoSecret));
  EXPECT_FALSE(f.Delete());

  File g{Path("s")};
  ASSERT_FALSE(g.Save("x"));
  EXPECT_FALSE(g.Delete());
  EXPECT_FALSE(fs::exists(g.Path));
  EXPECT_TRUE(base::Is(g.Load().error(), ErrNoSecret));

  // Other read failures come through unchanged.
  ASSERT_TRUE(fs::create_directories(Path("adir")));
  got = File{Path("adir")}.Load();
  ASSERT_FALSE(got);
  EXPECT_FALSE(base::Is(got.error(), ErrNoSecret));
  // A folder at the file path gives the read error as it is, not ErrNoSecret.
  EXPECT_EQ(got.error().message(), "read " + Path("adir") + ": is a directory");
}

}  // namespace
}  // namespace secretstore
