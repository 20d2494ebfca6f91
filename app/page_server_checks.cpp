#include "app/page_server_checks.h"

#include <array>
#include <cstdio>

#include "common/text.h"

namespace pelvar::app {

namespace {

// `output` on one line: blanks and control codes at both ends dropped, line
// breaks inside made spaces.
std::string OneLine(std::string_view output) {
  std::string line;
  ForEachLine(StripBlanksAndControls(output), [&line](std::string_view part) {
    if (!line.empty()) line += ' ';
    line += StripBlanksAndControls(part);
  });
  return line;
}

// Windows' status codes of the error kind (the two top bits set): what a
// process ends with when it crashes or is ended from outside. No exit code
// of a Linux process comes near them (0..255).
bool IsErrorStatus(std::uint32_t code) { return (code & 0xC0000000u) == 0xC0000000u; }

// The meaning of the status codes a program's end is most often given with.
std::string_view StatusMeaning(std::uint32_t code) {
  struct Known {
    std::uint32_t code;
    std::string_view meaning;
  };
  static constexpr std::array<Known, 10> kKnown{{
      {0xC0000005u, "access violation"},
      {0xC000001Du, "illegal instruction"},
      {0xC0000017u, "out of memory"},
      {0xC0000094u, "integer division by zero"},
      {0xC00000FDu, "stack overflow"},
      {0xC000013Au, "ended by Ctrl+C"},
      {0xC0000135u, "a DLL was not found"},
      {0xC0000142u, "a DLL failed to start"},
      {0xC0000374u, "heap corruption"},
      {0xC0000409u, "stack buffer overrun or abort"},
  }};
  for (const auto& known : kKnown) {
    if (known.code == code) return known.meaning;
  }
  return {};
}

std::string Hex8(std::uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace

std::string PageServerEndMessage(const ProcessEnd& end, std::string_view output, PageServerStage stage) {
  const std::string said = OneLine(output);
  if (end.by_signal) {
    std::string text = "The page server was ended by signal " + std::to_string(end.number);
    if (const std::string name = SignalDescription(end.number); !name.empty()) text += " (" + name + ")";
    return said.empty() ? text + "." : text + ": " + said;
  }
  if (const auto code = static_cast<std::uint32_t>(end.number); IsErrorStatus(code)) {
    std::string text = "The page server has ended with exit code " + Hex8(code);
    if (const auto meaning = StatusMeaning(code); !meaning.empty()) text += " (" + std::string(meaning) + ")";
    return said.empty() ? text + "." : text + ": " + said;
  }
  if (!said.empty()) return "The page server has ended: " + said;
  if (end.number == 0 && stage == PageServerStage::kServing) {
    return "The page server has ended unexpectedly while sharing, without a message (exit code 0).";
  }
  if (end.number == 0) {
    return "The page server has ended without a message (exit code 0). It does so when another copy of it "
           "runs under this sign-in, or when a file of its web folder is missing.";
  }
  return "The page server has ended with exit code " + std::to_string(end.number) + ".";
}

}  // namespace pelvar::app
