#include "app/windows/win32_event_loop.h"

#include <windows.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "app/kill_task.h"
#include "common/native_handles.h"
#include "common/system_reason.h"
#include "common/windows/wide_text.h"

namespace pelvar::app::windows {

namespace {

constexpr UINT kRunTasks = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"PelvarEventLoop";

// The exit code a child ended by End is given: 0, as KillTask gives it.
constexpr UINT kEndedExitCode = 0;

std::string LastErrorReason() { return SystemReason(static_cast<int>(::GetLastError())); }

struct TimerState {
  std::function<void()> on_timeout;
  UINT_PTR id = 0;  // 0 while stopped; a new one at every Start
  std::chrono::milliseconds interval{0};
};

}  // namespace

// Lives as long as the loop, or longer while a reader thread still holds it
// to post; `window` is null once the loop is gone, and posts are dropped.
struct Win32EventLoop::Shared {
  HWND window = nullptr;  // written on the window thread under `mutex`
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  // Window thread only.
  std::map<UINT_PTR, std::weak_ptr<TimerState>> timers;
  UINT_PTR next_timer_id = 0;

  void Post(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (window == nullptr) return;
    const bool was_empty = tasks.empty();
    tasks.push_back(std::move(task));
    // One message per batch: RunTasks takes the whole queue.
    if (was_empty) ::PostMessageW(window, kRunTasks, 0, 0);
  }

  void RunTasks() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(tasks);
    }
    for (auto& task : batch) task();
  }

  void OnTimer(UINT_PTR id) {
    const auto found = timers.find(id);
    const auto state = found != timers.end() ? found->second.lock() : nullptr;
    if (!state || state->id != id) {
      // A timer stopped or restarted since (its id is not reused).
      ::KillTimer(window, id);
      if (found != timers.end()) timers.erase(found);
      return;
    }
    // The callback may destroy its Timer: `state` keeps the function alive.
    state->on_timeout();
  }
};

