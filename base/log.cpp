/*
 * Sends each log line, under one mutex, to the first place set: a test sink, a LogOutput from the
 * service host, or standard error with the time prefix. The sink and output are function-local
 * statics, created on first use and replaced under the same mutex that writes take.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

LogOutput& Output() {
  static LogOutput out;
  return out;
}

void write(std::string_view line, bool fatal) {
  std::lock_guard lock(LogMutex());
  // The test sink takes priority over the LogOutput; neither receives the prefix.
  if (Sink()) {
    Sink()(line);
    return;
  }
  if (Output()) {
    Output()(line, fatal);
    return;
  }
  std::string out = LogPrefix();
  out += line;
  // Adds a newline only when the line lacks one.
  if (out.empty() || out.back() != '\n') out += '\n';
  // One write per line so that lines of concurrent tasks never interleave.
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // On an error the rest of the line is dropped.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  // The 20-character prefix plus its terminator fits in buf.
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Log(std::string_view line) { write(line, false); }

void Fatal(std::string_view line) {
  write(line, true);
  // _Exit skips atexit handlers and static destructors.
  std::_Exit(1);
}

void SetLogOutput(LogOutput out) {
  std::lock_guard lock(LogMutex());
  Output() = std::move(out);
}

void SetLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace base
