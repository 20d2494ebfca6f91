/*
 * Checks the built Debian package from outside. It unpacks the package as dpkg would and inspects
 * its files, modes and contents, reads its control fields with dpkg-deb, and lets apt simulate an
 * install. It also runs the shipped launcher with an app program removed and, in builds with the
 * page server, starts that server from the unpacked folder and asks it over HTTP. Each test
 * unpacks into its own scratch root, so files removed or written in one test never reach another.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/package/package_support.h"

namespace pelvar::test {
namespace {

namespace fs = std::filesystem;

// Turns a name inside the app folder into a path relative to the package root: "web/favicon.ico"
// becomes "opt/pelvar-screen-sharing/web/favicon.ico", and the package's / operator then puts the
// scratch root in front.
std::string Shipped(const std::string& name) { return std::string(kShippedAppFolder) + "/" + name; }

TEST(Package, HoldsTheAppFolderLauncherDesktopEntryAndIcon) {
  const UnpackedPackage package;
  std::vector<std::string> files = {Shipped("web/default.html"), Shipped("web/favicon.ico"), Shipped("docs/guide.html"),
                                    "usr/share/applications/pelvar-screen-sharing.desktop",
                                    "usr/share/icons/hicolor/256x256/apps/pelvar-screen-sharing.png"};
  std::vector<std::string> programs = {"usr/bin/pelvar-screen-sharing"};
  // A build option's program is expected only in builds that made it, while the launcher under
  // usr/bin is expected in every build.
  if (PELVAR_WITH_SERVER) programs.push_back(Shipped("mirvoconsole"));
  if (PELVAR_WITH_APP) programs.push_back(Shipped("mirvoapp"));
  for (const auto& file : files) EXPECT_TRUE(IsRegularFile(package / file)) << file;
  for (const auto& program : programs) {
    EXPECT_TRUE(IsRegularFile(package / program)) << program;
    // access with X_OK asks whether this user may execute the file, so a program shipped without
    // its execute bits fails here even though it exists.
    EXPECT_EQ(::access((package / program).c_str(), X_OK), 0) << program;
  }
  // The shipped files as the build made them (the viewer page is assembled from its sources).
  EXPECT_EQ(ReadFile(package / Shipped("web/default.html")), ReadFile(PELVAR_DIST_DIR "/web/default.html"));
  EXPECT_EQ(ReadFile(package / Shipped("docs/guide.html")), ReadFile(PELVAR_SOURCE_DIR "/docs/guide/guide.html"));

  // Nothing that the app writes at run time travels in the package.
  for (const auto& entry : fs::recursive_directory_iterator(package.root())) {
    const std::string name = entry.path().filename().string();
    // Each entry of the unpacked tree, at any depth, is checked by file name alone against the
    // files that the page server test below writes into the app folder before starting it.
    EXPECT_TRUE(name != "mirvo.ini" && name != "desktop.jpg" && name != "memo.txt") << entry.path();
  }

  const ToolRun validate =
      RunTool({"/usr/bin/desktop-file-validate", package / "usr/share/applications/pelvar-screen-sharing.desktop"});
  // desktop-file-validate exits with 0 only for a desktop entry it accepts, and its messages go
  // into the failure text.
  EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
  const std::string entry = ReadFile(package / "usr/share/applications/pelvar-screen-sharing.desktop");
  // The newline on each side makes the match a whole line, so an Exec or Icon line with arguments
  // or another name does not pass.
  EXPECT_NE(entry.find("\nExec=pelvar-screen-sharing\n"), std::string::npos);
  EXPECT_NE(entry.find("\nIcon=pelvar-screen-sharing\n"), std::string::npos);

  // A PNG of the size its folder names: the signature, then the IHDR width and height.
  const std::string icon = ReadFile(package / "usr/share/icons/hicolor/256x256/apps/pelvar-screen-sharing.png");
  // 24 bytes reach the end of the dimensions: 8 for the signature, 4 for the first chunk's length
  // and 4 for its type, then 4 each for width and height, read below at offsets 0 and 16.
  ASSERT_GE(icon.size(), 24u);
  EXPECT_EQ(icon.substr(0, 8), "\x89PNG\r\n\x1A\n");
  EXPECT_EQ(icon.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));
}

TEST(Package, ControlFieldsNameTheRuntimeLibraries) {
  const ToolRun fields =
      RunTool({"/usr/bin/dpkg-deb", "-f", BuiltPackage(), "Package", "Version", "Architecture", "Depends"});
  ASSERT_EQ(fields.exit_code, 0) << fields.err;
  const ToolRun architecture = RunTool({"/usr/bin/dpkg", "--print-architecture"});
  EXPECT_NE(fields.out.find("Package: pelvar-screen-sharing\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find("Version: " PELVAR_VERSION "\n"), std::string::npos) << fields.out;
  // dpkg prints the architecture with a trailing newline, so this match also covers the whole
  // field value.
  EXPECT_NE(fields.out.find("Architecture: " + architecture.out), std::string::npos) << fields.out;
  std::vector<std::string> needed;
  if (PELVAR_WITH_SERVER || PELVAR_WITH_APP) needed.push_back("libc6");  // found by dpkg-shlibdeps
  if (PELVAR_WITH_APP) {
    for (const char* library :
         {"libqt6widgets6", "libqt6gui6", "libqt6core6", "qt6-qpa-plugins", "libqrencode4", "libjpeg62-turbo",
          "libxcb1", "qt6-wayland", "pipewire", "xdg-desktop-portal", "libpipewire-0.3-0", "libglib2.0-0"}) {
      needed.push_back(library);
    }
  }
  for (const auto& package : needed) EXPECT_NE(fields.out.find(package), std::string::npos) << package;
}

TEST(Package, AptAcceptsItForInstallation) {
  // A simulation: apt resolves the dependencies against this system and changes nothing.
  const ToolRun apt = RunTool({"/usr/bin/apt-get", "install", "--simulate", "--no-install-recommends", BuiltPackage()});
  EXPECT_EQ(apt.exit_code, 0) << apt.out << apt.err;
  EXPECT_NE(apt.out.find("Inst pelvar-screen-sharing"), std::string::npos) << apt.out;
}

TEST(Launcher, RefusesWithAClearMessageWhenTheInstalledProgramsAreMissing) {
  const UnpackedPackage package;
  fs::remove(package.app_folder() + "/mirvoapp");
  const TempDir home;
  // A fresh HOME and an empty XDG_DATA_HOME send the launcher's per-user data to the default
  // folder under that HOME, which the last check expects untouched.
  const ToolRun run =
      RunTool({package / "usr/bin/pelvar-screen-sharing"}, {{"HOME", home.path()}, {"XDG_DATA_HOME", ""}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("reinstall the package"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(home / ".local/share/pelvar-screen-sharing"));
}

#if PELVAR_WITH_SERVER
TEST(Package, PageServerServesThePageFromTheUnpackedAppFolder) {
  const UnpackedPackage package;
  const std::string app = package.app_folder();
  // What the capture app puts into its folder before it starts the page server.
  WriteFile(app + "/web/desktop.jpg", "\xFF\xD8 a frame \xFF\xD9");
  WriteFile(app + "/web/memo.txt", "Hello World!\r\n");
  const int port = FreeTcpPort();
  WriteFile(app + "/mirvo.ini",
            "[Configuration]\r\nPort=" + std::to_string(port) + "\r\nSpeed=700\r\nTitle=Packaged page\r\n");
  const TempDir runtime;
  ChildProcess server({app + "/mirvoconsole"}, {{"XDG_RUNTIME_DIR", runtime.path()}});
  ASSERT_TRUE(WaitUntil([&] { return PortAnswers(port); })) << server.Stderr();

  const std::string page = HttpExchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // The status code follows "HTTP/1.1 ", so in the first line " 200" must start at index 8.
  EXPECT_EQ(page.substr(0, page.find("\r\n")).find(" 200"), 8u) << page.substr(0, 200);
  EXPECT_NE(page.find("Packaged page"), std::string::npos);
  EXPECT_NE(page.find("700"), std::string::npos);
  const std::string icon =
      HttpExchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(icon.ends_with(ReadFile(PELVAR_SOURCE_DIR "/web/favicon.ico")));

  server.Signal(SIGTERM);
  EXPECT_TRUE(server.WaitForExit().has_value());
}
#endif

}  // namespace
}  // namespace pelvar::test
