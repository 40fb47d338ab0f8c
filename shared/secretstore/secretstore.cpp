/*
 * Turns protected blocks into secret files and back. Save gets the block from the platform's
 * protect, puts the magic and a SHA-256 of the block in front of it, and writes the whole file
 * atomically through a temporary that restrict locks down first. Load reverses this: it checks the
 * length, the magic and the digest, and hands the block to unprotect only when all three pass. The
 * host key path lives in one mutex-guarded setting shared by the whole process, which the platform
 * code reads through HostKeyPath.
 */
#include "shared/secretstore/secretstore.h"

#include <array>
#include <mutex>

#include "base/file.h"
#include "halvora/settings.h"
#include "shared/crypto/crypto.h"
#include "shared/secretstore/protect.h"

namespace secretstore {

// A sentinel, so callers can match it with base::Is even after it has been wrapped.
const base::Error ErrNoSecret = base::Sentinel("secretstore: no saved secret");

namespace {

constexpr std::string_view kMagic = "HVS1";
constexpr size_t kDigestSize = crypto::Sha256Digest().size();
// 4 + 32 = 36 bytes before the protected block.
constexpr size_t kHeaderSize = kMagic.size() + kDigestSize;

struct HostKeySetting {
  std::mutex mu;
  std::string path{halvora::settings::kHostKeyPath};
};

HostKeySetting& Setting() {
  // A function-local static, built once on first use; the mutex guards every read and write of
  // path.
  static HostKeySetting s;
  return s;
}

crypto::Sha256Digest Digest(std::string_view data) {
  crypto::Sha256 sha;
  sha.Update(data);
  return sha.Final();
}

}  // namespace

base::Error File::Save(std::string_view secret) const {
  auto block = protect(secret);
  if (!block) return base::Wrap(block.error(), "secretstore: protect");
  auto digest = Digest(*block);
  std::string content;
  content.reserve(kHeaderSize + block->size());
  content += kMagic;
  content.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  content += *block;

  // Secrets live in folders nobody else needs to list.
  if (base::Error err = base::MkdirAll(base::DirName(Path), 0700)) return err;
  return base::WriteFileAtomic(Path, content,
                               {.prefix = ".secret-", .mode = 0600, .prepare = [](int fd, const std::string& tmp) {
                                  base::Error err = restrict(fd, tmp);
                                  return err ? base::Wrap(err, "secretstore: restrict") : err;
                                }});
}

base::Result<std::string> File::Load() const {
  auto data = base::ReadFile(Path);
  if (!data) {
    // Only a missing file becomes ErrNoSecret; every other read error passes through unchanged.
    if (base::IsNotExist(data.error())) return base::Fail(ErrNoSecret);
    return base::Fail(data.error());
  }
  std::string_view content = *data;
  if (content.size() < kHeaderSize || !content.starts_with(kMagic))
    return base::Fail(base::Error("secretstore: not a Halvora secret file"));
  std::string_view block = content.substr(kHeaderSize);
  auto digest = Digest(block);
  // The digest is compared before decryption, so a damaged file is reported as corrupt rather than
  // as an unprotect failure.
  if (content.substr(kMagic.size(), kDigestSize) != std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()))
    return base::Fail(base::Error("secretstore: secret file is corrupt"));
  auto secret = unprotect(block);
  if (!secret) return base::Fail(base::Wrap(secret.error(), "secretstore: unprotect"));
  return secret;
}

base::Error File::Delete() const { return base::RemoveIfExists(Path); }

void SetHostKeyPath(std::string path) {
  auto& s = Setting();
  std::lock_guard lock(s.mu);
  s.path = std::move(path);
}

std::string HostKeyPath() {
  auto& s = Setting();
  std::lock_guard lock(s.mu);
  return s.path;
}

}  // namespace secretstore
