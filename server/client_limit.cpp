/*
 * Maps each peer to a 16-byte IPv6 form (IPv4 as ::ffff:a.b.c.d) and counts its connections under
 * one mutex. Admit increments the address's entry and hands out a move-only Ticket; the ticket's
 * destructor calls Leave, which erases the entry once its count reaches zero, also resetting its
 * refusal_reported flag.
 */
#include "server/client_limit.h"

// The same socket address types and inet_ntop on both systems, from their own headers.
#ifdef _WIN32
#include "server/windows/winsock.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <string_view>

namespace pelvar::server {

namespace {

constexpr ClientLimit::Address kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr ClientLimit::Address kIpv4Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

bool IsIpv4Mapped(const ClientLimit::Address& address) {
  constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

ClientLimit::Ticket::Ticket(Ticket&& other) noexcept : limit_(other.limit_), address_(other.address_) {
  other.limit_ = nullptr;
}

// The place this ticket already holds is given back before it takes over the other's.
ClientLimit::Ticket& ClientLimit::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (limit_) limit_->Leave(address_);
    limit_ = other.limit_;
    address_ = other.address_;
    other.limit_ = nullptr;
  }
  return *this;
}

ClientLimit::Ticket::~Ticket() {
  if (limit_) limit_->Leave(address_);
}

std::size_t ClientLimit::AddressHash::operator()(const Address& address) const noexcept {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(address.data()), address.size()));
}

std::optional<ClientLimit::Address> ClientLimit::CountedAddress(const sockaddr_storage& peer) {
  Address address{};
  if (peer.ss_family == AF_INET) {
    sockaddr_in ipv4{};
    // Copied into the typed struct rather than read through a cast of `peer`.
    std::memcpy(&ipv4, &peer, sizeof ipv4);
    address[10] = 0xff;
    address[11] = 0xff;
    std::memcpy(address.data() + 12, &ipv4.sin_addr, 4);
  } else if (peer.ss_family == AF_INET6) {
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, &peer, sizeof ipv6);
    std::memcpy(address.data(), &ipv6.sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  if (address == kIpv4Loopback || address == kIpv6Loopback) return std::nullopt;
  return address;
}

std::string ClientLimit::Text(const Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (IsIpv4Mapped(address)) {
    ::inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  }
  return text;
}

std::optional<ClientLimit::Ticket> ClientLimit::Admit(const sockaddr_storage& peer, std::string& report) {
  const std::optional<Address> address = CountedAddress(peer);
  // An uncounted peer is admitted with an empty ticket, whose destructor calls no Leave.
  if (!address) return Ticket();
  std::lock_guard lock(mutex_);
  // Creates an entry with zero connections for a new address.
  Client& client = clients_[*address];
  if (client.connections < max_per_client_) {
    ++client.connections;
    return Ticket(this, *address);
  }
  // The flag lasts until Leave erases the entry: with a limit of 2, a third connection is refused
  // and reported; after one ends the count is 1, so another refusal is not reported again.
  if (!client.refusal_reported) {
    client.refusal_reported = true;
    report = Text(*address) + " holds " + std::to_string(max_per_client_) +
             " connections already; its further connections are closed until one ends";
  }
  return std::nullopt;
}

void ClientLimit::Leave(const Address& address) noexcept {
  std::lock_guard lock(mutex_);
  const auto client = clients_.find(address);
  if (client != clients_.end() && --client->second.connections <= 0) clients_.erase(client);
}

}  // namespace pelvar::server
