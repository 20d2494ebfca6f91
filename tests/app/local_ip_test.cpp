// The host's address for the address list: the choice over a fake source, the
// default route parser, and the system's answer.
#include "app/local_ip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelvar::app {
namespace {

// Each of the three sources returns exactly what the test stored in the matching field, so every
// fallback step of ChooseLocalIP can be driven alone.
class FakeAddresses : public AddressSource {
 public:
  std::vector<std::string> named;
  std::optional<std::string> routed;
  std::vector<std::string> up;
  std::vector<std::string> HostNameAddresses() const override { return named; }
  std::optional<std::string> DefaultRouteAddress() const override { return routed; }
  std::vector<std::string> UpInterfaceAddresses() const override { return up; }
};

TEST(ChooseLocalIPTest, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> named;
    std::optional<std::string> routed;
    std::vector<std::string> up;
    const char* expected;
  };
  const Case cases[] = {
      {"last address of the lookup", {"10.0.0.5", "192.168.1.20"}, "10.9.9.9", {"10.8.8.8"}, "192.168.1.20"},
      {"loopback at the end is passed over", {"192.168.1.20", "127.0.1.1"}, std::nullopt, {}, "192.168.1.20"},
      {"lookup gives loopback only: default route", {"127.0.1.1"}, "192.168.1.20", {"10.8.8.8"}, "192.168.1.20"},
      {"lookup fails: default route", {}, "172.16.0.3", {"10.8.8.8"}, "172.16.0.3"},
      {"no default route: an interface that is up", {"127.0.0.1"}, std::nullopt, {"10.8.8.8", "10.7.7.7"}, "10.8.8.8"},
      {"loopback interfaces never count", {}, "127.0.0.1", {"127.0.0.2"}, "0.0.0.0"},
      {"nothing at all", {}, std::nullopt, {}, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    FakeAddresses source;
    source.named = c.named;
    source.routed = c.routed;
    source.up = c.up;
    EXPECT_EQ(ChooseLocalIP(source), c.expected) << c.what;
  }
}

TEST(ChooseLocalIPTest, SystemAnswerIsNeverLoopback) {
  const std::string address = GetLocalIP();
  EXPECT_FALSE(IsLoopback(address)) << address;
  EXPECT_EQ(address.find_first_not_of("0123456789."), std::string::npos) << address;
}

TEST(IsLoopbackTest, WholeBlock) {
  EXPECT_TRUE(IsLoopback("127.0.0.1"));
  EXPECT_TRUE(IsLoopback("127.0.1.1"));
  EXPECT_TRUE(IsLoopback("127.255.255.254"));
  EXPECT_FALSE(IsLoopback("128.0.0.1"));
  EXPECT_FALSE(IsLoopback("10.127.0.1"));
  EXPECT_FALSE(IsLoopback("0.0.0.0"));
  EXPECT_FALSE(IsLoopback("not an address"));
}

// The input is laid out like /proc/net/route. Destination 00000000 marks a default route, and flag
// bit 0x1 means the route is up. Of the two up default routes, eth0 with metric 100 beats wlan0
// with metric 600.
TEST(DefaultRouteInterfaceTest, LowestMetricDefaultRouteThatIsUp) {
  // The header line has to be skipped rather than parsed as a route.
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  EXPECT_EQ(DefaultRouteInterface(header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                                           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                           "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"),
            "eth0");
  EXPECT_EQ(DefaultRouteInterface(header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"),
            std::nullopt)
      << "no default route";
  // Flags 0002 lack the up bit, so this default route does not count.
  EXPECT_EQ(DefaultRouteInterface(header + "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"),
            std::nullopt)
      << "a default route that is not up";
  EXPECT_EQ(DefaultRouteInterface(header + "garbage line\n"), std::nullopt);
  EXPECT_EQ(DefaultRouteInterface(""), std::nullopt);
}

}  // namespace
}  // namespace pelvar::app
