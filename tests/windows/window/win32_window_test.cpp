// mirvoapp.exe under wine, in a virtual desktop on a private X server (see
// run_in_desktop.sh): the real start-up, window, sharing and Exit.
#include "tests/windows/window/window_driver.h"

namespace pelvar::test {
namespace {

// First start with no settings file written by the test: the defaults show, the web folder gets
// memo.txt and the stop image, nothing is saved yet, and a second copy started meanwhile ends
// without a window of its own.
TEST_F(Win32WindowTest, FirstStartWithoutSettingsThenASecondCopyThenExit) {
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; })) << ItemText(form, kMemo1);
  EXPECT_EQ(TextOf(form), "Pelvar Screen Sharing - [ Stop ]");
  // The memo file ends with CR LF after its last line, so the one default line comes out as "Hello
  // World!\r\n".
  EXPECT_EQ(ReadFile(folder_.web("memo.txt")), "Hello World!\r\n");
  // Before any sharing, desktop.jpg holds the 320 by 240 stop image, not a frame of the screen.
  EXPECT_EQ(PictureSize(folder_.web("desktop.jpg")), (std::pair{320, 240})) << "the stop image";
  EXPECT_FALSE(Exists(folder_ / "mirvo.ini")) << "nothing is saved before Save or Start";

  struct Shown {
    int id;
    std::string text;
    bool enabled;
  };
  // Of the three sharing buttons only Start is enabled; Start's caption ends in a space and the
  // others' do not, and TextOf is compared exactly, so the space matters.
  for (const Shown& control :
       {Shown{kButton3, "[ Start ] ", true}, Shown{kButton8, "[ Pause ]", false}, Shown{kButton4, "[ Stop ]", false},
        Shown{kSpinEdit1, "8080", true}, Shown{kSpinEdit2, "1000", true}, Shown{kButton1, "Run", true},
        Shown{kCheckBox4, "Automatic start", true}, Shown{kLabel7, "User guide", true}}) {
    const HWND item = ::GetDlgItem(form, control.id);
    EXPECT_EQ(TextOf(item), control.text) << "control " << control.id;
    EXPECT_EQ(::IsWindowEnabled(item) != FALSE, control.enabled) << "control " << control.id;
  }
  // The pointer box starts checked even without a settings file.
  EXPECT_EQ(::SendMessageW(::GetDlgItem(form, kCheckBox1), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(ItemText(form, kComboBox1).rfind("http://", 0), 0u) << ItemText(form, kComboBox1);

  {
    // In its own scope so the second copy's GuiChild is gone before the first copy is checked and
    // closed.
    GuiChild second(Exe());
    EXPECT_EQ(second.WaitForExit(), std::optional<DWORD>(0)) << "a second copy ends at once with 0";
    EXPECT_EQ(WindowOf(second.pid(), kMainWindowClass), nullptr);
  }
  // The first copy must outlive the second one's start and exit.
  EXPECT_TRUE(app.Running());

  ChooseEntry(form, kMenuItem1);  // Exit
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns());
}

