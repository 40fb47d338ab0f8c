// The agent on Windows: started with CreateProcessW into a job object of its
// own, so that stopping it (or dropping its handle) ends everything it has
// started too.
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <string_view>
#include <charconv>
#include <mutex>
#include <thread>
#include <utility>

#include "launcher/proc/proc.h"
#include "launcher/proc/internal.h"
#include "base/win.h"
#include "launcher/datadir/datadir.h"
#include "base/strings.h"

namespace proc {
namespace {

using base::win::Widen;

using handle = base::win::UniqueHandle;

class process final : public update::Process {
 public:
  process(handle proc, handle job) : proc_(std::move(proc)), job_(std::move(job)) {
    waiter_ = std::jthread([this] { wait(); });
  }

  // An agent is never left running behind its handle, nor anything it started:
  // closing the job ends them all.
  ~process() override {
    Stop();
    waiter_.join();
  }

  base::Event Done() override { return done_; }

  base::Error Stop() override {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
    if (done_.IsSet()) return {};
    // The whole job: the agent and whatever it has started. The process
    // handle stays open until the waiter is done, so its id can't be reused.
    if (!::TerminateJobObject(job_.get(), 1)) return base::win::SysError("TerminateJobObject", ::GetLastError());
    return {};
  }

 private:
  void wait() {
    ::WaitForSingleObject(proc_.get(), INFINITE);
    done_.Set();
  }

  handle proc_;
  handle job_;
  base::Event done_;
  std::mutex mu_;
  bool stopped_ = false;  // under mu_: Stop acts once
  std::jthread waiter_;
};

// An inheritable copy of h (the child's standard handles must be inheritable);
// nullptr when h is not usable.
handle inheritable(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return handle();
  HANDLE out = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &out, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return handle();
  return handle(out);
}

base::Result<handle> openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(base::win::PathError("open", "NUL", ::GetLastError()));
  return handle(h);
}

// The program to run: the file behind the verified handle when there is one,
// so that what runs is the file that was checked (the handle denies writing
// and deleting it until the process exists).
std::wstring imagePath(const std::string& path, int fd) {
  if (fd < 0) return Widen(path);
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return Widen(path);
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= buf.size()) return Widen(path);
  buf.resize(n);
  return buf;
}

base::Result<std::unique_ptr<update::Process>> start(const std::vector<std::string>& args, const std::string& dir,
                                                      const std::string& path, int fd) {
  if (!dir.empty()) {
    DWORD attrs = ::GetFileAttributesW(Widen(dir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return base::Fail(base::win::PathError("chdir", dir, ::GetLastError()));
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::Fail(base::win::PathError("chdir", dir, ERROR_DIRECTORY));
  }

  // No standard input; the launcher's own standard output and error, or
  // nothing when it has none (under the service manager).
  auto nulIn = openNul(GENERIC_READ);
  if (!nulIn) return base::Fail(nulIn.error());
  handle out = inheritable(::GetStdHandle(STD_OUTPUT_HANDLE));
  handle err = inheritable(::GetStdHandle(STD_ERROR_HANDLE));
  handle nulOut;
  if (!out.valid() || !err.valid()) {
    auto n = openNul(GENERIC_WRITE);
    if (!n) return base::Fail(n.error());
    nulOut = std::move(*n);
  }
  HANDLE stdIn = nulIn->get();
  HANDLE stdOut = out.valid() ? out.get() : nulOut.get();
  HANDLE stdErr = err.valid() ? err.get() : nulOut.get();

  // Only these three handles pass to the agent, whatever else the launcher
  // holds open as inheritable.
  std::vector<HANDLE> inherit = {stdIn};
  for (HANDLE h : {stdOut, stdErr})
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    return base::Fail(base::win::SysError("InitializeProcThreadAttributeList", ::GetLastError()));
  struct attrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~attrGuard() { ::DeleteProcThreadAttributeList(a); }
  } guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr))
    return base::Fail(base::win::SysError("UpdateProcThreadAttribute", ::GetLastError()));

  handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return base::Fail(base::win::SysError("CreateJobObject", ::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return base::Fail(base::win::SysError("SetInformationJobObject", ::GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdIn;
  si.StartupInfo.hStdOutput = stdOut;
  si.StartupInfo.hStdError = stdErr;
  si.lpAttributeList = attrs;

  std::wstring image = imagePath(path, fd);
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmd = base::win::CommandLine(argv);
  std::wstring wdir = Widen(dir);
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  if (!::CreateProcessW(image.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        dir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi))
    return base::Fail(base::win::PathError("fork/exec", path, ::GetLastError()));
  handle proc(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), proc.get())) {
    DWORD code = ::GetLastError();
    ::TerminateProcess(proc.get(), 1);
    return base::Fail(base::win::SysError("AssignProcessToJobObject", code));
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD code = ::GetLastError();
    ::TerminateJobObject(job.get(), 1);
    return base::Fail(base::win::SysError("ResumeThread", code));
  }
  return std::make_unique<process>(std::move(proc), std::move(job));
}

}  // namespace

// The job object ends the agent and its children with the launcher however
// the launcher ends (its handles close with it), so nothing is noted: the
// record is Linux's.
update::StartFunc Starter(std::vector<std::string> args, std::string dir, std::string /*record*/) {
  return [args = std::move(args), dir = std::move(dir)](const std::string& path, int fd) {
    return start(args, dir, path, fd);
  };
}

// ---- the data folder's claim ------------------------------------------------------------

// The lock file held open for writing with others allowed only to read: a
// second launcher can't open it for writing until this process has ended,
// however it ends.
struct Claim::held {
  handle file;
};

Claim::Claim() = default;
Claim::Claim(Claim&&) noexcept = default;
Claim& Claim::operator=(Claim&&) noexcept = default;
Claim::~Claim() = default;

base::Result<Claim> ClaimDataDir(const std::string& dataDir) {
  const std::string path = datadir::Path(dataDir, datadir::kLauncherLock);
  const std::wstring wpath = Widen(path);
  handle file(::CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    DWORD code = ::GetLastError();
    if (code != ERROR_SHARING_VIOLATION) return base::Fail(base::win::PathError("open", path, code));
    // The holder wrote its id into the file, which is never removed.
    handle other(::CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    char buf[32];
    DWORD n = 0;
    if (!other.valid() || !::ReadFile(other.get(), buf, sizeof buf, &n, nullptr)) n = 0;
    return base::Fail(claimedError(dataDir, std::string_view(buf, n)));
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return base::Fail(base::Error(path + " is not a regular file"));
  std::string own = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  if (!::SetEndOfFile(file.get()) || !::WriteFile(file.get(), own.data(), static_cast<DWORD>(own.size()), &written,
                                                  nullptr) ||
      written != own.size())
    return base::Fail(base::win::PathError("write", path, ::GetLastError()));
  Claim c;
  c.held_ = std::make_unique<Claim::held>();
  c.held_->file = std::move(file);
  return c;
}

}  // namespace proc
