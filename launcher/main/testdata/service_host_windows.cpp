// A service host for the tests: the real service framework around a stand-in
// program that writes "start" and "stop" to the file named by its first
// argument when the framework calls Start and Stop. Started by the service
// manager (Wine's in the test run), or from a console.
#include <cstdio>
#include <string>

#include "launcher/main/program.h"
#include "launcher/main/service.h"

namespace launcher {
namespace {
std::string marks;

void mark(const char* what) {
  if (FILE* f = std::fopen(marks.c_str(), "ab")) {
    std::fputs(what, f);
    std::fputs("\n", f);
    std::fclose(f);
  }
}
}  // namespace

program::program() = default;
program::~program() = default;

base::Error program::Start() {
  mark("start");
  return {};
}
base::Error program::Stop() {
  mark("stop");
  return {};
}

}  // namespace launcher

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  launcher::marks = argv[1];
  launcher::ServiceConfig cfg;
  cfg.name = argv[2];
  std::unique_ptr<launcher::Service> svc = launcher::NewService(cfg, launcher::DefaultServicePlatform());
  launcher::program p;
  base::Error err = svc->Run(p);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
