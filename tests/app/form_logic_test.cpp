// The window's behaviour without a window: the handlers over a fake view, the
// sharing session on a hand-driven loop with fake sources and fake page
// servers. What a Win32 window and the Qt window share.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/system_reason.h"
#include "app/capture/capture.h"
#include "app/local_ip.h"
#include "app/main_form.h"
#include "app/startup_checks.h"
#include "app/text_file.h"
#include "common/file_path.h"
#include "common/program_names.h"
#include "common/settings.h"
#include "common/settings_keys.h"
#include "tests/app/fake_source.h"
#include "tests/app/manual_event_loop.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A window that keeps what it is told and answers from its fields.
class FakeView : public MainFormView {
 public:
  // Each setter only records its argument. Tests read back the last caption, tooltip, picture,
  // enabled flag or focus; nothing is drawn.
  void SetCaption(const std::string& text) override { caption = text; }
  void SetTrayTooltip(const std::string& text) override { tooltip = text; }
  void ShowStatePicture(SharingState state) override { picture = state; }
  void SetEnabled(FormControl control, bool enabled) override { enabled_flags[control] = enabled; }
  void Focus(FormControl control) override { focus = control; }
  // A balloon is stored as "title: text", with a "warning " prefix for warning balloons, which is
  // the form the tests compare with.
  void ShowBalloon(const std::string& title, const std::string& text, BalloonKind kind) override {
    balloons.push_back((kind == BalloonKind::kWarning ? "warning " : "") + title + ": " + text);
  }
  // Error and warning boxes share one list and are told apart by their prefix, so a test also sees
  // their order.
  void ReportError(const std::string& message) override { boxes.push_back("error: " + message); }
  void ShowWarningBox(const std::string& message) override { boxes.push_back("warning: " + message); }
  // The logic reads "the controls" from the `settings` field, so a test sets a port or speed there
  // before it acts.
  AppSettings SettingsOfControls() override { return settings; }
  void LoadSettings(const AppSettings& loaded) override { settings = loaded; }
  CaptureOptions CaptureOptionsOfControls() const override { return {}; }
  // The port box is the settings' Port, so changing view_.settings.Port acts like typing a new
  // port.
  int PortValue() const override { return settings.Port; }
  std::vector<std::string> MemoLines() const override { return memo; }
  void SetMemoLines(const std::vector<std::string>& lines) override { memo = lines; }
  void ClearMemo() override { memo.clear(); }
  // A fixed "pasted" line stands for the clipboard's text.
  void PasteIntoMemo() override { memo.push_back("pasted"); }
  void CopyAddress() override { copied = Address(); }
  void SetAddresses(const std::vector<std::string>& entries, int selected_entry) override {
    addresses = entries;
    selected = selected_entry;
  }
  // at() throws while no address list has been set, since `selected` starts at -1.
  std::string Address() const override { return addresses.at(selected); }
  void ShowJoinCode(const std::string& text) override { join_code = text; }
  void OpenAddress(const std::string& text) override { opened.push_back("address " + text); }
  void OpenFile(const std::string& path) override { opened.push_back("file " + path); }
  void MoveToStartPosition() override { placed = true; }
  bool Minimized() const override { return minimized; }
  bool Visible() const override { return visible; }
  bool Active() const override { return active; }
  bool TrayAvailable() const override { return tray; }
  void Minimize() override { minimized = true; }
  void Hide() override { visible = false; }
  // Restoring also shows and activates the window, so a tray click brings it fully back.
  void Restore() override {
    minimized = false;
    visible = true;
    active = true;
  }
  // Only counts requests. The fake never closes, so tests call FormCloseQuery themselves.
  void Close() override { close_requests++; }

  std::string caption, tooltip, join_code, copied;
  // Starts at kStart, not kStop, so the check after Create that the picture is kStop proves that
  // FormCreate set it.
  SharingState picture = kStart;  // none shown yet
  std::map<FormControl, bool> enabled_flags;
  // MenuItem2 is not among the focus targets the transition cases expect, so it serves as the
  // "nothing focused" value.
  FormControl focus = FormControl::MenuItem2;  // none focused yet
  std::vector<std::string> balloons, boxes, opened, memo, addresses;
  int selected = -1;
  AppSettings settings;
  bool placed = false, minimized = false, visible = true, active = true, tray = true;
  int close_requests = 0;
};

