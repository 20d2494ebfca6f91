// Reading a file whole, and the one message of a file that cannot be read.
#include "common/whole_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/unique_fd.h"
#include "tests/support/test_support.h"

namespace pelvar {
namespace {

// Writing i * 7 as a char runs through every byte value, since 7 and 256 share no factor; an empty
// file must give an empty string, not an error.
TEST(ReadWholeFile, GivesEveryByte) {
  test::TempDir dir;
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7);
  test::WriteFile(dir / "big", bytes);
  test::WriteFile(dir / "empty", "");
  EXPECT_EQ(ReadWholeFile(dir / "big"), bytes);
  EXPECT_EQ(ReadWholeFile(dir / "empty"), "");
  // For a file that exists, the IfExists form returns the same bytes.
  EXPECT_EQ(ReadWholeFileIfExists(dir / "big"), bytes);
}

// Each case pairs the errno with the system's text for it, checked inside the fixed "Unable to
// open file" message with the path in quotes.
TEST(ReadWholeFile, FailuresSayUnableToOpenFileWithTheSystemsReason) {
  test::TempDir dir;
  test::WriteFile(dir / "plain", "x");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    int error_number;
    const char* reason;
  };
  const Case cases[] = {
      {dir / "missing", ENOENT, "No such file or directory"},
      {dir / "plain/below", ENOTDIR, "Not a directory"},
      {dir / "folder", EISDIR, "Is a directory"},
      {dir / "pipe", EINVAL, "Invalid argument"},  // never waits for a writer
  };
  for (const Case& c : cases) {
    try {
      ReadWholeFile(c.path);
      // ADD_FAILURE records the miss and goes on to the next case, where an assertion would stop
      // the loop.
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const FileOpenFailure& failure) {
      EXPECT_EQ(failure.error_number(), c.error_number) << c.path;
      EXPECT_EQ(std::string(failure.what()), "Unable to open file \"" + c.path + "\": " + c.reason);
    }
  }
}

// Only absence gives nullopt, including a path below a regular file; a folder that exists but
// cannot be read still throws.
TEST(ReadWholeFileIfExists, NothingForAMissingFileOnly) {
  test::TempDir dir;
  test::WriteFile(dir / "plain", "x");
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(ReadWholeFileIfExists(dir / "missing"), std::nullopt);
  EXPECT_EQ(ReadWholeFileIfExists(dir / "plain/below"), std::nullopt);
  EXPECT_THROW(ReadWholeFileIfExists(dir / "folder"), FileOpenFailure);
}

// Symlinks are followed, so a link to a regular file counts as regular and a dangling link as
// missing.
TEST(KindOfFile, EveryKindWithoutOpeningIt) {
  test::TempDir dir;
  test::WriteFile(dir / "plain", "x");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // opening it would wait for a writer
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");
  // Binding the socket to a path is what creates the socket entry on disk for the table below.
  const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir / "socket";
  // The check leaves room for a terminating NUL, because the copy writes none and relies on the
  // zeroed address.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const struct {
    std::string path;
    FileKind kind;
  } cases[] = {
      {dir / "plain", FileKind::kRegular}, {dir / "link", FileKind::kRegular},   {dir / "folder", FileKind::kFolder},
      {dir / "pipe", FileKind::kFifo},     {socket_path, FileKind::kSocket},     {"/dev/null", FileKind::kDevice},
      {dir / "missing", FileKind::kMissing}, {dir / "dangling", FileKind::kMissing},
      {dir / "plain/below", FileKind::kMissing},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOfFile(c.path), c.kind) << c.path;
}

// The path is quoted exactly as given, space included, and EACCES is turned into the system's own
// text.
TEST(OpenFileErrorText, NamesTheFileAndTheReason) {
  EXPECT_EQ(OpenFileErrorText("/a b/c.txt", EACCES), "Unable to open file \"/a b/c.txt\": Permission denied");
}

}  // namespace
}  // namespace pelvar
