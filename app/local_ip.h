#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelvar::app {

// Where the host's IPv4 addresses come from. Each answer is dotted text;
// a source that cannot answer gives nothing, never an error.
class AddressSource {
 public:
  virtual ~AddressSource() = default;
  // The IPv4 addresses that the lookup of the host's own name gives, in order.
  virtual std::vector<std::string> HostNameAddresses() const = 0;
  // The IPv4 address of the interface that carries the default route.
  virtual std::optional<std::string> DefaultRouteAddress() const = 0;
  // The IPv4 addresses of the interfaces that are up and not loopback.
  virtual std::vector<std::string> UpInterfaceAddresses() const = 0;
};

// The system's sources. Linux: getaddrinfo of gethostname, /proc/net/route,
// getifaddrs. Windows: getaddrinfo of gethostname, the interface that
// GetBestInterface gives for a distant address, GetAdaptersAddresses.
std::unique_ptr<AddressSource> SystemAddressSource();

// True for 127.0.0.0/8, which no viewer on another machine can reach.
bool IsLoopback(std::string_view dotted);

// The address under which viewers reach this host, never a loopback one: the
// last address of the host-name lookup that is not loopback; failing that,
// the default route's interface address; failing that, the first address of
// an interface that is up; failing that, "0.0.0.0".
std::string ChooseLocalIP(const AddressSource& source);

// ChooseLocalIP with the system's sources.
std::string GetLocalIP();

// The interface name of the default route in the text of /proc/net/route
// (the one with the lowest metric), or nothing.
std::optional<std::string> DefaultRouteInterface(std::string_view route_table);

}  // namespace pelvar::app
