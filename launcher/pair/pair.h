// Pairing this PC with a production.
//
// The backend's pairing service has two calls: pair-start hands out a short
// code for a described machine, and pair-poll tells whether somebody has
// entered that code in the web application and, once they have, returns the
// device login. Client makes the two calls; Session keeps a code on offer
// until it is used, replaces codes that expire or that the user wants
// replaced, retries while the service can't be reached, stores the login, and
// publishes a State for the local page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/time.h"
#include "launcher/pair/state.h"
#include "shared/creds/creds.h"
#include "shared/proto/proto.h"

namespace pair {

// The code expired, or the service answered 404 or 410 for it: a new code is
// needed. Every GoneError matches it.
extern const base::Error ErrCodeGone;  // "pair: code no longer valid"
// pair-start answered 429.
extern const base::Error ErrTooManyCodes;  // "pair: too many pairing codes right now"

// Why a code is gone, kept as the detail of the error (base::As<GoneError>).
struct GoneError : base::ErrorDetail {
  explicit GoneError(std::string reason, bool unpolled = false) : Reason(std::move(reason)), Unpolled(unpolled) {}
  std::string Reason;  // "expired", "unknown", or the service's own word
  // The code ran out by the clock before it was ever polled: the service
  // handed out a code that was as good as gone.
  bool Unpolled = false;

  std::string Error() const;   // "pair: code " + Reason
  base::Error Unwrap() const;  // ErrCodeGone
};

// The error value of a gone code: GoneError's text, wrapping ErrCodeGone,
// carrying the GoneError as its detail.
base::Error Gone(std::string reason, bool unpolled = false);

// One adapter address as the pairing request carries it: the wire record with
// the wireless flag beside its fields.
struct Adapter : proto::Adapter {
  bool WiFi = false;

  static auto JsonFields() {
    return std::tuple_cat(proto::Adapter::JsonFields(), std::make_tuple(base::json::Field("wifi", &Adapter::WiFi)));
  }
};

// The machine description sent with pair-start (and shown on the page).
struct Machine {
  std::string Hostname;
  std::string OS;
  std::string LauncherVersion;
  std::vector<Adapter> Adapters;  // one record per address; written as [] when empty

  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("hostname", &Machine::Hostname), Field("os", &Machine::OS),
                           Field("launcher_version", &Machine::LauncherVersion),
                           Field("adapters", &Machine::Adapters));
  }
};

// A pairing code as pair-start hands it out.
struct Code {
  std::string Code;        // what the user types; may contain "-" separators
  std::string PollToken;   // names the code in pair-poll; never shown or logged
  // When the code stops being valid. The service's "expires_at" counts by the
  // service's clock; Start moves it onto this PC's clock (by the reply's
  // "Date"), so that a PC whose clock is off still sees the code's true
  // lifetime.
  base::Time ExpiresAt;
  int64_t PollInterval = 0;  // seconds between polls, as the service asks

  static auto JsonFields() {
    using base::json::Field;
    return std::make_tuple(Field("code", &pair::Code::Code), Field("poll_token", &pair::Code::PollToken),
                           Field("expires_at", &pair::Code::ExpiresAt),
                           Field("poll_interval_s", &pair::Code::PollInterval));
  }
};

// What a used code gives: the device login and the tunnel auth key (may be empty).
struct Login {
  creds::Device Device;
  std::string TunnelAuthKey;
};

// The client of the pairing service. It keeps no state of its own and may be
// shared between tasks.
struct Client {
  // The backend project URL; trailing "/" characters are ignored.
  std::string URL;
  // The project's public key, sent with every request.
  std::string AnonKey;
  // Unset: the process's shared pairing client (30 s for the whole exchange).
  std::shared_ptr<base::http::Client> HTTP;
  // Judges code expiry and times the waits between polls. Unset: the system clock.
  std::shared_ptr<base::Clock> Clock;

  // Asks for a new code for machine m. Errors: the URL check's or the HTTP
  // client's error unchanged; "pair: pair-start reply: <cause>" for a reply
  // that does not decode; ErrTooManyCodes for 429; "pair: pair-start: HTTP <n>"
  // for any other answer than 201 with a code and a token. A code without a
  // poll interval polls every 3 seconds. The code's expiry is given on this
  // client's clock: the service's "expires_at" less the reply's "Date" is the
  // lifetime left, counted from now; a reply without a (readable) "Date" has
  // its "expires_at" taken as it is.
  base::Result<pair::Code> Start(const base::Context& ctx, const Machine& m) const;

  // Polls until code c is used and returns the login, its backend URL being
  // this client's URL. Returns a Gone error when the code expires by the clock
  // or the service answers 404 or 410 with a JSON body; "pair: pair-poll: HTTP
  // <n>" for any other status but 200, 429 and 5xx;
  // "creds: incomplete device credentials" for an incomplete login; the
  // context's error when ctx ends. Failures to reach the service, undecodable
  // replies, 429 and 5xx are retried with the delay doubled each time (at most
  // 60 s); a plain "not yet" puts the delay back to the code's poll interval.
  //
  // When drop ends, Wait stops at the next pause between polls and returns
  // drop's error. A poll already under way is let finish (under the HTTP
  // client's own time limit), so a login that the service hands out in its
  // answer is still returned: the service hands it out only once.
  base::Result<Login> Wait(const base::Context& ctx, const pair::Code& c,
                           const base::Context& drop = base::Context()) const;

 private:
  struct Posted {
    int status = 0;  // 0 when no reply arrived
    base::Error err;
    std::string date;  // the reply's "Date" header, or ""
  };
  // POSTs the JSON text body to the edge function name and, for 200, 201 and
  // 410, hands the reply body (at most 64 KiB of it) to decode when set.
  Posted post(const base::Context& ctx, std::string_view name, const std::string& body,
              const std::function<base::Error(std::string_view)>& decode) const;
};

// One pairing of the PC: Run requests codes and keeps one on offer until it is
// used; State and NewCode may be called from any task at any time.
class Session {
 public:
  // Makes the calls; its clock also times the retries. Required.
  std::shared_ptr<pair::Client> Client;
  // The machine description, asked afresh for every code request.
  std::function<pair::Machine()> Machine;
  // Stores the device login. Required.
  std::function<base::Error(const creds::Device&)> Save;
  // Stores the tunnel auth key; may be unset.
  std::function<base::Error(const std::string&)> SaveTunnelKey;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Pairs once. Returns the stored login, or: the Save error (status
  // "error"), a wait failure other than a gone code (status "error" with its
  // text), or the context's error when ctx ends (the state left as it was).
  // A failing code request is retried after 1, 2, 4 ... 60 s, and so is a
  // code that was gone before its first poll. Not to be called by two tasks
  // at once.
  base::Result<creds::Device> Run(const base::Context& ctx);

  // A copy of the published state; empty status before Run has begun.
  pair::State State() const;

  // Asks for the code on offer to be dropped and a new one requested; a
  // request made while no code is on offer takes effect on the next one. At
  // most one request is kept. A poll of the dropped code that is under way
  // is answered first, and a login it brings is stored. Never blocks; no
  // effect before Run.
  void NewCode();

 private:
  friend struct SessionTestPeer;
  struct NewCodeRequest {};

  void set(pair::State s);

  mutable std::mutex mu_;  // guards state_ and newCode_
  pair::State state_;
  std::optional<base::Chan<NewCodeRequest>> newCode_;

  // Tests only: runs on Run's task once a code's wait task is under way and
  // before Run waits for it; settle() returns when the wait task has delivered.
  std::function<void(const std::function<void()>& settle)> offered_;
};

}  // namespace pair
