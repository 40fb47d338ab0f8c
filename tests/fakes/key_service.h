// A stand-in for the backend's tunnel key calls, on 127.0.0.1.
//
// It answers the password sign-in at "/auth/v1/token?grant_type=password"
// (the device login's email and password, as JSON; an access token back) and
// the database function at "/rest/v1/rpc/device_tunnel_key" (under
// "Authorization: Bearer <a token it handed out>"; {"auth_key": ...} back, or
// 404 while it has no key). Every call must carry the project's key in
// "apikey", else it gets 401. Tests can put canned answers in front of the
// normal ones (Script) and read back every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/creds/creds.h"

namespace fakes {

// A canned answer.
struct KeyReply {
  int status = 200;
  std::string body;  // sent as application/json, whatever it holds
};

// One call as the service saw it.
struct KeyCall {
  std::string function;       // "token" or "device_tunnel_key" ("" for any other path)
  std::string method;         // the HTTP method
  std::string target;         // path and query as sent
  std::string apikey;         // the "apikey" header
  std::string authorization;  // the "Authorization" header
  std::string contentType;    // the "Content-Type" header
  std::string body;           // the request body as sent
  int status = 0;             // what it answered
};

class KeyService {
 public:
  // Serves on 127.0.0.1 at port (0: a free one). Sign-ins must match
  // login's Email and Password and carry its AnonKey. Throws
  // std::runtime_error when it can't listen.
  explicit KeyService(creds::Device login, uint16_t port = 0);
  ~KeyService();
  KeyService(const KeyService&) = delete;
  KeyService& operator=(const KeyService&) = delete;

  // The project URL: "http://127.0.0.1:<port>".
  std::string URL() const;

  // The key that device_tunnel_key hands out from now on; empty: none (404).
  void SetKey(std::string key);
  // The next call of function ("token" or "device_tunnel_key") gets reply
  // instead of the normal answer; several queue up in order.
  void Script(std::string function, KeyReply reply);
  // Every call so far, in order.
  std::vector<KeyCall> Calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
