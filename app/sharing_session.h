#pragma once

// Sharing control: the capture timer, the screen source, the page server
// process and the sharing state, with the transitions Start, Pause and Stop
// and the end of sharing when the program ends (Exit). The window binds its
// buttons, tray entries and F9 to these and shows what the events report;
// the session knows nothing of widgets, nor of the toolkit: it runs on the
// window's event loop (event_loop.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/capture/frame_signal.h"
#include "app/capture/screen_source.h"
#include "app/capture/still_frame_rule.h"
#include "app/event_loop.h"
#include "app/page_server.h"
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
// the Speed and the pointer choice from them) and the listener that the
// source tells of changes of its status (on any thread). The session keeps
// the source through Pause and lets it go at Stop and at Exit. The factory
// may throw; then Start ends before the timer and the page server.
using SourceFactory = std::function<std::unique_ptr<capture::CaptureSource>(const AppSettings& settings,
                                                                            capture::StatusListener listener)>;

// What the session tells, each on the window thread, in the order the
// comments of the transitions below give. Any may be empty.
struct SessionEvents {
  // The state has changed: the caption, the tray and the window's icon show it.
  std::function<void(SharingState state)> StateChanged;
  // The transition to `state` is through (the page server launched or
  // ended): the controls' enabled flags, the focus and the balloon follow.
  std::function<void(SharingState state)> TransitionDone;
  // A tick is through; `elapsed_seconds` since the last Start, as the caption
  // shows them.
  std::function<void(std::int32_t elapsed_seconds)> Ticked;
  // The page server launched by Start has ended or does not listen on its
  // port; `why` says so with its own message. Sharing has gone to Stop just
  // before (StateChanged, TransitionDone). Told from a task of its own, after
  // the process's callback has returned (the window may show a message box
  // that waits for the presenter).
  std::function<void(const std::string& why)> PageServerFailed;
  // Frames cannot be written: `reason` is the last write's error. An empty
  // `reason` takes the warning back: a frame was written again, or a
  // transition (before its StateChanged) ended the run of ticks.
  std::function<void(const std::string& reason)> FrameWriteWarning;
  // The screen could not be had: the presenter declined the desktop's
  // question, or it failed (`message` says what to install or check). The
  // session went to Stop as Stop does (StateChanged(kStop), every page server
  // ended); this comes in place of TransitionDone(kStop).
  std::function<void(const std::string& message)> SharingFailed;
  // The desktop ended the sharing (its own "Stop sharing", or its portal went
  // away): the session went to Stop as above; `message` says so. In place of
  // TransitionDone(kStop).
  std::function<void(const std::string& message)> SharingEnded;
};

// The system around the page server: how its listening is seen and how the
// page servers of this user are ended. Tests of the session alone give their own.
struct PageServerSystem {
  ListenChecks listen_checks = ListenChecks::System();
  std::function<void(const std::string& ExeName)> kill_task;  // empty: KillTask
};

class SharingSession {
 public:
  // For the app folder `app_dir` (with trailing "/"), on `loop`, which
  // outlives the session. The session starts in Stop, with the timer off and
  // no source.
  SharingSession(EventLoop& loop, std::string app_dir, SessionInputs inputs, SourceFactory source_factory,
                 SessionEvents events, PageServerSystem system = {});
  ~SharingSession();
  SharingSession(const SharingSession&) = delete;
  SharingSession& operator=(const SharingSession&) = delete;

  SharingState state() const { return state_; }
  // The capture timer ("Timer1"): on while sharing runs, at the Speed of the
  // last Start.
  const Timer& timer() const { return *timer_; }
  // The page server that Start launched.
  const PageServer& page_server() const { return page_server_; }
  // The source of this sharing run; null in Stop.
  capture::CaptureSource* source() const { return source_.get(); }
  // The frame signal beside the frame file (web/frame.txt), and its beat:
  // on from Start (in Waiting and Pause too) to Stop and Exit.
  const capture::FrameSignal& frame_signal() const { return signal_; }
  const Timer& signal_beat() const { return *beat_timer_; }

