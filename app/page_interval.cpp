/*
 * Reads a capture interval from a viewer page's text. HtmlDataSpeed scans for the first html start
 * tag, skipping comments, walks its attributes and returns the reference-decoded value of the
 * first data-speed attribute. IntervalFromSpeedText turns text into milliseconds the way parseInt
 * reads a leading whole number, then clamps it. The anonymous helpers (ASCII spaces, case-blind
 * compare, UTF-8 encoding, reference decoding) serve only these two functions, which keep no state
 * between calls.
 */
#include "app/page_interval.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <utility>

namespace pelvar::app {

namespace {

constexpr int kDefaultInterval = 1000;
constexpr int kShortestInterval = 100;
constexpr int kLongestInterval = 10000;

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// parseInt skips white space of Unicode as well; the two a page may plausibly
// carry besides ASCII are the no-break space and the byte order mark.
std::size_t LeadingSpace(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (IsAsciiSpace(text[at])) {
      ++at;
    } else if (text.substr(at).starts_with("\xC2\xA0")) {
      at += 2;
    } else if (text.substr(at).starts_with("\xEF\xBB\xBF")) {
      at += 3;
    } else {
      break;
    }
  }
  // The count of bytes to skip: for " \t7" it is 2, and text that is all space gives its full
  // size.
  return at;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

void AppendUtf8(std::string& out, std::uint32_t code) {
  // Zero, values past U+10FFFF and surrogates become U+FFFD, so &#0; or &#xD800; never yield a NUL
  // byte or invalid UTF-8.
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  // One to four bytes by range; for example 0xE9 is below 0x800 and becomes 0xC3 0xA9.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Character references in an attribute value: numeric ones and the few named
// ones a number could be written with; any other text stays as it is.
std::string DecodeReferences(std::string_view value) {
  // Entries match as prefixes that include their ';', so a name without ';' stays literal text.
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\xC2\xA0"},
      {"plus;", "+"}, {"minus;", "\xE2\x88\x92"}};
  std::string out;
  for (std::size_t at = 0; at < value.size();) {
    if (value[at] != '&') {
      out += value[at++];
      continue;
    }
    const std::string_view rest = value.substr(at + 1);
    if (rest.starts_with('#')) {
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      const std::size_t digits_from = hex ? 2 : 1;
      std::size_t digits_end = digits_from;
      while (digits_end < rest.size() && (hex ? std::isxdigit(static_cast<unsigned char>(rest[digits_end]))
                                              : std::isdigit(static_cast<unsigned char>(rest[digits_end])))) {
        ++digits_end;
      }
      if (digits_end > digits_from) {
        std::uint32_t code = 0;
        const auto [end, error] =
            std::from_chars(rest.data() + digits_from, rest.data() + digits_end, code, hex ? 16 : 10);
        // A run of digits too long for 32 bits is forced past U+10FFFF, so AppendUtf8 writes
        // U+FFFD.
        if (error != std::errc() || end != rest.data() + digits_end) code = 0x110000;
        AppendUtf8(out, code);
        // Skips '&' and the rest through the digits, plus a ';' only if present: "&#x41;" has
        // digits_end 4, so at advances 6.
        at += 1 + digits_end + (digits_end < rest.size() && rest[digits_end] == ';' ? 1 : 0);
        continue;
      }
    }
    // "&#" with no digits falls through to here and, matching no name, is copied literally.
    bool named = false;
    for (const auto& [name, text] : kNamed) {
      if (rest.starts_with(name)) {
        out += text;
        at += 1 + name.size();
        named = true;
        break;
      }
    }
    // An unmatched '&' is copied on its own and scanning resumes at the next character.
    if (!named) out += value[at++];
  }
  return out;
}

}  // namespace

int IntervalFromSpeedText(std::string_view speed_text) {
  std::string_view text = speed_text.substr(LeadingSpace(speed_text));
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::size_t digits = std::find_if_not(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) -
                             text.begin();
  // Empty text, a lone sign or a non-digit start gives the default.
  if (digits == 0) return kDefaultInterval;
  // Leading zeros count for nothing; more digits than the longest interval has
  // make a number above it.
  const std::string_view number = text.substr(0, digits);
  // find_first_not_of gives npos for all zeros; min turns that into the size, so significant is
  // empty.
  const std::size_t first = std::min(number.find_first_not_of('0'), number.size());
  const std::string_view significant = number.substr(first);
  // "0", "-0" and "-5" all give 1000, as a parseInt result not above 0 would.
  if (significant.empty() || negative) return kDefaultInterval;
  // Six or more significant digits exceed 10000 whatever they are ("123456" gives 10000); this
  // also keeps from_chars within int.
  if (significant.size() > 5) return kLongestInterval;
  int value = 0;
  std::from_chars(significant.data(), significant.data() + significant.size(), value);
  // "50" gives 100, "2500" stays 2500, "99999" gives 10000.
  return std::clamp(value, kShortestInterval, kLongestInterval);
}

std::optional<std::string> HtmlDataSpeed(std::string_view page) {
  // The first start tag named html, past comments.
  std::size_t at = 0;
  for (;;) {
    at = page.find('<', at);
    if (at == std::string_view::npos) return std::nullopt;
    if (page.substr(at).starts_with("<!--")) {
      const std::size_t end = page.find("-->", at + 4);
      // An unterminated comment hides the rest of the page, so nothing is found.
      if (end == std::string_view::npos) return std::nullopt;
      at = end + 3;
      continue;
    }
    const std::string_view name = page.substr(at + 1, 4);
    const char after = at + 5 < page.size() ? page[at + 5] : '\0';
    // The character after the four letters must end the name, so "<htmlx" or "<head" do not match.
    if (EqualsIgnoringCase(name, "html") && (IsAsciiSpace(after) || after == '>' || after == '/')) break;
    ++at;
  }
  at += 5;
  // Its attributes, until the tag ends.
  while (at < page.size()) {
    while (at < page.size() && (IsAsciiSpace(page[at]) || page[at] == '/')) ++at;
    // Reaching '>' or the page's end without a data-speed attribute gives nothing.
    if (at >= page.size() || page[at] == '>') return std::nullopt;
    const std::size_t name_from = at;
    ++at;  // a name may begin with '='
    while (at < page.size() && !IsAsciiSpace(page[at]) && page[at] != '/' && page[at] != '>' && page[at] != '=') ++at;
    const std::string_view name = page.substr(name_from, at - name_from);
    while (at < page.size() && IsAsciiSpace(page[at])) ++at;
    std::string_view value;
    if (at < page.size() && page[at] == '=') {
      ++at;
      while (at < page.size() && IsAsciiSpace(page[at])) ++at;
      if (at < page.size() && (page[at] == '"' || page[at] == '\'')) {
        const char quote = page[at];
        const std::size_t end = page.find(quote, at + 1);
        // An unclosed quote gives nothing rather than a value running to the page's end.
        if (end == std::string_view::npos) return std::nullopt;
        value = page.substr(at + 1, end - at - 1);
        at = end + 1;
      } else {
        // An unquoted value runs to a space or '>', so a '/' stays part of it.
        const std::size_t from = at;
        while (at < page.size() && !IsAsciiSpace(page[at]) && page[at] != '>') ++at;
        value = page.substr(from, at - from);
      }
    }
    // The first match wins; a bare data-speed with no '=' returns an empty string.
    if (EqualsIgnoringCase(name, "data-speed")) return DecodeReferences(value);
  }
  return std::nullopt;
}

}  // namespace pelvar::app
