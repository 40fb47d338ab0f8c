// Errors as values.
//
// An Error is empty on success. A failed operation returns an Error with a
// message and, when it wraps another error, that cause. Fixed error values
// (sentinels such as ErrNoSecret) are made once with Sentinel() and compared
// by identity through any depth of wrapping with Is(). Nothing throws across
// a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// Optional typed payload of an error (a status code, an errno, ...), found
// again with As<T>() through any wrapping.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // Success.
  Error() = default;
  // A new error with the given full message.
  explicit Error(std::string message);
  // A new error with the given full message that keeps `cause` for Is/As.
  // The message usually ends with ": " + cause.message(), as the callers build it.
  Error(std::string message, Error cause);
  // Same, with a typed detail attached.
  Error(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail);

  // true when this is an error (Go style: `if (err) return err;`).
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; empty on success.
  const std::string& message() const;
  // The wrapped cause; empty when there is none.
  Error cause() const;
  const ErrorDetail* detail() const;

  // Identity comparison (the same error value, not an equal text).
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// A fixed error value; compare with Is().
Error Sentinel(std::string message);

// "prefix: cause" keeping the cause.
Error Wrap(const Error& cause, std::string_view prefix);

// true when err or any error it wraps is the same value as target.
bool Is(const Error& err, const Error& target);

// The first detail of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (auto* d = dynamic_cast<const T*>(e.detail())) return d;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// ---- operating-system errors ----------------------------------------------------

// The errno of a failed system call, kept as the detail of an Error.
struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int e) : err(e) {}
  int err;
};

// The system's text of an errno in lower case first letter ("no such file or directory").
std::string ErrnoText(int err);

// "op path: text", with the errno kept: the form of a failed file operation.
Error PathError(std::string_view op, std::string_view path, int err);
// "op: text", with the errno kept.
Error SysError(std::string_view op, int err);

// The errno kept in err's chain, or 0.
int ErrnoOf(const Error& err);
// true when the failure was a missing file or folder.
bool IsNotExist(const Error& err);

}  // namespace base