TEST_F(Win32WindowTest, StartSharesTheScreenPauseStopAndExitEndsThePageServer) {
  folder_.WriteSettings();
  // The cover gives the screen a known colour, kScreenColour, which the frame's means are checked
  // against below.
  ScreenCover cover;
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  EXPECT_EQ(ItemText(form, kSpinEdit1), std::to_string(folder_.port()));

  Click(form, kButton3);  // Start
  ASSERT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]"); }))
      << TextOf(form);
  // The buttons follow the caption within the same handler; wait for them.
  EXPECT_TRUE(WaitPumping([&] {
    // The caption is awaited first, but the button states may still lag behind it, so they are
    // polled too.
    return !::IsWindowEnabled(::GetDlgItem(form, kButton3)) && ::IsWindowEnabled(::GetDlgItem(form, kButton8)) &&
           ::IsWindowEnabled(::GetDlgItem(form, kButton4));
  })) << "Start disabled, Pause and Stop enabled";

  // The page server hands out frames of the whole screen, the cover's colour
  // where the app's window does not stand.
  std::optional<DecodedImage> frame;
  // Polls until a body decodes and has the screen's size; the 320 by 240 stop image, a failed
  // request or an undecodable body keep the wait going.
  const bool shared = WaitPumping([&] {
    const auto body = HttpGet(folder_.port(), "/desktop.jpg");
    frame = body ? Decoded(*body) : std::nullopt;
    return frame && frame->width == ::GetSystemMetrics(SM_CXSCREEN) && frame->height == ::GetSystemMetrics(SM_CYSCREEN);
  });
  ASSERT_TRUE(shared) << "no frame of the screen's size over HTTP";
  // Three components, a colour frame, so the mean gives one value per channel for the checks
  // below.
  ASSERT_EQ(frame->components, 3);
  // Left of the app's window, which opens at the top right.
  const std::vector<int> mean = frame->Mean(16, frame->height / 4, frame->width / 4, frame->height / 2);
  // Each channel may be off by up to 8, leaving room for the JPEG's losses.
  EXPECT_NEAR(mean[0], GetRValue(kScreenColour), 8);
  EXPECT_NEAR(mean[1], GetGValue(kScreenColour), 8);
  EXPECT_NEAR(mean[2], GetBValue(kScreenColour), 8);

  Click(form, kButton8);  // Pause
  ASSERT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Pause ]"); }))
      << TextOf(form);
  // Pause's own caption stays as it was; only the window's caption shows the new state.
  EXPECT_EQ(ItemText(form, kButton8), "[ Pause ]");
  Click(form, kButton4);  // Stop
  ASSERT_TRUE(WaitPumping([&] { return TextOf(form) == "Pelvar Screen Sharing - [ Stop ]"; })) << TextOf(form);
  // Stop brings back Start's caption with its trailing space.
  EXPECT_EQ(ItemText(form, kButton3), "[ Start ] ");
  EXPECT_EQ(ItemText(form, kButton4), "[ Stop ]");

  // Started again so that Exit is tried while sharing runs, the case where a page server could be
  // left running.
  Click(form, kButton3);  // sharing again, then Exit while it runs
  ASSERT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]"); }));
  // A frame served over HTTP shows sharing runs before Exit is chosen.
  ASSERT_TRUE(WaitPumping([&] { return HttpGet(folder_.port(), "/desktop.jpg").has_value(); }));
  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns()) << "Exit leaves no page server";
  // After Exit the web folder holds the stop image, not the last frame shared.
  EXPECT_EQ(PictureSize(folder_.web("desktop.jpg")), (std::pair{320, 240})) << "the stop image is left behind";
}

// The window and its controls are sized from 96-DPI design numbers scaled by the desktop's DPI.
TEST_F(Win32WindowTest, LaidOutForTheDesktopsDpi) {
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  const int dpi = DesktopDpi();
  // MulDiv scales and rounds: at 120 DPI, 560 becomes 700 and 500 becomes 625; at 96 DPI every
  // number stays as written.
  auto scaled = [dpi](int pixels) { return ::MulDiv(pixels, dpi, 96); };
  RECT client{};
  ::GetClientRect(form, &client);
  EXPECT_EQ(client.right, scaled(560)) << "at " << dpi << " DPI";
  EXPECT_EQ(client.bottom, scaled(500));
  struct Place {
    int id;
    int left, top, width, height;
  };
  for (const Place& p :
       {Place{kImage1, 9, 8, 192, 192}, Place{kMemo1, 9, 225, 539, 114}, Place{kButton3, 17, 392, 170, 63},
        Place{kButton4, 369, 392, 170, 63}, Place{kEdit1, 209, 177, 339, 23}, Place{kLabel7, 440, 475, 103, 15}}) {
    // Each edge and size must equal the scaled number exactly, so a control off by one pixel
    // fails.
    const RECT place = PlaceOf(form, p.id);
    EXPECT_EQ(place.left, scaled(p.left)) << "control " << p.id;
    EXPECT_EQ(place.top, scaled(p.top)) << "control " << p.id;
    EXPECT_EQ(place.right - place.left, scaled(p.width)) << "control " << p.id;
    EXPECT_EQ(place.bottom - place.top, scaled(p.height)) << "control " << p.id;
  }
  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
}

