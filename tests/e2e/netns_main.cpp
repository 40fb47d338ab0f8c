// main() of the whole-binary tests that run launchers: the test binary moves
// itself into a network namespace of its own first, so that the page's fixed
// port never collides with anything on the machine and no traffic leaves it.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s\n", std::strerror(errno));
    return 1;
  }
  // The new namespace has only a loopback link, and it is down.
  if (std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "ip link set lo up failed\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
