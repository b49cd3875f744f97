// The LAN filter: which address texts are offered to phones as a way to reach this machine.

#include "network.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace pontoon {
namespace {

struct LanCase {
  const char* address;
  bool passes;
};

void PrintTo(const LanCase& c, std::ostream* os) {
  *os << '"' << c.address << '"';
}

class LanFilter : public ::testing::TestWithParam<LanCase> {};

TEST_P(LanFilter, DecidesOnTheTextForm) {
  EXPECT_EQ(is_lan_address(GetParam().address), GetParam().passes);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, LanFilter,
    ::testing::Values(
        // Private, public, bridge and unspecified IPv4 addresses all pass.
        LanCase{"192.168.1.20", true}, LanCase{"10.0.0.5", true}, LanCase{"172.17.0.1", true},
        LanCase{"203.0.113.7", true}, LanCase{"0.0.0.0", true},
        // Only a leading "127." or "169.254." marks loopback or link-local.
        LanCase{"10.127.0.1", true}, LanCase{"1.169.254.1", true}, LanCase{"169.25.4.1", true},
        LanCase{"169.2.54.1", true}, LanCase{"12.7.0.1", true},
        // Loopback and IPv4 link-local.
        LanCase{"127.0.0.1", false}, LanCase{"127.255.255.254", false},
        LanCase{"169.254.0.1", false}, LanCase{"169.254.255.255", false},
        // Anything with a colon is IPv6, whatever its scope, including IPv4-mapped forms.
        LanCase{"::1", false}, LanCase{"fe80::1", false}, LanCase{"2001:db8::5", false},
        LanCase{"fd00::5", false}, LanCase{"::ffff:192.168.1.20", false}, LanCase{"::", false}));

}  // namespace
}  // namespace pontoon