// F9 and F5 reach the window's handlers whichever control has the focus: the memo, the title field
// or the speed field.
TEST_F(Win32WindowTest, TheWindowSeesKeysBeforeTheFocusedControl) {
  folder_.WriteSettings();
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  // Removed so that the file coming back proves Start wrote it.
  std::filesystem::remove(std::filesystem::path(WideFromUtf8(folder_ / "mirvo.ini")));

  // The same key, F9, starts when stopped and pauses while sharing, as the captions awaited show.
  PressKey(::GetDlgItem(form, kMemo1), VK_F9);  // Start, from the memo
  EXPECT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]"); }))
      << TextOf(form);
  EXPECT_TRUE(Exists(folder_ / "mirvo.ini")) << "Start stores the settings";
  PressKey(::GetDlgItem(form, kEdit1), VK_F9);  // Pause, from the title field
  EXPECT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Pause ]"); }))
      << TextOf(form);

  // Both files are removed so that F5 is shown to write each of them.
  std::filesystem::remove(std::filesystem::path(WideFromUtf8(folder_ / "mirvo.ini")));
  std::filesystem::remove(std::filesystem::path(WideFromUtf8(folder_.web("memo.txt"))));
  PressKey(::GetDlgItem(form, kSpinEdit2), VK_F5);  // Save
  EXPECT_TRUE(WaitPumping([&] { return Exists(folder_ / "mirvo.ini") && Exists(folder_.web("memo.txt")); }));
  EXPECT_EQ(ReadFile(folder_.web("memo.txt")), "Hello World!\r\n");

  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns());
}

// With Automaticstart=1 the app starts sharing on its own and keeps its window hidden in the tray.
TEST_F(Win32WindowTest, AutomaticStartSharesFromTheTrayAndTrayClicksShowAndHideTheWindow) {
  folder_.WriteSettings("Speed=1000\r\nAutomaticstart=1\r\n");
  GuiChild app(Exe());
  HWND form = nullptr;
  ASSERT_TRUE(WaitPumping([&] {
    form = WindowOf(app.pid(), kMainWindowClass, true);
    return form != nullptr && TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]") && !::IsWindowVisible(form);
  })) << "sharing, and the window hidden in the tray";
  EXPECT_TRUE(WaitPumping([&] { return HttpGet(folder_.port(), "/desktop.jpg").has_value(); }));
  EXPECT_EQ(::SendMessageW(::GetDlgItem(form, kCheckBox4), BM_GETCHECK, 0, 0), BST_CHECKED);

  // Two clicks on the icon: the first shows the hidden window, the second hides it again, and
  // sharing is not touched.
  ClickTrayIcon(app.pid());
  EXPECT_TRUE(WaitPumping([&] { return ::IsWindowVisible(form) && !::IsIconic(form); })) << "shown, normal";
  ClickTrayIcon(app.pid());
  EXPECT_TRUE(WaitPumping([&] { return !::IsWindowVisible(form); })) << "back in the tray";
  EXPECT_TRUE(TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]")) << "sharing goes on";

  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns());
}

