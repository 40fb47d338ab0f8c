/*
 * Runs a program through fork and execve with its standard output and error merged into one pipe,
 * whose bytes the Child methods collect in out_. WaitForLine and Wait both pull more bytes through
 * ReadMore, so text read while waiting for one line stays available to Output and to later
 * searches. Wait reaps the process once the pipe closes. The destructor kills and reaps a child
 * that was never waited for.
 */
#include "tests/e2e/child.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string_view>

extern char** environ;

namespace e2e {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  // A variable given here replaces the inherited one of the same name
  // ("DISPLAY=" takes the display away).
  auto named = [&](std::string_view var) {
    // The name is taken with its '=', so a given "PATH=" replaces PATH but leaves "PATHEXT=..."
    // alone.
    std::string prefix(var.substr(0, var.find('=') + 1));
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    if (!named(*e)) envs.emplace_back(*e);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    // Signal masks survive fork and execve, so the child starts with no signal blocked, whatever
    // this thread blocks.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(p[1]);
  // The write end is closed in this process, so reads see end of file once the child and anything
  // it started close theirs.
  fd_ = p[0];
}

Child::~Child() {
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (fd_ >= 0) ::close(fd_);
}

bool Child::ReadMore() {
  char buf[4096];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  out_.append(buf, static_cast<size_t>(n));
  return true;
}

bool Child::WaitForLine(const std::string& text) {
  for (;;) {
    size_t nl;
    // scanned_ marks the first byte not yet checked, so each complete line is tested once and a
    // partial last line waits for its newline.
    while ((nl = out_.find('\n', scanned_)) != std::string::npos) {
      if (out_.substr(scanned_, nl - scanned_).find(text) != std::string::npos) {
        scanned_ = nl + 1;
        return true;
      }
      scanned_ = nl + 1;
    }
    if (!ReadMore()) return false;
  }
}

void Child::Signal(int sig) { ::kill(pid_, sig); }

int Child::Wait() {
  if (status_ >= 0) return status_;
  // The pipe is drained before waitpid, so a child blocked writing to a full pipe can still exit.
  while (ReadMore()) {
  }
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // A child killed by SIGKILL gives 128 + 9 = 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

int RunToEnd(const std::vector<std::string>& argv, std::string* output, const std::vector<std::string>& env) {
  Child c(argv, env);
  int st = c.Wait();
  if (output) *output = c.Output();
  return st;
}

std::vector<std::string> LogLines(const std::string& output) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    std::string line = output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    lines.push_back(std::regex_replace(line, prefix, ""));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace e2e
