// halvora-fake-agent.exe: the stand-in for the monitoring agent on Windows.
//
// It takes the agent's command line and, steered by its environment:
//   HALVORA_FAKE_AGENT_LOG=<file>  appends one line per start:
//       pid <TAB> working folder <TAB> standard input ("nul" or "other")
//       <TAB> "leaked" when the handle named by HALVORA_FAKE_AGENT_PROBE is
//       open in this process, else "" <TAB> the arguments, tab-separated
//   HALVORA_FAKE_AGENT_EXIT=<n>    exits at once with status n
//   HALVORA_FAKE_AGENT_CHILD=1     starts a copy of itself (without this
//                                  variable) before running on
//   HALVORA_FAKE_AGENT_READY=<name>  the copy sets the named event once it
//                                  has logged its start
// Otherwise it runs until it is ended.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (const char* log = std::getenv("HALVORA_FAKE_AGENT_LOG")) {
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
  if (const char* code = std::getenv("HALVORA_FAKE_AGENT_EXIT")) return std::atoi(code);

  if (const char* child = std::getenv("HALVORA_FAKE_AGENT_CHILD"); child && *child) {
    ::SetEnvironmentVariableW(L"HALVORA_FAKE_AGENT_CHILD", nullptr);
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" child";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 124;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  std::puts("fake agent: running");
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}
