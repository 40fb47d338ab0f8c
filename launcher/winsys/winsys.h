// What the Windows backends of the launcher share: text conversion between
// UTF-8 and the system's UTF-16, system error values, and command lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace winsys {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// A Windows error code, kept as the detail of an Error. The errno base's
// helpers look at is filled in for the codes they know (a missing file or
// folder is ENOENT, so base::IsNotExist holds for it).
struct CodeDetail : base::ErrnoDetail {
  CodeDetail(unsigned long code, int err) : base::ErrnoDetail(err), code(code) {}
  unsigned long code;
};

// The system's text for a code ("Access is denied."), without the line break.
std::string ErrorText(unsigned long code);
// The text of code as an Error keeping the code.
base::Error CodeError(unsigned long code);
// "op: text", keeping the code.
base::Error SysError(std::string_view op, unsigned long code);
// "op path: text", keeping the code.
base::Error PathError(std::string_view op, std::string_view path, unsigned long code);
// The code kept in err's chain, or 0.
unsigned long CodeOf(const base::Error& err);

// One argument quoted so that CommandLineToArgvW (and the C runtime's own
// parser) read it back unchanged: left alone when it has no blank, tab, line
// break or quote and isn't empty; otherwise in quotes, with each quote
// escaped and the backslashes before a quote or the closing quote doubled.
std::string QuoteArg(std::string_view arg);
// A command line: the program's path in quotes (the first word is read
// without backslash escapes, and a path has no quotes), then each argument
// quoted by QuoteArg.
std::string CommandLine(std::string_view program, const std::vector<std::string>& args);

// The running executable's full path.
std::string SelfExe();

}  // namespace winsys
