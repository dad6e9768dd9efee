#include "common/address.h"

#include <gtest/gtest.h>

#include "common/datagram_conn.h"
#include "test_relay_server/test_net.h"

namespace dovetun {
namespace {

TEST(AddressTest, SplitsAtTheLastColonAndJoinsBack) {
  struct Case {
    std::string address;
    std::string host;
    std::string port;
  };
  const Case cases[] = {
      {"1.2.3.4:7000", "1.2.3.4", "7000"},
      {"[::1]:7000", "::1", "7000"},
      {"example.com:http", "example.com", "http"},
      {":80", "", "80"},
      {"host:", "host", ""},
  };
  for (const auto& testCase : cases) {
    auto split = SplitHostPort(testCase.address);
    ASSERT_TRUE(split) << testCase.address << ": " << split.error().Text();
    EXPECT_EQ(split->first, testCase.host);
    EXPECT_EQ(split->second, testCase.port);
    // Joining has to put the brackets back: "::1" and "7000" must give "[::1]:7000", since the
    // host has colons of its own.
    EXPECT_EQ(JoinHostPort(split->first, split->second), testCase.address);
  }
}

TEST(AddressTest, RefusesAddressesWithoutAPortOrWithStrayColons) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"", "address : missing port in address"},
  };
  for (const auto& [address, expected] : cases) {
    auto split = SplitHostPort(address);
    ASSERT_FALSE(split) << address;
    EXPECT_EQ(split.error().Text(), expected);
  }
}

// A numeric port beyond 65535 is refused before any lookup, which would take it modulo 65536;
// a port name is left to the lookup.
TEST(AddressTest, RefusesANumericPortOutsideTheRange) {
  struct Case {
    std::string address;
    bool valid;
  };
  const Case cases[] = {
      {"127.0.0.1:0", true},
      {"127.0.0.1:65535", true},
      {"[::1]:065535", true},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:108437", false},
      {"[::1]:80800", false},
      {"127.0.0.1:99999999999999999999", false},
  };
  for (const Case& testCase : cases) {
    auto split = SplitHostPort(testCase.address);
    EXPECT_EQ(bool(split), testCase.valid) << testCase.address;
    if (!testCase.valid && !split) {
      EXPECT_EQ(split.error().Text(), "address " + testCase.address + ": invalid port");
    }
    auto udp = testing::RunOnPool(ResolveUDP(testCase.address));
    ASSERT_TRUE(udp);
    EXPECT_EQ(bool(*udp), testCase.valid) << "udp " << testCase.address;
  }
}

TEST(AddressTest, ResolvesUdpAddressesPreferringIPv4) {
  using testing::RunOnPool;
  auto literal = RunOnPool(ResolveUDP("[::1]:5353"));
  // The outer check is for RunOnPool's own result, the inner one for ResolveUDP's; reading the
  // endpoint needs both.
  ASSERT_TRUE(literal && *literal);
  EXPECT_EQ((*literal)->address().to_string(), "::1");
  EXPECT_EQ((*literal)->port(), 5353);

  // localhost commonly has both ::1 and 127.0.0.1; the IPv4 one wins.
  auto named = RunOnPool(ResolveUDP("localhost:53"));
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->address().to_string(), "127.0.0.1");

  // A bare host fails with the text SplitHostPort gives for a missing port.
  auto missingPort = RunOnPool(ResolveUDP("localhost"));
  ASSERT_TRUE(missingPort);
  ASSERT_FALSE(*missingPort);
  EXPECT_EQ(missingPort->error().Text(), "address localhost: missing port in address");
}

}  // namespace
}  // namespace dovetun
