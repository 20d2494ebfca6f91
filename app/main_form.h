#pragma once

// The behaviour of the capture app's main window, without a toolkit: what
// each handler does, in the product's handler names (Button3Click is the
// Start button's click), over a small view that the window implements. The
// Qt window (mirvoappmain.h) and a Win32 window are layout and bindings: they
// implement MainFormView and forward their events here.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/event_loop.h"
#include "app/sharing_session.h"
#include "app/sharing_state.h"
#include "common/settings_keys.h"

namespace pelvar::app {

// The warning that the caption and the tray tooltip carry while the ticks
// cannot write their frames.
inline constexpr char kFramesNotWritten[] = "Frames cannot be written";
// What the window and the tray say while the desktop asks the presenter for
// the screen (UTF-8).
inline constexpr char kWaitingText[] = "Waiting for permission to share the screen\u2026";
// The title of the tray's balloons, and how long each asks to be shown (the
// shell may show it longer: Windows and wine keep a balloon 10 s at least).
inline constexpr char kBalloonTitle[] = "Server status";
inline constexpr int kBalloonTimeoutMilliseconds = 3000;

// The caption of the window in `state`, without the elapsed time:
// "Pelvar Screen Sharing - [ Stop ]", "... [ Start ]", "... [ Pause ]", and
// "Pelvar Screen Sharing - Waiting for permission to share the screen…".
std::string StateCaptionText(SharingState state);

// The controls whose enabled flag or focus the behaviour sets, by the
// product's names.
enum class FormControl {
  Button3,    // "[ Start ]"
  Button8,    // "[ Pause ]"
  Button4,    // "[ Stop ]"
  MenuItem2,  // the tray menu's "Start"
  MenuItem3,  // "Pause"
  MenuItem4,  // "Stop"
};

enum class BalloonKind { kInformation, kWarning };

// The keys the window acts on; the window maps its own key codes to these.
enum class FormKey { kOther, kS, kF5, kF9 };

// What the behaviour needs of a window. Every call is made on the window
// thread. The window implements each with its own controls.
class MainFormView {
 public:
  virtual ~MainFormView() = default;

  virtual void SetCaption(const std::string& text) = 0;
  virtual void SetTrayTooltip(const std::string& text) = 0;
  // The state picture of `state` (kStop, kStart or kPause) in the tray and as
  // the window's icon.
  virtual void ShowStatePicture(SharingState state) = 0;
  virtual void SetEnabled(FormControl control, bool enabled) = 0;
  virtual void Focus(FormControl control) = 0;
  // The tray's balloon with `title` and `text`.
  virtual void ShowBalloon(const std::string& title, const std::string& text, BalloonKind kind) = 0;
  // The default error report (a modal box with OK and Exit).
  virtual void ReportError(const std::string& message) = 0;
  // A modal warning box with OK that is seen even while the window is
  // minimized or in the tray; returns when the presenter closed it.
  virtual void ShowWarningBox(const std::string& message) = 0;

  // The seven settings as the controls hold them; what is typed in the
  // number fields and not yet taken is taken first.
  virtual AppSettings SettingsOfControls() = 0;
  // The seven settings into the controls.
  virtual void LoadSettings(const AppSettings& settings) = 0;
  virtual CaptureOptions CaptureOptionsOfControls() const = 0;
  // The Port field's value as it stands.
  virtual int PortValue() const = 0;

  // The memo's lines as the user typed or loaded them, every character kept;
  // none for an empty memo.
  virtual std::vector<std::string> MemoLines() const = 0;
  virtual void SetMemoLines(const std::vector<std::string>& lines) = 0;
  virtual void ClearMemo() = 0;
  // The clipboard's text into the memo at its cursor.
  virtual void PasteIntoMemo() = 0;
  // The address field's text onto the clipboard.
  virtual void CopyAddress() = 0;

  // The address list: its entries, and the one selected.
  virtual void SetAddresses(const std::vector<std::string>& entries, int selected) = 0;
  // The address field's text.
  virtual std::string Address() const = 0;
  // The join code of `text` in Image1, or the logo where `text` makes none.
  virtual void ShowJoinCode(const std::string& text) = 0;
  // Opens an address as the user typed it in the browser.
  virtual void OpenAddress(const std::string& text) = 0;
  // Opens a local file (the guide) with the desktop's viewer for it.
  virtual void OpenFile(const std::string& path) = 0;

