// The agent supervisor: the one loop that owns the monitoring agent during a
// paired phase.
//
// It checks for an update at once and every 15 minutes, installs a verified
// update and restarts the agent on it, rolls back a new version that dies
// within a minute, restarts a crashed agent after a growing delay, and acts
// on the dashboard's update and restart requests that the watchers pass in.
// Every outcome is reported as one log line "update: <event> <detail>[: <error>]";
// nothing but the end of the context ends the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "launcher/update/process.h"
#include "launcher/update/updater.h"
#include "launcher/update/watch.h"

namespace update {

// Fixed times of the loop.
inline constexpr base::Duration kCheckPeriod = std::chrono::minutes(15);  // from the start of the previous check
inline constexpr base::Duration kCrashWindow = std::chrono::seconds(60);  // a fresh install dying sooner is rolled back
inline constexpr base::Duration kFirstRestartDelay = std::chrono::seconds(5);
inline constexpr base::Duration kMaxRestartDelay = std::chrono::seconds(300);
inline constexpr base::Duration kStableRun = std::chrono::seconds(600);  // a run this long resets the crash count

class Supervisor {
 public:
  // All release and folder work; the supervisor also switches its Channel.
  // Used by this supervisor's task only.
  update::Updater* Updater = nullptr;
  // Starts the agent (proc::AgentStarter in the service).
  StartFunc StartAgent;
  // Time source; unset: base::SystemClock().
  std::shared_ptr<base::Clock> Clock;
  // Dashboard update requests, each naming a channel.
  base::Chan<Request> Requests;
  // Dashboard restart requests.
  base::Chan<RestartSignal> Restarts;
  // Optional: called after an accepted channel change.
  std::function<void(const std::string& channel)> OnChannel;
  // Optional: called after each report has been logged.
  std::function<void(const std::string& event, const std::string& detail, const base::Error& err)> OnReport;

  // Runs until ctx ends, then stops the agent, waits until it has exited and
  // returns ctx's error.
  base::Error Run(const base::Context& ctx);

  // The delay before restarting an agent after `crashes` short runs in a
  // row: 5 s doubled each time, at most 300 s (5, 10, 20, ... 160, 300, 300).
  static base::Duration restartDelay(int crashes);

 private:
  struct loop;
  // One update attempt: check, download, stop, install, start.
  void tryUpdate(loop& l);
  // Logs the event and passes it to OnReport.
  void report(const std::string& event, const std::string& detail, const base::Error& err);
  // Verifies and starts the installed agent; on failure it stays stopped,
  // unless it is a fresh install, which is then rolled back.
  void startAgent(loop& l);
  // Rolls back and reports the outcome; false when it failed.
  bool rollBack(const std::string& why);
  // The running fresh install has proved itself: it is no longer rolled back.
  void confirm(loop& l);
  // Kills the running agent, if any, and waits until it has exited.
  void stopAgent(loop& l);
  base::Clock& clock();
};

}  // namespace update
