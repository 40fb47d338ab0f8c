// A service host for the tests: the real service framework around a stand-in
// program that writes "start" and "stop" to the file named by its first
// argument when the framework calls Start and Stop. Its log lines reach the
// same file as "event <type>: <line>" wherever the framework sends them to
// the event log. With "fail" as its third argument, Start fails and the host
// ends with that error as its fatal line, as the launcher does. Started by
// the service manager (Wine's in the test run), or from a console.
#include <cstdio>
#include <string>

#include "base/log.h"
#include "launcher/main/program.h"
#include "launcher/main/service.h"

namespace launcher {
namespace {
std::string marks;
bool failStart = false;

void mark(const std::string& what) {
  if (FILE* f = std::fopen(marks.c_str(), "ab")) {
    std::fputs(what.c_str(), f);
    std::fputs("\n", f);
    std::fclose(f);
  }
}
}  // namespace

program::program() = default;
program::~program() = default;

base::Error program::Start() {
  base::Log("starting");
  if (failStart) return base::Error("refusing to run: the host was told to fail");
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
  launcher::failStart = argc > 3 && std::string(argv[3]) == "fail";
  launcher::ServiceConfig cfg;
  cfg.name = argv[2];
  launcher::ServicePlatform pl = launcher::DefaultServicePlatform();
  pl.reportEvent = [](std::string_view line, bool fatal) {
    launcher::mark(std::string("event ") + (fatal ? "error" : "information") + ": " + std::string(line));
  };
  std::unique_ptr<launcher::Service> svc = launcher::NewService(cfg, pl);
  launcher::program p;
  if (base::Error err = svc->Run(p)) base::Fatal(err.message());
  return 0;
}
