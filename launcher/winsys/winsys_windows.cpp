/*
 * Implements the shared Windows helpers: UTF-8 and UTF-16 conversion through the Win32 code-page
 * calls, Error values that carry a Windows code with a matching errno, argument quoting, and the
 * running executable's path. ErrorText supplies the text for the three Error builders, which all
 * go through withCode, so each of their Errors holds a CodeDetail that CodeOf later finds again.
 * CommandLine builds on QuoteArg.
 */
#include <windows.h>

#include <cerrno>

#include "launcher/winsys/winsys.h"

namespace winsys {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Two calls: the first, with no buffer, returns how many UTF-16 units are needed, and the second
  // fills a string of exactly that size. Empty input returns before either call.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // Same two-call pattern as Wide: size first, then fill.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Language 0 lets the system choose its own language for the text.
  if (n == 0) {
    // Not every system has the English texts.
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  // When neither lookup finds a text, the number itself is shown, for example "Windows error
  // 123456".
  if (n == 0 || !buf) return "Windows error " + std::to_string(code);
  std::wstring text(buf, n);
  ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return Narrow(text);
}

namespace {

// Only these codes get an errno; any other code gives 0, so base's errno checks such as
// base::IsNotExist don't hold for it.
int errnoFor(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    default:
      return 0;
  }
}

// The Error has no cause of its own; the code and its errno ride along as the detail.
base::Error withCode(std::string message, unsigned long code) {
  return base::Error(std::move(message), base::Error(), std::make_shared<const CodeDetail>(code, errnoFor(code)));
}

}  // namespace

base::Error CodeError(unsigned long code) { return withCode(ErrorText(code), code); }

base::Error SysError(std::string_view op, unsigned long code) {
  return withCode(std::string(op) + ": " + ErrorText(code), code);
}

base::Error PathError(std::string_view op, std::string_view path, unsigned long code) {
  return withCode(std::string(op) + " " + std::string(path) + ": " + ErrorText(code), code);
}

unsigned long CodeOf(const base::Error& err) {
  const CodeDetail* d = base::As<CodeDetail>(err);
  return d ? d->code : 0;
}

std::string QuoteArg(std::string_view arg) {
  // Fast path: a non-empty argument without blank, tab, newline, vertical tab or quote is returned
  // unquoted.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Backslashes are only counted here, because how many to write depends on the character that
  // follows them.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Example: a\"b gives one pending backslash at the quote, so three are written and then the
    // quote: "a\\\"b".
    if (c == '"') {
      // Backslashes before a quote are escapes: double them, then escape the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      // Backslashes not followed by a quote are literal and written once each.
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Before the closing quote, too.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string CommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program path is put between quotes without QuoteArg's escaping.
  std::string line = "\"" + std::string(program) + "\"";
  for (const std::string& a : args) line += " " + QuoteArg(a);
  return line;
}

std::string SelfExe() {
  // GetModuleFileNameW returns the buffer size when the path was cut off, so the buffer doubles
  // until the returned length is smaller.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A failed call gives an empty string, not an Error.
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace winsys
