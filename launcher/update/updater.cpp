#include "launcher/update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/core.h>

#include "base/strings.h"
#include "base/url.h"
#include "launcher/datadir/datadir.h"
#include "launcher/update/files.h"
#include "shared/netutil/netutil.h"

namespace update {

const base::Error ErrUpToDate = base::Sentinel("update: already up to date");

namespace {

// Ends a download's body once Size + 1 bytes are on disk; not an error itself.
const base::Error errEnough = base::Sentinel("update: enough bytes read");

base::Error httpStatusError(const std::string& url, int status) {
  return base::Error(fmt::format("update: GET {}: HTTP {}", base::RedactURL(url), status));
}

bool sizeInRange(int64_t size) { return size >= 1 && size <= kMaxFileSize; }

// Versions are the same when they parse to the same one ("v1.1.0" is "1.1.0").
bool sameVersion(std::string_view a, std::string_view b) {
  auto va = release::ParseVersion(a);
  auto vb = release::ParseVersion(b);
  return va && vb && va->Compare(*vb) == 0;
}

bool sameFile(const release::File& a, const release::File& b) {
  return a.Name == b.Name && a.OS == b.OS && a.Arch == b.Arch && a.URL == b.URL && a.Size == b.Size &&
         base::ToLower(a.SHA256) == base::ToLower(b.SHA256) && a.Sig == b.Sig;
}

// Writes all of data to fd.
base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string mib(uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

// Refuses a download that the volume holding dir can't take with kSpareRoom
// left over, before a byte is fetched. A volume that can't tell its free
// space doesn't stop it: the write would still fail cleanly.
base::Error checkRoom(const std::string& dir, const release::File& file) {
  std::error_code ec;
  std::filesystem::space_info info = std::filesystem::space(dir, ec);
  if (ec) return {};
  const uint64_t size = static_cast<uint64_t>(file.Size);
  if (info.available >= size + kSpareRoom) return {};
  return base::Error(fmt::format("not enough free space for {} ({} and {} to spare; {} free on the data folder's volume)",
                                 file.Name, mib(size), mib(kSpareRoom), mib(info.available)));
}

// What one file download did: the error, and whether the target file was
// created (so that there is something to clean up).
struct Fetched {
  base::Error err;
  bool created = false;
};

}  // namespace

// ---- paths ------------------------------------------------------------------------

std::string Updater::current() const { return base::JoinPath(Dir, datadir::kCurrent); }
std::string Updater::previous() const { return base::JoinPath(Dir, datadir::kPrevious); }
std::string Updater::staging() const { return base::JoinPath(Dir, datadir::kStaging); }
std::string Updater::AgentPath() const { return base::JoinPath(current(), datadir::AgentFileName()); }
std::string Updater::refusedRecord() const { return base::JoinPath(Dir, datadir::kRefusedRecord); }

std::shared_ptr<base::http::Client> Updater::client() const { return HTTP ? HTTP : netutil::UpdaterClient(); }

base::Clock& Updater::clock() const {
  if (Clock) return *Clock;
  static std::shared_ptr<base::Clock> sys = base::SystemClock();
  return *sys;
}

// ---- the installed versions ----------------------------------------------------------

base::Result<Updater::Verified> Updater::verify(const std::string& folder, bool reuse) const {
  auto v = verifyFolder(folder, reuse);
  if (!v) {
    // A failed check leaves nothing to lean on.
    std::lock_guard lock(kept_->mu);
    kept_->valid = false;
  }
  return v;
}

base::Result<Updater::Verified> Updater::verifyFolder(const std::string& folder, bool reuse) const {
  if (Keys.empty()) return base::Fail(base::Error("update: no release key compiled in, so no agent can be verified"));

  auto raw = base::ReadRegularFile(base::JoinPath(folder, datadir::kReleaseRecord), kManifestLimit);
  if (!raw) {
    return base::Fail(
        base::Error(fmt::format("update: {} has no signed release entry: {}", folder, raw.error().message()), raw.error()));
  }
  Verified v;
  if (base::Error err = base::json::DecodeInto(*raw, v.Entry))
    return base::Fail(base::Error(
        fmt::format("update: {}: {}", base::JoinPath(folder, datadir::kReleaseRecord), err.message()), err));

  const release::File& f = v.Entry.File;
  if (f.OS != GOOS || f.Arch != GOARCH)
    return base::Fail(base::Error(fmt::format("update: installed agent is for {}/{}", f.OS, f.Arch)));
  if (auto ver = release::ParseVersion(v.Entry.Version); !ver) return base::Fail(ver.error());

  std::string exe = base::JoinPath(folder, datadir::AgentFileName());
  auto fd = openLocked(exe);
  if (!fd) return base::Fail(fd.error());
  // Without an identity nothing is kept, and the file is read as always.
  auto id = identify(fd->get(), exe);
  {
    std::lock_guard lock(kept_->mu);
    if (reuse && id && kept_->valid && kept_->id == *id && kept_->record == *raw && kept_->keys == Keys) {
      v.File = std::move(*fd);
      return v;
    }
    kept_->valid = false;  // whatever follows, the old result no longer stands
  }
  const base::Time started = clock().Now();
  if (base::Error err = VerifyBytes(Keys, release::FdReader(fd->get(), exe), f)) return base::Fail(err);
  if (id && id->Written.Before(started.Add(-kSettled)) && id->Changed.Before(started.Add(-kSettled))) {
    std::lock_guard lock(kept_->mu);
    kept_->valid = true;
    kept_->id = *id;
    kept_->record = std::move(*raw);
    kept_->keys = Keys;
  }
  v.File = std::move(*fd);
  return v;
}

std::string Updater::CurrentVersion() const {
  auto v = verify(current(), /*reuse=*/true);
  if (!v) return "0.0.0";
  return v->Entry.Version;
}

base::Result<Prepared> Updater::Prepare() const {
  auto v = verify(current());
  if (!v) return base::Fail(v.error());
  return Prepared{AgentPath(), std::move(v->File), v->Entry.Fresh};
}

std::string Updater::unverifiedVersion(const std::string& folder) const {
  auto raw = base::ReadRegularFile(base::JoinPath(folder, datadir::kReleaseRecord), kManifestLimit);
  if (!raw) return "unknown";
  installEntry e;
  if (base::json::DecodeInto(*raw, e) || e.Version.empty()) return "unknown";
  return e.Version;
}

std::string Updater::FailedVersion() const {
  std::string failed = base::JoinPath(Dir, datadir::kFailed);
  struct stat st;
  if (::stat(base::JoinPath(failed, datadir::kReleaseRecord).c_str(), &st) != 0 && errno == ENOENT) return "";
  return unverifiedVersion(failed);
}

// ---- release host ---------------------------------------------------------------------

base::Result<std::string> Updater::get(const base::Context& ctx, const std::string& url, size_t limit) const {
  auto [rctx, cancel] = base::WithTimeout(ctx, kManifestTimeout, clock());
  base::http::Request req;
  req.url = url;
  base::http::BodyOptions body;
  body.maxBody = limit;
  auto resp = client()->Do(rctx, req, body);
  cancel();
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(httpStatusError(url, resp->status));
  return std::move(resp->body);
}

base::Result<release::Manifest> Updater::fetchManifest(const base::Context& ctx, const std::string& folder) const {
  std::string base = BaseURL + "/" + folder + "/manifest.json";
  auto manifest = get(ctx, base, kManifestLimit);
  if (!manifest) return base::Fail(manifest.error());
  auto sig = get(ctx, base + ".sig", kSignatureLimit);
  if (!sig) return base::Fail(sig.error());
  return release::VerifyManifest(Keys, *manifest, *sig);
}

base::Result<Offer> Updater::Check(const base::Context& ctx) const {
  // Without keys nothing can be verified; the paired phase has said so already.
  if (Keys.empty()) return base::Fail(ErrUpToDate);
  if (base::Error err = netutil::CheckURL(BaseURL)) return base::Fail(err);

  auto m = fetchManifest(ctx, Channel);
  if (!m) return base::Fail(m.error());
  if (m->Channel != Channel) {
    return base::Fail(base::Error(
        fmt::format("update: manifest is for channel {}, not {}", base::Quote(m->Channel), base::Quote(Channel))));
  }
  if (m->Accept(Channel, CurrentVersion())) return base::Fail(ErrUpToDate);
  // A version that was rolled back once is not offered again.
  if (sameVersion(m->Version, FailedVersion())) return base::Fail(ErrUpToDate);

  auto file = m->ForPrefix(GOOS, GOARCH, kAgentPrefix);
  if (!file) return base::Fail(file.error());
  // Nor is the very file that failed its checks last time: the host would
  // only serve the same bytes again. A new release, or this one signed anew,
  // is another file.
  if (refused(m->Version, *file)) return base::Fail(ErrUpToDate);
  if (!base::HasPrefix(file->URL, BaseURL + "/")) {
    return base::Fail(
        base::Error(fmt::format("update: file URL {} is not under {}", base::Quote(base::RedactURL(file->URL)),
                                base::RedactURL(BaseURL))));
  }
  if (!sizeInRange(file->Size)) return base::Fail(base::Error(fmt::format("update: file size {} out of range", file->Size)));
  return Offer{std::move(*m), std::move(*file)};
}

namespace {

// GETs file.URL and streams at most Size + 1 bytes of a 200 response's body
// into path (created or truncated), never holding the file in memory.
Fetched fetchTo(base::http::Client& client, const base::Context& ctx, const std::string& path,
                const release::File& file, mode_t mode) {
  Fetched out;
  base::UniqueFd fd;
  const uint64_t cap = static_cast<uint64_t>(std::max<int64_t>(file.Size, 0)) + 1;
  uint64_t copied = 0;
  base::Error copyErr;

  auto create = [&]() -> base::Error {
    auto created = createFile(path, mode);
    if (!created) return created.error();
    fd = std::move(*created);
    out.created = true;
    return {};
  };

  base::http::Request req;
  req.url = file.URL;
  base::http::BodyOptions body;
  body.sink = [&](const base::http::Response& head, std::string_view chunk) -> base::Error {
    if (head.status != 200) return httpStatusError(file.URL, head.status);
    if (!fd.valid()) {
      if (base::Error err = create()) return copyErr = err;
    }
    uint64_t room = cap - copied;
    bool full = chunk.size() >= room;
    if (full) chunk = chunk.substr(0, room);
    if (base::Error err = writeAll(fd.get(), chunk, path)) return copyErr = err;
    copied += chunk.size();
    return full ? errEnough : base::Error();
  };

  auto resp = client.Do(ctx, req, body);
  if (!resp && !resp.error().same(errEnough)) {
    out.err = resp.error();
  } else if (resp && resp->status != 200) {
    out.err = httpStatusError(file.URL, resp->status);
  } else if (!fd.valid()) {
    out.err = create();  // an empty body: the file is still made (and then fails its size check)
  }
  if (!out.err && copyErr) out.err = copyErr;

  if (fd.valid()) {
    int raw = fd.release();
    if (::close(raw) != 0 && !out.err) out.err = base::PathError("close", path, errno);
  }
  return out;
}

}  // namespace

base::Error Updater::download(const base::Context& ctx, const std::string& path, const release::File& file) const {
  Fetched f = fetchTo(*client(), ctx, path, file, 0644);
  if (f.err) return f.err;
  return release::VerifyFile(Keys, path, file);
}

base::Result<std::string> Updater::Download(const base::Context& ctx, const release::Manifest& m,
                                            const release::File& file) const {
  // The version names a folder; a parsed version can hold no "/" and never be "files".
  if (auto v = release::ParseVersion(m.Version); !v) return base::Fail(v.error());
  std::string dir = base::JoinPath(staging(), m.Version);
  if (base::Error err = base::RemoveAll(dir)) return base::Fail(err);
  if (base::Error err = base::MkdirAll(dir)) return base::Fail(err);

  if (base::Error err = checkRoom(dir, file)) {
    base::RemoveAll(dir);
    return base::Fail(err);
  }
  std::string exe = base::JoinPath(dir, datadir::AgentFileName());
  Fetched f = fetchTo(*client(), ctx, exe, file, 0755);
  if (f.err) {
    // A refused request leaves the folder empty; a broken copy is cleared away.
    if (f.created) base::RemoveAll(dir);
    return base::Fail(f.err);
  }
  if (base::Error err = release::VerifyFile(Keys, exe, file)) {
    base::RemoveAll(dir);
    // Only a file that arrived and failed is remembered; a broken transfer is tried again.
    base::WriteFileAtomic(refusedRecord(), base::json::Encode(installEntry{m.Version, file}), {.mode = 0644});
    return base::Fail(err);
  }
  installEntry entry{m.Version, file, /*Fresh=*/true};
  if (base::Error err =
          base::WriteFileAtomic(base::JoinPath(dir, datadir::kReleaseRecord), base::json::Encode(entry), {.mode = 0644}))
    return base::Fail(err);
  base::RemoveIfExists(refusedRecord());
  return exe;
}

// ---- folder moves ---------------------------------------------------------------------

base::Error Updater::Install(const std::string& staged) const {
  std::string from = base::DirName(staged);
  std::string cur = current();
  std::string prev = previous();

  if (auto v = verify(cur, /*reuse=*/true)) {
    v->File.reset();
    if (base::Error err = base::RemoveAll(prev)) return err;
    if (base::Error err = renamePath(cur, prev)) return err;
  } else {
    // An unverifiable current version is not worth keeping as a rollback target.
    if (base::Error err = base::RemoveAll(cur)) return err;
  }
  base::Error err = renamePath(from, cur);
  if (!err) return {};
  renamePath(prev, cur);
  return err;
}

base::Error Updater::restorePrevious(const std::string& dest) const {
  std::string cur = current();
  std::string prev = previous();
  auto v = verify(prev);
  if (!v) {
    return base::Error(fmt::format("update: no verified previous version to roll back to: {}", v.error().message()),
                       v.error());
  }
  v->File.reset();
  base::RemoveAll(dest);
  if (base::Error err = renamePath(cur, dest); err && !base::IsNotExist(err)) return err;
  if (base::Error err = renamePath(prev, cur)) {
    renamePath(dest, cur);
    return err;
  }
  if (base::BaseName(dest) == datadir::kDiscarded) base::RemoveAll(dest);
  // The version brought back is the one to fall back on, never rolled back
  // itself. Should the mark stay, a rollback from it finds no previous
  // version and only says so.
  ConfirmCurrent();
  return {};
}

base::Result<std::string> Updater::Rollback() const {
  std::string version = unverifiedVersion(current());
  if (base::Error err = restorePrevious(base::JoinPath(Dir, datadir::kFailed))) return base::Fail(err);
  return version;
}

base::Error Updater::DiscardCurrent() const { return restorePrevious(base::JoinPath(Dir, datadir::kDiscarded)); }

base::Error Updater::ConfirmCurrent() const {
  std::string path = base::JoinPath(current(), datadir::kReleaseRecord);
  auto raw = base::ReadRegularFile(path, kManifestLimit);
  if (!raw) return base::IsNotExist(raw.error()) ? base::Error() : raw.error();
  installEntry e;
  if (base::Error err = base::json::DecodeInto(*raw, e))
    return base::Error(fmt::format("update: {}: {}", path, err.message()), err);
  if (!e.Fresh) return {};
  e.Fresh = false;
  return base::WriteFileAtomic(path, base::json::Encode(e), {.mode = 0644});
}

bool Updater::refused(const std::string& version, const release::File& file) const {
  auto raw = base::ReadRegularFile(refusedRecord(), kManifestLimit);
  if (!raw) return false;
  installEntry e;
  if (base::json::DecodeInto(*raw, e)) return false;
  return sameVersion(version, e.Version) && sameFile(file, e.File);
}

base::Error Updater::ForgetRefused() const { return base::RemoveIfExists(refusedRecord()); }

// ---- files of other products -------------------------------------------------------------

base::Result<std::string> Updater::FetchFile(const base::Context& ctx, std::string_view product,
                                             std::string_view prefix) const {
  if (Keys.empty()) return base::Fail(base::Error("update: no release key compiled in, so nothing can be verified"));
  if (base::Error err = netutil::CheckURL(BaseURL)) return base::Fail(err);

  std::string folder = Channel;
  std::string channel = Channel;
  if (!product.empty()) {
    if (product.find_first_of("/\\.") != std::string_view::npos)
      return base::Fail(base::Error(fmt::format("update: bad product {}", base::Quote(product))));
    folder = std::string(product);
    channel = "stable";
  }

  auto m = fetchManifest(ctx, folder);
  if (!m) return base::Fail(m.error());
  if (m->Channel != channel) {
    return base::Fail(base::Error(
        fmt::format("update: manifest is for channel {}, not {}", base::Quote(m->Channel), base::Quote(channel))));
  }
  auto file = m->ForPrefix(GOOS, GOARCH, prefix);
  if (!file) return base::Fail(file.error());
  if (!base::HasPrefix(file->URL, BaseURL + "/") || !sizeInRange(file->Size))
    return base::Fail(base::Error(fmt::format("update: {}: bad URL or size", file->Name)));
  if (file->Name.find_first_of("/\\") != std::string::npos || file->Name.find("..") != std::string::npos)
    return base::Fail(base::Error(fmt::format("update: bad file name {}", base::Quote(file->Name))));

  std::string dir = base::JoinPath(staging(), datadir::kStagingFiles);
  if (base::Error err = base::MkdirAll(dir)) return base::Fail(err);
  if (base::Error err = checkRoom(dir, *file)) return base::Fail(err);
  std::string target = base::JoinPath(dir, file->Name);
  if (base::Error err = download(ctx, target, *file)) {
    ::unlink(target.c_str());
    return base::Fail(err);
  }
  return target;
}

}  // namespace update
