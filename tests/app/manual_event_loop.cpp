/*
 * Provides a hand-driven event loop and fake processes for testing the core. Launch creates a
 * FakeProcess, keeps it in processes_ for the test, and gives the core a ManualChild that shares
 * it. Ending or dropping that child calls EndByCore, which silences all later callbacks. Each
 * timer registers in timers_ for as long as it lives, and Advance fires the due timers in time
 * order. Posted tasks are queued under a mutex and run only inside RunPosted.
 */
#include "tests/app/manual_event_loop.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace pelvar::test {

FakeProcess::FakeProcess(std::string executable, app::ChildProcessCallbacks callbacks, std::int64_t pid)
    : executable_(std::move(executable)), callbacks_(std::move(callbacks)), pid_(pid) {}

// Each callback is called from a copy: it may let the core's process object go.
void FakeProcess::WriteError(std::string_view piece) {
  if (!running_) return;
  if (auto told = callbacks_.error_output) told(piece);
}

void FakeProcess::Exit(const app::ProcessEnd& end) {
  if (!running_) return;
  // running_ is cleared before the callback, so a callback that drops the core's child leaves
  // ended_by_core_ false.
  running_ = false;
  if (auto told = callbacks_.ended) told(end);
}

void FakeProcess::FailToStart(const std::string& reason) {
  if (!running_) return;
  running_ = false;
  if (auto told = callbacks_.failed_to_start) told(reason);
}

void FakeProcess::EndByCore() {
  // The flag is set only if the process still ran, so ending it after its own exit does not count
  // as the core's doing.
  if (running_) ended_by_core_ = true;
  running_ = false;
  callbacks_ = {};  // no callback after End
}

namespace {

class ManualChild final : public app::ChildProcess {
 public:
  explicit ManualChild(std::shared_ptr<FakeProcess> process) : process_(std::move(process)) {}
  ~ManualChild() override { process_->EndByCore(); }
  // Once the process stops running, the pid reads as 0.
  std::int64_t pid() const override { return process_->running() ? process_->pid() : 0; }
  bool running() const override { return process_->running(); }
  // The grace and wait times are ignored: the fake ends at once.
  void End(std::chrono::milliseconds, std::chrono::milliseconds) override { process_->EndByCore(); }

 private:
  std::shared_ptr<FakeProcess> process_;
};

}  // namespace

class ManualEventLoop::ManualTimer final : public app::Timer {
 public:
  ManualTimer(ManualEventLoop& loop, std::function<void()> on_timeout, std::string name)
      : loop_(loop), on_timeout_(std::move(on_timeout)), name_(std::move(name)) {
    loop_.timers_.push_back(this);
  }
  ~ManualTimer() override { std::erase(loop_.timers_, this); }

  void Start(std::chrono::milliseconds interval) override {
    interval_ = interval;
    active_ = true;
    // The due time counts from the loop's current clock. Calling Start again, even from inside
    // Fire's callback, replaces the due time that Fire set.
    due_ = loop_.now_ + interval;
  }
  void Stop() override { active_ = false; }
  bool active() const override { return active_; }
  std::chrono::milliseconds interval() const override { return interval_; }

  const std::string& name() const { return name_; }
  std::chrono::steady_clock::time_point due() const { return due_; }
  // Runs the callback as the loop does when its time has come.
  void Fire() {
    // An interval of 0 still moves the clock, so that Advance ends.
    due_ += std::max(interval_, std::chrono::milliseconds(1));
    if (auto callback = on_timeout_) callback();
  }

 private:
  ManualEventLoop& loop_;
  std::function<void()> on_timeout_;
  std::string name_;
  std::chrono::milliseconds interval_{0};
  bool active_ = false;
  std::chrono::steady_clock::time_point due_;
};

ManualEventLoop::ManualEventLoop() = default;
ManualEventLoop::~ManualEventLoop() = default;

std::unique_ptr<app::Timer> ManualEventLoop::NewTimer(std::function<void()> on_timeout, std::string name) {
  return std::make_unique<ManualTimer>(*this, std::move(on_timeout), std::move(name));
}

void ManualEventLoop::Post(std::function<void()> task) {
  const std::lock_guard lock(posted_mutex_);
  posted_.push_back(std::move(task));
}

std::unique_ptr<app::ChildProcess> ManualEventLoop::Launch(const std::string& executable,
                                                           app::ChildProcessCallbacks callbacks) {
  // Pids start at 4000 and rise by one per launch: the first launch gets 4000, the second 4001.
  auto process = std::make_shared<FakeProcess>(executable, std::move(callbacks), next_pid_++);
  processes_.push_back(process);
  return std::make_unique<ManualChild>(std::move(process));
}

int ManualEventLoop::RunPosted() {
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      const std::lock_guard lock(posted_mutex_);
      // The lock is released before the task runs, so a task may Post again without deadlock. Its
      // new task runs in this same call.
      if (posted_.empty()) return ran;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    ++ran;
  }
}

void ManualEventLoop::Advance(std::chrono::milliseconds span) {
  const auto end = now_ + span;
  RunPosted();
  for (;;) {
    // Looked up afresh each time: a callback may start, stop or end timers.
    ManualTimer* next = nullptr;
    for (ManualTimer* timer : timers_) {
      // Ties go to the timer created first, because a later one must be strictly earlier to win.
      // For example, a 100ms timer started at 0 fires at 100 and 200 during Advance(250ms).
      if (timer->active() && timer->due() <= end && (next == nullptr || timer->due() < next->due())) next = timer;
    }
    if (next == nullptr) break;
    // The clock is set to the firing time first, so Now() inside the callback reads that time.
    now_ = next->due();
    next->Fire();
    RunPosted();
  }
  // The clock lands on the span's end even when the last firing came earlier, at 250 in the
  // example.
  now_ = end;
}

// Among live timers that share a name, the first one created is returned.
const app::Timer* ManualEventLoop::TimerNamed(const std::string& name) const {
  const auto found =
      std::find_if(timers_.begin(), timers_.end(), [&](const ManualTimer* timer) { return timer->name() == name; });
  return found == timers_.end() ? nullptr : *found;
}

}  // namespace pelvar::test
