#include "tests/fakes/release_host.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"

namespace fakes {

namespace {

void freeKey(EVP_PKEY* k) { EVP_PKEY_free(k); }

bool hasDotDot(std::string_view rel) {
  for (const std::string& seg : base::Split(rel, '/'))
    if (seg == "..") return true;
  return false;
}

}  // namespace

// ---- signer ---------------------------------------------------------------------------

ReleaseSigner::ReleaseSigner() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) throw std::runtime_error("release signer: no Ed25519 key");
  key_.reset(k, freeKey);
}

ReleaseSigner::ReleaseSigner(const std::string& pemPath) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pemPath.c_str(), "r"), std::fclose);
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!k || EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(k);
    throw std::runtime_error("release signer: no Ed25519 private key in " + pemPath);
  }
  key_.reset(k, freeKey);
}

release::PublicKey ReleaseSigner::Public() const {
  release::PublicKey pub(32);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len) != 1 || len != 32)
    throw std::runtime_error("release signer: no public key");
  return pub;
}

std::string ReleaseSigner::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const uint8_t*>(message.data()), message.size()) != 1)
    throw std::runtime_error("release signer: signing failed");
  sig.resize(len);
  return release::EncodeBase64(sig);
}

std::string ReleaseSigner::SignManifest(std::string_view manifest, std::string_view keyid) const {
  release::Signature s{std::string(keyid), Sign(release::ManifestMessage(manifest))};
  return base::json::Encode(s);
}

release::File ReleaseSigner::SignFile(std::string_view name, std::string_view os, std::string_view arch,
                                      std::string_view url, std::string_view content) const {
  release::Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(content.data(), content.size(), d.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("release signer: sha256 failed");
  release::File f;
  f.Name = name;
  f.OS = os;
  f.Arch = arch;
  f.URL = url;
  f.Size = static_cast<int64_t>(content.size());
  f.SHA256 = release::EncodeHex(d);
  f.Sig = Sign(release::FileMessage(d));
  return f;
}

// ---- host -------------------------------------------------------------------------------

ReleaseHost::ReleaseHost(std::string root, std::string basePath, uint16_t port) : root_(std::move(root)), base_(std::move(basePath)) {
  if (base::Error err = base::MkdirAll(root_)) throw std::runtime_error(err.message());
  server_ = std::make_unique<HttpServer>([this](const HttpRequest& req) { return Serve(req); }, port);
}

ReleaseHost::~ReleaseHost() { server_->Stop(); }

std::string ReleaseHost::BaseURL() const { return server_->URL(base_); }

std::string ReleaseHost::URL(std::string_view rel) const { return BaseURL() + "/" + std::string(rel); }

void ReleaseHost::Put(std::string_view rel, std::string_view data) const {
  std::string path = base::JoinPath(root_, rel);
  if (base::Error err = base::MkdirAll(base::DirName(path))) throw std::runtime_error(err.message());
  if (base::Error err = base::WriteFileAtomic(path, data, {.mode = 0644})) throw std::runtime_error(err.message());
}

void ReleaseHost::PutManifest(const ReleaseSigner& signer, std::string_view folder, const release::Manifest& m) const {
  std::string body = base::json::Encode(m);
  std::string dir(folder);
  Put(dir + "/manifest.json", body);
  Put(dir + "/manifest.json.sig", signer.SignManifest(body));
}

release::Manifest ReleaseHost::Publish(const ReleaseSigner& signer, std::string_view folder, std::string_view channel,
                                       std::string_view version, const std::vector<ReleaseContent>& files) const {
  release::Manifest m;
  m.V = 1;
  m.Channel = channel;
  m.Version = version;
  m.PublishedAt = base::Time::Unix(1767225600, 0);
  for (const ReleaseContent& f : files) {
    std::string rel = std::string(folder) + "/" + std::string(version) + "/" + f.name;
    Put(rel, f.content);
    m.Files.push_back(signer.SignFile(f.name, f.os, f.arch, URL(rel), f.content));
  }
  PutManifest(signer, folder, m);
  return m;
}

void ReleaseHost::SetFault(std::string_view rel, ReleaseFault fault) {
  std::lock_guard lock(mu_);
  faults_[std::string(rel)] = fault;
}

void ReleaseHost::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<HttpRequest> ReleaseHost::Requests() const { return server_->Requests(); }

std::vector<std::string> ReleaseHost::Paths() const {
  std::vector<std::string> out;
  for (const HttpRequest& r : server_->Requests()) {
    std::string_view p = r.path;
    if (base::HasPrefix(p, base_ + "/")) p.remove_prefix(base_.size() + 1);
    out.emplace_back(p);
  }
  return out;
}

HttpResponse ReleaseHost::Serve(const HttpRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    HttpResponse r = Text(405, "method not allowed\n");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  std::string prefix = base_ + "/";
  if (!base::HasPrefix(req.path, prefix)) return Text(404, "not found\n");
  std::string rel = req.path.substr(prefix.size());
  if (rel.empty() || hasDotDot(rel)) return Text(404, "not found\n");

  ReleaseFault fault;
  {
    std::lock_guard lock(mu_);
    if (auto it = faults_.find(rel); it != faults_.end()) fault = it->second;
  }
  if (fault.status) return Text(fault.status, fault.status == 204 ? "" : "fault\n");

  std::string path = base::JoinPath(root_, rel);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Text(404, "not found\n");
  if (!fault.hold && fault.truncateAt < 0 && fault.extraBytes == 0) {
    // Served from the file piece by piece: release files run to hundreds of
    // MiB, which neither fit the read limit nor belong in memory twice.
    auto fd = std::make_shared<base::UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd->valid()) return Text(500, "open failed\n");
    HttpResponse r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.contentLength = static_cast<int64_t>(st.st_size);
    r.stream = [fd, left = st.st_size](BodyWriter& w) mutable {
      std::string buf(256 << 10, '\0');
      while (left > 0) {
        ssize_t n = ::read(fd->get(), buf.data(), static_cast<size_t>(std::min<off_t>(left, buf.size())));
        if (n <= 0 || !w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
        left -= n;
      }
    };
    return r;
  }
  auto data = base::ReadFile(path);
  if (!data) return Text(500, data.error().message() + "\n");

  HttpResponse r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  if (fault.hold) {
    r.contentLength = static_cast<int64_t>(data->size());
    r.stream = [](BodyWriter& w) { w.WaitClosed(); };
  } else if (fault.truncateAt >= 0) {
    r.contentLength = static_cast<int64_t>(data->size());
    std::string part = data->substr(0, static_cast<size_t>(fault.truncateAt));
    r.stream = [part](BodyWriter& w) { w.Write(part); };
  } else if (fault.extraBytes > 0) {
    int64_t extra = fault.extraBytes;
    r.stream = [body = std::move(*data), extra](BodyWriter& w) {
      if (!w.Write(body)) return;
      const std::string chunk(64 << 10, 'x');
      for (int64_t left = extra; left > 0;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        if (!w.Write(std::string_view(chunk).substr(0, n))) return;
        left -= static_cast<int64_t>(n);
      }
    };
  } else {
    r.body = std::move(*data);
  }
  return r;
}

}  // namespace fakes
