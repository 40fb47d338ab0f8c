// Things that can sit where a program expects a small regular file: a FIFO
// that no one writes, a device that never ends, a link, a socket, a folder,
// a file far too big. Readers of files that another program puts in place
// must refuse each of them at once. Which kinds exist is the platform's
// business (odd_files_linux.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct OddFile {
  std::string kind;  // "too big" for the oversized file
  // Makes the thing at path; false when this system doesn't let the test
  // make it (a device node needs root), and the case is then skipped.
  std::function<bool(const std::string& path)> make;
};

// The odd things of this platform; "too big" is a file of tooBig bytes that
// takes no disk space.
std::vector<OddFile> OddFiles(int64_t tooBig);

}  // namespace testsupport