// The settings file as the Linux app writes it: the same keys in the same
// order, CR LF, whether Save or Start writes it.
TEST_F(Win32WindowTest, SettingsFileBytesAfterSaveAndStart) {
  folder_.WriteSettings();
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  // The port line comes from the folder's settings, so the expected bytes hold whatever port the
  // test folder got.
  const std::string port = "Port=" + std::to_string(folder_.port()) + "\r\n";
  struct Case {
    int button;
    bool show_mouse, gray, half, automatic;
    const char* speed;
    const char* title;
    std::string expected;
  };
  // Every box and field differs between the two cases, so a key the first case wrote cannot match
  // the second's bytes; Save goes first, and Start last leaves sharing running.
  const Case cases[] = {
      {kButton2, false, true, true, true, "2500", "Lesson 5",
       "[Configuration]\r\n" + port +
           "Speed=2500\r\nShowMousePointer=0\r\nGrayScale=1\r\nScreen12=1\r\nAutomaticstart=1\r\nTitle=Lesson 5\r\n"},
      {kButton3, true, false, false, false, "1500", "Class-1",
       "[Configuration]\r\n" + port +
           "Speed=1500\r\nShowMousePointer=1\r\nGrayScale=0\r\nScreen12=0\r\nAutomaticstart=0\r\nTitle=Class-1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button == kButton2 ? "Save" : "Start");
    // Removed before each button so the file read is only what that button wrote.
    std::filesystem::remove(std::filesystem::path(WideFromUtf8(folder_ / "mirvo.ini")));
    SetCheck(form, kCheckBox1, c.show_mouse);
    SetCheck(form, kCheckBox2, c.gray);
    SetCheck(form, kCheckBox3, c.half);
    SetCheck(form, kCheckBox4, c.automatic);
    SetText(form, kSpinEdit2, c.speed);
    SetText(form, kEdit1, c.title);
    Click(form, c.button);
    // Each key is written on its own, as with a profile file: wait for the last.
    std::string written;
    // A read can throw while the file is between two writes; the wait's result is left unchecked
    // so that the EXPECT_EQ below shows the last bytes read.
    WaitPumping([&] {
      try {
        written = ReadFile(folder_ / "mirvo.ini");
      } catch (const std::exception&) {
        written.clear();  // between two writes
      }
      return written == c.expected;
    });
    EXPECT_EQ(written, c.expected);
  }
  // The second case's Start leaves sharing running until Exit.
  EXPECT_TRUE(WaitPumping([&] { return TextOf(form).starts_with("Pelvar Screen Sharing - [ Start ]"); }))
      << TextOf(form);

  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns());

  // The next start reads what Start wrote.
  GuiChild again(Exe());
  const HWND next = WaitForWindow(again, kMainWindowClass);
  // Polled since the fields may fill after the window shows; once the speed matches, the rest are
  // read at once.
  EXPECT_TRUE(WaitPumping([&] { return ItemText(next, kSpinEdit2) == "1500"; })) << ItemText(next, kSpinEdit2);
  EXPECT_EQ(ItemText(next, kSpinEdit1), std::to_string(folder_.port()));
  EXPECT_EQ(ItemText(next, kEdit1), "Class-1");
  EXPECT_EQ(::SendMessageW(::GetDlgItem(next, kCheckBox1), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(::SendMessageW(::GetDlgItem(next, kCheckBox2), BM_GETCHECK, 0, 0), BST_UNCHECKED);
  ChooseEntry(next, kMenuItem1);
  EXPECT_EQ(again.WaitForExit(), std::optional<DWORD>(0));
}

// The memo's lines go to web/memo.txt as UTF-8 with CR LF and come back into
// the memo at the next start.
TEST_F(Win32WindowTest, MemoRoundTripThroughMemoTxt) {
  folder_.WriteSettings();
  // The lines hold an empty line and end without CR LF; the file is expected to gain one CR LF
  // after the last line.
  const std::string lines = "first\r\nZo\xC3\xAB\r\n\r\nlast";
  {
    GuiChild app(Exe());
    const HWND form = WaitForWindow(app, kMainWindowClass);
    ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
    SetText(form, kMemo1, lines);
    ASSERT_EQ(ItemText(form, kMemo1), lines);
    Click(form, kButton2);  // Save
    // Waits for the default file to be replaced before its exact bytes are compared.
    EXPECT_TRUE(WaitPumping([&] { return ReadFile(folder_.web("memo.txt")) != "Hello World!\r\n"; }));
    EXPECT_EQ(ReadFile(folder_.web("memo.txt")), lines + "\r\n");
    ChooseEntry(form, kMenuItem1);
    ASSERT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  }
  GuiChild again(Exe());
  const HWND form = WaitForWindow(again, kMainWindowClass);
  // The second start must load all the lines back, the empty one included.
  EXPECT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == lines; })) << ItemText(form, kMemo1);
  // Loading the memo does not rewrite the file.
  EXPECT_EQ(ReadFile(folder_.web("memo.txt")), lines + "\r\n") << "loading keeps the file as it is";
  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(again.WaitForExit(), std::optional<DWORD>(0));
}