namespace {

LRESULT CALLBACK LoopWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* shared = reinterpret_cast<Win32EventLoop::Shared*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (shared != nullptr) {
    if (message == WM_TIMER) {
      shared->OnTimer(wparam);
      return 0;
    }
    if (message == kRunTasks) {
      shared->RunTasks();
      return 0;
    }
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

class Win32Timer final : public Timer {
 public:
  Win32Timer(std::shared_ptr<Win32EventLoop::Shared> shared, std::function<void()> on_timeout)
      : shared_(std::move(shared)), state_(std::make_shared<TimerState>()) {
    state_->on_timeout = std::move(on_timeout);
  }
  ~Win32Timer() override { Stop(); }

  void Start(std::chrono::milliseconds interval) override {
    Stop();
    state_->interval = interval;
    state_->id = ++shared_->next_timer_id;
    // SetTimer's shortest interval is USER_TIMER_MINIMUM (10 ms): an
    // interval of 0 runs that often, whenever the thread has no other message.
    const auto ms = static_cast<UINT>(std::clamp<std::int64_t>(interval.count(), USER_TIMER_MINIMUM, 0x7FFFFFFF));
    if (::SetTimer(shared_->window, state_->id, ms, nullptr) == 0) {
      state_->id = 0;
      throw std::runtime_error("Cannot start a timer: " + LastErrorReason());
    }
    shared_->timers[state_->id] = state_;
  }

  void Stop() override {
    if (state_->id == 0) return;
    ::KillTimer(shared_->window, state_->id);
    shared_->timers.erase(state_->id);
    state_->id = 0;
  }

  bool active() const override { return state_->id != 0; }
  std::chrono::milliseconds interval() const override { return state_->interval; }

 private:
  std::shared_ptr<Win32EventLoop::Shared> shared_;
  std::shared_ptr<TimerState> state_;
};

// What the child's posted news checks on the window thread before it calls back.
struct ChildState {
  ChildProcessCallbacks callbacks;
  bool reporting = true;  // false once End was called or the object is gone
  bool running = true;
  std::int64_t pid = 0;
};

// The UTF-16 form of a UTF-8 path with "/" or "\" between the names.
std::wstring SystemPath(const std::string& path) {
  std::wstring wide = pelvar::windows::WideFromUtf8(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

class Win32Child final : public ChildProcess {
 public:
  Win32Child(std::shared_ptr<Win32EventLoop::Shared> shared, const std::string& executable,
             ChildProcessCallbacks callbacks)
      : shared_(std::move(shared)), state_(std::make_shared<ChildState>()) {
    state_->callbacks = std::move(callbacks);
    if (const auto failure = Start(executable)) {
      state_->running = false;
      shared_->Post([weak = std::weak_ptr<ChildState>(state_), reason = *failure] {
        const auto state = weak.lock();
        if (!state || !state->reporting) return;
        state->reporting = false;
        if (state->callbacks.failed_to_start) state->callbacks.failed_to_start(reason);
      });
    }
  }

  ~Win32Child() override {
    if (state_->running) End(kKillTaskGrace, kKillTaskAfterKill);
    state_->reporting = false;
    if (!reader_.joinable()) return;
    // The pipe reports its end once every holder of its other end is gone,
    // and normally that is the child alone: the reader then ends at once.
    // A process that holds it on (one that inherited it, or under wine a
    // child ended during its own start) must not keep the window from
    // closing: the reader is left to end by itself. It owns what it uses,
    // and posts nothing once the loop has gone.
    if (reader_done_.wait_for(kKillTaskAfterKill) == std::future_status::ready) {
      reader_.join();
    } else {
      reader_.detach();
    }
  }

  std::int64_t pid() const override { return state_->running ? state_->pid : 0; }
  bool running() const override { return state_->running; }

  // A console program of ours without a console of ours cannot be asked to
  // end: console control events reach only processes that share the
  // caller's console, and the child has a hidden one of its own. So the end
  // is TerminateProcess at once, then the wait.
  void End(std::chrono::milliseconds grace, std::chrono::milliseconds after_kill) override {
    state_->reporting = false;
    state_->running = false;
    if (!process_) return;
    ::TerminateProcess(process_.get(), kEndedExitCode);
    ::WaitForSingleObject(process_.get(), static_cast<DWORD>((grace + after_kill).count()));
  }

 private:
  // Starts the child; the system's reason when it cannot.
  std::optional<std::string> Start(const std::string& executable) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return LastErrorReason();
    UniqueFile reader(read_end), writer(write_end);
    // Only the child's end is inherited.
    ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
    const UniqueFile null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                                               nullptr));
    if (!null_device) return LastErrorReason();

    // The child inherits these two handles and no other the app may hold.
    HANDLE inherited[] = {null_device.get(), writer.get()};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return LastErrorReason();
    const std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, void (*)(LPPROC_THREAD_ATTRIBUTE_LIST)> list_owner(
        list, [](LPPROC_THREAD_ATTRIBUTE_LIST owned) { ::DeleteProcThreadAttributeList(owned); });
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                     nullptr)) {
      return LastErrorReason();
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_device.get();
    startup.StartupInfo.hStdOutput = null_device.get();
    startup.StartupInfo.hStdError = writer.get();
    startup.lpAttributeList = list;

    const std::wstring path = SystemPath(executable);
    std::wstring command_line = L"\"" + path + L"\"";
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                          &info)) {
      return LastErrorReason();
    }
    const UniqueFile thread(info.hThread);
    process_.reset(info.hProcess);
    state_->pid = info.dwProcessId;
    writer.reset();  // the child's copy is the only one left: the pipe ends with it
    // The reader's own handle of the process: it may outlive this object.
    HANDLE process_for_reader = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), process_.get(), ::GetCurrentProcess(), &process_for_reader,
                           SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
      const std::string reason = LastErrorReason();
      End(kKillTaskGrace, kKillTaskAfterKill);
      return reason;
    }
    std::promise<void> done;
    reader_done_ = done.get_future();
    reader_ = std::thread(&Win32Child::Read, shared_, std::weak_ptr<ChildState>(state_), std::move(reader),
                          UniqueFile(process_for_reader), std::move(done));
    return std::nullopt;
  }

  // The reader thread: posts what the child writes on stderr, then its end.
  static void Read(std::shared_ptr<Win32EventLoop::Shared> shared, std::weak_ptr<ChildState> weak, UniqueFile pipe,
                   UniqueFile process, std::promise<void> done) {
    ReadUntilTheEnd(shared, weak, pipe.get(), process.get());
    done.set_value();
  }
  static void ReadUntilTheEnd(const std::shared_ptr<Win32EventLoop::Shared>& shared,
                              const std::weak_ptr<ChildState>& weak, HANDLE pipe, HANDLE process) {
    char buffer[4096];
    DWORD length = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &length, nullptr) && length > 0) {
      shared->Post([weak, piece = std::string(buffer, length)] {
        const auto state = weak.lock();
        if (state && state->reporting && state->callbacks.error_output) state->callbacks.error_output(piece);
      });
    }
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    shared->Post([weak, end = ProcessEnd{false, static_cast<int>(code)}] {
      const auto state = weak.lock();
      if (!state || !state->reporting) return;
      state->reporting = false;
      state->running = false;
      if (state->callbacks.ended) state->callbacks.ended(end);
    });
  }

  std::shared_ptr<Win32EventLoop::Shared> shared_;
  std::shared_ptr<ChildState> state_;
  UniqueFile process_;
  std::thread reader_;
  std::future<void> reader_done_;  // ready once the reader has posted the child's end
};

}  // namespace

Win32EventLoop::Win32EventLoop() : shared_(std::make_shared<Shared>()) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = LoopWindowProc;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = kWindowClass;
    ::RegisterClassExW(&window_class);
  });
  const HWND window = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        ::GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) throw std::runtime_error("Cannot create the event loop's window: " + LastErrorReason());
  ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shared_.get()));
  std::lock_guard lock(shared_->mutex);
  shared_->window = window;
}

Win32EventLoop::~Win32EventLoop() {
  HWND window = nullptr;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    window = std::exchange(shared_->window, nullptr);
    dropped.swap(shared_->tasks);
  }
  ::DestroyWindow(window);
}

std::chrono::steady_clock::time_point Win32EventLoop::Now() const { return std::chrono::steady_clock::now(); }

std::unique_ptr<Timer> Win32EventLoop::NewTimer(std::function<void()> on_timeout, std::string /*name*/) {
  return std::make_unique<Win32Timer>(shared_, std::move(on_timeout));
}

void Win32EventLoop::Post(std::function<void()> task) { shared_->Post(std::move(task)); }

std::unique_ptr<ChildProcess> Win32EventLoop::Launch(const std::string& executable, ChildProcessCallbacks callbacks) {
  return std::make_unique<Win32Child>(shared_, executable, std::move(callbacks));
}

bool Win32EventLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + deadline;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return done();
    // A look at `done` at least every 50 ms: it may depend on other threads.
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<std::int64_t>(left.count(), 50)),
                                  QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
      if (done()) return true;
    }
  }
  return true;
}

}  // namespace pelvar::app::windows
