// Linux protection: AES-256-GCM under the host key (layout in protect.h), and
// root-only files.
#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

#include "base/file.h"
#include "halvora/settings.h"
#include "shared/secretstore/protect.h"
#include "shared/secretstore/secretstore.h"

namespace secretstore {

namespace {

// Written at offset 0 of every block; unprotect rejects any other first byte.
constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 29 bytes: the version byte, the nonce and the tag, so a block is always 29 bytes longer than its
// secret.
constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;

// The key bytes, wiped when they go out of scope.
struct HostKey {
  // Copying is deleted so the key bytes exist in one object, which wipes them when it is
  // destroyed.
  unsigned char bytes[kKeySize];
  HostKey() = default;
  HostKey(const HostKey&) = delete;
  HostKey& operator=(const HostKey&) = delete;
  ~HostKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// Reports only the first queued OpenSSL error and empties the queue, so a later failure never
// shows a stale code; with nothing queued it gives "<op> failed".
base::Error OpenSSLError(std::string_view op) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error(fmt::format("{} failed", op));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Error(fmt::format("{}: {}", op, buf));
}

base::Error ReadKey(const std::string& path, HostKey& key) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // PathError keeps the errno, which lets LoadOrCreateKey tell a missing key apart from other
  // failures.
  if (!fd.valid()) return base::Wrap(base::PathError("open", path, errno), "host key");
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Wrap(base::PathError("stat", path, errno), "host key");
  if (!S_ISREG(st.st_mode)) return base::Error(fmt::format("host key: {} is not a regular file", path));
  // Only a regular file of exactly 32 bytes is a key; a 5-byte file fails here and is never
  // replaced.
  if (st.st_size != static_cast<off_t>(kKeySize))
    return base::Error(fmt::format("host key: {} is {} bytes, want {}", path, st.st_size, kKeySize));
  size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), key.bytes + got, kKeySize - got);
    // Loops over short reads and retries on EINTR; an early end of file reports how many bytes
    // arrived.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Wrap(base::PathError("read", path, errno), "host key");
    if (n == 0) return base::Error(fmt::format("host key: {} is {} bytes, want {}", path, got, kKeySize));
    got += static_cast<size_t>(n);
  }
  return {};
}

// Makes a new key at path unless one appears meanwhile: the key is written to
// a temporary and linked into place, which never replaces an existing file, so
// every process ends up with the same key.
base::Error CreateKey(const std::string& path, HostKey& key) {
  std::string dir = base::DirName(path);
  // The key folder is created 0700 before anything is written into it.
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Wrap(err, "host key");
  if (RAND_bytes(key.bytes, kKeySize) != 1) return base::Wrap(OpenSSLError("random bytes"), "host key");

  std::string tmp;
  base::UniqueFd fd;
  // Up to 100 random names are tried. O_EXCL turns an existing name into EEXIST and another try,
  // and O_NOFOLLOW refuses a symlink at the name.
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    tmp = base::JoinPath(dir, ".host.key-" + base::RandomDigits());
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return base::Wrap(base::PathError("open", tmp, errno), "host key");
  }
  // All 100 names were taken.
  if (!fd.valid()) return base::Wrap(base::PathError("open", tmp, EEXIST), "host key");
  // Closes and removes the temporary, so a failed creation leaves no file behind.
  auto fail = [&](base::Error err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return base::Wrap(err, "host key");
  };
  // Locked down while still empty, before any key byte reaches it.
  if (base::Error err = restrict(fd.get(), tmp)) return fail(err);
  size_t put = 0;
  while (put < kKeySize) {
    ssize_t n = ::write(fd.get(), key.bytes + put, kKeySize - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::PathError("write", tmp, errno));
    put += static_cast<size_t>(n);
  }
  // Flushed and closed before linking, so the key's bytes are on disk before the final name can
  // point at them.
  if (::fsync(fd.get()) != 0) return fail(base::PathError("sync", tmp, errno));
  if (::close(fd.release()) != 0) return fail(base::PathError("close", tmp, errno));
  // link fails with EEXIST instead of overwriting an existing key, and its errno is saved because
  // the unlink that follows may change errno.
  int linked = ::link(tmp.c_str(), path.c_str());
  int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    // Another process made the key first: use that one.
    if (link_errno == EEXIST) return ReadKey(path, key);
    return base::Wrap(base::PathError("link", path, link_errno), "host key");
  }
  // Syncs the folder so the new name persists; a failure here is ignored.
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) ::fsync(dfd.get());
  return {};
}

