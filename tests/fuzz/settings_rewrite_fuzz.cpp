// Reads arbitrary bytes as a settings file, writes a few keys, and checks
// that every write reads back as written, that nothing else changes, that
// what is held in memory matches a fresh read of the file, and that the
// written file is in its final form (writing the same key again changes no
// byte). A refused write must change nothing.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/settings_keys.h"
#include "common/text_encoding.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// A private folder for the file, on tmpfs when there is one (every write is
// fsync'ed), removed when the fuzzer ends.
class WorkFolder {
 public:
  WorkFolder() {
    path_ = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/settings-fuzz-XXXXXX");
    Check(mkdtemp(path_.data()) != nullptr);
  }
  ~WorkFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  Check(static_cast<bool>(out));
}

bool NamesMatch(const std::string& a, const std::string& b) {
  const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Codes 0 to 32 stripped at both ends.
std::string Strip(std::string value) {
  while (!value.empty() && static_cast<unsigned char>(value.back()) <= 32) value.pop_back();
  std::size_t start = 0;
  while (start < value.size() && static_cast<unsigned char>(value[start]) <= 32) ++start;
  return value.substr(start);
}

// What a written value reads back as: stripped, then one pair of equal
// quotes removed.
std::string ReadBack(const std::string& written) {
  std::string value = Strip(written);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

struct Name {
  std::string section;
  std::string key;
};

constexpr const char* kMissing = "\x01missing";

std::string Lookup(const pelvar::IniFile& ini, const Name& name) {
  return ini.ReadString(name.section, name.key, kMissing);
}

std::string PickName(FuzzedDataProvider& input, const std::array<const char*, 4>& usual) {
  const std::size_t choice = input.ConsumeIntegralInRange<std::size_t>(0, usual.size());
  return choice < usual.size() ? usual[choice] : input.ConsumeRandomLengthString(12);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  struct Write {
    Name name;
    std::string value;
  };
  std::vector<Write> writes(input.ConsumeIntegralInRange(1, 3));
  for (Write& write : writes) {
    write.name.section = PickName(input, {"Configuration", "configuration", "Other", ""});
    write.name.key = PickName(input, {"Port", "TITLE", "a", ""});
    write.value = input.ConsumeRandomLengthString(24);
  }
  std::vector<Name> probes = {
      {"Configuration", "Port"}, {"Configuration", "Speed"}, {"Configuration", "Title"}, {"Other", "a"}, {"", ""}};
  probes.push_back({input.ConsumeRandomLengthString(12), input.ConsumeRandomLengthString(12)});
  for (const Write& write : writes) probes.push_back(write.name);
  const std::string file = input.ConsumeRemainingBytesAsString();

  static const WorkFolder folder;
  const std::string path = folder.path() + "/mirvo.ini";
  WriteBytes(path, file);
  pelvar::IniFile ini(path);
  std::vector<std::string> expected;
  for (const Name& probe : probes) expected.push_back(Lookup(ini, probe));

  std::optional<Write> last;
  for (const Write& write : writes) {
    const std::string before = ReadBytes(path);
    const bool utf16 =
        ini.encoding() == pelvar::TextEncoding::kUtf16Le || ini.encoding() == pelvar::TextEncoding::kUtf16Be;
    try {
      ini.WriteString(write.name.section, write.name.key, write.value);
    } catch (const std::runtime_error&) {
      // Refused: only a line break, a key that cannot be written as itself,
      // or bytes that are not UTF-8 for a UTF-16 file.
      const std::string& key = write.name.key;
      const bool refusable =
          write.name.section.find_first_of("\r\n") != std::string::npos ||
          write.value.find_first_of("\r\n") != std::string::npos || key.find_first_of("\r\n=") != std::string::npos ||
          Strip(key) != key || (!key.empty() && (key.front() == ';' || key.front() == '[')) ||
          (utf16 &&
           !(pelvar::IsValidUtf8(write.name.section) && pelvar::IsValidUtf8(key) && pelvar::IsValidUtf8(write.value)));
      Check(refusable);
      Check(ReadBytes(path) == before);
      continue;
    }
    last = write;
    for (std::size_t i = 0; i < probes.size(); ++i) {
      if (NamesMatch(probes[i].section, write.name.section) && NamesMatch(probes[i].key, write.name.key)) {
        expected[i] = ReadBack(write.value);
      }
    }
    const pelvar::IniFile reread(path);
    Check(reread.encoding() == ini.encoding());
    for (std::size_t i = 0; i < probes.size(); ++i) {
      Check(Lookup(ini, probes[i]) == expected[i]);
      Check(Lookup(reread, probes[i]) == expected[i]);
    }
  }

  if (last) {
    const std::string written = ReadBytes(path);
    pelvar::IniFile again(path);
    again.WriteString(last->name.section, last->name.key, last->value);
    Check(ReadBytes(path) == written);
  }
  return 0;
}
