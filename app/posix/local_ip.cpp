// The host's addresses on Linux: getaddrinfo, /proc/net/route, getifaddrs.
#include "app/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "common/whole_file.h"

namespace pelvar::app {

namespace {

std::string Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

class SystemSource final : public AddressSource {
 public:
  std::vector<std::string> HostNameAddresses() const override {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps its last byte zero, so the name stays
    // terminated even when gethostname truncates it.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
    // freeaddrinfo runs on every return from here on.
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, &::freeaddrinfo);
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      // The family check makes the cast to sockaddr_in valid; entries without an address are
      // skipped.
      if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
        addresses.push_back(Dotted(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr));
      }
    }
    return addresses;
  }

  std::optional<std::string> DefaultRouteAddress() const override {
    std::string table;
    try {
      // Only an unreadable table is caught: it means no address, while other exceptions reach the
      // caller.
      table = ReadWholeFile("/proc/net/route");
    } catch (const FileOpenFailure&) {
      return std::nullopt;
    }
    const auto interface = DefaultRouteInterface(table);
    if (!interface) return std::nullopt;
    // The matched interface must also be up and not loopback; an interface with several IPv4
    // addresses gives the first that getifaddrs lists.
    for (const auto& [name, address] : Interfaces()) {
      if (name == *interface) return address;
    }
    return std::nullopt;
  }

  std::vector<std::string> UpInterfaceAddresses() const override {
    std::vector<std::string> addresses;
    // Keeps getifaddrs order; one interface with two IPv4 addresses adds both.
    for (const auto& entry : Interfaces()) addresses.push_back(entry.second);
    return addresses;
  }

 private:
  // Name and IPv4 address of every interface that is up and not loopback.
  static std::vector<std::pair<std::string, std::string>> Interfaces() {
    ifaddrs* list = nullptr;
    // A failure gives an empty list, so both callers then report no address.
    if (::getifaddrs(&list) != 0) return {};
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, &::freeifaddrs);
    std::vector<std::pair<std::string, std::string>> interfaces;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // ifa_addr is null for interfaces without an address; the family check makes the cast below
      // valid.
      if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
      if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
      interfaces.emplace_back(entry->ifa_name, Dotted(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr));
    }
    return interfaces;
  }
};

}  // namespace

std::unique_ptr<AddressSource> SystemAddressSource() { return std::make_unique<SystemSource>(); }

}  // namespace pelvar::app