class FormLogicTest : public ::testing::Test {
 protected:
  // The view's port is the folder's own port, so the addresses built at creation use it.
  FormLogicTest() { view_.settings.Port = folder_.port(); }

  // The behaviour, made and created as the window does it.
  MainFormLogic& Create() {
    // The listen checks report the port as served by this process and by no other, so a session
    // starts without any real server. kill_task is recorded instead of run.
    PageServerSystem system;
    system.listen_checks = {.listens = [](std::int64_t, std::uint16_t) { return true; },
                            .others_listen = [](std::int64_t, std::uint16_t) { return false; }};
    system.kill_task = [this](const std::string& name) { kill_tasks_.push_back(name); };
    form_ = std::make_unique<MainFormLogic>(view_, loop_, folder_.dir() + "/", sources_.Factory(), std::move(system));
    // FormCreate runs here, as the real window runs it right after construction.
    form_->FormCreate();
    return *form_;
  }
  std::string Memo() const { return folder_.web("memo.txt"); }
  std::string Port() const { return std::to_string(folder_.port()); }
  // The enabled flags of Start, Pause, Stop and their tray entries.
  std::vector<bool> Flags() {
    // at() throws if a control's flag was never set, so a missing SetEnabled call fails the test.
    std::vector<bool> flags;
    for (FormControl control : {FormControl::Button3, FormControl::Button8, FormControl::Button4,
                                FormControl::MenuItem2, FormControl::MenuItem3, FormControl::MenuItem4}) {
      flags.push_back(view_.enabled_flags.at(control));
    }
    return flags;
  }

  // No program files are copied into the folder; the logic only needs the folder and its port.
  test::AppFolder folder_{std::vector<std::string>{}, false};
  test::ManualEventLoop loop_;
  FakeView view_;
  test::FakeSources sources_;
  std::vector<std::string> kill_tasks_;
  std::unique_ptr<MainFormLogic> form_;
};

TEST_F(FormLogicTest, FormCreateMakesTheMissingFilesEndsOldServersAndLoadsSettingsAddressesAndMemo) {
  folder_.WriteSettings("Speed=250\r\nTitle=Lesson 7\r\n");
  Create();
  // The expected image is built in its own temporary folder, so that file does not interfere with
  // the one under test.
  EXPECT_EQ(test::ReadFile(folder_.web("desktop.jpg")), [] {
    const test::TempDir dir;
    capture::MakeStopImage(dir / "stop.jpg");
    return test::ReadFile(dir / "stop.jpg");
  }()) << "the stop image";
  EXPECT_EQ(view_.memo, (std::vector<std::string>{"Hello World!"})) << "a new memo file, loaded";
  // Leftover page servers are ended by file name, once, at creation.
  EXPECT_EQ(kill_tasks_, (std::vector<std::string>{PageServerFileName()}));
  EXPECT_TRUE(view_.placed);
  EXPECT_EQ(view_.picture, kStop);
  EXPECT_EQ(view_.settings.Speed, 250);
  EXPECT_EQ(view_.settings.Title, "Lesson 7");
  // The loopback address comes first and the machine's network address second. Selecting index 1
  // picks the one viewers can reach.
  EXPECT_EQ(view_.addresses,
            (std::vector<std::string>{"http://127.0.0.1:" + Port(), "http://" + GetLocalIP() + ":" + Port()}));
  EXPECT_EQ(view_.selected, 1) << "the network address";
}

// A memo the user wrote stays as it is and fills the memo box. (On Windows the
// test folder's name has letters of several scripts: the check of the memo's
// existence once read the name in the ANSI code page, found nothing, and
// wrote "Hello World!" over the memo at every start.)
TEST_F(FormLogicTest, FormCreateKeepsTheMemoItFinds) {
  // Lines with non-ASCII UTF-8 bytes check that the memo is neither rewritten nor re-encoded.
  WriteTextLines(Memo(), {"Zo\xC3\xAB's notes", "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0"});
  const std::string before = test::ReadFile(Memo());
  Create();
  EXPECT_EQ(test::ReadFile(Memo()), before);
  EXPECT_EQ(view_.memo, (std::vector<std::string>{"Zo\xC3\xAB's notes", "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0"}));
}

