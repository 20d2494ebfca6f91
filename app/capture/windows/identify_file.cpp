#include <windows.h>

#include "app/capture/still_frame_rule.h"
#include "common/native_handles.h"
#include "common/windows/wide_text.h"

namespace pelvar::capture {

namespace {

// A FILETIME or a LARGE_INTEGER time (100 ns steps) as seconds and nanoseconds.
void SplitTime(std::uint64_t ticks, std::int64_t& seconds, std::int64_t& nanoseconds) {
  seconds = static_cast<std::int64_t>(ticks / 10'000'000);
  nanoseconds = static_cast<std::int64_t>(ticks % 10'000'000) * 100;
}

}  // namespace

// The volume's serial number and the file's index stand for the device and
// the inode; the change time (which SetFileTime cannot set) for stat's.
// Opened for its attributes only and sharing everything, so the look never
// stands in the way of a replacement or a reader.
std::optional<FileIdentity> IdentifyFile(const std::string& path) {
  const std::optional<std::wstring> wide = windows::WidePath(path);
  const std::wstring name = wide ? *wide : windows::WideFromUtf8(path);
  const UniqueFile file(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof(basic))) {
    return std::nullopt;
  }
  FileIdentity identity;
  identity.device = info.dwVolumeSerialNumber;
  identity.inode = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  identity.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
  SplitTime(static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime,
            identity.modified_seconds, identity.modified_nanoseconds);
  SplitTime(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart), identity.changed_seconds,
            identity.changed_nanoseconds);
  return identity;
}

}  // namespace pelvar::capture
