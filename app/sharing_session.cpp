#include "app/sharing_session.h"

#include <QProcess>
#include <QString>
#include <utility>

#include "app/capture/capture.h"
#include "app/capture/source_loader.h"
#include "app/elapsed.h"
#include "app/kill_task.h"
#include "common/program_names.h"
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
      timer_(this) {
  setObjectName(QStringLiteral("SharingSession"));
  timer_.setObjectName(QStringLiteral("Timer1"));
  connect(&timer_, &QTimer::timeout, this, &SharingSession::Tick);
}

SharingSession::~SharingSession() = default;

std::string SharingSession::FrameFile() const { return app_dir_ + "web/desktop.jpg"; }

void SharingSession::EnterState(SharingState state) {
  state_ = state;
  emit StateChanged(state);
}

void SharingSession::Start() {
  const AppSettings settings = SaveSettings();
  if (!source_) source_ = source_factory_(settings);
  still_frame_.Forget();  // the first tick writes, whatever the file holds
  timer_.setInterval(settings.Speed);
  timer_.start();
  start_time_ = std::chrono::steady_clock::now();
  EnterState(kStart);
  LaunchPageServer();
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

void SharingSession::EndPageServers() { KillTask(kPageServerName); }

void SharingSession::LaunchPageServer() {
  // Started detached, without waiting; a failed start is not reported (the
  // window shows Start, and no page server answers).
  QProcess::startDetached(QString::fromStdString(app_dir_ + kPageServerName), {});
}

void SharingSession::Tick() {
  try {
    const CaptureOptions options = inputs_.capture_options();
    if (source_) {
      capture::CaptureTick(*source_, still_frame_, FrameFile(), {options.show_mouse, options.gray_scale, options.half});
    }
  } catch (...) {
    // A lost frame leaves no trace; the next tick tries again.
  }
  emit Ticked(ElapsedSeconds(std::chrono::steady_clock::now() - start_time_));
}

}  // namespace pelvar::app
