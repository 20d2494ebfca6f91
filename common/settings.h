#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelvar {

// The settings file "mirvo.ini" as both programs read it and the capture app
// writes it. Reading never creates the file; every write replaces the whole
// file at once (see replace_file.h).
class IniFile {
 public:
  // Loads `path` when it exists; a missing file is an empty image.
  // Throws std::runtime_error "Unable to open file \"<path>\": <reason>" when
  // the file exists but cannot be read.
  explicit IniFile(std::string path);

  // Lookups: first matching section, then first matching key, names compared
  // with ASCII letters folded. A missing key (or an unparsable number, or an
  // empty boolean) gives `fallback`.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback) const;
  std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t fallback) const;
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;

  // Sets one key and rewrites the whole file from the image. Throws
  // std::runtime_error "Unable to create file \"<path>\": <reason>"; the file
  // on disk then stays as it was.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  // The parsed image lives here (added with the implementation).
};

}  // namespace pelvar
