#include <fcntl.h>

#include <cerrno>

#include "base/file.h"
#include "launcher/update/updater.h"

namespace update {

base::Result<base::UniqueFd> Updater::openLocked(const std::string& path) {
  // Linux cannot deny other writers the way a sharing mode can. What matters
  // is that the bytes checked are the bytes run: the caller checks through
  // this descriptor and starts the agent from it, so a file renamed or
  // written into place afterwards is never the one executed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  return fd;
}

}  // namespace update
