/*
 * Finds the one .deb in the package build folder and unpacks it with dpkg-deb into the
 * UnpackedPackage's temporary root. RunTool runs a program and collects its exit code and output.
 */
#include "tests/package/package_support.h"

#include <filesystem>
#include <stdexcept>

namespace pelvar::test {

namespace fs = std::filesystem;

std::string BuiltPackage() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(PELVAR_PACKAGE_DIR)) {
    if (entry.path().extension() == ".deb") found.push_back(entry.path().string());
  }
  // No .deb, or more than one, throws rather than picking one.
  if (found.size() != 1) {
    throw std::runtime_error("expected one .deb in " PELVAR_PACKAGE_DIR ", found " + std::to_string(found.size()));
  }
  return found.front();
}

ToolRun RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  ChildProcess tool(argv, env);
  ToolRun run;
  run.exit_code = tool.WaitForExit(std::chrono::minutes(2));
  run.out = tool.Stdout();
  run.err = tool.Stderr();
  return run;
}

UnpackedPackage::UnpackedPackage() {
  const ToolRun unpack = RunTool({"/usr/bin/dpkg-deb", "-x", BuiltPackage(), root_.path()});
  // Any exit code other than 0 throws, carrying dpkg-deb's error output.
  if (unpack.exit_code != 0) throw std::runtime_error("dpkg-deb -x failed: " + unpack.err);
}

}  // namespace pelvar::test
