#pragma once

#include <cstdint>
#include <string>

namespace pelvar {

inline constexpr char kSettingsFileName[] = "mirvo.ini";
inline constexpr char kConfigurationSection[] = "Configuration";

class IniFile;

// The capture app's view of the settings, with its defaults.
struct AppSettings {
  std::int32_t Port = 8080;
  std::int32_t Speed = 1000;
  bool ShowMousePointer = true;
  bool GrayScale = false;
  bool Screen12 = false;
  bool Automaticstart = false;
  std::string Title = "Class[1]";
};

// The page server's view of the settings, with its defaults.
struct ServerSettings {
  std::int32_t Port = 8080;
  std::int32_t Speed = 1000;
  std::string Title = "Class-1";
};

// Reads the keys of each program in their fixed order.
AppSettings ReadAppSettings(const IniFile& ini);
ServerSettings ReadServerSettings(const IniFile& ini);

// Writes the seven keys in their fixed order (Port, Speed, ShowMousePointer,
// GrayScale, Screen12, Automaticstart, Title); each write rewrites the file.
void WriteAppSettings(IniFile& ini, const AppSettings& settings);

}  // namespace pelvar
