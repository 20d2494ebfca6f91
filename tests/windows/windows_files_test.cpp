// The Windows forms of the file and lock services, under wine: UTF-16 paths,
// readers that share the file with its replacement, the named mutex.

#include <gtest/gtest.h>
#include <windows.h>
#undef ReplaceFile

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/system_reason.h"
#include "common/app_dir.h"
#include "common/instance_lock.h"
#include "common/replace_file.h"
#include "common/user_folders.h"
#include "common/whole_file.h"
#include "common/windows/wide_text.h"

namespace pelvar {
namespace {

namespace fs = std::filesystem;

// A fresh folder with a Unicode name, removed with its content.
class UnicodeFolder {
 public:
  UnicodeFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / fs::path(L"Zo\u00EB Sharing " + std::to_wstring(random()));
    fs::create_directories(path_);
  }
  ~UnicodeFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // The UTF-8 path with "/" that the code above the platform layer uses.
  std::string operator/(const std::string& name) const {
    std::string path = windows::Utf8FromWide(path_.wstring()) + "/" + name;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return path;
  }

 private:
  fs::path path_;
};

TEST(WindowsFiles, UnicodePathsAreReadAndReplaced) {
  UnicodeFolder folder;
  const std::string file = folder / "desktop.jpg";
  EXPECT_EQ(ReadWholeFileIfExists(file), std::nullopt);
  ReplaceFile(file, "first");
  EXPECT_EQ(ReadWholeFile(file), "first");
  ReplaceFile(file, "second, longer", Durability::kWritten);
  EXPECT_EQ(ReadWholeFile(file), "second, longer");
  EXPECT_TRUE(IsRegularFile(file));
  EXPECT_TRUE(IsFolder(folder / ""));
  EXPECT_FALSE(IsRegularFile(folder / ""));
  EXPECT_EQ(RemoveLeftoverTemporaries(file), 0u) << "no temporary file is left";
}

// The kind of a name, found without reading it. (FIFOs and devices, which
// only wine's Linux side can make, are tried by the black-box test.)
TEST(WindowsFiles, KindsOfFiles) {
  UnicodeFolder folder;
  ReplaceFile(folder / "file", "x");
  fs::create_directories(fs::path(windows::WideFromUtf8(folder / "sub")));
  // A file held without any sharing is still looked at: no content is asked for.
  const std::wstring held_name = windows::WideFromUtf8(folder / "held");
  ReplaceFile(folder / "held", "x");
  const HANDLE held = ::CreateFileW(held_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const struct {
    std::string name;
    FileKind kind;
  } cases[] = {
      {"file", FileKind::kRegular}, {"sub", FileKind::kFolder},         {"sub/", FileKind::kFolder},
      {"held", FileKind::kRegular}, {"nothing", FileKind::kMissing},    {"file/x", FileKind::kMissing},
      {"a\\b", FileKind::kMissing}, {"file:stream", FileKind::kMissing},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOfFile(folder / c.name), c.kind) << c.name;
  ::CloseHandle(held);
}

// A reader holds the old file open while it is replaced: it keeps reading
// the old bytes, and the name gives the new ones.
TEST(WindowsFiles, AReaderKeepsTheOldBytesWhileTheFileIsReplaced) {
  UnicodeFolder folder;
  const std::string file = folder / "desktop.jpg";
  ReplaceFile(file, std::string(100'000, 'o'));
  std::optional<OpenedFile> reader = OpenFileToRead(file);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->size, 100'000u);
  for (int i = 0; i < 20; ++i) ReplaceFile(file, std::string(50'000 + i, 'n'), Durability::kWritten);
  std::string old(100'000, '\0');
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(reader->file.get(), old.data(), static_cast<DWORD>(old.size()), &got, nullptr));
  EXPECT_EQ(got, 100'000u);
  EXPECT_EQ(old, std::string(100'000, 'o'));
  EXPECT_EQ(ReadWholeFile(file), std::string(50'019, 'n'));
}

// Another program that holds the file without sharing its deletion blocks
// the replacement: after a short retry a clear error, and the old file stays.
TEST(WindowsFiles, AReplacementThatCannotBeDoneFailsClearlyAndKeepsTheOldFile) {
  UnicodeFolder folder;
  const std::string file = folder / "memo.txt";
  ReplaceFile(file, "old");
  const std::optional<std::wstring> wide = windows::WidePath(file);
  ASSERT_TRUE(wide.has_value());
  const UniqueFile holder(
      ::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.valid());
  try {
    ReplaceFile(file, "new");
    ADD_FAILURE() << "replaced a file another program holds without sharing";
  } catch (const FileCreateError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Unable to create file \"" + SystemPathText(file) + "\": ", 0), 0u) << error.what();
  }
  EXPECT_EQ(ReadWholeFile(file), "old");
  EXPECT_EQ(RemoveLeftoverTemporaries(file), 0u) << "the failed replacement removed its temporary file";
}

TEST(WindowsFiles, NamesTheSystemWouldReadOtherwiseAreNoFiles) {
  UnicodeFolder folder;
  ReplaceFile(folder / "memo.txt", "memo");
  for (const std::string name : {"sub\\..\\memo.txt", "memo.txt::$DATA", "CON", "NUL", "memo.txt.", "memo.txt "}) {
    EXPECT_EQ(OpenFileToRead(folder / name), std::nullopt) << name;
  }
  EXPECT_EQ(OpenFileToRead(folder / ""), std::nullopt) << "a folder";
  EXPECT_TRUE(OpenFileToRead(folder / "memo.txt").has_value());
}

TEST(WindowsFiles, AFolderOrAMissingFileIsReportedWithTheSystemsReason) {
  UnicodeFolder folder;
  EXPECT_THROW(ReadWholeFile(folder / "missing"), FileOpenFailure);
  try {
    ReadWholeFile(folder / "");
    ADD_FAILURE() << "read a folder";
  } catch (const FileOpenFailure& failure) {
    EXPECT_EQ(failure.error_number(), ERROR_DIRECTORY);
  }
}

TEST(WindowsAppDir, IsTheExecutablesFolderWithSlashes) {
  const std::string dir = AppDir();
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(dir.find('\\'), std::string::npos);
  EXPECT_TRUE(IsRegularFile(dir + "common_tests.exe"));
}

TEST(WindowsUserFolders, TheProfileAndMadeFolders) {
  const std::string home = HomeFolder();
  ASSERT_FALSE(home.empty());
  EXPECT_TRUE(IsFolder(home)) << home;
  EXPECT_EQ(home.find('\\'), std::string::npos);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PELVAR_TEST_FOLDER", L"relative\\folder"));
  EXPECT_EQ(AbsoluteVariable("PELVAR_TEST_FOLDER"), "") << "a relative value does not count";

  UnicodeFolder folder;
  const std::string deep = folder / "a/b\u00e9/c";
  MakeFolders(deep, "the test");
  EXPECT_TRUE(IsFolder(deep));
  MakeFolders(deep, "the test");  // made already: nothing to do
  ReplaceFile(folder / "file", "x");
  try {
    MakeFolders(folder / "file/below", "the test");
    ADD_FAILURE() << "made a folder below a file";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Cannot create the folder \"" + SystemPathText(folder / "file") + "\" for the test: ", 0), 0u)
        << error.what();
  }
}

// The named mutex: a second holder of the same name is refused until the
// first lets go; another name is free.
TEST(WindowsInstanceLock, OneHolderPerName) {
  const std::string name = "pelvar-test-" + std::to_string(::GetCurrentProcessId());
  {
    auto first = SingleInstanceLock::TryAcquire(name);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(SingleInstanceLock::TryAcquire(name).has_value());
    EXPECT_TRUE(SingleInstanceLock::TryAcquire(name + "-other").has_value());
  }
  EXPECT_TRUE(SingleInstanceLock::TryAcquire(name).has_value()) << "free again once the first is gone";
}

}  // namespace
}  // namespace pelvar