base::Error LoadOrCreateKey(HostKey& key) {
  std::string path = HostKeyPath();
  base::Error err = ReadKey(path, key);
  // Only a not-exist error leads to creation; a key of the wrong size or type is returned as an
  // error.
  if (err && base::IsNotExist(err)) return CreateKey(path, key);
  return err;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

base::Result<std::string> protect(std::string_view secret) {
  // The EVP calls take int lengths, and this bound keeps the 29-byte overhead plus the secret
  // within int.
  if (secret.size() > INT_MAX - kOverhead) return base::Fail(base::Error("secret too large"));
  HostKey key;
  if (base::Error err = LoadOrCreateKey(key)) return base::Fail(err);

  // The block is allocated at its final size, and each part is written in place through the
  // pointers below.
  std::string block(kOverhead + secret.size(), '\0');
  unsigned char* out = Bytes(block);
  out[0] = kVersion;
  unsigned char* nonce = out + 1;
  unsigned char* ciphertext = nonce + kNonceSize;
  unsigned char* tag = ciphertext + secret.size();
  // Every call draws a new nonce, so saving the same secret twice gives different blocks.
  if (RAND_bytes(nonce, kNonceSize) != 1) return base::Fail(OpenSSLError("random bytes"));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::string_view aad = halvora::settings::kEntropyLabel;
  int n = 0;
  // The order matters: choose the cipher, set the 12-byte IV length, then give the key and nonce.
  // The label is fed as associated data with a null output.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) != 1)
    return base::Fail(OpenSSLError("encrypt"));
  int written = 0;
  // An empty secret skips the update entirely, giving a 29-byte block of header and tag only.
  if (!secret.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), ciphertext, &n, Bytes(secret), static_cast<int>(secret.size())) != 1)
      return base::Fail(OpenSSLError("encrypt"));
    written = n;
  }
  // GCM adds no padding, so the output must equal the secret's length exactly before the tag is
  // read.
  if (EVP_EncryptFinal_ex(ctx.get(), ciphertext + written, &n) != 1 ||
      static_cast<size_t>(written + n) != secret.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1)
    return base::Fail(OpenSSLError("encrypt"));
  return block;
}

base::Result<std::string> unprotect(std::string_view block) {
  // Checked before the version byte, so an empty block reports "too short" rather than reading
  // block[0].
  if (block.size() < kOverhead) return base::Fail(base::Error("protected block is too short"));
  if (static_cast<unsigned char>(block[0]) != kVersion)
    return base::Fail(base::Error(fmt::format("unknown protected block version {}", static_cast<unsigned char>(block[0]))));
  if (block.size() > INT_MAX) return base::Fail(base::Error("protected block is too large"));
  HostKey key;
  // Uses only ReadKey, so unprotect never creates a key; a missing key is an error.
  if (base::Error err = ReadKey(HostKeyPath(), key)) return base::Fail(err);

  const unsigned char* nonce = Bytes(block) + 1;
  const unsigned char* ciphertext = nonce + kNonceSize;
  // The ciphertext length, for example 35 - 29 = 6 bytes for a six-byte secret.
  size_t size = block.size() - kOverhead;
  std::string secret(size, '\0');
  // EVP takes the expected tag through a non-const pointer.
  unsigned char tag[kTagSize];
  std::copy_n(ciphertext + size, kTagSize, tag);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::string_view aad = halvora::settings::kEntropyLabel;
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) != 1)
    return base::Fail(OpenSSLError("decrypt"));
  int written = 0;
  if (size > 0) {
    if (EVP_DecryptUpdate(ctx.get(), Bytes(secret), &n, ciphertext, static_cast<int>(size)) != 1)
      return base::Fail(OpenSSLError("decrypt"));
    written = n;
  }
  // The expected tag must be set before DecryptFinal, which is the call that checks it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1)
    return base::Fail(OpenSSLError("decrypt"));
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(secret) + written, &n) != 1) {
    // The plaintext is not to be trusted (nor kept) when the tag is wrong.
    OPENSSL_cleanse(secret.data(), secret.size());
    // Clears OpenSSL's queue so this failure does not show up in a later OpenSSLError.
    ERR_clear_error();
    return base::Fail(base::Error("message authentication failed"));
  }
  return secret;
}

base::Error restrict(int fd, const std::string& path) {
  // Mode first, then owner and group 0. Changing ownership to root needs root rights on Linux.
  if (::fchmod(fd, 0600) != 0) return base::PathError("chmod", path, errno);
  if (::fchown(fd, 0, 0) != 0) return base::PathError("chown", path, errno);
  return {};
}

}  // namespace secretstore