TEST_F(FormLogicTest, UnreadableSettingsAreThrownOnlyOnceTheMemoIsLoaded) {
  WriteTextLines(Memo(), {"kept", "lines"});
  // A directory named like the settings file makes reading the settings fail. The memo and
  // addresses are already loaded when the exception leaves Create.
  fs::create_directory(FileSystemPath(folder_ / kSettingsFileName));  // cannot be read as a file
  EXPECT_THROW(Create(), std::exception);
  EXPECT_EQ(view_.memo, (std::vector<std::string>{"kept", "lines"}));
  EXPECT_EQ(view_.addresses.size(), 2u);
}

TEST_F(FormLogicTest, EachStateShowsItsCaptionTooltipAndPicture) {
  struct Case {
    std::uint8_t state;
    std::string caption;
    SharingState picture;
  };
  const Case cases[] = {
      {kStop, "Pelvar Screen Sharing - [ Stop ]", kStop},
      {kStart, "Pelvar Screen Sharing - [ Start ]", kStart},
      {kPause, "Pelvar Screen Sharing - [ Pause ]", kPause},
      {kWaiting, "Pelvar Screen Sharing - Waiting for permission to share the screen\u2026", kPause},
  };
  MainFormLogic& form = Create();
  for (const Case& c : cases) {
    // Every case runs on the one form, so each state's caption, tooltip and picture replace the
    // previous ones.
    form.State012(c.state);
    EXPECT_EQ(view_.caption, c.caption);
    EXPECT_EQ(view_.tooltip, c.caption);
    EXPECT_EQ(view_.picture, c.picture) << c.caption;
  }
}

// Each transition leaves the sharing controls' flags, the focus and the
// balloon behind; F9 goes the way the Start and Pause buttons allow.
TEST_F(FormLogicTest, TransitionsSetTheControlsFocusAndBalloonAndF9Follows) {
  struct Case {
    const char* what;
    std::function<void(MainFormLogic&)> act;
    SharingState state;
    std::vector<bool> flags;  // Start, Pause, Stop; their tray entries
    FormControl focus;
    std::string balloon;
  };
  const Case cases[] = {
      {"Start",
       [](MainFormLogic& f) { f.Button3Click(); },
       kStart,
       {false, true, true, false, true, true},
       FormControl::Button8,
       "Server status: Start"},
      {"F9 pauses",
       [](MainFormLogic& f) { f.FormKeyDown(FormKey::kF9, false); },
       kPause,
       {true, false, true, true, false, true},
       FormControl::Button3,
       "Server status: Pause"},
      {"F9 starts",
       [](MainFormLogic& f) { f.FormKeyDown(FormKey::kF9, false); },
       kStart,
       {false, true, true, false, true, true},
       FormControl::Button8,
       "Server status: Start"},
      {"Stop from the tray",
       [](MainFormLogic& f) { f.MenuItem4Click(); },
       kStop,
       {true, false, false, true, false, false},
       FormControl::Button3,
       "Server status: Stop"},
      {"a Start that asks",
       [this](MainFormLogic& f) {
         // The next screen source reports kAsking, so Start stops at Waiting for the desktop's
         // consent.
         sources_.first_state = capture::SourceState::kAsking;
         f.MenuItem2Click();
       },
       kWaiting,
       {false, false, true, false, false, true},
       FormControl::Button4,
       "Server status: Waiting for permission to share the screen\u2026"},
      {"F9 while asking",
       [](MainFormLogic& f) { f.FormKeyDown(FormKey::kF9, false); },
       kWaiting,
       {false, false, true, false, false, true},
       FormControl::Button4,
       "Server status: Waiting for permission to share the screen\u2026"},
  };
  // The cases run in order on one form, each from the state the last one left: Stop, Start, Pause,
  // Start, Stop, Waiting, then Waiting again, because F9 does nothing while asking.
  MainFormLogic& form = Create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act(form);
    EXPECT_EQ(form.session().state(), c.state);
    EXPECT_EQ(Flags(), c.flags);
    EXPECT_EQ(view_.focus, c.focus);
    // Asserted so that back() is never read from an empty list.
    ASSERT_FALSE(view_.balloons.empty());
    EXPECT_EQ(view_.balloons.back(), c.balloon);
  }
}

