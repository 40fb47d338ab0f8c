#include "tests/windows/wine.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "tests/e2e/child.h"

extern char** environ;

namespace wine {
namespace {

// Runs argv with env added, all output to /dev/null; its exit status.
int Quiet(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

Prefix::Prefix(std::string wine64, std::string wineserver)
    : wine64_(std::move(wine64)), wineserver_(std::move(wineserver)), path_(dir_.Join("prefix")) {
  if (int st = Quiet({wine64_, "wineboot", "--init"}, Env()); st != 0) {
    error_ = "wineboot --init: exit status " + std::to_string(st);
    return;
  }
  // The first boot goes on in the background; once it has settled, a server
  // that stays until the end, and Wine's services started by a program whose
  // output goes nowhere (every later program would hand them its own pipes).
  Quiet({wineserver_, "-w"}, Env());
  if (int st = Quiet({wineserver_, "-p"}, Env()); st != 0) {
    error_ = "wineserver -p: exit status " + std::to_string(st);
    return;
  }
  if (int st = Quiet({wine64_, "cmd", "/c", "exit"}, Env()); st != 0)
    error_ = "cmd /c exit: exit status " + std::to_string(st);
}

Prefix::~Prefix() { Quiet({wineserver_, "-k"}, Env()); }

std::vector<std::string> Prefix::Env() const {
  // No Mono or Gecko installers: console programs need neither.
  return {"WINEPREFIX=" + path_, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
}

int Prefix::Run(const std::vector<std::string>& argv, std::string* output) const {
  std::vector<std::string> cmd = {wine64_};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return e2e::RunToEnd(cmd, output, Env());
}

std::string Prefix::UnixPath(std::string_view windowsPath) const {
  std::string p(windowsPath);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.size() >= 2 && p[1] == ':') {
    char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
    std::string rest = p.substr(2);
    if (drive == 'z') return rest.empty() ? "/" : rest;
    return path_ + "/drive_" + drive + rest;
  }
  return p;
}

std::string WindowsPath(std::string_view unixPath) {
  std::string p = "Z:" + std::string(unixPath);
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

}  // namespace wine
