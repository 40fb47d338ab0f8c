// Secrets kept in files that only this computer can decrypt and only root can
// open.
//
// A secret file is, in full:
//
//   offset 0   4 bytes   the ASCII magic "HVS1"
//   offset 4   32 bytes  SHA-256 of the protected block (offset 36 to the end)
//   offset 36  the rest  the protected block
//
// The digest tells a damaged file from a foreign one before any decryption is
// tried. The protected block is the platform's; on Linux see protect.h. Files
// are replaced atomically through a ".secret-*" temporary in the same folder
// that is locked down before its first byte is written, so a reader sees the
// old file or the new one, never a mix. The monitoring agent reads this same
// format.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace secretstore {

// Returned by Load when the file does not exist; test with base::Is, which
// also sees through wrapping. Text "secretstore: no saved secret".
extern const base::Error ErrNoSecret;

// One secret file. The bytes are the caller's business.
struct File {
  // Full path of the secret file.
  std::string Path;

  // Protects secret and replaces the file with it, creating missing folders.
  // Errors: "secretstore: protect: <cause>", "secretstore: restrict: <cause>",
  // or the system error of the folder, temporary, write, flush, close or
  // rename, unchanged. On failure the previous file is left as it was and no
  // temporary remains.
  base::Error Save(std::string_view secret) const;

  // The secret saved in the file. Errors: ErrNoSecret when there is no file;
  // "secretstore: not a Halvora secret file" (shorter than 36 bytes or
  // another magic); "secretstore: secret file is corrupt" (digest mismatch);
  // "secretstore: unprotect: <cause>" (for example a file from another
  // computer); any other read failure unchanged. Only a regular file of at
  // most 1 MiB is read, never waited on: a link, FIFO, device or folder is
  // "open %s: not a regular file", a bigger file "open %s: file too large".
  base::Result<std::string> Load() const;

  // Removes the file; a missing file is no error.
  base::Error Delete() const;
};

// Where a platform protects secrets with a key of this computer (Linux), the
// path of that key, for every File of the process. The default is the build
// setting halvora::settings::kHostKeyPath; tests point it at their own.
void SetHostKeyPath(std::string path);
std::string HostKeyPath();

}  // namespace secretstore
