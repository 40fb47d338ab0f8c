/*
 * Error values whose state lives in one shared, immutable Rep holding the message, the wrapped
 * cause and an optional typed detail; an empty Error has no Rep and means success. Copies share
 * the Rep, so Is() can find a sentinel by pointer identity, walking the cause chain one level at a
 * time. The errno helpers build Go-style texts and keep the number as an ErrnoDetail, which
 * ErrnoOf and IsNotExist find again through As<T>.
 */
#include "base/error.h"

#include <cerrno>
#include <system_error>

namespace base {

struct Error::Rep {
  std::string message;
  Error cause;
  std::shared_ptr<const ErrorDetail> detail;
};

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), Error(), nullptr})) {}

Error::Error(std::string message, Error cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause), nullptr})) {}

Error::Error(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause), std::move(detail)})) {}

// A success has no Rep, so a function-local static empty string is returned to keep the reference
// valid after the call.
const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

const ErrorDetail* Error::detail() const { return rep_ ? rep_->detail.get() : nullptr; }

Error Sentinel(std::string message) { return Error(std::move(message)); }

// Wrap(ErrThing, "b") gives "b: pkg: thing", with ErrThing kept as the cause.
Error Wrap(const Error& cause, std::string_view prefix) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause);
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err, since the loop below never visits an empty error.
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e.same(target)) return true;
  }
  return false;
}

std::string ErrnoText(int err) {
  // The C library's text (strerror), safe from several threads.
  std::string text = std::generic_category().message(err);
  // Only an ASCII capital is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(err);
  return Error(std::move(msg), Error(), std::make_shared<const ErrnoDetail>(err));
}

Error SysError(std::string_view op, int err) {
  std::string msg(op);
  msg += ": ";
  msg += ErrnoText(err);
  return Error(std::move(msg), Error(), std::make_shared<const ErrnoDetail>(err));
}

int ErrnoOf(const Error& err) {
  const ErrnoDetail* d = As<ErrnoDetail>(err);
  return d ? d->err : 0;
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

}  // namespace base
