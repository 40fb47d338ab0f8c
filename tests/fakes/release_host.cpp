#include "tests/fakes/release_host.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "shared/crypto/crypto.h"

namespace fakes {

namespace {

bool hasDotDot(std::string_view rel) {
  for (const std::string& seg : base::Split(rel, '/'))
    if (seg == "..") return true;
  return false;
}

}  // namespace

// ---- signer ---------------------------------------------------------------------------

ReleaseSigner::ReleaseSigner() {
  std::random_device rd;
  for (uint8_t& b : seed_) b = static_cast<uint8_t>(rd());
}

// An Ed25519 key in PKCS#8 is always the same 16 bytes of structure followed
// by the 32-byte private key.
ReleaseSigner::ReleaseSigner(const std::string& pemPath) {
  static constexpr uint8_t kPrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                        0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  const std::string fail = "release signer: no Ed25519 private key in " + pemPath;
  auto text = base::ReadFile(pemPath);
  if (!text) throw std::runtime_error(fail);
  std::string b64;
  bool inside = false;
  for (std::string_view line : base::Split(*text, '\n')) {
    line = base::TrimSpace(line);
    if (line == "-----BEGIN PRIVATE KEY-----") inside = true;
    else if (line == "-----END PRIVATE KEY-----") break;
    else if (inside) b64 += line;
  }
  auto der = release::DecodeBase64(b64);
  if (!der || der->size() != sizeof kPrefix + seed_.size() || !std::equal(std::begin(kPrefix), std::end(kPrefix), der->begin()))
    throw std::runtime_error(fail);
  std::copy(der->begin() + sizeof kPrefix, der->end(), seed_.begin());
}

release::PublicKey ReleaseSigner::Public() const {
  auto pub = crypto::Ed25519PublicKey(seed_);
  return release::PublicKey(pub.begin(), pub.end());
}

std::string ReleaseSigner::Sign(std::string_view message) const {
  return release::EncodeBase64(crypto::SignEd25519(seed_, message));
}

std::string ReleaseSigner::SignManifest(std::string_view manifest, std::string_view keyid) const {
  release::Signature s{std::string(keyid), Sign(release::ManifestMessage(manifest))};
  return base::json::Encode(s);
}

release::File ReleaseSigner::SignFile(std::string_view name, std::string_view os, std::string_view arch,
                                      std::string_view url, std::string_view content) const {
  crypto::Sha256 h;
  h.Update(content);
  release::Digest d = h.Final();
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
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return Text(404, "not found\n");
  if (!fault.hold && fault.truncateAt < 0 && fault.extraBytes == 0) {
    // Served from the file piece by piece: release files run to hundreds of
    // MiB, which neither fit the read limit nor belong in memory twice.
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    auto size = std::filesystem::file_size(path, ec);
    if (!*in || ec) return Text(500, "open failed\n");
    HttpResponse r;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.contentLength = static_cast<int64_t>(size);
    r.stream = [in, left = static_cast<int64_t>(size)](BodyWriter& w) mutable {
      std::string buf(256 << 10, '\0');
      while (left > 0) {
        in->read(buf.data(), static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
        auto n = static_cast<int64_t>(in->gcount());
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
