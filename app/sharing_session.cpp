#include "app/sharing_session.h"

#include <QString>
#include <utility>

#include "app/capture/capture.h"
#include "app/capture/source_loader.h"
#include "app/elapsed.h"
#include "app/kill_task.h"
#include "common/program_names.h"
#include "common/replace_file.h"
#include "common/settings.h"
#include "common/settings_keys.h"

namespace pelvar::app {

SourceFactory DesktopSourceFactory() {
  return [](const AppSettings&) { return capture::LoadCaptureSource(capture::DesktopOfEnvironment()); };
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
  if (!source_) source_ = source_factory_(settings);
  timer_.setInterval(settings.Speed);
  timer_.start();
  start_time_ = std::chrono::steady_clock::now();
  EnterState(kStart);
  LaunchPageServer(settings);
  emit TransitionDone(kStart);
}

void SharingSession::Pause() {
  timer_.stop();
  if (source_) source_->ReleaseUntilNextGrab();
  EnterState(kPause);
  emit TransitionDone(kPause);
}

void SharingSession::Stop() {
  timer_.stop();
  source_.reset();
  EnterState(kStop);
  EndPageServers();
  emit TransitionDone(kStop);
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
      capture::CaptureScreen(*source_, FrameFile(), options.show_mouse, options.gray_scale, options.half);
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
