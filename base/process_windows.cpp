#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/win.h"

namespace base {

using win::UniqueHandle;
using win::Widen;

namespace {

bool IsFile(const std::string& path) {
  DWORD a = ::GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The extensions an executable is found with: programs only. A batch file
// (".bat", ".cmd") runs through cmd.exe, which reads the command line by
// rules of its own, so an argument could change what runs: never a shell.
std::vector<std::string> Extensions() { return {".com", ".exe"}; }

// name as given when it has an executable's extension, else with each of them.
std::string FindExecutable(const std::string& name, const std::vector<std::string>& exts) {
  std::string lower = ToLower(name);
  for (const std::string& e : exts)
    if (HasSuffix(lower, e) && IsFile(name)) return name;
  for (const std::string& e : exts)
    if (IsFile(name + e)) return name + e;
  return "";
}

}  // namespace

std::string LookPath(const std::string& name) {
  std::vector<std::string> exts = Extensions();
  if (name.find_first_of("/\\:") != std::string::npos) return FindExecutable(name, exts);
  for (const std::string& dir : Split(Getenv("PATH"), ';')) {
    if (dir.empty()) continue;
    std::string found = FindExecutable(JoinPath(dir, name), exts);
    if (!found.empty()) return found;
  }
  return "";
}

namespace {

struct Pipe {
  UniqueHandle read, write;
};

// A pipe whose child end (read or write) is inheritable; ours is not.
Error MakePipe(Pipe& p, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return win::SysError("pipe", ::GetLastError());
  p.read.reset(r);
  p.write.reset(w);
  ::SetHandleInformation(childReads ? w : r, HANDLE_FLAG_INHERIT, 0);
  return {};
}

// The environment block of a "KEY=value" list.
std::wstring EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring out;
  for (const std::string& e : env) {
    out += Widen(e);
    out += L'\0';
  }
  out += L'\0';
  return out;
}

void Drain(HANDLE h, std::string& into, size_t max) {
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) return;
    size_t room = max > into.size() ? max - into.size() : 0;
    into.append(buf, std::min<size_t>(room, n));
  }
}

}  // namespace

Error RunCommand(const Context& ctx, const std::vector<std::string>& argv, const CommandOptions& opts,
                 CommandResult* result) {
  if (argv.empty()) return Error("exec: no command");
  if (ctx.Done()) return ctx.Err();
  std::string exe = LookPath(argv[0]);
  if (exe.empty()) return Error("exec: " + Quote(argv[0]) + ": executable file not found in %PATH%");

  Pipe in, out, err;
  for (auto [p, childReads] : {std::pair{&in, true}, {&out, false}, {&err, false}})
    if (Error e = MakePipe(*p, childReads)) return e;

  // The whole tree of the command lives in a job: closing it ends them all.
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return win::SysError("job object", ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return win::SysError("job object", ::GetLastError());

  // Only the three pipe ends are inherited, not whatever else is open.
  HANDLE inherit[3] = {in.read.get(), out.write.get(), err.write.get()};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return win::SysError("exec", ::GetLastError());
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attrGuard{attrs};
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.read.get();
  si.StartupInfo.hStdOutput = out.write.get();
  si.StartupInfo.hStdError = err.write.get();
  si.lpAttributeList = attrs;

  std::wstring wexe = Widen(exe);
  std::wstring cmdline = win::CommandLine(argv);
  std::wstring envBlock = EnvironmentBlock(opts.env);
  std::wstring dir = Widen(opts.dir);
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  if (!::CreateProcessW(wexe.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                        opts.env.empty() ? nullptr : envBlock.data(), opts.dir.empty() ? nullptr : dir.c_str(),
                        &si.StartupInfo, &pi)) {
    return Error("exec: " + Quote(argv[0]) + ": " + win::ErrorText(::GetLastError()));
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    return win::SysError("job object", e);
  }
  ::ResumeThread(thread.get());
  // Our copies of the child's ends go, so that the pipes end with the tree.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  CommandResult res;
  std::jthread outReader([&] { Drain(out.read.get(), res.out, opts.maxOutput); });
  std::jthread errReader([&] { Drain(err.read.get(), res.err, opts.maxOutput); });
  std::jthread writer([&, data = std::string_view(opts.stdinData)]() mutable {
    while (!data.empty()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
      if (!::WriteFile(in.write.get(), data.data(), chunk, &n, nullptr)) break;
      data.remove_prefix(n);
    }
    in.write.reset();
  });

  UniqueHandle stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  bool killed = false;
  {
    std::stop_callback onStop(ctx.Token(), [h = stopEvent.get()] { ::SetEvent(h); });
    HANDLE waits[2] = {process.get(), stopEvent.get()};
    DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    killed = w != WAIT_OBJECT_0;
  }
  // Whatever of the tree is still running ends now: on cancellation at
  // once, otherwise what the command left behind.
  ::TerminateJobObject(job.get(), 1);
  ::WaitForSingleObject(process.get(), INFINITE);
  writer.join();
  outReader.join();
  errReader.join();

  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  res.exitCode = static_cast<int>(code);
  if (result) *result = res;
  if (ctx.Done() && (killed || res.exitCode != 0)) return ctx.Err();
  if (res.exitCode != 0) return Error("exit status " + std::to_string(res.exitCode));
  return {};
}

}  // namespace base
