/*
 * FakeSources::Factory hands the session a closure that builds each FakeSource around a new
 * SourceLog, seeded from the factory's fields and kept in logs. The source counts its grabs,
 * pointer reads and releases into that log, and its destructor clears alive, so a test can still
 * read the log after the session lets the source go. Answer and FirstPicture change the shared
 * status under the mutex. They then call the listener on a separate thread, joined before they
 * return.
 */
#include "tests/app/fake_source.h"

#include <stdexcept>
#include <thread>
#include <utility>

namespace pelvar::test {

capture::SourceStatus SourceLog::Status() const {
  const std::lock_guard lock(mutex);
  return status;
}

void SourceLog::Answer(capture::SourceState state, const std::string& reason) {
  // Capturing by reference is sound only because the thread is joined before the arguments go out
  // of scope.
  std::thread desktop([&] {
    capture::SourceStatus now;
    {
      const std::lock_guard lock(mutex);
      status.state = state;
      status.reason = reason;
      // A copy is taken under the lock and the listener is called after it is released, so a
      // listener that calls Status() does not block on the same non-recursive mutex.
      now = status;
    }
    listener(now);
  });
  desktop.join();
}

void SourceLog::FirstPicture() {
  std::thread desktop([&] {
    capture::SourceStatus now;
    {
      const std::lock_guard lock(mutex);
      status.has_picture = true;
      now = status;
    }
    listener(now);
  });
  desktop.join();
}

FakeSource::FakeSource(std::shared_ptr<SourceLog> log) : log_(std::move(log)), frame_(64, 48, 255) {}

FakeSource::~FakeSource() { log_->alive = false; }

capture::ScreenChange FakeSource::ChangeSinceLastGrab() {
  // Only kUnchanged or kUnknown: this screen never changes, and a source that cannot tell answers
  // kUnknown.
  return log_->tells_changes ? capture::ScreenChange::kUnchanged : capture::ScreenChange::kUnknown;
}

capture::GrabbedFrame FakeSource::Grab() {
  ++log_->grabs;
  if (log_->fail) throw std::runtime_error("the fake screen is gone");
  // The view returned points into frame_, so it stays valid until the next Grab replaces it.
  frame_ = capture::Frame(64, 48, 255);
  return {frame_.View(), {0, 0}};
}

std::optional<capture::Pointer> FakeSource::ReadPointer() {
  ++log_->pointer_reads;
  return capture::Pointer{{40, 8}, {8, 8, 0, 0, std::vector<std::uint32_t>(64, 0xFF000000u)}};
}

void FakeSource::ReleaseUntilNextGrab() noexcept { ++log_->releases; }

capture::SourceStatus FakeSource::Status() const { return log_->Status(); }

app::SourceFactory FakeSources::Factory() {
  return
      [this](const AppSettings& settings, capture::StatusListener listener) -> std::unique_ptr<capture::CaptureSource> {
        ++made;
        // made and speed are recorded before the fail check, so a throwing factory still counts as
        // called.
        speed = settings.Speed;
        if (fail) throw std::runtime_error("no source today");
        auto log = std::make_shared<SourceLog>();
        log->status.state = first_state;
        log->status.reason = first_reason;
        log->tells_changes = tell_changes;
        log->listener = std::move(listener);
        logs.push_back(log);
        return std::make_unique<FakeSource>(std::move(log));
      };
}

}  // namespace pelvar::test
