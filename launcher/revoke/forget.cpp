/*
 * Deletes each paired-state file in the data folder, going on past failures and gathering their
 * messages.
 */
#include "base/file.h"
#include "launcher/datadir/datadir.h"
#include "launcher/revoke/revoke.h"

namespace revocation {

base::Error Forget(const std::string& dir) {
  std::string joined;
  base::Error first;
  for (std::string_view name : datadir::kPairedState) {
    base::Error err = base::RemoveIfExists(datadir::Path(dir, name));
    if (!err) continue;
    // Only the first failure is passed along with the joined message; later ones just add lines.
    if (!first) first = err;
    if (!joined.empty()) joined += '\n';
    joined += err.message();
  }
  if (!first) return {};
  return base::Error(joined, first);
}

}  // namespace revocation
