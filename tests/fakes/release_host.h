// A stand-in for the release host, on 127.0.0.1.
//
// It serves a folder tree laid out as the real host is: one folder per
// channel or product holding "manifest.json" and "manifest.json.sig", and the
// release files wherever their manifest URLs point (here "<folder>/<version>/<name>").
// Tests publish signed releases into it with a ReleaseSigner, or write any
// file by hand to serve something broken. Every request is recorded, and a
// path can be made to fail, to break off, to stall or to run on past its end.
#pragma once


#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/crypto/crypto.h"
#include "shared/release/release.h"
#include "tests/fakes/http_server.h"

namespace fakes {

// An Ed25519 key pair that signs test releases, as the signing side does.
class ReleaseSigner {
 public:
  // A new random key.
  ReleaseSigner();
  // The key of a PKCS#8 PEM file, such as the build's dev key, which the
  // dev launcher trusts.
  explicit ReleaseSigner(const std::string& pemPath);

  release::PublicKey Public() const;
  // The base64 signature of message.
  std::string Sign(std::string_view message) const;
  // The signature file for the exact manifest bytes.
  std::string SignManifest(std::string_view manifest, std::string_view keyid = "test") const;
  // A File record of content, with size, digest and signature filled in.
  release::File SignFile(std::string_view name, std::string_view os, std::string_view arch, std::string_view url,
                         std::string_view content) const;

 private:
  crypto::Ed25519Seed seed_{};  // the Ed25519 private key
};

// One file of a release to publish.
struct ReleaseContent {
  std::string name;
  std::string os;
  std::string arch;
  std::string content;
};

// What a path should do instead of being served normally.
struct ReleaseFault {
  int status = 0;            // answer with this status instead (and a short text)
  int64_t truncateAt = -1;   // announce the whole length, send this many bytes, close
  bool hold = false;         // send the head, then hold the body until the client leaves
  int64_t extraBytes = 0;    // after the content, this many more bytes; no length announced
};

class ReleaseHost {
 public:
  // Serves root (created when missing) under basePath ("" or "/releases"),
  // on 127.0.0.1 at port (0: a free one).
  explicit ReleaseHost(std::string root, std::string basePath = "", uint16_t port = 0);
  ~ReleaseHost();

  // "http://127.0.0.1:<port>" + basePath: the launcher's release host URL.
  std::string BaseURL() const;
  // BaseURL() + "/" + rel.
  std::string URL(std::string_view rel) const;
  const std::string& Root() const { return root_; }

  // Writes rel (a path below the root) with data, making its folders.
  void Put(std::string_view rel, std::string_view data) const;

  // Publishes a signed release of folder (a channel or product) with the
  // given channel field: each file at "<folder>/<version>/<name>" with a
  // matching record, then the manifest and its signature. Returns the manifest.
  release::Manifest Publish(const ReleaseSigner& signer, std::string_view folder, std::string_view channel,
                            std::string_view version, const std::vector<ReleaseContent>& files) const;
  // Writes m as "<folder>/manifest.json" with a valid signature file.
  void PutManifest(const ReleaseSigner& signer, std::string_view folder, const release::Manifest& m) const;

  // Makes rel misbehave from now on; ClearFaults restores normal service.
  void SetFault(std::string_view rel, ReleaseFault fault);
  void ClearFaults();

  // Paths of the requests made so far (relative to basePath, without the leading "/").
  std::vector<std::string> Paths() const;
  std::vector<HttpRequest> Requests() const;

 private:
  HttpResponse Serve(const HttpRequest& req);

  std::string root_;
  std::string base_;
  mutable std::mutex mu_;
  std::map<std::string, ReleaseFault> faults_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace fakes