TEST_F(FormLogicTest, TheCaptionCountsTheTimeAndCarriesTheWriteWarning) {
  view_.settings.Speed = 1000;
  MainFormLogic& form = Create();
  form.Button3Click();
  // 65 seconds on the hand-driven clock shows as 01:05, minutes then seconds.
  loop_.Advance(65s);
  EXPECT_EQ(view_.caption, "Pelvar Screen Sharing - [ Start ] - 01:05");
  EXPECT_EQ(view_.tooltip, view_.caption);

  fs::remove(FileSystemPath(folder_.web("desktop.jpg")));
  // A directory in place of desktop.jpg makes the next frame write fail.
  fs::create_directory(FileSystemPath(folder_.web("desktop.jpg")));
  // Three more seconds give 01:08. The caption carries the warning and a warning balloon reports
  // the write error.
  loop_.Advance(3s);
  const std::string warning = "warning Server status: Frames cannot be written: Unable to create file \"" +
                              SystemPathText(folder_.web("desktop.jpg")) + "\": " + test::FolderInTheWayReason();
  EXPECT_EQ(view_.balloons.back(), warning);
  EXPECT_EQ(view_.caption, "Pelvar Screen Sharing - [ Start ] - 01:08 - Frames cannot be written");
  // Two more seconds of failing writes must not add a second balloon.
  loop_.Advance(2s);
  EXPECT_EQ(std::count(view_.balloons.begin(), view_.balloons.end(), warning), 1) << "the balloon once";
  // With the directory gone the next write succeeds. At 01:11 the caption loses the warning.
  fs::remove(FileSystemPath(folder_.web("desktop.jpg")));
  loop_.Advance(1s);
  EXPECT_EQ(view_.caption, "Pelvar Screen Sharing - [ Start ] - 01:11") << "written again: the warning goes";
}

TEST_F(FormLogicTest, SaveKeysWriteTheMemoAndTheSettings) {
  struct Case {
    FormKey key;
    bool control_held;
    bool saves;
  };
  MainFormLogic& form = Create();
  // Ctrl+S and F5 save. S without Control, and another key with Control, do not.
  for (const Case& c : {Case{FormKey::kS, true, true}, Case{FormKey::kF5, false, true}, Case{FormKey::kS, false, false},
                        Case{FormKey::kOther, true, false}}) {
    // key*2 plus the Control flag tells the four cases apart in the trace.
    SCOPED_TRACE(static_cast<int>(c.key) * 2 + c.control_held);
    // The settings file is removed each round, so its existence afterwards shows whether this key
    // saved.
    fs::remove(FileSystemPath(folder_ / kSettingsFileName));
    WriteTextLines(Memo(), {"old"});
    // A leading non-breaking space checks that line content survives the save untrimmed.
    view_.memo = {"new", "\u00a0kept"};
    form.FormKeyDown(c.key, c.control_held);
    EXPECT_EQ(ReadTextLines(Memo()), c.saves ? view_.memo : std::vector<std::string>{"old"});
    EXPECT_EQ(fs::exists(FileSystemPath(folder_ / kSettingsFileName)), c.saves);
  }
}

TEST_F(FormLogicTest, TheAutomaticStartRunsOnTheFirstShowingThenMinimizesAfterIt) {
  folder_.WriteSettings("Automaticstart=1\r\n");
  MainFormLogic& form = Create();
  // FormShow starts sharing at once but only posts the minimize. RunPosted runs it.
  form.FormShow();
  EXPECT_EQ(form.session().state(), kStart);
  EXPECT_FALSE(view_.minimized) << "not inside the showing";
  loop_.RunPosted();
  EXPECT_TRUE(view_.minimized);
  // After Stop, a second FormShow does not start again.
  form.Button4Click();
  form.FormShow();
  EXPECT_EQ(form.session().state(), kStop) << "once only";
}

