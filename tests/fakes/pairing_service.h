// A stand-in for the backend's pairing service, on 127.0.0.1.
//
// It answers the two edge functions as the backend does, at
// "/functions/v1/pair-start" and "/functions/v1/pair-poll": a code with a
// poll token, an expiry time and a poll interval; then "pending" until the
// code is used (Use), "paired" with the login once, and 410 with "used" or
// "expired" afterwards. Every call must carry the project's key in "apikey"
// and as "Authorization: Bearer <key>", else it gets 401. Tests can put canned
// answers in front of the normal ones (Script) and read back every call.
//
// Under "/_fake/" it has a small control surface for scripts (the demo):
//   POST /_fake/use[?code=C]   mark C (default: the newest code) used; an
//                              optional JSON body holds the login's fields and
//                              "tunnel_auth_key", else the default login is used
//   GET  /_fake/code           the newest code as text (404 when none)
//   POST /_fake/script?fn=F&status=N[&times=K]   the next K calls of F answer N
//                              with the request's body
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "shared/creds/creds.h"

namespace fakes {

class HttpServer;

// A canned answer.
struct PairingReply {
  int status = 200;
  std::string body;  // sent as application/json, whatever it holds
};

// One call of pair-start or pair-poll as the service saw it.
struct PairingCall {
  std::string function;       // "pair-start" or "pair-poll"
  std::string method;         // the HTTP method
  std::string apikey;         // the "apikey" header
  std::string authorization;  // the "Authorization" header
  std::string contentType;    // the "Content-Type" header
  std::string body;           // the request body as sent
  std::string pollToken;      // pair-poll: the token asked about
  base::Time at;              // the service's clock when the call arrived
  int status = 0;             // what it answered
};

class PairingService {
 public:
  // Serves on 127.0.0.1 at port (0: a free one). anonKey is the key every call
  // must carry. Throws std::runtime_error when it can't listen.
  explicit PairingService(std::string anonKey, uint16_t port = 0);
  ~PairingService();
  PairingService(const PairingService&) = delete;
  PairingService& operator=(const PairingService&) = delete;

  // The project URL to give the launcher: "http://127.0.0.1:<port>".
  std::string URL() const;
  uint16_t port() const;

  // For codes handed out from now on: how long they live (default 10
  // minutes), and the "poll_interval_s" sent (default 3; negative: the member
  // is left out).
  void SetLifetime(base::Duration d);
  void SetPollInterval(int64_t seconds);
  // The service's clock, for expiry times and the "Date" header of every
  // reply (default: the real time).
  void SetClock(std::function<base::Time()> now);
  // Whether replies carry a "Date" header (default: yes).
  void SetDateHeader(bool on);
  // The login that /_fake/use hands out when its body is empty.
  void SetDefaultLogin(creds::Device login, std::string tunnelKey);

  // Marks code used: its next poll answers "paired" with login's fields and
  // tunnelKey, each member present only when not empty. False when the
  // service never handed out that code.
  bool Use(std::string_view code, const creds::Device& login, std::string tunnelKey = "");

  // The next `times` calls of function fn ("pair-start" or "pair-poll") get
  // reply instead of the normal answer (after the key check).
  void Script(std::string_view fn, PairingReply reply, int times = 1);

  // Holds back the answers to pair-poll: each poll is decided when it
  // arrives (a used code's login is handed out then, as the service does), but
  // its answer goes out only once ReleasePolls is called. The destructor
  // releases them too.
  void HoldPolls();
  // Blocks until n polls are held back.
  void AwaitHeldPolls(size_t n);
  // Sends the held answers and stops holding.
  void ReleasePolls();

  // Codes handed out so far, oldest first.
  std::vector<std::string> Codes() const;
  // The poll token of a code handed out, or "".
  std::string TokenOf(std::string_view code) const;
  // Every pair-start and pair-poll call so far, in order of arrival.
  std::vector<PairingCall> Calls() const;
  // The calls of one function.
  std::vector<PairingCall> Calls(std::string_view fn) const;

  // A 410 reply whose status word is word.
  static PairingReply Gone(std::string_view word);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace fakes
