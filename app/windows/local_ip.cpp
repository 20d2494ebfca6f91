// The host's addresses on Windows: getaddrinfo of gethostname, the interface
// of the default route, GetAdaptersAddresses.
#include "app/local_ip.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <memory>

namespace pelvar::app {

namespace {

// Winsock for the calls of one answer: started and stopped in pairs, as the
// system counts them, so the app's other users of it are not disturbed.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data{};
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (started_) ::WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  bool started() const { return started_; }

 private:
  bool started_ = false;
};

std::string Dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// An interface that is up and not loopback, with its IPv4 addresses.
struct Interface {
  IF_INDEX index = 0;
  std::vector<std::string> addresses;
};

std::vector<Interface> UpInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 5 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = ::GetAdaptersAddresses(AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                    &size);
  }
  if (result != NO_ERROR) return {};
  std::vector<Interface> interfaces;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    Interface entry{adapter->IfIndex, {}};
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      entry.addresses.push_back(Dotted(reinterpret_cast<const sockaddr_in*>(address)->sin_addr));
    }
    if (!entry.addresses.empty()) interfaces.push_back(std::move(entry));
  }
  return interfaces;
}

class SystemSource final : public AddressSource {
 public:
  std::vector<std::string> HostNameAddresses() const override {
    const WinsockUse winsock;
    if (!winsock.started()) return {};
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, [](addrinfo* list) { ::freeaddrinfo(list); });
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
        addresses.push_back(Dotted(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr));
      }
    }
    return addresses;
  }

  // The interface the system sends to an address of the documentation block
  // 203.0.113.0/24 through: no route but the default one covers it. The
  // system's own choice weighs the route's and the interface's metrics.
  std::optional<std::string> DefaultRouteAddress() const override {
    in_addr distant{};
    if (::inet_pton(AF_INET, "203.0.113.1", &distant) != 1) return std::nullopt;
    DWORD index = 0;
    if (::GetBestInterface(distant.s_addr, &index) != NO_ERROR) return std::nullopt;
    for (const auto& entry : UpInterfaces()) {
      if (entry.index == index) return entry.addresses.front();
    }
    return std::nullopt;
  }

  std::vector<std::string> UpInterfaceAddresses() const override {
    std::vector<std::string> addresses;
    for (const auto& entry : UpInterfaces()) addresses.insert(addresses.end(), entry.addresses.begin(), entry.addresses.end());
    return addresses;
  }
};

}  // namespace

std::unique_ptr<AddressSource> SystemAddressSource() { return std::make_unique<SystemSource>(); }

}  // namespace pelvar::app
