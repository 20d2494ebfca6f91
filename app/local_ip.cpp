/*
 * Chooses the address viewers reach this host under, rejecting loopback at each step through a
 * strict dotted-address parser. Separately, DefaultRouteInterface picks the default route's
 * interface out of /proc/net/route text with the local splitting and hex helpers.
 */
#include "app/local_ip.h"

#include <charconv>
#include <climits>
#include <sstream>
#include <utility>

#include "common/text.h"

namespace pelvar::app {

namespace {

// The flag RTF_UP of a route in /proc/net/route.
constexpr unsigned long kRouteUp = 0x0001;

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields;
  std::istringstream in{std::string(line)};
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// Only the whole text, read as hex, gives a value: "0003" gives 3, while "" or "00G1" give
// nothing.
std::optional<unsigned long> Hex(const std::string& text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first number of a dotted IPv4 address ("a.b.c.d", each 0..255 in at
// most three digits, nothing else), or nothing for any other text.
std::optional<unsigned> FirstOctetOfDotted(std::string_view dotted) {
  unsigned first = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (dotted.empty() || dotted.front() != '.') return std::nullopt;
      dotted.remove_prefix(1);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(dotted.data(), dotted.data() + dotted.size(), value);
    const auto digits = static_cast<size_t>(end - dotted.data());
    if (error != std::errc() || digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (part == 0) first = value;
    dotted.remove_prefix(digits);
  }
  if (!dotted.empty()) return std::nullopt;
  return first;
}

}  // namespace

bool IsLoopback(std::string_view dotted) { return FirstOctetOfDotted(dotted) == 127u; }

std::string ChooseLocalIP(const AddressSource& source) {
  const auto named = source.HostNameAddresses();
  for (auto it = named.rbegin(); it != named.rend(); ++it) {
    if (!IsLoopback(*it)) return *it;
  }
  if (const auto routed = source.DefaultRouteAddress(); routed && !IsLoopback(*routed)) return *routed;
  for (const auto& address : source.UpInterfaceAddresses()) {
    if (!IsLoopback(address)) return address;
  }
  return "0.0.0.0";
}

std::string GetLocalIP() { return ChooseLocalIP(*SystemAddressSource()); }

std::optional<std::string> DefaultRouteInterface(std::string_view route_table) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; numbers in hex
  // except RefCnt, Use and Metric, which are decimal.
  std::optional<std::string> best;
  long best_metric = LONG_MAX;
  bool header = true;
  ForEachLine(route_table, [&](std::string_view line) {
    // Skips the column header line; exchange clears the flag, so every later line is parsed.
    if (std::exchange(header, false)) return;
    const auto fields = Fields(line);
    if (fields.size() < 8) return;
    const auto destination = Hex(fields[1]), flags = Hex(fields[3]), mask = Hex(fields[7]);
    long metric = 0;
    const auto [end, error] = std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), metric);
    if (!destination || !flags || !mask || error != std::errc() || end != fields[6].data() + fields[6].size()) return;
    // Only a default route counts: destination and mask both 0, with the up flag set.
    if (*destination != 0 || *mask != 0 || (*flags & kRouteUp) == 0) return;
    // Only a strictly lower metric replaces the best, so among equal metrics the first line listed
    // stays.
    if (metric < best_metric) {
      best_metric = metric;
      best = fields[0];
    }
  });
  return best;
}

}  // namespace pelvar::app
