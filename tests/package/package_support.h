#pragma once

// The Debian package that the CTest fixture "pelvar_package" builds with
// cpack, unpacked the way dpkg would install it.

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pelvar::test {

inline constexpr char kPackageName[] = "pelvar-screen-sharing";
inline constexpr char kShippedAppFolder[] = "opt/pelvar-screen-sharing";

// The one .deb in the fixture's output folder. Throws when there is none or several.
std::string BuiltPackage();

// Runs a tool to its end; its exit code (nothing when it hung) and its output.
struct ToolRun {
  std::optional<int> exit_code;
  std::string out;
  std::string err;
};
ToolRun RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// The package's files under a fresh scratch root (dpkg-deb -x).
class UnpackedPackage {
 public:
  UnpackedPackage();
  const std::string& root() const { return root_.path(); }
  std::string operator/(const std::string& path) const { return root_ / path; }
  std::string app_folder() const { return root_ / kShippedAppFolder; }

 private:
  TempDir root_;
};

}  // namespace pelvar::test
