// The real pairing page server with a scripted session, for the browser
// tests: the test moves the session between the states the page must show
// and reads what the page asked of it.
//
//   pairing_page_host [PORT]        (default: the pairing page's own port; 0 picks a free one)
//
// It prints "url http://127.0.0.1:PORT/" once it serves, then reads one
// command per line from standard input and answers each with "ok" (or
// "fail <reason>"):
//
//   starting | paired             publish that status
//   waiting CODE SECONDS          offer CODE, expiring SECONDS from the server's clock
//   error [TEXT]                  status "error" with TEXT (may be empty)
//   next CODE SECONDS             the code that a "New code" request brings
//   advance SECONDS               move the server's clock forward
//   launcher VERSION              the launcher version the machine reports
//   computer NAME                 the computer name the machine reports
//   stop | start                  close the server / serve anew on the same port
//
// Every "New code" request that reaches the session prints "event new-code".
// End of input shuts the server down and ends the program.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "base/time.h"
#include "launcher/pair/pair.h"
#include "launcher/pairui/pairui.h"

namespace {

std::mutex outMu;

void Say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::cout << line << std::endl;
}

// Time as the server sees it: starts at a fixed instant and moves only on "advance".
struct Clock {
  std::mutex mu;
  base::Time now = base::Time::Unix(1'767'225'600, 0);  // 2026-01-01T00:00:00Z
  base::Time Now() {
    std::lock_guard lock(mu);
    return now;
  }
  void Advance(int seconds) {
    std::lock_guard lock(mu);
    now = now.Add(std::chrono::seconds(seconds));
  }
};

// Publishes what the test says; a new-code request swaps in the prepared next code.
class ScriptedSession final : public pairui::Session {
 public:
  explicit ScriptedSession(Clock& clock) : clock_(clock) {}

  pair::State State() override {
    std::lock_guard lock(mu_);
    return state_;
  }

  void NewCode() override {
    {
      std::lock_guard lock(mu_);
      if (state_.Status == "waiting" && !next_.empty()) {
        state_ = {.Code = next_, .ExpiresAt = clock_.Now().Add(std::chrono::seconds(nextSeconds_)), .Status = "waiting"};
        next_.clear();
      }
    }
    Say("event new-code");
  }

  void Set(pair::State s) {
    std::lock_guard lock(mu_);
    state_ = std::move(s);
  }

  void SetNext(std::string code, int seconds) {
    std::lock_guard lock(mu_);
    next_ = std::move(code);
    nextSeconds_ = seconds;
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  pair::State state_;
  std::string next_;
  int nextSeconds_ = 0;
};

struct Machine {
  std::mutex mu;
  pair::Machine m;
  pair::Machine Get() {
    std::lock_guard lock(mu);
    return m;
  }
};

pair::Adapter Adapter(std::string name, std::string ip, int64_t vlan) {
  pair::Adapter a;
  a.Name = std::move(name);
  a.IP = std::move(ip);
  a.VLAN = vlan;
  a.Up = true;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : pairui::kPort;

  Clock clock;
  auto session = std::make_shared<ScriptedSession>(clock);
  Machine machine;
  machine.m.Hostname = "EDGE-PC-07";
  machine.m.OS = "linux";
  machine.m.LauncherVersion = "0.1.0-dev";
  machine.m.Adapters = {Adapter("Ethernet", "192.168.1.5/24", 0), Adapter("Ethernet 2", "10.0.20.7/24", 20)};

  std::unique_ptr<pairui::Server> server;
  auto start = [&]() -> base::Error {
    server = std::make_unique<pairui::Server>(
        session, [&] { return machine.Get(); }, [&] { return clock.Now(); });
    server->Port = port;
    if (auto err = server->Start()) return err;
    port = server->BoundPort();
    return {};
  };
  auto stop = [&] {
    if (server) server->Shutdown();
    server.reset();
  };

  if (auto err = start()) {
    std::fprintf(stderr, "pairing_page_host: %s\n", err.message().c_str());
    return 1;
  }
  Say("url http://127.0.0.1:" + std::to_string(port) + "/");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    std::getline(in >> std::ws, rest);
    std::istringstream args(rest);
    std::string reply = "ok";
    if (cmd == "starting" || cmd == "paired") {
      session->Set({.Status = cmd});
    } else if (cmd == "waiting" || cmd == "next") {
      std::string code;
      int seconds = -1;
      if (!(args >> code >> seconds)) {
        reply = "fail usage: " + cmd + " CODE SECONDS";
      } else if (cmd == "waiting") {
        session->Set({.Code = code, .ExpiresAt = clock.Now().Add(std::chrono::seconds(seconds)), .Status = "waiting"});
      } else {
        session->SetNext(code, seconds);
      }
    } else if (cmd == "error") {
      session->Set({.Status = "error", .Error = rest});
    } else if (cmd == "advance") {
      int seconds = 0;
      if (args >> seconds) clock.Advance(seconds);
      else reply = "fail usage: advance SECONDS";
    } else if (cmd == "launcher") {
      std::lock_guard lock(machine.mu);
      machine.m.LauncherVersion = rest;
    } else if (cmd == "computer") {
      std::lock_guard lock(machine.mu);
      machine.m.Hostname = rest;
    } else if (cmd == "stop") {
      stop();
    } else if (cmd == "start") {
      if (server) reply = "fail already serving";
      else if (auto err = start()) reply = "fail " + err.message();
    } else {
      reply = "fail unknown command: " + cmd;
    }
    Say(reply);
  }
  stop();
  return 0;
}
