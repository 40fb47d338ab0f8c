/*
 * Reads the dashboard's request files through the same size-bounded regular-file read, then
 * decodes each into a small struct. Read reports every failure as an error, while ReadRestart and
 * ReadRevoked turn every failure, and a zero time, into nullopt. Only Read validates the content,
 * and it returns the decoded request even when validation fails.
 */
#include "shared/updatereq/updatereq.h"

#include "base/file.h"
#include "base/strings.h"

namespace updatereq {
namespace {

// The files are a few dozen bytes; anything far bigger is not a request.
constexpr size_t kMaxFile = 1 << 20;

base::Error validate(const Request& r) {
  // The match is exact and case-sensitive, so "Beta" or an empty channel fails.
  if (r.Channel == "stable" || r.Channel == "beta") return {};
  return base::Error("updatereq: channel " + base::Quote(r.Channel) + " is not stable or beta");
}

struct restartFile {
  base::Time RestartRequestedAt;
  static auto JsonFields() {
    return std::make_tuple(base::json::Field("restart_requested_at", &restartFile::RestartRequestedAt));
  }
};

struct revokedFile {
  base::Time RevokedAt;
  std::string Reason;
  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("revoked_at", &revokedFile::RevokedAt), Field("reason", &revokedFile::Reason));
  }
};

}  // namespace

std::pair<Request, base::Error> Read(const std::string& path) {
  auto data = base::ReadRegularFile(path, kMaxFile);
  if (!data) return {Request{}, data.error()};
  auto req = base::json::Decode<Request>(*data);
  // Wrap puts "updatereq" in front of the message and keeps the decoder's error as the cause.
  if (!req) return {Request{}, base::Wrap(req.error(), "updatereq")};
  base::Error err = validate(*req);
  return {std::move(*req), std::move(err)};
}

std::optional<base::Time> ReadRestart(const std::string& path) {
  auto data = base::ReadRegularFile(path, kMaxFile);
  if (!data) return std::nullopt;
  auto f = base::json::Decode<restartFile>(*data);
  if (!f || f->RestartRequestedAt.IsZero()) return std::nullopt;
  return f->RestartRequestedAt;
}

std::optional<Revocation> ReadRevoked(const std::string& path) {
  auto data = base::ReadRegularFile(path, kMaxFile);
  if (!data) return std::nullopt;
  auto f = base::json::Decode<revokedFile>(*data);
  // A missing revoked_at leaves the zero time, so a file holding only a reason is not a
  // revocation.
  if (!f || f->RevokedAt.IsZero()) return std::nullopt;
  return Revocation{f->RevokedAt, std::move(f->Reason)};
}

}  // namespace updatereq
