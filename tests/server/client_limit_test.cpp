// The share of connections each client address may hold. Built for Linux and
// for Windows (run under wine), where the addresses come from Winsock.
#include "server/client_limit.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "server/windows/winsock.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <optional>
#include <string>
#include <vector>

namespace pelvar::server {
namespace {

// The address as accept() gives it, IPv4 or IPv6 as `text` is written.
sockaddr_storage Peer(const std::string& text) {
  sockaddr_storage peer{};
  if (text.find(':') == std::string::npos) {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&peer);
    ipv4->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr), 1) << text;
  } else {
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&peer);
    ipv6->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr), 1) << text;
  }
  return peer;
}

TEST(ClientLimitTest, CountedAddresses) {
  struct Case {
    const char* address;
    std::optional<std::string> counted_as;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.2", "127.0.0.2"},
      {"127.0.0.1", std::nullopt},
      {"::1", std::nullopt},
      {"::ffff:127.0.0.1", std::nullopt},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // the same client as over IPv4
      {"2001:db8::7", "2001:db8::7"},
  };
  for (const Case& c : cases) {
    const auto counted = ClientLimit::CountedAddress(Peer(c.address));
    EXPECT_EQ(counted ? std::optional(ClientLimit::Text(*counted)) : std::nullopt, c.counted_as) << c.address;
  }
  sockaddr_storage other_family{};
  other_family.ss_family = AF_UNSPEC;
  EXPECT_EQ(ClientLimit::CountedAddress(other_family), std::nullopt);
}

TEST(ClientLimitTest, EachAddressHoldsItsShareAndGetsItBackAsConnectionsEnd) {
  ClientLimit limit(2);
  std::string report;
  std::vector<ClientLimit::Ticket> held;
  // IPv4 and its IPv6-mapped form are one client.
  for (const char* address : {"192.0.2.7", "::ffff:192.0.2.7"}) {
    std::optional<ClientLimit::Ticket> ticket = limit.Admit(Peer(address), report);
    ASSERT_TRUE(ticket.has_value()) << address;
    held.push_back(std::move(*ticket));
  }
  EXPECT_EQ(report, "");
  EXPECT_FALSE(limit.Admit(Peer("192.0.2.7"), report).has_value());
  EXPECT_EQ(report, "192.0.2.7 holds 2 connections already; its further connections are closed until one ends");
  report.clear();
  EXPECT_FALSE(limit.Admit(Peer("::ffff:192.0.2.7"), report).has_value());
  EXPECT_EQ(report, "") << "reported once while it is over its share";
  // Other addresses, and this machine's own programs without limit.
  EXPECT_TRUE(limit.Admit(Peer("2001:db8::7"), report).has_value());
  std::vector<ClientLimit::Ticket> local;
  for (int i = 0; i < 10; ++i) {
    std::optional<ClientLimit::Ticket> ticket = limit.Admit(Peer(i % 2 == 0 ? "127.0.0.1" : "::1"), report);
    ASSERT_TRUE(ticket.has_value()) << i;
    local.push_back(std::move(*ticket));
  }
  // A ticket gives its place back when it ends (moved ones only once).
  ClientLimit::Ticket moved = std::move(held.back());
  held.pop_back();
  EXPECT_FALSE(limit.Admit(Peer("192.0.2.7"), report).has_value()) << "the moved ticket still holds its place";
  moved = ClientLimit::Ticket();
  std::optional<ClientLimit::Ticket> again = limit.Admit(Peer("192.0.2.7"), report);
  EXPECT_TRUE(again.has_value());
  held.clear();
  again.reset();
  // With none held, the address starts afresh: a later refusal is reported again.
  for (int i = 0; i < 2; ++i) {
    std::optional<ClientLimit::Ticket> ticket = limit.Admit(Peer("192.0.2.7"), report);
    ASSERT_TRUE(ticket.has_value()) << i;
    held.push_back(std::move(*ticket));
  }
  report.clear();
  EXPECT_FALSE(limit.Admit(Peer("192.0.2.7"), report).has_value());
  EXPECT_NE(report, "");
}

}  // namespace
}  // namespace pelvar::server
