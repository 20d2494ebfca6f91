#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// The address accept() gives, as each system declares it (<sys/socket.h>,
// <winsock2.h>); only the sources that fill or read it need its fields.
struct sockaddr_storage;

namespace pelvar::server {

// Counts the connections each client address holds at once, so that one
// client cannot take every thread of the server (a few hundred slow readers
// from one machine). Connections from 127.0.0.1 and ::1 are not counted:
// they come from programs on this machine, such as a relay that stands for
// many viewers, and a local user has simpler ways to disturb the server.
// IPv4 and IPv4-mapped IPv6 addresses count as the same client. Safe to use
// from many threads.
class ClientLimit {
 public:
  using Address = std::array<std::uint8_t, 16>;  // IPv6; IPv4 as ::ffff:a.b.c.d

  // Held while a connection is served; gives its place back when destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

   private:
    friend class ClientLimit;
    Ticket(ClientLimit* limit, const Address& address) : limit_(limit), address_(address) {}
    ClientLimit* limit_ = nullptr;
    Address address_{};
  };

  // `max_per_client` connections of one address at once.
  explicit ClientLimit(int max_per_client) : max_per_client_(max_per_client) {}
  ClientLimit(const ClientLimit&) = delete;
  ClientLimit& operator=(const ClientLimit&) = delete;

  // A ticket for one more connection from `peer` (as accept() gives it), or
  // nothing when that client holds max_per_client already. At the first
  // refusal since the client last held none, `report` receives the line
  // to log; otherwise it is left alone.
  std::optional<Ticket> Admit(const sockaddr_storage& peer, std::string& report);

  // The address as counted, or nothing for one that is not counted
  // (loopback 127.0.0.1 or ::1, a family other than IPv4 or IPv6).
  static std::optional<Address> CountedAddress(const sockaddr_storage& peer);
  // The address as text: "192.0.2.7" for IPv4, "2001:db8::7" for IPv6.
  static std::string Text(const Address& address);

 private:
  struct Client {
    int connections = 0;
    bool refusal_reported = false;
  };
  struct AddressHash {
    std::size_t operator()(const Address& address) const noexcept;
  };

  void Leave(const Address& address) noexcept;

  const int max_per_client_;
  std::mutex mutex_;
  std::unordered_map<Address, Client, AddressHash> clients_;
};

}  // namespace pelvar::server
