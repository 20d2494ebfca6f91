/*
 * Maps the fixed keys of the Configuration section to and from the two programs' settings structs.
 * Reads fall back to the struct's default member values when a key is missing or cannot be parsed.
 * Writing issues one IniFile write per key, and each write rewrites the whole file, so a failure
 * part way through leaves the earlier keys already stored.
 */
#include "common/settings_keys.h"

#include "common/settings.h"

namespace pelvar {

AppSettings ReadAppSettings(const IniFile& ini) {
  // A default-constructed struct supplies each fallback: a missing or non-numeric Port gives 8080.
  const AppSettings defaults;
  AppSettings settings;
  settings.Port = ini.ReadInteger(kConfigurationSection, "Port", defaults.Port);
  settings.Speed = ini.ReadInteger(kConfigurationSection, "Speed", defaults.Speed);
  settings.ShowMousePointer = ini.ReadBool(kConfigurationSection, "ShowMousePointer", defaults.ShowMousePointer);
  settings.GrayScale = ini.ReadBool(kConfigurationSection, "GrayScale", defaults.GrayScale);
  settings.Screen12 = ini.ReadBool(kConfigurationSection, "Screen12", defaults.Screen12);
  settings.Automaticstart = ini.ReadBool(kConfigurationSection, "Automaticstart", defaults.Automaticstart);
  settings.Title = ini.ReadString(kConfigurationSection, "Title", defaults.Title);
  return settings;
}

// The page server reads only three keys, and its Title default ("Class-1") differs from the
// capture app's.
ServerSettings ReadServerSettings(const IniFile& ini) {
  const ServerSettings defaults;
  ServerSettings settings;
  settings.Port = ini.ReadInteger(kConfigurationSection, "Port", defaults.Port);
  settings.Speed = ini.ReadInteger(kConfigurationSection, "Speed", defaults.Speed);
  settings.Title = ini.ReadString(kConfigurationSection, "Title", defaults.Title);
  return settings;
}

void WriteAppSettings(IniFile& ini, const AppSettings& settings) {
  ini.WriteInteger(kConfigurationSection, "Port", settings.Port);
  ini.WriteInteger(kConfigurationSection, "Speed", settings.Speed);
  ini.WriteBool(kConfigurationSection, "ShowMousePointer", settings.ShowMousePointer);
  ini.WriteBool(kConfigurationSection, "GrayScale", settings.GrayScale);
  ini.WriteBool(kConfigurationSection, "Screen12", settings.Screen12);
  ini.WriteBool(kConfigurationSection, "Automaticstart", settings.Automaticstart);
  ini.WriteString(kConfigurationSection, "Title", settings.Title);
}

}  // namespace pelvar
