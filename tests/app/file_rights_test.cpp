// The capture app and the user's own files, as an ordinary user (this program
// runs as one, see tests/support/ordinary_user.h): read-only, private and
// linked settings, folders the user cannot write into, leftovers of a crash,
// and the single-instance lock's folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "app/error_report.h"
#include "app/kill_task.h"
#include "app/mirvoappmain.h"
#include "tests/app/app_binary_fixture.h"
#include "tests/app/find_control.h"
#include "tests/app/qt_screen.h"
#include "tests/package/process_scan.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::ReadFile;
using test::StatOf;
using test::WriteFile;
using FolderMode = test::ScopedFolderMode;

const char kStopCaption[] = "^Pelvar Screen Sharing - \\[ Stop \\]$";
const char kStartCaption[] = "^Pelvar Screen Sharing - \\[ Start \\]";
// The default error report's caption is the application's title alone.
const char kErrorReportCaption[] = "^Pelvar Screen Sharing$";

class FileRightsTest : public test::AppBinaryFixture {
 protected:
  void SetUp() override {
    ASSERT_NE(::geteuid(), 0u) << "rights tests mean nothing for root: build them with ORDINARY_USER";
  }
  std::vector<pid_t> PageServers() const { return test::ProcessesOfExecutable(folder_ / "mirvoconsole"); }
  bool Serving() const {
    return test::WaitUntil([&] { return test::PortAnswers(folder_.port()); });
  }
  // Ends the app as the session's end does, with exit code 0.
  void EndApp(ChildProcess& app) {
    app.Signal(SIGTERM);
    EXPECT_EQ(app.WaitForExit(), 0);
  }
};

TEST_F(FileRightsTest, ReadOnlySettingsFileRefusesStartWithoutAPageServer) {
  folder_.WriteSettings("Speed=500\r\nAutomaticstart=1\r\n");
  const std::string settings = ReadFile(folder_ / "mirvo.ini");
  ASSERT_EQ(::chmod((folder_ / "mirvo.ini").c_str(), 0444), 0);
  auto app = Launch();
  // The automatic start fails at its first step and reports it.
  ASSERT_TRUE(WindowAppears(kErrorReportCaption));
  EXPECT_TRUE(PageServers().empty()) << "no page server launched";
  EXPECT_FALSE(test::PortAnswers(folder_.port()));
  EXPECT_FALSE(Windows(kStopCaption, false).empty()) << "the window stays in Stop";
  EXPECT_EQ(ReadFile(folder_ / "mirvo.ini"), settings);
  EXPECT_EQ(StatOf(folder_ / "mirvo.ini").st_mode & 07777, 0444u);
  PressReturn(Windows(kErrorReportCaption, true).at(0));
  EXPECT_TRUE(test::WaitUntil([&] { return Windows(kErrorReportCaption, true).empty(); }));
  EXPECT_TRUE(app->Running()) << "the event loop goes on";
  EXPECT_TRUE(PageServers().empty());
  EndApp(*app);
}

// In the window itself, to read the report's text.
TEST(FileRightsInProcess, StartOnAReadOnlySettingsFileReportsWhyAndChangesNothing) {
  ASSERT_NE(::geteuid(), 0u);
  test::TestDisplay();
  test::AppFolder folder({"mirvoconsole"}, /*runtime_files=*/false);
  folder.WriteSettings();
  ASSERT_EQ(::chmod((folder / "mirvo.ini").c_str(), 0444), 0);
  TForm1 form(folder.dir() + "/");
  form.show();
  test::DialogAnswerer answerer;
  auto& start = test::Find<QPushButton>(form, "Button3");
  QTest::mouseClick(&start, Qt::LeftButton);
  ASSERT_TRUE(test::QtWaitUntil([&] { return !answerer.seen().empty(); }));
  EXPECT_EQ(answerer.seen()[0].text.toStdString(),
            "Unable to create file \"" + (folder / "mirvo.ini") + "\": Permission denied");
  EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Critical);
  EXPECT_TRUE(start.isEnabled()) << "still in Stop";
  EXPECT_FALSE(test::Find<QTimer>(form, "Timer1").isActive()) << "no timer armed";
  EXPECT_TRUE(test::ProcessesOfExecutable(folder / "mirvoconsole").empty()) << "no page server launched";
  KillTask(folder / "mirvoconsole");
}

TEST_F(FileRightsTest, PrivateSettingsFileStaysPrivate) {
  const test::ScopedUmask umask(022);  // a plain create would make 0644
  folder_.WriteSettings("Automaticstart=1\r\nTitle=Room 12\r\n");
  ASSERT_EQ(::chmod((folder_ / "mirvo.ini").c_str(), 0600), 0);
  auto app = Launch();
  ASSERT_TRUE(Serving());
  // Start rewrote the file: every key is in it now.
  EXPECT_NE(ReadFile(folder_ / "mirvo.ini").find("GrayScale=0\r\n"), std::string::npos);
  EXPECT_EQ(StatOf(folder_ / "mirvo.ini").st_mode & 07777, 0600u);
  EndApp(*app);
}

TEST_F(FileRightsTest, LinkedSettingsFileIsWrittenThroughTheLink) {
  test::TempDir shared;
  WriteFile(shared / "pelvar.ini", "; kept by the user\r\n[Configuration]\r\nPort=" + std::to_string(folder_.port()) +
                                       "\r\nAutomaticstart=1\r\n");
  fs::create_symlink(shared / "pelvar.ini", folder_ / "mirvo.ini");
  auto app = Launch();
  ASSERT_TRUE(Serving()) << "the page server read the port through the link";
  EXPECT_TRUE(fs::is_symlink(folder_ / "mirvo.ini")) << "still the user's link";
  const std::string written = ReadFile(shared / "pelvar.ini");
  EXPECT_TRUE(written.starts_with("; kept by the user\r\n[Configuration]\r\n")) << written;
  EXPECT_NE(written.find("Title=Class[1]\r\n"), std::string::npos) << written;
  EndApp(*app);
}