  // Places the window where it opens: near the top right of the main screen.
  virtual void MoveToStartPosition() = 0;
  virtual bool Minimized() const = 0;
  virtual bool Visible() const = 0;
  // The window is the active one (a close request comes from the presenter).
  virtual bool Active() const = 0;
  // A system tray shows the app's icon.
  virtual bool TrayAvailable() const = 0;
  virtual void Minimize() = 0;
  // Hidden: only the tray icon is left.
  virtual void Hide() = 0;
  // Shown normally, raised and made active.
  virtual void Restore() = 0;
  // Asks the window to close, as its close button does: FormCloseQuery
  // decides.
  virtual void Close() = 0;
};

class MainFormLogic {
 public:
  // For the app folder `app_dir` (with trailing "/"); `view` and `loop`
  // outlive this object. Sharing takes its screen sources from `sources`.
  // FormCreate is the window's to call once its controls are made.
  MainFormLogic(MainFormView& view, EventLoop& loop, std::string app_dir, SourceFactory sources,
                PageServerSystem system = {});
  ~MainFormLogic();
  MainFormLogic(const MainFormLogic&) = delete;
  MainFormLogic& operator=(const MainFormLogic&) = delete;

  const std::string& app_dir() const { return app_dir_; }
  SharingSession& session() { return *session_; }

  // The handlers. Each may throw; the window reports what they throw.
  // The stop image and the memo file where missing, the page servers of an
  // earlier run ended, the window placed, the settings and the address list
  // and the memo loaded; an error of the settings is thrown last, once the
  // memo is in (so a Save cannot wipe it).
  void FormCreate();
  // The automatic start on the first showing, then the window minimized.
  void FormShow();
  void FormKeyDown(FormKey key, bool control_held);
  // Minimized with a system tray: the window hides.
  void FormWindowStateChange();
  // Whether the window may close: Exit was chosen, or the request does not
  // come from the presenter on the active window (who gets it minimized).
  bool FormCloseQuery();
  void FormClose();
  void TrayIcon1Click();
  void MenuItem1Click();
  void MenuItem2Click();
  void MenuItem3Click();
  void MenuItem4Click();
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Button4Click();
  void Button5Click();
  void Button6Click();
  void Button7Click();
  void Button8Click();
  void SpinEdit1Change();
  void Label7Click();
  // Shows the time since Start in the caption and the tray tooltip; runs
  // after each tick of the capture timer, whose frame the session takes.
  void Timer1Timer(std::int32_t Elapsed);
  // Shows sharing state 0 (Stop), 1 (Start) or 2 (Pause) in the caption, the
  // tray tooltip, the tray picture and the window's icon; and 3, the waiting
  // for the presenter's consent, with the Pause picture.
  void State012(std::uint8_t State);
  // Rebuilds the address list from the Port value and selects the network address.
  void IP_List();
  // Writes the seven settings from the controls into mirvo.ini.
  void SaveIni();
  // Shows the join code of the address field's text; runs whenever that
  // text changes, so also whenever IP_List rebuilds the list.
  void ShowJoinCode();

 private:
  SessionEvents EventsOfSession();
  // Runs a handler called from the loop, not from the window: what it
  // throws goes to the view's error report.
  template <class Handler>
  void Run(Handler&& handler) noexcept;
  // The enabled flags, the focus and the balloon that every transition
  // leaves behind; the balloon says `balloon` where given, else the state's name.
  void ShowTransition(SharingState state, const std::string& balloon = {});
  void ShowPageServerFailure(const std::string& why);
  void ShowFrameWriteWarning(const std::string& reason);
  void ShowSharingFailed(const std::string& message);
  void ShowSharingEnded(const std::string& message);
  std::string WebFile(const char* name) const { return app_dir_ + "web/" + name; }

  MainFormView& view_;
  EventLoop& loop_;
  std::string app_dir_;
  std::unique_ptr<SharingSession> session_;
  bool auto_start_pending_ = false;  // the automatic start waits for the first showing
  bool exit_requested_ = false;      // Exit was chosen: the close query lets the window close
  bool frame_warning_ = false;       // the ticks cannot write their frames
  // Posted tasks hold it weakly: one that finds it gone finds no window.
  std::shared_ptr<int> alive_ = std::make_shared<int>();
};

}  // namespace pelvar::app
