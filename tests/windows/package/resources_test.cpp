// The version information and the icon of the shipped executables, read
// back as Windows' Explorer reads them: GetFileVersionInfoW and the icon
// group resource.

#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "common/windows/wide_text.h"

namespace {

// One shipped executable: name labels the test instance, path locates the file, and the other two
// fields are the strings its version resource must hold.
struct ExeCase {
  const char* name;
  std::string path;  // UTF-8
  std::string original_file_name;
  std::string description;
};
// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ExeCase& exe_case, std::ostream* out) { *out << exe_case.name; }

std::wstring Wide(const std::string& text) { return pelvar::windows::WideFromUtf8(text); }
std::string Narrow(const std::wstring& text) { return pelvar::windows::Utf8FromWide(text); }

class VersionInfo {
 public:
  // Reads the whole version resource into block_; a size of 0 means the file has none, and
  // GetLastError then gives the reason in the thrown message.
  explicit VersionInfo(const std::string& path) {
    const std::wstring wide_path = Wide(path);
    // GetFileVersionInfoSizeW requires this out parameter but the code never reads it.
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(wide_path.c_str(), &ignored);
    if (size == 0) throw std::runtime_error("no version information in " + path + ": error " +
                                            std::to_string(::GetLastError()));
    block_.resize(size);
    if (!::GetFileVersionInfoW(wide_path.c_str(), 0, size, block_.data()))
      throw std::runtime_error("GetFileVersionInfoW failed for " + path);
  }
  // A value of the string table that the first translation names, as the
  // Explorer's details tab reads it; empty when missing.
  std::string Text(const std::string& key) {
    void* value = nullptr;
    UINT length = 0;
    // The translation value holds pairs of WORDs, language then code page; fewer than 4 bytes
    // means not even one pair, so there is no table to read.
    if (!::VerQueryValueW(block_.data(), L"\\VarFileInfo\\Translation", &value, &length) || length < 4) return {};
    const auto* translation = static_cast<const WORD*>(value);
    wchar_t table[9];
    // The table's name is the two WORDs as 8 hex digits: language 0x0409 with code page 0x04b0
    // gives "040904b0"; the ninth wchar_t holds the terminator.
    std::swprintf(table, 9, L"%04x%04x", translation[0], translation[1]);
    const std::wstring sub_block = L"\\StringFileInfo\\" + std::wstring(table) + L"\\" + Wide(key);
    if (!::VerQueryValueW(block_.data(), sub_block.c_str(), &value, &length) || length == 0) return {};
    // For a string value the length counts characters including the terminating null, so length -
    // 1 drops it.
    return Narrow(std::wstring(static_cast<const wchar_t*>(value), length - 1));
  }
  const VS_FIXEDFILEINFO* Fixed() {
    void* value = nullptr;
    UINT length = 0;
    // The root block "\\" is the fixed file information; the returned pointer points into block_
    // and is valid only while this object lives.
    if (!::VerQueryValueW(block_.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) return nullptr;
    return static_cast<const VS_FIXEDFILEINFO*>(value);
  }

 private:
  std::vector<unsigned char> block_;
};

// Deleter so that UniqueModule frees the module whether IconSizes returns or throws.
struct ModuleFree {
  void operator()(HMODULE module) const { ::FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree>;

// RT_GROUP_ICON, in the form of the wide calls whatever UNICODE says.
const LPCWSTR kGroupIcon = MAKEINTRESOURCEW(14);

// The pixel sizes of the icons in the executable's icon groups (256 for the
// entries whose width byte is 0).
std::set<int> IconSizes(const std::string& path) {
  UniqueModule module(
      ::LoadLibraryExW(Wide(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  if (!module) throw std::runtime_error("cannot load " + path + " as data: error " + std::to_string(::GetLastError()));
  std::vector<std::wstring> names;
  ::EnumResourceNamesW(
      module.get(), kGroupIcon,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) -> BOOL {
        auto& list = *reinterpret_cast<std::vector<std::wstring>*>(found);
        // Numeric ids become "#n" strings, a form FindResourceW accepts as a name, so one list
        // holds both kinds of resource name.
        list.push_back(IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name)) : name);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&names));
  std::set<int> sizes;
  for (const std::wstring& name : names) {
    HRSRC resource = ::FindResourceW(module.get(), name.c_str(), kGroupIcon);
    if (!resource) continue;
    const auto* bytes = static_cast<const unsigned char*>(::LockResource(::LoadResource(module.get(), resource)));
    const DWORD size = ::SizeofResource(module.get(), resource);
    // GRPICONDIR: reserved, type, count (3 WORDs), then 14-byte entries whose first byte is the width.
    if (!bytes || size < 6) continue;
    // The entry count is a little-endian WORD at byte offset 4.
    const int count = bytes[4] | (bytes[5] << 8);
    // Stops at count or at the first entry that would run past the resource: a 34-byte group holds
    // at most 2 entries (6 + 2 * 14).
    for (int entry = 0; entry < count && 6u + 14u * (entry + 1) <= size; ++entry) {
      const int width = bytes[6 + 14 * entry];
      sizes.insert(width == 0 ? 256 : width);
    }
  }
  return sizes;
}

std::vector<ExeCase> Cases() {
  std::vector<ExeCase> cases = {
      {"PageServer", PELVAR_DIST_DIR "/mirvoconsole.exe", "mirvoconsole.exe", "Pelvar Screen Sharing page server"},
  };
  // Builds without the capture app leave out its case.
  if (PELVAR_WITH_APP)
    cases.push_back({"CaptureApp", PELVAR_DIST_DIR "/mirvoapp.exe", "mirvoapp.exe", "Pelvar Screen Sharing"});
  // The installer's expected file name is joined from string literals and the version macro at
  // compile time.
  cases.push_back({"Installer", PELVAR_INSTALLER, "PelvarScreenSharing-" PELVAR_VERSION "-windows-x64-setup.exe",
                   "Pelvar Screen Sharing setup"});
  return cases;
}

class ShippedExecutable : public testing::TestWithParam<ExeCase> {};

TEST_P(ShippedExecutable, NamesTheProductItsVersionAndItself) {
  const ExeCase& exe = GetParam();
  VersionInfo info(exe.path);
  EXPECT_EQ(info.Text("ProductName"), "Pelvar Screen Sharing");
  EXPECT_EQ(info.Text("ProductVersion"), PELVAR_VERSION);
  EXPECT_EQ(info.Text("FileVersion"), PELVAR_VERSION);
  EXPECT_EQ(info.Text("OriginalFilename"), exe.original_file_name);
  EXPECT_EQ(info.Text("FileDescription"), exe.description);
  const VS_FIXEDFILEINFO* fixed = info.Fixed();
  ASSERT_NE(fixed, nullptr);
  // 0xFEEF04BD is the signature every valid VS_FIXEDFILEINFO carries.
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // The MS double word holds the major version in its high word and the minor version in its low
  // word.
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), PELVAR_VERSION_MAJOR);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), PELVAR_VERSION_MINOR);
  EXPECT_EQ(HIWORD(fixed->dwProductVersionMS), PELVAR_VERSION_MAJOR);
  EXPECT_EQ(LOWORD(fixed->dwProductVersionMS), PELVAR_VERSION_MINOR);
}

TEST_P(ShippedExecutable, CarriesTheIconInEverySizeWindowsShows) {
  const ExeCase& exe = GetParam();
  const std::set<int> sizes = IconSizes(exe.path);
  // Each listed size must occur in at least one icon group; extra sizes are allowed.
  for (int size : {16, 32, 48, 256}) EXPECT_TRUE(sizes.contains(size)) << size << " pixels";
  // The Explorer and the taskbar take the first icon of the file.
  EXPECT_EQ(::ExtractIconExW(Wide(exe.path).c_str(), -1, nullptr, nullptr, 0), 1u);
}

// Cases() runs when the suite is registered, and each instance is named after its case's name
// field.
INSTANTIATE_TEST_SUITE_P(Download, ShippedExecutable, testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
