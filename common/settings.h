#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text_encoding.h"
#include "common/whole_file.h"

namespace pelvar {

// The settings file "mirvo.ini" as both programs read it and the capture app
// writes it. Reading never creates the file; every write replaces the whole
// file at once (see replace_file.h). docs/settings.md gives the rules.
class IniFile {
 public:
  // Loads `path` when it exists; a missing file is an empty image.
  // Throws std::runtime_error "Unable to open file \"<path>\": <reason>" when
  // the file exists but cannot be read. A reader beside the writer (the page
  // server) passes WhenMissing::kMayBeReplaced (see whole_file.h).
  explicit IniFile(std::string path, WhenMissing when_missing = WhenMissing::kAtOnce);

  // An image of `file_bytes` as though they had been read from `path`;
  // nothing is read from disk. Later writes go to `path`.
  static IniFile FromBytes(std::string path, std::string_view file_bytes);

  // Lookups: first matching section, then first matching key, names compared
  // with ASCII letters folded. A missing key (or an unparsable number, or an
  // empty boolean) gives `fallback`.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback) const;
  std::int32_t ReadInteger(std::string_view section, std::string_view key, std::int32_t fallback) const;
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;

  // Sets one key and rewrites the whole file from the image. Throws
  // std::runtime_error "Unable to create file \"<path>\": <reason>"; the file
  // on disk and the image then stay as they were. Also throws
  // std::runtime_error, before touching anything, for a value holding a line
  // break, a name that would not read back as itself, or (in a UTF-16 file)
  // text that is not valid UTF-8.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  const std::string& path() const { return path_; }
  // The encoding the next write uses: the one the file was read in.
  TextEncoding encoding() const { return image_.encoding; }

 private:
  // One non-empty line inside a section, stripped at both ends. Comments and
  // lines without "=" keep their text and never match a key.
  struct Line {
    enum class Kind { kEntry, kComment, kOther };
    Kind kind = Kind::kOther;
    std::string text;   // comment or other line: the line as it stands
    std::string key;    // entry: the name before the first "="
    std::string value;  // entry: the text after it
  };
  struct Section {
    std::string name;  // as written between the brackets
    std::vector<Line> lines;
  };
  // The file as held in memory.
  struct Image {
    TextEncoding encoding = TextEncoding::kUtf8;
    std::vector<std::string> preamble;  // lines before the first header, as they stand
    std::vector<Section> sections;
  };

  IniFile(std::string path, Image image);

  static Image Parse(std::string_view file_bytes);
  // The file's bytes for `image`; may switch `image.encoding` (see .cpp).
  static std::string Render(Image& image);
  // Index of the first matching section, or of the first matching entry.
  static std::optional<std::size_t> FindSection(const Image& image, std::string_view name);
  static std::optional<std::size_t> FindEntry(const Section& section, std::string_view key);
  // The raw value of the first matching entry, or nothing.
  const std::string* FindValue(std::string_view section, std::string_view key) const;

  std::string path_;
  Image image_;
};

}  // namespace pelvar
