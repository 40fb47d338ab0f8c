/*
 * Gives each fuzz process one private scratch folder and writes whole files into it. The folder is
 * made on first use with mkdtemp under TMPDIR (or /tmp when that is unset or empty) and removed at
 * exit. Any failure aborts the process.
 */
#include "fuzz/fuzz.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"

namespace fuzz {

const std::string& Scratch() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/halvora-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      std::perror("fuzz: mkdtemp");
      std::abort();
    }
    // The atexit callback cannot capture anything, so the path is copied into a static it can
    // reach.
    static std::string keep = tmpl;
    std::atexit([] { (void)base::RemoveAll(keep); });
    return tmpl;
  }();
  return dir;
}

std::string WriteScratch(const std::string& name, std::string_view data) {
  std::string path = Scratch() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("fuzz: open");
    std::abort();
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) {
      std::perror("fuzz: write");
      std::abort();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return path;
}

}  // namespace fuzz
