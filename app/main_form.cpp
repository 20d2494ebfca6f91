#include "app/main_form.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>

#include "app/browser_ports.h"
#include "app/elapsed.h"
#include "app/guide_path.h"
#include "app/local_ip.h"
#include "app/text_file.h"
#include "common/file_path.h"
#include "common/program_names.h"
#include "common/settings.h"

namespace pelvar::app {

std::string StateCaptionText(SharingState state) {
  static const std::string kCaptions[] = {"Pelvar Screen Sharing - [ Stop ]", "Pelvar Screen Sharing - [ Start ]",
                                          "Pelvar Screen Sharing - [ Pause ]",
                                          std::string("Pelvar Screen Sharing - ") + kWaitingText};
  return kCaptions[state];
}

MainFormLogic::MainFormLogic(MainFormView& view, EventLoop& loop, std::string app_dir, SourceFactory sources,
                             PageServerSystem system)
    : view_(view), loop_(loop), app_dir_(std::move(app_dir)) {
  session_ = std::make_unique<SharingSession>(
      loop_, app_dir_,
      SessionInputs{[this] { return view_.SettingsOfControls(); }, [this] { return view_.CaptureOptionsOfControls(); }},
      std::move(sources), EventsOfSession(), std::move(system));
}

MainFormLogic::~MainFormLogic() = default;

template <class Handler>
void MainFormLogic::Run(Handler&& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& error) {
    view_.ReportError(error.what());
  } catch (...) {
    view_.ReportError("Unknown error");
  }
}

SessionEvents MainFormLogic::EventsOfSession() {
  SessionEvents events;
  events.StateChanged = [this](SharingState state) { Run([&] { State012(state); }); };
  events.TransitionDone = [this](SharingState state) { Run([&] { ShowTransition(state); }); };
  events.Ticked = [this](std::int32_t elapsed) { Run([&] { Timer1Timer(elapsed); }); };
  // The session tells it from a task of its own, so the error box may wait.
  events.PageServerFailed = [this](const std::string& why) { Run([&] { ShowPageServerFailure(why); }); };
  events.FrameWriteWarning = [this](const std::string& reason) { Run([&] { ShowFrameWriteWarning(reason); }); };
  events.SharingFailed = [this](const std::string& message) { Run([&] { ShowSharingFailed(message); }); };
  events.SharingEnded = [this](const std::string& message) { Run([&] { ShowSharingEnded(message); }); };
  return events;
}

void MainFormLogic::FormCreate() {
  view_.ShowStatePicture(kStop);
  try {
    session_->WriteStopImage();
    const std::string memo = WebFile("memo.txt");
    if (!std::filesystem::exists(FileSystemPath(memo))) WriteTextFile(memo, "Hello World!");
  } catch (...) {
    // A missing or read-only web folder must not keep the window from opening.
  }
  session_->EndPageServers();  // one left by an earlier run
  view_.MoveToStartPosition();

  // Settings that cannot be read are reported once the rest is done: above
  // all the memo is loaded, so that a Save cannot wipe what the user had.
  std::exception_ptr settings_error;
  try {
    const AppSettings settings = ReadAppSettings(IniFile(app_dir_ + kSettingsFileName));
    view_.LoadSettings(settings);
    auto_start_pending_ = settings.Automaticstart;
  } catch (...) {
    settings_error = std::current_exception();
  }

  IP_List();

  try {
    view_.SetMemoLines(ReadTextLines(WebFile("memo.txt")));
  } catch (...) {
    // Without a readable memo file the memo starts empty.
  }

  if (settings_error) std::rethrow_exception(settings_error);
}

void MainFormLogic::State012(std::uint8_t State) {
  if (State > kWaiting) return;
  const auto state = static_cast<SharingState>(State);
  const std::string caption = StateCaptionText(state);
  view_.SetCaption(caption);
  view_.SetTrayTooltip(caption);
  view_.ShowStatePicture(state == kWaiting ? kPause : state);
}

void MainFormLogic::ShowTransition(SharingState state, const std::string& balloon) {
  const bool running = state == kStart;
  // While the desktop asks, Start and Pause have nothing to do; Stop takes
  // the question back.
  const bool may_start = state == kStop || state == kPause;
  view_.SetEnabled(FormControl::Button3, may_start);
  view_.SetEnabled(FormControl::Button8, running);
  view_.SetEnabled(FormControl::Button4, state != kStop);
  view_.SetEnabled(FormControl::MenuItem2, may_start);
  view_.SetEnabled(FormControl::MenuItem3, running);
  view_.SetEnabled(FormControl::MenuItem4, state != kStop);
  view_.Focus(running ? FormControl::Button8 : state == kWaiting ? FormControl::Button4 : FormControl::Button3);
  static const std::string kBalloonTexts[] = {"Stop", "Start", "Pause", kWaitingText};
  view_.ShowBalloon(kBalloonTitle, balloon.empty() ? kBalloonTexts[state] : balloon, BalloonKind::kInformation);
}

