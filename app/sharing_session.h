#pragma once

// Sharing control: the capture timer, the screen source, the page server
// process and the sharing state, with the transitions Start, Pause and Stop
// and the end of sharing when the program ends (Exit). The window binds its
// buttons, tray entries and F9 to these and shows what the signals report;
// the session knows nothing of widgets.

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/capture/screen_source.h"
#include "app/capture/still_frame_rule.h"
#include "app/sharing_state.h"
#include "common/settings_keys.h"

namespace pelvar::app {

// The three capture options of the window's check boxes.
struct CaptureOptions {
  bool show_mouse = true;   // "Show Mouse Pointer"
  bool gray_scale = false;  // "GrayScale"
  bool half = false;        // "Screen 1/2": the right half black
};

// What the session reads from the window, at the moment it needs it.
struct SessionInputs {
  // The seven settings as the controls hold them: what Start and Save write.
  std::function<AppSettings()> settings;
  // Asked at every tick, so a change reaches the very next frame.
  std::function<CaptureOptions()> capture_options;
};

// Gives the screen source for a Start out of Stop, with the settings that
// Start has just written (a source that asks the desktop for a stream takes
// the Speed and the pointer choice from them). The session keeps the source
// through Pause and lets it go at Stop and at Exit. The factory may throw;
// then Start ends before the timer and the page server.
using SourceFactory = std::function<std::unique_ptr<capture::CaptureSource>(const AppSettings& settings)>;

// The factory of the running program: the loader's choice for this desktop
// (capture/source_loader.h).
SourceFactory DesktopSourceFactory();

class SharingSession : public QObject {
  Q_OBJECT
 public:
  // For the app folder `app_dir` (with trailing "/"). The session starts in
  // Stop, with the timer off and no source.
  SharingSession(std::string app_dir, SessionInputs inputs, SourceFactory source_factory, QObject* parent = nullptr);
  ~SharingSession() override;

  SharingState state() const { return state_; }
  // The capture timer ("Timer1"): on while sharing runs, at the Speed of the
  // last Start.
  const QTimer& timer() const { return timer_; }
  // The source of this sharing run; null in Stop.
  capture::CaptureSource* source() const { return source_.get(); }

  // Start, in this order: the settings file (a failed write throws and ends
  // Start here, so the timer stays off and no page server starts), a source
  // when there is none, the timer at Speed, the start time, StateChanged, the
  // page server launched, TransitionDone. The first tick after every Start
  // writes the frame file. Out of Pause the source is kept and
  // the page server launched again (the new copy ends at its single-instance
  // lock; the running one serves on).
  void Start();
  // Timer off, the source's resources let go until the next grab,
  // StateChanged, TransitionDone. The page server serves the last frame.
  void Pause();
  // Timer off, source gone, StateChanged, every page server ended,
  // TransitionDone. The last frame stays.
  void Stop();
  // The end of sharing when the program ends: timer off, source gone, every
  // page server ended, then the stop image written (which throws when the
  // web folder is gone). Reports nothing: the window is closing.
  void Exit();

  // Writes the seven settings into mirvo.ini (SaveIni) and returns them.
  // Throws when the file cannot be written.
  AppSettings SaveSettings();
  // Writes the stop image over the frame file. Throws as MakeStopImage does.
  void WriteStopImage();
  // Ends every page server of this user, such as one left by an earlier run.
  void EndPageServers();

  // One tick of the capture timer: a frame from the source with the options
  // of this moment, written only when it differs from what the frame file
  // holds (capture::CaptureTick; a failed capture leaves no trace, and the
  // next tick writes), then Ticked. Never throws.
  void Tick();

 signals:
  // The state has changed: the caption, the tray and the window's icon show it.
  void StateChanged(SharingState state);
  // The transition to `state` is through (the page server launched or
  // ended): the controls' enabled flags, the focus and the balloon follow.
  void TransitionDone(SharingState state);
  // A tick is through; `elapsed_seconds` since the last Start, as the caption
  // shows them.
  void Ticked(std::int32_t elapsed_seconds);

 private:
  void EnterState(SharingState state);
  void LaunchPageServer();
  std::string FrameFile() const;

  std::string app_dir_;
  SessionInputs inputs_;
  SourceFactory source_factory_;
  SharingState state_ = kStop;
  QTimer timer_;
  std::unique_ptr<capture::CaptureSource> source_;
  capture::StillFrameRule still_frame_;  // what the frame file holds since the last write
  std::chrono::steady_clock::time_point start_time_;
};

}  // namespace pelvar::app
