// halvora-fake-agent.exe: the stand-in for the monitoring agent on Windows.
//
// It takes the agent's command line and, steered by its environment:
//   HALVORA_FAKE_AGENT_LOG=<file>  appends one line per start:
//       pid <TAB> working folder <TAB> standard input ("nul" or "other")
//       <TAB> "leaked" when the handle named by HALVORA_FAKE_AGENT_PROBE is
//       open in this process, else "" <TAB> the arguments, tab-separated
//   HALVORA_FAKE_AGENT_EXIT=<n>    exits at once with status n
//   HALVORA_FAKE_AGENT_CHILD=1     starts a copy of itself (argument "child")
//                                  before running on
//   HALVORA_FAKE_AGENT_READY=<name>  the copy sets the named event once it
//                                  has logged its start
// A service passes it no environment of a test's, so LOG, EXIT and CHILD can
// also travel in the release file itself: text appended to the executable
// (Windows runs such a file as it is) after the last "HALVORA-FAKE-AGENT:",
// as "log=<file>;exit=<n>;child=1". The environment wins.
// Otherwise it runs until it is ended, ten minutes at the longest.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace {

std::string narrow(const std::wstring& w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// NUL is a character device that reads nothing and can't be written to the console.
std::string stdinKind() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!in || in == INVALID_HANDLE_VALUE) return "none";
  DWORD mode = 0;
  if (::GetFileType(in) == FILE_TYPE_CHAR && !::GetConsoleMode(in, &mode)) return "nul";
  return "other";
}

std::string probe() {
  const char* p = std::getenv("HALVORA_FAKE_AGENT_PROBE");
  if (!p || !*p) return "";
  HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(p, nullptr, 10)));
  DWORD flags = 0;
  return ::GetHandleInformation(h, &flags) ? "leaked" : "";
}

std::wstring selfPath() {
  std::wstring buf(32768, L'\0');
  buf.resize(::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return buf;
}

// The settings appended to this executable.
std::map<std::string, std::string> appended() {
  std::map<std::string, std::string> out;
  std::ifstream f(std::filesystem::path(selfPath()), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Spelled out at run time, so that this program's own bytes never hold it.
  std::string marker = "halvora-fake-agent:";
  std::transform(marker.begin(), marker.end(), marker.begin(), [](char c) { return std::toupper(c); });
  size_t at = bytes.rfind(marker);
  if (at == std::string::npos) return out;
  std::string text = bytes.substr(at + marker.size());
  text = text.substr(0, text.find_first_of("\r\n"));
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = std::min(text.find(';', pos), text.size());
    std::string item = text.substr(pos, end - pos);
    if (size_t eq = item.find('='); eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    pos = end + 1;
  }
  return out;
}

// HALVORA_FAKE_AGENT_<NAME> from the environment, else name from the appended
// settings; null when neither has it.
const char* setting(const char* name) {
  static const std::map<std::string, std::string> extra = appended();
  std::string var = "HALVORA_FAKE_AGENT_" + std::string(name);
  std::transform(var.begin(), var.end(), var.begin(), [](char c) { return std::toupper(c); });
  if (const char* v = std::getenv(var.c_str())) return v;
  auto it = extra.find(name);
  return it == extra.end() ? nullptr : it->second.c_str();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (const char* log = setting("log")) {
    wchar_t cwd[MAX_PATH];
    DWORD n = ::GetCurrentDirectoryW(MAX_PATH, cwd);
    std::string line = std::to_string(::GetCurrentProcessId()) + '\t' + narrow(std::wstring(cwd, n)) + '\t' +
                       stdinKind() + '\t' + probe();
    for (int i = 0; i < argc; ++i) line += "\t" + narrow(argv[i]);
    line += '\n';
    FILE* f = std::fopen(log, "ab");
    if (!f || std::fwrite(line.data(), 1, line.size(), f) != line.size()) return 125;
    std::fclose(f);
  }
  const char* ready = std::getenv("HALVORA_FAKE_AGENT_READY");
  if (argc > 1 && std::wstring(argv[1]) == L"child" && ready && *ready) {
    HANDLE ev = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    if (ev) ::SetEvent(ev);
  }
  if (const char* code = setting("exit"); code && *code) return std::atoi(code);

  const bool isChild = argc > 1 && std::wstring(argv[1]) == L"child";
  if (const char* child = setting("child"); child && *child && !isChild) {
    std::wstring self = selfPath();
    std::wstring cmd = L"\"" + self + L"\" child";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 124;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  std::puts("fake agent: running");
  std::fflush(stdout);
  ::Sleep(10 * 60 * 1000);
  return 0;
}