// Temporary files that an interrupted whole-file write left behind go at the
// next start, for each file the app writes; a name that only looks alike stays.
TEST_F(Win32WindowTest, LeftoversOfInterruptedWritesGoAtTheNextStart) {
  folder_.WriteSettings();
  // One leftover for each file the app writes: the settings in the app's folder, the memo and the
  // image in web.
  const std::vector<std::string> leftovers = {folder_ / ".mirvo.ini.tmp-0123456789abcdef",
                                              folder_.web(".memo.txt.tmp-fedcba9876543210"),
                                              folder_.web(".desktop.jpg.tmp-00000000000000ff")};
  // Same prefix, but the suffix is not in the leftovers' form, so it must stay.
  const std::string look_alike = folder_.web(".memo.txt.tmp-not-ours");
  for (const std::string& file : leftovers) WriteFile(file, "half");
  WriteFile(look_alike, "kept");
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  // Waiting for the memo means start-up, the clean-up included, is over before the files are
  // checked.
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  for (const std::string& file : leftovers) EXPECT_FALSE(Exists(file)) << file;
  EXPECT_TRUE(Exists(look_alike));
  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
}

// The guide link hands the shell the guide of the app's own folder, by its
// whole name: the folder's name has letters of several scripts and a space.
// In this prefix the shell opens HTML files with open_recorder.exe, which
// writes down the name it got.
TEST_F(Win32WindowTest, TheGuideLinkOpensTheGuideOfTheAppFolder) {
  // The guide is copied from the dist folder so that only a link to the app's own folder finds it.
  std::filesystem::create_directories(std::filesystem::path(WideFromUtf8(folder_ / "docs")));
  std::filesystem::copy_file(std::filesystem::path(WideFromUtf8(DistDir() + "/docs/guide.html")),
                             std::filesystem::path(WideFromUtf8(folder_ / "docs/guide.html")));
  HtmlOpensWith(PELVAR_OPEN_RECORDER);
  const std::string record = folder_ / "opened.txt";
  // Set in this process before the app starts; the recorder takes the record file's name from it.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PELVAR_OPENED_RECORD", WideFromUtf8(WindowsPath(record)).c_str()));
  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  Click(form, kLabel7);
  ASSERT_TRUE(WaitPumping([&] { return Exists(record); })) << "the shell opened nothing";
  const std::string opened = ReadFile(record);
  // Compared without regard to case, as Windows names are; the name must also exist on disk.
  EXPECT_TRUE(::lstrcmpiW(WideFromUtf8(opened).c_str(), WideFromUtf8(WindowsPath(folder_ / "docs/guide.html")).c_str()) == 0)
      << opened;
  EXPECT_TRUE(Exists(opened)) << opened;
  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
}

// The two start-up boxes: their caption, text and style, and the exit with 0
// once the user closes them; nothing is written.
TEST_F(Win32WindowTest, StartUpBoxesNameWhatIsMissing) {
  // The folder's Windows path with a trailing separator, so the expected texts append names
  // straight onto it.
  const std::string app_dir = WindowsPath(folder_.dir() + "/");
  struct Case {
    const char* missing;
    std::string text;
  };
  // The page server's executable goes first; then the web folder too, and
  // only the folder is named.
  for (const Case& c : {Case{"mirvoconsole.exe", "ERROR: Cannot find file \"" + app_dir + "mirvoconsole.exe\"."},
                        Case{"web", "ERROR: Cannot find directory \"" + app_dir + "web\\\"."}}) {
    SCOPED_TRACE(c.missing);
    // Nothing is put back between cases, so the second starts with both the executable and the
    // folder missing.
    std::filesystem::remove_all(std::filesystem::path(WideFromUtf8(folder_ / c.missing)));
    GuiChild app(Exe());
    const HWND box = WaitForWindow(app, L"#32770");
    EXPECT_EQ(TextOf(box), "mirvoapp");
    EXPECT_EQ(ItemText(box, 0xFFFF), c.text);  // the message box's text
    EXPECT_EQ(::GetDlgItem(box, IDCANCEL), nullptr) << "OK only";
    ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(box, IDOK)));
    EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
    EXPECT_EQ(WindowOf(app.pid(), kMainWindowClass), nullptr);
  }
  // Neither box leaves a settings file or a running page server behind.
  EXPECT_FALSE(Exists(folder_ / "mirvo.ini"));
  EXPECT_FALSE(PageServerRuns());
}

}  // namespace
}  // namespace pelvar::test