TEST_F(FormLogicTest, CloseRequestsAndTheTrayFollowTheirRules) {
  struct Case {
    const char* what;
    bool exit_chosen;
    bool active;
    bool may_close;
    bool minimized;
  };
  const Case cases[] = {
      {"the title bar's button on the active window", false, true, false, true},
      {"a request from elsewhere (the session's end)", false, false, true, false},
      {"Exit from the tray", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh view with the folder's port and a fresh form, since Create replaces
    // form_.
    FakeView fresh;
    view_ = fresh;
    view_.settings.Port = folder_.port();
    MainFormLogic& form = Create();
    view_.active = c.active;
    if (c.exit_chosen) {
      // MenuItem1 is Exit. It asks the view to close once, and the close query that follows is
      // allowed.
      form.MenuItem1Click();
      EXPECT_EQ(view_.close_requests, 1);
    }
    EXPECT_EQ(form.FormCloseQuery(), c.may_close);
    EXPECT_EQ(view_.minimized, c.minimized);
  }
}

TEST_F(FormLogicTest, AMinimizedWindowHidesInTheTrayOnlyWhereThereIsOne) {
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "with a tray" : "without");
    MainFormLogic& form = Create();
    view_.visible = true;
    view_.tray = tray;
    view_.minimized = true;
    // The hide is posted, so the window stays visible until RunPosted. Without a tray it stays
    // visible even then.
    form.FormWindowStateChange();
    EXPECT_TRUE(view_.visible) << "not inside the change";
    loop_.RunPosted();
    EXPECT_EQ(view_.visible, !tray);
    // A tray click restores a minimized window; a second click minimizes it again.
    form.TrayIcon1Click();
    EXPECT_FALSE(view_.minimized);
    EXPECT_TRUE(view_.visible);
    form.TrayIcon1Click();
    EXPECT_TRUE(view_.minimized);
  }
}

TEST_F(FormLogicTest, FailuresOfSharingAreShownWithTheStopTransition) {
  MainFormLogic& form = Create();
  sources_.first_state = capture::SourceState::kAsking;
  form.Button3Click();
  // The source answers kFailed after Start. The warning box, the Stop balloon and the focus on
  // Start appear only once RunPosted has run.
  sources_.logs.back()->Answer(capture::SourceState::kFailed, "PipeWire is not running.");
  loop_.RunPosted();
  EXPECT_EQ(view_.boxes, (std::vector<std::string>{"warning: The screen cannot be shared. PipeWire is not running."}));
  EXPECT_EQ(view_.balloons.back(), "Server status: Stop");
  EXPECT_EQ(view_.focus, FormControl::Button3);

  form.Button3Click();
  // kEnded from the desktop gives a balloon with the reason and a final period, but no box.
  sources_.logs.back()->Answer(capture::SourceState::kEnded, "The desktop ended the screen sharing");
  loop_.RunPosted();
  EXPECT_EQ(view_.balloons.back(), "Server status: Stop. The desktop ended the screen sharing.");
  EXPECT_EQ(view_.boxes.size(), 1u) << "no box for the desktop's own end";

  sources_.first_state = capture::SourceState::kSharing;
  form.Button3Click();
  // A page server killed by signal 9 ends sharing with a warning balloon and an error box that
  // carry the same reason.
  loop_.processes().back()->Exit({.by_signal = true, .number = 9});
  loop_.RunPosted();
#ifdef _WIN32
  const std::string why = "The page server was ended by signal 9.";  // Windows names no signals
#else
  const std::string why = "The page server was ended by signal 9 (Killed).";
#endif
  EXPECT_EQ(view_.balloons.back(), "warning Server status: " + why);
  EXPECT_EQ(view_.boxes.back(), "error: " + why);
  EXPECT_EQ(form.session().state(), kStop);
}

