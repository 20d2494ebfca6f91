#include "app/sharing_session.h"

#include <exception>
#include <utility>

#include "app/capture/capture.h"
#include "app/elapsed.h"
#include "app/kill_task.h"
#include "app/startup_checks.h"
#include "common/program_names.h"
#include "common/replace_file.h"
#include "common/settings.h"
#include "common/settings_keys.h"

namespace pelvar::app {

SharingSession::SharingSession(EventLoop& loop, std::string app_dir, SessionInputs inputs,
                               SourceFactory source_factory, SessionEvents events, PageServerSystem system)
    : loop_(loop),
      app_dir_(std::move(app_dir)),
      inputs_(std::move(inputs)),
      source_factory_(std::move(source_factory)),
      events_(std::move(events)),
      kill_task_(system.kill_task ? std::move(system.kill_task) : std::function<void(const std::string&)>(KillTask)),
      timer_(loop_.NewTimer([this] { Tick(); }, "Timer1")),
      signal_(SignalFile()),
      beat_timer_(loop_.NewTimer([this] { Beat(); }, "SignalBeat")),
      page_server_(
          loop_, app_dir_ + PageServerFileName(), [this](const std::string& why) { OnPageServerFailed(why); },
          PageServer::kListenDeadline, std::move(system.listen_checks)) {}

SharingSession::~SharingSession() = default;

namespace {

template <class Event, class Value>
void Tell(const Event& event, const Value& value) {
  if (event) event(value);
}

}  // namespace

void SharingSession::Done(SharingState state) { Tell(events_.TransitionDone, state); }

std::string SharingSession::FrameFile() const { return app_dir_ + "web/desktop.jpg"; }

std::string SharingSession::SignalFile() const { return app_dir_ + "web/frame.txt"; }

void SharingSession::EnterState(SharingState state) {
  EndFrameWriteWarning();  // a transition ends the run of ticks
  state_ = state;
  if (events_.StateChanged) events_.StateChanged(state);
}

void SharingSession::Start() {
  const AppSettings settings = SaveSettings();
  if (!source_) {
    // The listener runs on the source's thread: it only posts a look at
    // the status to this (the window's) thread. The source, and with it its
    // thread, ends before the session does; a task still queued then finds
    // the session gone.
    source_ = source_factory_(settings, [this, &loop = loop_, alive = std::weak_ptr<int>(alive_)](
                                            const capture::SourceStatus&) {
      loop.Post([this, alive] {
        if (alive.lock()) FollowSource();
      });
    });
  }
  still_frame_.Forget();  // the first tick writes, whatever the file holds
  first_picture_written_ = false;
  // Out of Pause it beats on; a restart would only delay the next beat.
  if (!beat_timer_->active()) beat_timer_->Start(std::chrono::milliseconds(capture::FrameSignal::kBeatPeriodMs));
  interval_ms_ = settings.Speed;
  if (source_->Status().state == capture::SourceState::kSharing) {
    RunTimer();
    EnterState(kStart);
    LaunchPageServer(settings);
    Done(kStart);
    return;
  }
  timer_->Stop();
  EnterState(kWaiting);
  LaunchPageServer(settings);
  Done(kWaiting);
  FollowSource();  // it may have answered already
}

void SharingSession::RunTimer() {
  timer_->Start(std::chrono::milliseconds(interval_ms_));
  start_time_ = loop_.Now();
}

void SharingSession::FollowSource() {
  if (!source_) return;
  const capture::SourceStatus status = source_->Status();
  switch (status.state) {
    case capture::SourceState::kAsking:
      return;
    case capture::SourceState::kSharing:
      if (state_ == kWaiting) {
        RunTimer();
        EnterState(kStart);
        Done(kStart);
      }
      // The desktop's first picture is written at once rather than at the
      // next tick, up to an interval later: the viewers have waited for the
      // consent already.
      if (state_ == kStart && status.has_picture && !first_picture_written_) {
        first_picture_written_ = true;
        Tick();
      }
      return;
    case capture::SourceState::kRefused:
      StopSteps();
      Tell(events_.SharingFailed,
           "The screen is not shared: the permission to share it was not given (the desktop's question was declined "
           "or closed). Press Start to be asked again.");
      return;
    case capture::SourceState::kFailed:
      StopSteps();
      Tell(events_.SharingFailed, "The screen cannot be shared. " + status.reason);
      return;
    case capture::SourceState::kEnded:
      StopSteps();
      Tell(events_.SharingEnded, "Stop. " + status.reason + ".");
      return;
  }
}

void SharingSession::Pause() {
  timer_->Stop();
  if (source_) source_->ReleaseUntilNextGrab();
  EnterState(kPause);
  Done(kPause);
}

void SharingSession::Stop() {
  StopSteps();
  Done(kStop);
}

void SharingSession::StopSteps() {
  timer_->Stop();
  source_.reset();
  EnterState(kStop);
  EndPageServers();
  WithdrawSignal();
}

void SharingSession::WithdrawSignal() {
  beat_timer_->Stop();
  try {
    signal_.Withdraw();
  } catch (...) {
    // The signal no longer beats: pages stop trusting it within seconds.
  }
}

void SharingSession::Exit() {
  timer_->Stop();  // first: no late tick may replace the stop image
  beat_timer_->Stop();
  source_.reset();
  state_ = kStop;
  EndPageServers();
  WriteStopImage();
}

AppSettings SharingSession::SaveSettings() {
  const AppSettings settings = inputs_.settings();
  IniFile ini(app_dir_ + kSettingsFileName);
  WriteAppSettings(ini, settings);
  return settings;
}

void SharingSession::WriteStopImage() {
  WithdrawSignal();  // first: the signal never names a frame the file no longer holds
  capture::MakeStopImage(FrameFile());
}

void SharingSession::EndPageServers() {
  page_server_.End();
  kill_task_(PageServerFileName());
}

void SharingSession::LaunchPageServer(const AppSettings& settings) {
  if (page_server_.running()) return;  // out of Pause: it serves on
  // The page server listens on the low 16 bits of Port.
  page_server_.Launch(static_cast<std::uint16_t>(settings.Port));
}

void SharingSession::OnPageServerFailed(const std::string& why) {
  if (state_ == kStop) return;
  Stop();
  // Outside the process's callback: the window may wait for the presenter.
  loop_.Post([this, alive = std::weak_ptr<int>(alive_), why] {
    if (alive.lock()) Tell(events_.PageServerFailed, why);
  });
}

void SharingSession::CountFailedFrameWrite(const char* error) {
  if (++failed_writes_ == kFailedWritesBeforeWarning) Tell(events_.FrameWriteWarning, error);
}

void SharingSession::EndFrameWriteWarning() {
  if (failed_writes_ >= kFailedWritesBeforeWarning) Tell(events_.FrameWriteWarning, std::string());
  failed_writes_ = 0;
}

void SharingSession::Tick() {
  try {
    const CaptureOptions options = inputs_.capture_options();
    if (source_) {
      capture::CaptureTick(*source_, still_frame_, FrameFile(), {options.show_mouse, options.gray_scale, options.half},
                           &signal_);
      EndFrameWriteWarning();
    }
  } catch (const FileCreateError& error) {
    CountFailedFrameWrite(error.what());  // the frame was made but cannot be written
  } catch (...) {
    // A lost frame leaves no trace; the next tick tries again.
  }
  if (events_.Ticked) events_.Ticked(ElapsedSeconds(loop_.Now() - start_time_));
}

void SharingSession::Beat() { signal_.KeepAlive(capture::IdentifyFile(FrameFile())); }

}  // namespace pelvar::app
