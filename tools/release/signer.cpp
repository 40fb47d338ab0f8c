/*
 * Wraps an OpenSSL Ed25519 private key in a Signer that can be generated, loaded from PEM, saved
 * to a new owner-only file, and used to get the raw public key or base64 signatures. Copies of a
 * Signer share one EVP_PKEY, which is freed through Free when the last copy goes. Failures come
 * back as base::Error values, with OpenSSL's queued error text added where it helps.
 */
#include "tools/release/signer.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file.h"

namespace releasetool {

namespace {

// Takes the oldest queued OpenSSL error and clears the rest, so a later message is not built from
// stale entries.
std::string OpensslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Refuses a passphrase prompt: release keys are stored unencrypted for scripts,
// and a tool that waits on a terminal would hang a build.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

void Signer::Free(EVP_PKEY* k) { EVP_PKEY_free(k); }

base::Result<Signer> Signer::Generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return base::Fail(base::Error("generate key: " + OpensslText()));
  return Signer(key);
}

base::Result<Signer> Signer::Load(const std::string& path) {
  auto pem = base::ReadFile(path, 64 * 1024);
  if (!pem) return base::Fail(pem.error());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr;
  // Wipes the PEM text right after parsing, whether or not it parsed, so key material does not
  // stay in the buffer.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!key) {
    ERR_clear_error();
    return base::Fail(base::Error(path + ": not an unencrypted PEM private key"));
  }
  // Wrapped before the type check so a key of the wrong type is still freed on the failure return.
  Signer s(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519)
    return base::Fail(base::Error(path + ": not an Ed25519 private key"));
  return s;
}

base::Error Signer::Save(const std::string& path) const {
  // The encoded key lives in a secure-heap memory BIO, which is released on every return.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Error("encode key: " + OpensslText());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);

  // O_EXCL fails on any existing name instead of overwriting it, and O_NOFOLLOW refuses a symlink
  // at the path.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return base::PathError("open", path, errno);
  // Closes the descriptor and then removes the partly written file. It is only reachable after
  // this call created the file.
  auto fail = [&](base::Error err) {
    fd.reset();
    ::unlink(path.c_str());
    return err;
  };
  // The umask can only take bits away; make the mode exact anyway.
  if (::fchmod(fd.get(), 0600) != 0) return fail(base::PathError("chmod", path, errno));
  // Handles short writes. With len 119 and a first write of 100, off becomes 100 and the next
  // write sends 19.
  for (long off = 0; off < len;) {
    ssize_t n = ::write(fd.get(), data + off, static_cast<size_t>(len - off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::PathError("write", path, errno));
    off += n;
  }
  if (::fsync(fd.get()) != 0) return fail(base::PathError("sync", path, errno));
  // release() keeps UniqueFd from closing the descriptor a second time, so a close error can still
  // be reported here.
  if (::close(fd.release()) != 0) return fail(base::PathError("close", path, errno));
  return {};
}

base::Result<release::PublicKey> Signer::Public() const {
  // An Ed25519 public key is 32 bytes, and the length check rejects any other size.
  release::PublicKey out(32);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &len) != 1 || len != out.size())
    return base::Fail(base::Error("public key: " + OpensslText()));
  return out;
}

base::Result<std::string> Signer::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  // No digest: Ed25519 signs the whole message (pure Ed25519).
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != sig.size())
    return base::Fail(base::Error("sign: " + OpensslText()));
  return release::EncodeBase64(sig);
}

std::string KeyID(const release::PublicKey& pub) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Returns an empty string if hashing fails. Otherwise the SHA-256 digest has 32 bytes, and the
  // first 8 become 16 hex characters.
  if (EVP_Digest(pub.data(), pub.size(), d, &len, EVP_sha256(), nullptr) != 1 || len < 8) return "";
  return release::EncodeHex(std::span<const uint8_t>(d, 8));
}

}  // namespace releasetool
