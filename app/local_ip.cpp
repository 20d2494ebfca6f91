#include "app/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <sstream>
#include <utility>

#include "common/text.h"
#include "common/whole_file.h"

namespace pelvar::app {

namespace {

std::string Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> fields;
  std::istringstream in{std::string(line)};
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

std::optional<unsigned long> Hex(const std::string& text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

class SystemSource final : public AddressSource {
 public:
  std::vector<std::string> HostNameAddresses() const override {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, &::freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
        addresses.push_back(Dotted(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr));
      }
    }
    return addresses;
  }

  std::optional<std::string> DefaultRouteAddress() const override {
    std::string table;
    try {
      table = ReadWholeFile("/proc/net/route");
    } catch (const FileOpenFailure&) {
      return std::nullopt;
    }
    const auto interface = DefaultRouteInterface(table);
    if (!interface) return std::nullopt;
    for (const auto& [name, address] : Interfaces()) {
      if (name == *interface) return address;
    }
    return std::nullopt;
  }

  std::vector<std::string> UpInterfaceAddresses() const override {
    std::vector<std::string> addresses;
    for (const auto& entry : Interfaces()) addresses.push_back(entry.second);
    return addresses;
  }

 private:
  // Name and IPv4 address of every interface that is up and not loopback.
  static std::vector<std::pair<std::string, std::string>> Interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, &::freeifaddrs);
    std::vector<std::pair<std::string, std::string>> interfaces;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
      interfaces.emplace_back(entry->ifa_name, Dotted(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr));
    }
    return interfaces;
  }
};

}  // namespace

std::unique_ptr<AddressSource> SystemAddressSource() { return std::make_unique<SystemSource>(); }

bool IsLoopback(std::string_view dotted) {
  in_addr address{};
  if (::inet_pton(AF_INET, std::string(dotted).c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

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
    if (std::exchange(header, false)) return;
    const auto fields = Fields(line);
    if (fields.size() < 8) return;
    const auto destination = Hex(fields[1]), flags = Hex(fields[3]), mask = Hex(fields[7]);
    long metric = 0;
    const auto [end, error] = std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), metric);
    if (!destination || !flags || !mask || error != std::errc() || end != fields[6].data() + fields[6].size()) return;
    if (*destination != 0 || *mask != 0 || (*flags & RTF_UP) == 0) return;
    if (metric < best_metric) {
      best_metric = metric;
      best = fields[0];
    }
  });
  return best;
}

}  // namespace pelvar::app
