// Reads arbitrary bytes as a settings file: no crash, no exception, and the
// typed lookups agree with the text lookup.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/settings.h"
#include "common/settings_keys.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void CheckLookups(const pelvar::IniFile& ini, const std::string& section, const std::string& key) {
  const std::string text = ini.ReadString(section, key, "\x01");
  const bool present = ini.ReadString(section, key, "\x02") == text;

  // A value in plain decimal always reads as that number.
  const std::int32_t number = ini.ReadInteger(section, key, 1);
  std::int32_t decimal = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), decimal);
  if (present && error == std::errc() && end == text.data() + text.size()) {
    Check(number == decimal && ini.ReadInteger(section, key, 2) == decimal);
  }
  if (!present) Check(number == 1 && ini.ReadInteger(section, key, 2) == 2);

  const bool flag = ini.ReadBool(section, key, false);
  if (present && !text.empty()) {
    Check(flag == (text.front() == '1'));
    Check(ini.ReadBool(section, key, true) == flag);
  } else {
    Check(!flag && ini.ReadBool(section, key, true));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Probe names come from the input too, so that lookups also hit.
  const std::string section = input.ConsumeRandomLengthString(24);
  const std::string key = input.ConsumeRandomLengthString(24);
  const std::string file = input.ConsumeRemainingBytesAsString();

  const pelvar::IniFile ini = pelvar::IniFile::FromBytes("/nonexistent/mirvo.ini", file);
  (void)pelvar::ReadAppSettings(ini);
  (void)pelvar::ReadServerSettings(ini);
  CheckLookups(ini, section, key);
  CheckLookups(ini, pelvar::kConfigurationSection, key);
  CheckLookups(ini, pelvar::kConfigurationSection, "Port");
  CheckLookups(ini, pelvar::kConfigurationSection, "Title");
  return 0;
}
