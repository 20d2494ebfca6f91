#include "common/settings.h"

#include <stdexcept>
#include <utility>

#include "common/replace_file.h"
#include "common/text.h"
#include "common/whole_file.h"

namespace pelvar {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Removes one pair of equal quotes (" or ') around a value of two or more characters.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Blanks or tabs, an optional sign, a base prefix ($ x X 0x 0X hex, & octal,
// % binary) and at least one digit, nothing after. The signed number must lie
// within the 32-bit range; hex is not taken as a bit pattern ($FFFFFFFF is
// 4294967295, out of range, not -1).
std::optional<std::int32_t> ParseInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size()) {
    const char c = text[i];
    if (c == '$' || c == 'x' || c == 'X') {
      base = 16;
      i += 1;
    } else if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (c == '&') {
      base = 8;
      i += 1;
    } else if (c == '%') {
      base = 2;
      i += 1;
    }
  }
  if (i == text.size()) return std::nullopt;

  const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i]);
    if (digit < 0 || digit >= base) return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (magnitude > limit) return std::nullopt;
  }
  const auto number = static_cast<std::int64_t>(magnitude);
  return static_cast<std::int32_t>(negative ? -number : number);
}

// Refuses what the written form cannot carry, so that every write reads back
// as written: a line break would split the line; a key name with "=", blanks
// at its ends or a leading ";" or "[" would read back as another name or as
// no entry at all; and UTF-16 cannot carry bytes that are not UTF-8.
void CheckWritable(std::string_view section, std::string_view key, std::string_view value, TextEncoding encoding) {
  const auto has_line_break = [](std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
  };
  if (has_line_break(section)) {
    throw std::runtime_error("The settings section name \"" + std::string(section) + "\" holds a line break");
  }
  if (has_line_break(key) || key.find('=') != std::string_view::npos || StripBlanksAndControls(key) != key ||
      (!key.empty() && (key.front() == ';' || key.front() == '['))) {
    throw std::runtime_error("\"" + std::string(key) + "\" cannot be stored as a settings key name");
  }
  if (has_line_break(value)) {
    throw std::runtime_error("The settings value of \"" + std::string(key) + "\" holds a line break");
  }
  const bool utf16 = encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be;
  if (utf16 && !(IsValidUtf8(section) && IsValidUtf8(key) && IsValidUtf8(value))) {
    throw std::runtime_error("The settings entry \"" + std::string(key) +
                             "\" is not valid UTF-8 and cannot be stored in a UTF-16 file");
  }
}

}  // namespace

IniFile::IniFile(std::string path, WhenMissing when_missing) : path_(std::move(path)) {
  if (const std::optional<std::string> bytes = ReadWholeFileIfExists(path_, when_missing)) image_ = Parse(*bytes);
}

IniFile::IniFile(std::string path, Image image) : path_(std::move(path)), image_(std::move(image)) {}

IniFile IniFile::FromBytes(std::string path, std::string_view file_bytes) {
  return IniFile(std::move(path), Parse(file_bytes));
}

IniFile::Image IniFile::Parse(std::string_view file_bytes) {
  DecodedText decoded = DecodeText(file_bytes);
  Image image;
  image.encoding = decoded.encoding;
  ForEachLine(decoded.utf8, [&image](std::string_view raw) {
    const std::string_view line = StripBlanksAndControls(raw);
    if (line.empty()) return;
    if (line.front() == '[' && line.back() == ']') {
      image.sections.push_back(Section{std::string(line.substr(1, line.size() - 2)), {}});
      return;
    }
    if (image.sections.empty()) {
      image.preamble.emplace_back(line);
      return;
    }
    Line entry;
    const std::size_t equals = line.find('=');
    if (line.front() == ';') {
      entry.kind = Line::Kind::kComment;
      entry.text = line;
    } else if (equals == std::string_view::npos) {
      entry.kind = Line::Kind::kOther;
      entry.text = line;
    } else {
      entry.kind = Line::Kind::kEntry;
      entry.key = StripBlanksAndControls(line.substr(0, equals));
      entry.value = StripBlanksAndControls(line.substr(equals + 1));
    }
    image.sections.back().lines.push_back(std::move(entry));
  });
  return image;
}

std::string IniFile::Render(Image& image) {
  std::string text;
  for (const std::string& line : image.preamble) text.append(line).append(kLineEnd);
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    const Section& section = image.sections[i];
    text.append("[").append(section.name).append("]").append(kLineEnd);
    for (const Line& line : section.lines) {
      if (line.kind == Line::Kind::kEntry) {
        text.append(line.key).append("=").append(line.value);
      } else {
        text.append(line.text);
      }
      text.append(kLineEnd);
    }
    if (i + 1 < image.sections.size()) text.append(kLineEnd);
  }
  // A file read without a mark may hold, after skipped empty lines, a line
  // that begins with the bytes of one. Written first, it would be taken for
  // a mark on the next read; a UTF-8 mark in front keeps it a plain line.
  if (image.encoding == TextEncoding::kUtf8 && StartsWithByteOrderMark(text)) {
    image.encoding = TextEncoding::kUtf8Bom;
  }
  return EncodeText(text, image.encoding);
}

std::optional<std::size_t> IniFile::FindSection(const Image& image, std::string_view name) {
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    if (EqualsIgnoringAsciiCase(image.sections[i].name, name)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> IniFile::FindEntry(const Section& section, std::string_view key) {
  for (std::size_t i = 0; i < section.lines.size(); ++i) {
    const Line& line = section.lines[i];
    if (line.kind == Line::Kind::kEntry && EqualsIgnoringAsciiCase(line.key, key)) return i;
  }
  return std::nullopt;
}

const std::string* IniFile::FindValue(std::string_view section, std::string_view key) const {
  const std::optional<std::size_t> section_index = FindSection(image_, section);
  if (!section_index) return nullptr;
  const Section& found = image_.sections[*section_index];
  const std::optional<std::size_t> entry_index = FindEntry(found, key);
  if (!entry_index) return nullptr;
  return &found.lines[*entry_index].value;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key, std::string_view fallback) const {
  const std::string* value = FindValue(section, key);
  return std::string(value ? Unquote(*value) : fallback);
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, std::int32_t fallback) const {
  const std::string* value = FindValue(section, key);
  if (!value) return fallback;
  return ParseInteger(Unquote(*value)).value_or(fallback);
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  const std::string* value = FindValue(section, key);
  if (!value) return fallback;
  const std::string_view text = Unquote(*value);
  return text.empty() ? fallback : text.front() == '1';
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  CheckWritable(section, key, value, image_.encoding);
  // Work on a copy: when the file cannot be written, the image keeps
  // matching the file on disk.
  Image next = image_;
  std::optional<std::size_t> section_index = FindSection(next, section);
  if (!section_index) {
    next.sections.push_back(Section{std::string(section), {}});
    section_index = next.sections.size() - 1;
  }
  Section& target = next.sections[*section_index];
  if (const std::optional<std::size_t> entry_index = FindEntry(target, key)) {
    target.lines[*entry_index].value = value;  // the stored name keeps its letter case
  } else {
    Line entry;
    entry.kind = Line::Kind::kEntry;
    entry.key = key;
    entry.value = value;
    target.lines.push_back(std::move(entry));
  }
  const std::string bytes = Render(next);
  ReplaceFile(path_, bytes, Durability::kSynced);
  image_ = Parse(bytes);  // what is held now is exactly what the file holds
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, std::int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

}  // namespace pelvar