void MainFormLogic::ShowPageServerFailure(const std::string& why) {
  view_.ShowBalloon(kBalloonTitle, why, BalloonKind::kWarning);
  view_.ReportError(why);
}

void MainFormLogic::ShowFrameWriteWarning(const std::string& reason) {
  frame_warning_ = !reason.empty();
  if (frame_warning_) {
    view_.ShowBalloon(kBalloonTitle, std::string(kFramesNotWritten) + ": " + reason, BalloonKind::kWarning);
  }
}

void MainFormLogic::ShowSharingFailed(const std::string& message) {
  ShowTransition(kStop);
  std::fprintf(stderr, "%s: %s\n", kCaptureAppName, message.c_str());
  view_.ShowWarningBox(message);
}

void MainFormLogic::ShowSharingEnded(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", kCaptureAppName, message.c_str());
  ShowTransition(kStop, message);
}

void MainFormLogic::Button3Click() {
  // A new page server comes only out of Stop; out of Pause the one serving
  // keeps its port. On a port the viewers' browsers refuse, sharing would
  // reach nobody: the presenter hears why before anything starts.
  if (session_->state() == kStop) {
    if (const auto refused = RefusedPortMessage(view_.PortValue())) {
      view_.ReportError(*refused);
      return;
    }
  }
  session_->Start();
}
void MainFormLogic::Button8Click() { session_->Pause(); }
void MainFormLogic::Button4Click() { session_->Stop(); }
void MainFormLogic::MenuItem2Click() { Button3Click(); }
void MainFormLogic::MenuItem3Click() { Button8Click(); }
void MainFormLogic::MenuItem4Click() { Button4Click(); }

void MainFormLogic::Timer1Timer(std::int32_t Elapsed) {
  std::string caption = StateCaptionText(kStart) + " - " + FormatElapsed(Elapsed, true);
  if (frame_warning_) caption += std::string(" - ") + kFramesNotWritten;
  view_.SetCaption(caption);
  view_.SetTrayTooltip(caption);
}

void MainFormLogic::SaveIni() { session_->SaveSettings(); }

void MainFormLogic::IP_List() {
  const std::string port = std::to_string(view_.PortValue());
  view_.SetAddresses({"http://127.0.0.1:" + port, "http://" + GetLocalIP() + ":" + port}, 1);
}

void MainFormLogic::ShowJoinCode() { view_.ShowJoinCode(view_.Address()); }

void MainFormLogic::Button2Click() {
  WriteTextLines(WebFile("memo.txt"), view_.MemoLines());
  SaveIni();
}

void MainFormLogic::Button7Click() { view_.ClearMemo(); }
void MainFormLogic::Button5Click() { view_.PasteIntoMemo(); }
void MainFormLogic::Button6Click() { view_.CopyAddress(); }
void MainFormLogic::Button1Click() { view_.OpenAddress(view_.Address()); }
void MainFormLogic::Label7Click() { view_.OpenFile(app_dir_ + kGuidePath); }
void MainFormLogic::SpinEdit1Change() { IP_List(); }

void MainFormLogic::FormKeyDown(FormKey key, bool control_held) {
  if ((key == FormKey::kS && control_held) || key == FormKey::kF5) {
    Button2Click();
  } else if (key == FormKey::kF9) {
    // As the Start button's flag says: nothing while the desktop asks.
    if (session_->state() == kStart) {
      Button8Click();
    } else if (session_->state() != kWaiting) {
      Button3Click();
    }
  }
}

void MainFormLogic::FormShow() {
  if (!auto_start_pending_) return;
  auto_start_pending_ = false;
  Button3Click();
  // Minimized once the showing is through: changing the state inside the
  // show itself would race the window's mapping.
  loop_.Post([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock()) Run([this] { view_.Minimize(); });
  });
}

void MainFormLogic::FormWindowStateChange() {
  // Without a system tray the window stays minimized in the task bar: hidden,
  // the user would have no way back to it.
  if (!view_.Minimized() || !view_.TrayAvailable()) return;
  loop_.Post([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.lock() && view_.Minimized()) view_.Hide();
  });
}

void MainFormLogic::TrayIcon1Click() {
  if (view_.Minimized() || !view_.Visible()) {
    view_.Restore();
  } else {
    view_.Minimize();
  }
}

bool MainFormLogic::FormCloseQuery() {
  // Exit from the tray menu always ends the program. Any other close request
  // on the active window (title-bar button, Alt+F4) sends it to the tray.
  if (exit_requested_) return true;
  if (view_.Active()) {
    view_.Minimize();
    return false;
  }
  return true;
}

void MainFormLogic::MenuItem1Click() {
  // The close turns the capture timer off first (FormClose), before anything
  // that could fail.
  exit_requested_ = true;
  view_.Close();
}

void MainFormLogic::FormClose() { session_->Exit(); }

}  // namespace pelvar::app