TEST_F(FileRightsTest, FilesInFoldersTheUserCannotWriteAreWrittenInPlace) {
  // An app folder prepared by someone else: the folders are closed, the files open to the user.
  folder_.WriteSettings("Speed=200\r\nAutomaticstart=1\r\n");
  WriteFile(folder_.web("desktop.jpg"), "an old frame");
  WriteFile(folder_.web("memo.txt"), "Hello World!\r\n");
  const ino_t settings_inode = StatOf(folder_ / "mirvo.ini").st_ino;
  const ino_t frame_inode = StatOf(folder_.web("desktop.jpg")).st_ino;
  const FolderMode closed_web(folder_ / "web", 0555);
  const FolderMode closed_app(folder_.dir(), 0555);
  auto app = Launch();
  ASSERT_TRUE(Serving());
  EXPECT_NE(ReadFile(folder_ / "mirvo.ini").find("GrayScale=0\r\n"), std::string::npos) << "Start rewrote it";
  EXPECT_EQ(StatOf(folder_ / "mirvo.ini").st_ino, settings_inode);
  // The stop image and the frames follow the same rule: written into the same file.
  EXPECT_TRUE(test::WaitUntil([&] { return ReadFile(folder_.web("desktop.jpg")).starts_with("\xFF\xD8"); }))
      << "frames arrive";
  EXPECT_EQ(StatOf(folder_.web("desktop.jpg")).st_ino, frame_inode);
  EndApp(*app);
}

TEST_F(FileRightsTest, LeftoversOfAnInterruptedWriteAreRemovedAtStart) {
  const std::vector<std::string> leftovers = {".mirvo.ini.tmp-00000000deadbeef", "web/.memo.txt.tmp-0123456789abcdef",
                                              "web/.desktop.jpg.tmp-fedcba9876543210"};
  const std::vector<std::string> kept = {"web/.memo.txt.tmp-mine", "web/.notes.txt.tmp-0123456789abcdef"};
  for (const auto& name : leftovers) WriteFile(folder_ / name, "partial");
  for (const auto& name : kept) WriteFile(folder_ / name, "not a leftover of the app");
  auto app = Launch();
  ASSERT_TRUE(WindowAppears(kStopCaption));
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(folder_ / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder_ / name)) << name;
  EndApp(*app);
}

// Without $XDG_RUNTIME_DIR the lock lives in the user's cache folder; a lock
// folder there that is not the user's own stops both programs with a message,
// unlike a second copy, which ends silently.
class LockFolderTest : public FileRightsTest {
 protected:
  std::map<std::string, std::string> CacheEnv() const {
    return {{"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", cache_.path()}};
  }
  std::unique_ptr<ChildProcess> LaunchServer() {
    auto env = folder_.Env();
    for (const auto& [name, value] : CacheEnv()) env[name] = value;
    return std::make_unique<ChildProcess>(std::vector<std::string>{folder_ / "mirvoconsole"}, env);
  }
  test::TempDir cache_;
};

TEST_F(LockFolderTest, SecondServerEndsSilentlyAndTheLockIsInTheCache) {
  folder_.WriteSettings();
  WriteFile(folder_.web("desktop.jpg"), "\xFF\xD8 a frame \xFF\xD9");
  WriteFile(folder_.web("memo.txt"), "Hello World!\r\n");
  auto first = LaunchServer();
  ASSERT_TRUE(Serving());
  EXPECT_EQ(StatOf(cache_ / "pelvar").st_mode & 07777, 0700u);
  auto second = LaunchServer();
  EXPECT_EQ(second->WaitForExit(), 0);
  EXPECT_EQ(second->Stderr(), "") << "another copy runs: nothing to say";
  EXPECT_TRUE(first->Running());
}

TEST_F(LockFolderTest, LockFolderTheUserDoesNotOwnStopsBothProgramsWithAMessage) {
  folder_.WriteSettings();
  WriteFile(folder_.web("desktop.jpg"), "\xFF\xD8 a frame \xFF\xD9");
  WriteFile(folder_.web("memo.txt"), "Hello World!\r\n");
  fs::create_symlink("/tmp", cache_ / "pelvar");  // as another user could have placed it
  const auto before = FilesInFolder();
  const std::string message = "The folder \"" + (cache_ / "pelvar") +
                              "\" for the single-instance lock must be this user's own with mode 0700: it is a "
                              "symbolic link";

  auto server = LaunchServer();
  const auto server_exit = server->WaitForExit();
  EXPECT_TRUE(server_exit.has_value() && *server_exit != 0) << "a failure, not a second copy";
  EXPECT_EQ(server->Stderr(), message + "\n");
  EXPECT_FALSE(test::PortAnswers(folder_.port()));

  auto app = Launch({}, {}, CacheEnv());
  ASSERT_TRUE(WindowAppears("^mirvoapp$")) << "an error box with the executable's name";
  EXPECT_TRUE(Windows("Pelvar", false).empty()) << "no main window";
  EXPECT_TRUE(test::WaitUntil([&] { return app->Stderr().find(message) != std::string::npos; })) << app->Stderr();
  PressReturn(Windows("^mirvoapp$", true).at(0));
  EXPECT_EQ(app->WaitForExit(), 0);
  EXPECT_EQ(FilesInFolder(), before) << "nothing written";
}

}  // namespace
}  // namespace pelvar::app
