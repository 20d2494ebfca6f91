#include "app/sharing_session.h"

#include <QString>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "app/capture/capture.h"
#include "app/capture/source_loader.h"
#include "app/elapsed.h"
#include "app/kill_task.h"
#include "app/restore_token.h"
#include "common/program_names.h"
#include "common/replace_file.h"
#include "common/settings.h"
#include "common/settings_keys.h"

namespace pelvar::app {

namespace {

// Tells the presenter on stderr what could not be done, where nothing else
// can (a thread of the source's own).
void Warn(const std::string& text) { std::fprintf(stderr, "%s: %s\n", kCaptureAppName, text.c_str()); }

// Keeps the first restore token that the source gets, then passes the news
// on. Runs on the source's thread.
capture::StatusListener KeepingTheToken(std::optional<RestoreTokenFile> file, capture::StatusListener listener) {
  return [file = std::move(file), kept = false,
          listener = std::move(listener)](const capture::SourceStatus& status) mutable {
    if (file && !kept && !status.restore_token.empty()) {
      kept = true;
      try {
        file->Write(status.restore_token);
      } catch (const std::exception& error) {
        Warn(std::string("the permission to share the screen is not kept, so the desktop will ask again: ") +
             error.what());
      }
    }
    if (listener) listener(status);
  };
}

}  // namespace

SourceFactory DesktopSourceFactory() {
  return [](const AppSettings& settings, capture::StatusListener listener) {
    capture::PortalRequest request;
    request.show_pointer = settings.ShowMousePointer;
    request.interval_ms = settings.Speed;
    std::optional<RestoreTokenFile> tokens;
    try {
      tokens.emplace(StateFolder());
      request.restore_token = tokens->Read();
    } catch (const std::exception& error) {
      Warn(error.what());  // no state folder: the desktop asks every time
    }
    return capture::LoadCaptureSource(capture::DesktopOfEnvironment(), request,
                                      KeepingTheToken(std::move(tokens), std::move(listener)));
  };
}

SharingSession::SharingSession(std::string app_dir, SessionInputs inputs, SourceFactory source_factory, QObject* parent)
    : QObject(parent),
      app_dir_(std::move(app_dir)),
      inputs_(std::move(inputs)),
      source_factory_(std::move(source_factory)),
      timer_(this),
      page_server_(app_dir_ + kPageServerName) {
  setObjectName(QStringLiteral("SharingSession"));
  timer_.setObjectName(QStringLiteral("Timer1"));
  connect(&timer_, &QTimer::timeout, this, &SharingSession::Tick);
  connect(&page_server_, &PageServer::Failed, this, &SharingSession::OnPageServerFailed);
}

SharingSession::~SharingSession() = default;

std::string SharingSession::FrameFile() const { return app_dir_ + "web/desktop.jpg"; }

void SharingSession::EnterState(SharingState state) {
  EndFrameWriteWarning();  // a transition ends the run of ticks
  state_ = state;
  emit StateChanged(state);
}

void SharingSession::Start() {
  const AppSettings settings = SaveSettings();
  if (!source_) {
    // The listener runs on the source's thread: it only queues a look at
    // the status for this (the window's) thread.
    source_ = source_factory_(settings, [this](const capture::SourceStatus&) {
      QMetaObject::invokeMethod(this, "FollowSource", Qt::QueuedConnection);
    });
  }
  still_frame_.Forget();  // the first tick writes, whatever the file holds
  first_picture_written_ = false;
  interval_ms_ = settings.Speed;
  if (source_->Status().state == capture::SourceState::kSharing) {
    RunTimer();
    EnterState(kStart);
    LaunchPageServer(settings);
    emit TransitionDone(kStart);
    return;
  }
  timer_.stop();
  EnterState(kWaiting);
  LaunchPageServer(settings);
  emit TransitionDone(kWaiting);
  FollowSource();  // it may have answered already
}

void SharingSession::RunTimer() {
  timer_.setInterval(interval_ms_);
  timer_.start();
  start_time_ = std::chrono::steady_clock::now();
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
        emit TransitionDone(kStart);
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
      emit SharingFailed(QStringLiteral(
          "The screen is not shared: the permission to share it was not given (the desktop's question was declined "
          "or closed). Press Start to be asked again."));
      return;
    case capture::SourceState::kFailed:
      StopSteps();
      emit SharingFailed(QStringLiteral("The screen cannot be shared. ") + QString::fromStdString(status.reason));
      return;
    case capture::SourceState::kEnded:
      StopSteps();
      emit SharingEnded(QStringLiteral("Stop. ") + QString::fromStdString(status.reason) + QLatin1Char('.'));
      return;
  }
}

void SharingSession::Pause() {
  timer_.stop();
  if (source_) source_->ReleaseUntilNextGrab();
  EnterState(kPause);
  emit TransitionDone(kPause);
}

void SharingSession::Stop() {
  StopSteps();
  emit TransitionDone(kStop);
}

void SharingSession::StopSteps() {
  timer_.stop();
  source_.reset();
  EnterState(kStop);
  EndPageServers();
}

void SharingSession::Exit() {
  timer_.stop();  // first: no late tick may replace the stop image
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

void SharingSession::WriteStopImage() { capture::MakeStopImage(FrameFile()); }

void SharingSession::EndPageServers() {
  page_server_.End();
  KillTask(kPageServerName);
}

void SharingSession::LaunchPageServer(const AppSettings& settings) {
  if (page_server_.running()) return;  // out of Pause: it serves on
  // The page server listens on the low 16 bits of Port.
  page_server_.Launch(static_cast<std::uint16_t>(settings.Port));
}

void SharingSession::OnPageServerFailed(const QString& why) {
  if (state_ == kStop) return;
  Stop();
  emit PageServerFailed(why);
}

void SharingSession::CountFailedFrameWrite(const char* error) {
  if (++failed_writes_ == kFailedWritesBeforeWarning) emit FrameWriteWarning(QString::fromUtf8(error));
}

void SharingSession::EndFrameWriteWarning() {
  if (failed_writes_ >= kFailedWritesBeforeWarning) emit FrameWriteWarning({});
  failed_writes_ = 0;
}

void SharingSession::Tick() {
  try {
    const CaptureOptions options = inputs_.capture_options();
    if (source_) {
      capture::CaptureTick(*source_, still_frame_, FrameFile(), {options.show_mouse, options.gray_scale, options.half});
      EndFrameWriteWarning();
    }
  } catch (const FileCreateError& error) {
    CountFailedFrameWrite(error.what());  // the frame was made but cannot be written
  } catch (...) {
    // A lost frame leaves no trace; the next tick tries again.
  }
  emit Ticked(ElapsedSeconds(std::chrono::steady_clock::now() - start_time_));
}

}  // namespace pelvar::app
