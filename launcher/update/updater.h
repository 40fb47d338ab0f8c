// The agent updater: keeps the monitoring agent on disk.
//
// It asks the release host whether its channel has a newer signed release,
// downloads and verifies the agent file, swaps it into place keeping the
// previous version for rollback, rolls back on demand, and verifies the
// installed agent again before every start, keeping it open so that the
// bytes verified are the bytes started. It also fetches single verified files
// of other products from the same host. It decides nothing about when to act:
// the supervisor drives it.
//
// Folders under Dir (names from datadir.h):
//   current/    the installed agent and its install record "release.json"
//   previous/   the version before current: the rollback target
//   failed/     the last version rolled back; it is not offered again
//   refused.json  the last release file that failed its checks after download;
//               the same file is not downloaded again (see Check)
//   discarded/  current while it is thrown away after failing verification
//   staging/<version>/  a downloaded version until it is installed
//   staging/files/      files fetched for other products
//
// Release host layout (all GET, no extra headers):
//   BaseURL/<channel>/manifest.json and BaseURL/<channel>/manifest.json.sig
//   BaseURL/<product>/manifest.json(.sig) for another product (channel "stable")
//   every file at its manifest URL, which must lie under BaseURL + "/".
//
// Nothing is logged here: every error goes back to the caller, and the
// folders are the whole state. The one thing kept in memory is the last full
// check of the installed agent, so that the update check and the install need
// not hash it again while it is provably the same file (see verify); the
// check before every start is always a full one. One task uses an Updater at
// a time; Channel may be changed between operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "launcher/update/files.h"
#include "shared/release/release.h"

namespace update {

// "update: already up to date": there is nothing to install. Test with base::Is.
extern const base::Error ErrUpToDate;

// Limits of what is read from the release host.
inline constexpr size_t kManifestLimit = 1 << 20;   // a longer body is cut (its signature then fails)
inline constexpr size_t kSignatureLimit = 4096;     // likewise
inline constexpr base::Duration kManifestTimeout = std::chrono::seconds(30);  // per manifest or signature request
inline constexpr int64_t kMaxFileSize = 200LL << 20;  // accepted file sizes: 1 ... 200 MiB
// Free space a download must leave on the data folder's volume: room for the
// release records and for what the agent itself still writes there.
inline constexpr uint64_t kSpareRoom = 32ULL << 20;

// The prefix of the agent's file name in a release.
inline constexpr std::string_view kAgentPrefix = "halvora-agent";

// The install record "release.json" beside an installed or staged agent. It is
// written only once the file has been verified, and carries what is needed to
// check the executable again without the manifest.
//
// Fresh marks a version that has not yet run through a whole crash window: a
// new download carries it, and it stays on disk until the version has shown
// that it keeps running (ConfirmCurrent), so the rollback guard outlives a
// restart of the launcher. Readers that don't know the member ignore it.
struct installEntry {
  std::string Version;
  release::File File;
  bool Fresh = false;

  static auto JsonFields() {
    namespace j = base::json;
    return std::make_tuple(j::Field("version", &installEntry::Version), j::Field("file", &installEntry::File),
                           j::Field("fresh", &installEntry::Fresh, j::OmitEmpty));
  }
};

// The installed agent after a successful check: its path and its executable,
// open read-only. Start the agent from File (fexecve/execveat), not from Path,
// so that a file swapped in after the check is never run. File is opened with
// close-on-exec; a starter that runs it as a "#!" script must keep it open
// across the exec in the child. Release (or destruction) closes it: call it
// once the agent process exists.
struct Prepared {
  std::string Path;
  base::UniqueFd File;
  bool Fresh = false;  // installed and not yet confirmed: a quick death rolls it back

  void Release() { File.reset(); }
};

// An offered release: the verified manifest and its agent file for this system.
struct Offer {
  release::Manifest Manifest;
  release::File File;
};

class Updater {
 public:
  std::string BaseURL;                  // release host, without a trailing "/"
  std::string Channel;                  // "stable" or "beta"
  std::vector<release::PublicKey> Keys;  // trusted release keys; may be empty
  std::string Dir;                      // "agent" in the data folder
  std::string GOOS;                     // system whose files are chosen and installs accepted
  std::string GOARCH;                   // processor, likewise
  // Client for every request; unset: netutil::UpdaterClient() (10 minutes, redirect check).
  std::shared_ptr<base::http::Client> HTTP;
  // Time source of the per-request manifest limit, and the wall clock a
  // file's times are compared with before its check is kept; unset:
  // base::SystemClock().
  std::shared_ptr<base::Clock> Clock;
  // Reads an installed agent to its end and checks it against its record:
  // the costly part of a check.
  std::function<base::Error(const std::vector<release::PublicKey>&, const release::Reader&, const release::File&)>
      VerifyBytes = release::VerifyReader;

  // "current/<agent file>": the path the agent is started from.
  std::string AgentPath() const;

  // The version of the verified installed agent; "0.0.0" when there is none
  // or it fails verification. The bytes are not read again while the file
  // and its record are provably those of the last full check.
  std::string CurrentVersion() const;

