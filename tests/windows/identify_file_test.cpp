// The frame file's identity on Windows: another program overwrites the frame
// in place with a picture of the same size and sets its write time back;
// the change time still tells.
#include <windows.h>
// <windows.h> names ReplaceFileA this way; ours is pelvar::ReplaceFile.
#undef ReplaceFile

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "app/capture/still_frame_rule.h"
#include "common/native_handles.h"
#include "common/replace_file.h"
#include "common/windows/wide_text.h"
#include "tests/support/test_support.h"

namespace pelvar::capture {
namespace {

TEST(IdentifyFileTest, AnOverwriteInPlaceThatKeepsSizeAndWriteTimeIsSeen) {
  test::TempDir folder;
  const std::string name = folder / "desktop.jpg";
  ReplaceFile(name, "ours!", Durability::kWritten);
  const std::optional<FileIdentity> before = IdentifyFile(name);
  ASSERT_TRUE(before);

  // File systems stamp changes with a clock that may tick only every few
  // milliseconds: wait until a change now gets a later stamp than the write.
  const std::string probe = folder / "probe";
  ASSERT_TRUE(test::WaitUntil([&] {
    test::WriteFile(probe, "x");
    const std::optional<FileIdentity> now = IdentifyFile(probe);
    return now && std::pair(now->changed_seconds, now->changed_nanoseconds) !=
                      std::pair(before->changed_seconds, before->changed_nanoseconds);
  }));

  {
    const UniqueFile file(::CreateFileW(windows::WideFromUtf8(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
    ASSERT_TRUE(file) << ::GetLastError();
    FILETIME created{}, accessed{}, written{};
    ASSERT_TRUE(::GetFileTime(file.get(), &created, &accessed, &written));
    DWORD count = 0;
    ASSERT_TRUE(::WriteFile(file.get(), "them!", 5, &count, nullptr));
    ASSERT_EQ(count, 5u);
    ASSERT_TRUE(::SetFileTime(file.get(), &created, &accessed, &written));
  }
  const std::optional<FileIdentity> after = IdentifyFile(name);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size, before->size) << "the same size";
  ASSERT_EQ(std::pair(after->modified_seconds, after->modified_nanoseconds),
            std::pair(before->modified_seconds, before->modified_nanoseconds))
      << "the same write time";
  EXPECT_NE(after, before) << "the overwrite is seen";
}

TEST(IdentifyFileTest, AReplacementIsANewFileAndAMissingFileHasNoIdentity) {
  test::TempDir folder;
  const std::string name = folder / "desktop.jpg";
  EXPECT_FALSE(IdentifyFile(name));
  ReplaceFile(name, "first", Durability::kWritten);
  const std::optional<FileIdentity> first = IdentifyFile(name);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 5);
  EXPECT_NE(first->device, 0u) << "the volume's serial number";
  EXPECT_EQ(IdentifyFile(name), first) << "nothing happened to it";
  ReplaceFile(name, "other", Durability::kWritten);
  EXPECT_NE(IdentifyFile(name), first);
  EXPECT_FALSE(IdentifyFile(folder / "missing.jpg"));
}

}  // namespace
}  // namespace pelvar::capture