  // Start, in this order: the settings file (a failed write throws and ends
  // Start here, so the timer stays off and no page server starts), a source
  // when there is none, the signal's beat, the timer at Speed, the start
  // time, StateChanged, the page server launched, TransitionDone. The first
  // tick after every Start writes the frame file. Out of Pause the source is kept, and
  // so is the page server launched before, which serves on with the settings
  // it read then (a second copy would only end at its single-instance lock).
  // From the launch on the page server is watched: when it ends or does not
  // listen on its port, sharing goes to Stop and PageServerFailed says why.
  //
  // A source that is still asking the desktop for the screen puts the timer
  // off: StateChanged(kWaiting), the page server launched,
  // TransitionDone(kWaiting). When its consent comes: the timer at Speed, the
  // start time, StateChanged(kStart), TransitionDone(kStart). When it does
  // not, see SharingFailed.
  void Start();
  // Timer off, the source's resources let go until the next grab,
  // StateChanged, TransitionDone. The page server serves the last frame.
  void Pause();
  // Timer off, source gone, StateChanged, every page server ended, the
  // frame signal withdrawn (it names no frame, and its beat stops),
  // TransitionDone. The last frame stays.
  void Stop();
  // The end of sharing when the program ends: timer off, source gone, every
  // page server ended, then the stop image written (which throws when the
  // web folder is gone). Reports nothing: the window is closing.
  void Exit();

  // Writes the seven settings into mirvo.ini (SaveIni) and returns them.
  // Throws when the file cannot be written.
  AppSettings SaveSettings();
  // Withdraws the frame signal, then writes the stop image over the frame
  // file. Throws as MakeStopImage does (a signal that cannot be written
  // does not keep the stop image from being written).
  void WriteStopImage();
  // Ends the page server this session launched and every other one of this
  // user, such as one left by an earlier run; returns once they are gone.
  void EndPageServers();

  // One tick of the capture timer: a frame from the source with the options
  // of this moment, written only when it differs from what the frame file
  // holds (capture::CaptureTick; a failed capture leaves no trace, and the
  // next tick writes) and then named in the frame signal, then Ticked.
  // Never throws. From the
  // kFailedWritesBeforeWarning-th tick in a row whose frame could not be
  // written, FrameWriteWarning says so.
  void Tick();
  // One beat of the frame signal (FrameSignal::KeepAlive). Never throws.
  void Beat();

  // How many ticks in a row must fail to write their frame before the warning.
  static constexpr int kFailedWritesBeforeWarning = 3;

 private:
  // Acts on the source's status as it is now: the consent that ends the
  // waiting, or the end of the source. Posted from the source's listener;
  // news of a source already let go finds no source, or the next one, and
  // changes nothing that is not so.
  void FollowSource();
  void EnterState(SharingState state);
  // Tells TransitionDone(state).
  void Done(SharingState state);
  // The timer at the Speed of the last Start, and the start time.
  void RunTimer();
  // Stop's steps up to the page servers ended and the signal withdrawn.
  void StopSteps();
  // The frame signal withdrawn; a failure is left to its beat, which has stopped.
  void WithdrawSignal();
  void LaunchPageServer(const AppSettings& settings);
  void OnPageServerFailed(const std::string& why);
  // Counts a tick that could not write its frame; the warning at the
  // kFailedWritesBeforeWarning-th in a row.
  void CountFailedFrameWrite(const char* error);
  // A frame was written, or a transition ends the run of ticks: the warning,
  // if it was given, is taken back.
  void EndFrameWriteWarning();
  std::string FrameFile() const;
  std::string SignalFile() const;

  EventLoop& loop_;
  std::string app_dir_;
  SessionInputs inputs_;
  SourceFactory source_factory_;
  SessionEvents events_;
  std::function<void(const std::string&)> kill_task_;
  SharingState state_ = kStop;
  std::unique_ptr<Timer> timer_;
  std::unique_ptr<capture::CaptureSource> source_;
  capture::StillFrameRule still_frame_;  // what the frame file holds since the last write
  capture::FrameSignal signal_;          // names the frame the frame file holds
  std::unique_ptr<Timer> beat_timer_;    // rewrites the signal while sharing runs
  std::chrono::steady_clock::time_point start_time_;
  PageServer page_server_;
  int failed_writes_ = 0;  // ticks in a row whose frame could not be written
  int interval_ms_ = 0;  // the Speed of the last Start
  // The source's first picture was written at once, when it came (see FollowSource).
  bool first_picture_written_ = false;
  // Posted tasks hold it weakly: a task that finds it gone finds no session.
  std::shared_ptr<int> alive_ = std::make_shared<int>();
};

}  // namespace pelvar::app