  // Verifies "current" in full and returns the agent, kept open (and so
  // fixed) until the caller releases it after starting it. Errors as verify
  // below.
  base::Result<Prepared> Prepare() const;

  // The newest release of Channel when it is newer than the installed one,
  // has not failed before, and has an agent file for GOOS/GOARCH under BaseURL
  // of an acceptable size that is not the file last refused by Download.
  // ErrUpToDate when there is nothing to install (also when there are no keys). Other errors: the URL rule, transport errors,
  // "update: GET %s: HTTP %d", manifest verification errors, "update:
  // manifest is for channel %q, not %q", ForPrefix errors, "update: file URL
  // %q is not under %s", "update: file size %d out of range".
  base::Result<Offer> Check(const base::Context& ctx) const;

  // Downloads the agent file of manifest m into "staging/<version>" and
  // verifies it; returns the staged executable's path, its record marked
  // fresh. On a failed copy or check the staged folder is removed; a file that
  // arrived whole and failed its checks is remembered as refused, so that
  // Check does not offer it again. A file that would leave less than
  // kSpareRoom free on the volume is not fetched at all ("not enough free
  // space for ..."), and not remembered: the next check tries again.
  base::Result<std::string> Download(const base::Context& ctx, const release::Manifest& m,
                                     const release::File& file) const;

  // Moves the staged version folder holding staged (a path from Download) to
  // "current"; a verified current version becomes "previous" (verified as
  // CurrentVersion does).
  base::Error Install(const std::string& staged) const;

  // Puts "previous" back in place of "current" and keeps the version taken
  // out in "failed"; returns that version's text. Fails with "update: no
  // verified previous version to roll back to: ..." and changes nothing when
  // there is no verified previous version.
  base::Result<std::string> Rollback() const;

  // Throws away "current" (it failed verification) and puts "previous" in its place.
  base::Error DiscardCurrent() const;

  // Clears the fresh mark of "current": the version has proved itself and is
  // no longer rolled back for a quick death. No mark, or nothing installed,
  // is no error.
  base::Error ConfirmCurrent() const;

  // The version in "failed"; empty when there is none.
  std::string FailedVersion() const;

  // Forgets the refused file, so that Check offers it again.
  base::Error ForgetRefused() const;

  // Fetches the one file for GOOS/GOARCH whose name begins with prefix from
  // product's release (product "": the agent's channel) into
  // "staging/files", verified; returns its path. No version rules apply;
  // the free-space rule of Download does.
  base::Result<std::string> FetchFile(const base::Context& ctx, std::string_view product,
                                      std::string_view prefix) const;

  // ---- internals, open to tests -------------------------------------------------

  std::string current() const;
  std::string previous() const;
  std::string staging() const;

  struct Verified {
    base::UniqueFd File;  // the executable, open and verified
    installEntry Entry;
  };
  // Checks the version in folder against its install record and the keys,
  // reading the whole file. With reuse, a kept full check of the same file
  // stands in for the reading (see verifyKept).
  base::Result<Verified> verify(const std::string& folder, bool reuse = false) const;
  // Moves "current" to dest and "previous" to "current"; dest "discarded" is then removed.
  base::Error restorePrevious(const std::string& dest) const;
  // The version of folder's install record without any check; "unknown" when none.
  std::string unverifiedVersion(const std::string& folder) const;
  // GET url under a 30-second limit; at most limit bytes of a 200 response's body.
  base::Result<std::string> get(const base::Context& ctx, const std::string& url, size_t limit) const;
  // GET file.URL into path (at most Size + 1 bytes), then VerifyFile.
  base::Error download(const base::Context& ctx, const std::string& path, const release::File& file) const;
  // Opens path read-only for checking and starting: a regular file of at most
  // kMaxFileSize bytes ("open <path>: <reason>", "open <path>: not a regular
  // file", "open <path>: file too large").
  static base::Result<base::UniqueFd> openLocked(const std::string& path);

 private:
  std::shared_ptr<base::http::Client> client() const;
  base::Clock& clock() const;
  base::Result<release::Manifest> fetchManifest(const base::Context& ctx, const std::string& folder) const;
  // Whether file of version is the one Download last refused.
  bool refused(const std::string& version, const release::File& file) const;
  std::string refusedRecord() const;
  base::Result<Verified> verifyFolder(const std::string& folder, bool reuse) const;

  // The last full check that passed: the file's identity, its install
  // record's bytes and the keys it passed with; shared by copies of the
  // Updater, as it holds for whoever finds the same file. Only a file whose times lie
  // more than kSettled before the check is kept, so that a write in the
  // same tick of the file system's clock can't hide behind equal times.
  struct verifyKept {
    std::mutex mu;
    bool valid = false;
    fileIdentity id;
    std::string record;
    std::vector<release::PublicKey> keys;
  };
  static constexpr base::Duration kSettled = std::chrono::seconds(2);
  std::shared_ptr<verifyKept> kept_ = std::make_shared<verifyKept>();
};

}  // namespace update
