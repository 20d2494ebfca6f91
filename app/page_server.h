#pragma once

// The page server process that sharing launches, watched while it lives: the
// app learns when it ends, whatever the cause, and whether it listens on the
// port it was given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/event_loop.h"
#include "app/page_server_checks.h"

namespace pelvar::app {

// How the watch sees whether a process listens on a port: the system's view
// (page_server_checks.h) in the app, a test's own elsewhere.
struct ListenChecks {
  // True when process `pid` listens on `port`.
  std::function<bool(std::int64_t pid, std::uint16_t port)> listens;
  // True when another socket, not the process's, listens on `port` too.
  std::function<bool(std::int64_t pid, std::uint16_t port)> others_listen;

  static ListenChecks System();
};

class PageServer {
 public:
  // How long a launched page server may take to listen on its port before it
  // counts as failed. It takes milliseconds; the rest is for a busy machine.
  static constexpr std::chrono::milliseconds kListenDeadline{15000};
  // How often a launched page server is looked at until it listens.
  static constexpr std::chrono::milliseconds kListenCheckInterval{50};

  // Told when the page server does not serve and is gone: it ended, failed
  // to start or did not listen in time. `why` tells it in a sentence, with
  // the server's own message when it wrote one. Told from inside the loop's
  // callbacks of the process or the timer, once per launch.
  using FailedListener = std::function<void(const std::string& why)>;

  // For the page server's executable `executable` (a full path), launched
  // and watched through `loop`, which outlives this object.
  PageServer(EventLoop& loop, std::string executable, FailedListener on_failed,
             std::chrono::milliseconds listen_deadline = kListenDeadline, ListenChecks checks = ListenChecks::System());
  ~PageServer();  // ends a page server still running, as End does
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Launches the page server (no arguments, the app's working folder, stdin
  // and stdout on the null device, stderr kept for the report; on Linux a
  // session of its own so a terminal's Ctrl+C does not reach it) and watches
  // it from then on: the failure is told when it ends, or when it has not
  // listened on `port` within the deadline. Ends a page server this object
  // launched before.
  void Launch(std::uint16_t port);
  // True from Launch until the page server has ended, failed or been ended.
  bool running() const { return process_ != nullptr; }
  // True once the page server has been seen listening on its port.
  bool listening() const { return listening_; }
  // The process id of the running page server; 0 when none runs.
  std::int64_t pid() const;
  // Ends the page server without a report: asked to end, then killed when it
  // is still there after KillTask's grace; returns once it is gone.
  void End();

 private:
  void KeepOutput(std::string_view piece);
  // Serving once it has been seen listening on its port.
  PageServerStage Stage() const { return listening_ ? PageServerStage::kServing : PageServerStage::kStarting; }
  void CheckListening();
  // Ends the page server and reports `why`.
  void Fail(const std::string& why);

  EventLoop& loop_;
  std::string executable_;
  FailedListener on_failed_;
  std::chrono::milliseconds listen_deadline_;
  ListenChecks checks_;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<Timer> listen_check_;
  std::uint16_t port_ = 0;
  bool listening_ = false;
  std::chrono::steady_clock::time_point launched_at_;
  std::string output_;  // the start of what it wrote on stderr
};

}  // namespace pelvar::app
