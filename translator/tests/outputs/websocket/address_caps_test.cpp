/*
 * Checks the limits on how many leases one address may hold, and a throttle that thins out log
 * lines. address_key reduces an address to the value that is counted, and AddressCaps::take
 * returns a Lease that tests true if there was room for that Kind. A lease gives its place back
 * when it is destroyed or overwritten, so the tests keep leases in variables for as long as a
 * place should stay taken. The throttle is handed made-up times, so nothing has to wait.
 */
#include "outputs/websocket/address_caps.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/log_throttle.hpp"

namespace driftwire {
namespace {

namespace ip = boost::asio::ip;
using Kind = AddressCaps::Kind;

ip::address a(const char* text) { return ip::make_address(text); }

TEST(AddressKey, MappedV4IsV4AndV6CountsByItsSlash64) {
  EXPECT_EQ(address_key(a("::ffff:192.0.2.7")), address_key(a("192.0.2.7")));
  EXPECT_NE(address_key(a("192.0.2.7")), address_key(a("192.0.2.8")));
  EXPECT_EQ(address_key(a("2001:db8:1:2::1")), address_key(a("2001:db8:1:2:ffff::9")));
  // The two differ in the fourth group, which still lies within the first 64 bits; the pair above
  // differs only after them.
  EXPECT_NE(address_key(a("2001:db8:1:2::1")), address_key(a("2001:db8:1:3::1")));
  // An IPv4 address and an IPv6 one with the same leading bytes stay apart.
  EXPECT_NE(address_key(a("192.0.2.7")), address_key(a("c000:207::")));
}

TEST(AddressCaps, EachKindHasItsCapPerAddress) {
  // Two pending leases and one subscriber lease per address, with no address exempt.
  auto caps = std::make_shared<AddressCaps>(2, 1, std::vector<ip::address>{});
  std::vector<AddressCaps::Lease> held;
  held.push_back(caps->take(a("192.0.2.1"), Kind::kPending));
  held.push_back(caps->take(a("::ffff:192.0.2.1"), Kind::kPending));  // the same address
  EXPECT_TRUE(held[0] && held[1]);
  EXPECT_FALSE(caps->take(a("192.0.2.1"), Kind::kPending));
  EXPECT_TRUE(caps->take(a("192.0.2.2"), Kind::kPending));  // another address
  // Kinds are counted apart: this address is already full at two pending leases, yet its first
  // subscriber gets in.
  AddressCaps::Lease subscriber = caps->take(a("192.0.2.1"), Kind::kSubscriber);
  EXPECT_TRUE(subscriber);
  EXPECT_FALSE(caps->take(a("192.0.2.1"), Kind::kSubscriber));
  // Still 2 after the refused third take, so a refusal uses up no place.
  EXPECT_EQ(caps->count(a("192.0.2.1"), Kind::kPending), 2u);

  held.pop_back();  // given back
  EXPECT_EQ(caps->count(a("192.0.2.1"), Kind::kPending), 1u);
  AddressCaps::Lease again = caps->take(a("192.0.2.1"), Kind::kPending);
  EXPECT_TRUE(again);
  again = AddressCaps::Lease{};  // assigning over a lease gives it back
  EXPECT_EQ(caps->count(a("192.0.2.1"), Kind::kPending), 1u);

  // IPv6 neighbours in one /64 share the cap.
  AddressCaps::Lease v6 = caps->take(a("2001:db8::1"), Kind::kSubscriber);
  EXPECT_TRUE(v6);
  EXPECT_FALSE(caps->take(a("2001:db8::2"), Kind::kSubscriber));
  EXPECT_TRUE(caps->take(a("2001:db8:0:1::2"), Kind::kSubscriber));
}

TEST(AddressCaps, UnlimitedAddressesAreNeitherCappedNorCounted) {
  // A cap of zero refuses every address that is not exempt, so the leases that test true below can
  // only come from the exemption list.
  auto caps =
      std::make_shared<AddressCaps>(0, 0, std::vector<ip::address>{a("127.0.0.1"), a("::1")});
  std::vector<AddressCaps::Lease> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(caps->take(a("127.0.0.1"), Kind::kPending));
    // The mapped form is matched against the plain IPv4 entry in the list, just as it shares that
    // address's count elsewhere.
    held.push_back(caps->take(a("::ffff:127.0.0.1"), Kind::kSubscriber));
    held.push_back(caps->take(a("::1"), Kind::kSubscriber));
  }
  for (const auto& lease : held) EXPECT_TRUE(lease);
  EXPECT_EQ(caps->count(a("127.0.0.1"), Kind::kPending), 0u);
  // Only the address itself: its /64 neighbour is capped.
  EXPECT_FALSE(caps->take(a("::2"), Kind::kSubscriber));
  EXPECT_FALSE(caps->take(a("127.0.0.2"), Kind::kPending));
}

TEST(LogThrottle, OneLineASecondWithTheCountLeftOut) {
  using namespace std::chrono_literals;
  LogThrottle throttle;
  const auto t0 = LogThrottle::Clock::time_point{} + 100s;
  EXPECT_EQ(throttle.due(t0), 0u);
  EXPECT_EQ(throttle.due(t0 + 100ms), std::nullopt);
  EXPECT_EQ(throttle.due(t0 + 900ms), std::nullopt);
  // An empty result means the line is to be left out, and a number means it is due and tells how
  // many were left out since the last one. The calls at 100ms and 900ms were held back, so a full
  // second after t0 gives 2; the count then restarts, and the next call gives 0.
  EXPECT_EQ(throttle.due(t0 + 1s), 2u);
  EXPECT_EQ(throttle.due(t0 + 5s), 0u);
}

}  // namespace
}  // namespace driftwire
