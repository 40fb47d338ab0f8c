#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "base/file.h"
#include "launcher/update/files.h"
#include "launcher/update/updater.h"

namespace update {

namespace {

base::Error renameError(const std::string& from, const std::string& to, int err) {
  return base::Error(fmt::format("rename {} {}: {}", from, to, base::ErrnoText(err)), base::Error(),
                     std::make_shared<const base::ErrnoDetail>(err));
}

}  // namespace

base::Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return renameError(from, to, errno);
  return {};
}

base::Result<base::UniqueFd> createFile(const std::string& path, mode_t mode) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  return fd;
}

base::Result<fileIdentity> identify(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  return fileIdentity{
      .Volume = static_cast<uint64_t>(st.st_dev),
      .Index = static_cast<uint64_t>(st.st_ino),
      .Size = static_cast<int64_t>(st.st_size),
      .Written = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
      .Changed = base::Time::Unix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec),
  };
}

base::Result<base::UniqueFd> Updater::openLocked(const std::string& path) {
  // Linux cannot deny other writers the way a sharing mode can. What matters
  // is that the bytes checked are the bytes run: the caller checks through
  // this descriptor and starts the agent from it, so a file renamed or
  // written into place afterwards is never the one executed. Only a regular
  // file within the size any release may have is hashed: a device or FIFO
  // put in its place would be read for ever.
  return base::OpenRegularFile(path, kMaxFileSize);
}

}  // namespace update