// On a port the viewers' browsers refuse (1, which a stored 0 or -1 becomes
// in the port box; X11's 6000), Start out of Stop tells the presenter so,
// suggests 8080 and starts nothing, however it is asked for; out of Pause
// the page server keeps the port it serves on, and Start goes on.
TEST_F(FormLogicTest, StartOnAPortBrowsersRefuseTellsWhyAndSharesNothing) {
  MainFormLogic& form = Create();
  const auto refused = [](int port) {
    return "error: Viewers' browsers refuse port " + std::to_string(port) +
           ": it is on their list of blocked ports, so the page would not open there. Choose another port, such "
           "as 8080.";
  };
  struct Case {
    const char* what;
    int port;
    std::function<void(MainFormLogic&)> start;
  };
  // All three cases run from Stop on one form. The refusal comes before any source or page server
  // is made, so the checks after the loop cover every case.
  const Case cases[] = {
      {"Start", 1, [](MainFormLogic& f) { f.Button3Click(); }},
      {"the tray's Start", 6000, [](MainFormLogic& f) { f.MenuItem2Click(); }},
      {"F9", 10080, [](MainFormLogic& f) { f.FormKeyDown(FormKey::kF9, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view_.settings.Port = c.port;
    c.start(form);
    // RunPosted makes sure no posted task starts anything afterwards.
    loop_.RunPosted();
    EXPECT_EQ(form.session().state(), kStop);
    ASSERT_FALSE(view_.boxes.empty());
    EXPECT_EQ(view_.boxes.back(), refused(c.port));
  }
  EXPECT_TRUE(loop_.processes().empty()) << "no page server launched";
  EXPECT_TRUE(sources_.logs.empty()) << "no screen source made";
  EXPECT_FALSE(fs::exists(FileSystemPath(folder_ / kSettingsFileName))) << "nothing saved";

  // With the folder's port Start works and launches one page server. After Pause, a refused port
  // in the box no longer blocks Start.
  view_.settings.Port = folder_.port();
  form.Button3Click();
  EXPECT_EQ(form.session().state(), kStart);
  form.Button8Click();
  view_.settings.Port = 1;
  const std::size_t boxes = view_.boxes.size();
  form.Button3Click();
  EXPECT_EQ(form.session().state(), kStart) << "out of Pause the serving page server keeps its port";
  EXPECT_EQ(view_.boxes.size(), boxes);
  EXPECT_EQ(loop_.processes().size(), 1u);
}

// The automatic start with a stored port that browsers refuse: the same.
TEST_F(FormLogicTest, TheAutomaticStartOnAPortBrowsersRefuseTellsWhy) {
  // Written with its section header, as a stored settings file is read at creation.
  test::WriteFile(folder_ / kSettingsFileName, "[Configuration]\r\nPort=6000\r\nAutomaticstart=1\r\n");
  MainFormLogic& form = Create();
  form.FormShow();
  loop_.RunPosted();
  EXPECT_EQ(form.session().state(), kStop);
  // Exactly one box: the refusal, with nothing further from the automatic start.
  ASSERT_EQ(view_.boxes.size(), 1u);
  EXPECT_TRUE(view_.boxes[0].starts_with("error: Viewers' browsers refuse port 6000:")) << view_.boxes[0];
  EXPECT_TRUE(loop_.processes().empty());
}

TEST_F(FormLogicTest, TheAddressAndMemoButtonsWorkOnTheView) {
  MainFormLogic& form = Create();
  view_.settings.Port = 8123;
  // Reading the new port rebuilds both addresses, so index 0 becomes the loopback address on 8123.
  form.SpinEdit1Change();
  EXPECT_EQ(view_.addresses[0], "http://127.0.0.1:8123");
  form.ShowJoinCode();
  EXPECT_EQ(view_.join_code, view_.addresses[1]);
  // Button6 copies the selected address, the network one.
  form.Button6Click();
  EXPECT_EQ(view_.copied, view_.addresses[1]);
  // Button1 opens that address. Label7 opens the guide under the folder's docs.
  form.Button1Click();
  form.Label7Click();
  EXPECT_EQ(view_.opened,
            (std::vector<std::string>{"address " + view_.addresses[1], "file " + folder_.dir() + "/docs/guide.html"}));
  // Button5 pastes into the memo and Button7 empties it.
  form.Button5Click();
  EXPECT_EQ(view_.memo.back(), "pasted");
  form.Button7Click();
  EXPECT_TRUE(view_.memo.empty());
}

}  // namespace
}  // namespace pelvar::app
