/*
 * Tests how a request's origin is judged: whether an address counts as local, whether the request
 * came from away, and which client address is reported for it. Requests are built in two shapes,
 * one with a socket peer and no relay mark, the other with the relay mark and no peer, so a test
 * can show which source decides. A direct request is judged by its peer, a relayed one by its
 * headers.
 */
#include "auth/origin.h"

#include <gtest/gtest.h>

namespace quillmar::auth {
namespace {

// A text that doesn't parse fails the test without stopping it; the default address stands in so
// the remaining cases still run.
http::IpAddress ip(const char* text) {
  auto a = http::IpAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(http::IpAddress{});
}

http::Request direct(const char* peer) {
  http::Request r;
  r.peer = http::SocketAddress{ip(peer), 50123};
  return r;
}

http::Request relayed() {
  http::Request r;
  r.via_relay = true;
  return r;
}

TEST(OriginTest, LocalAddresses) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"192.168.1.20", true},
      {"10.1.2.3", true},
      {"172.31.255.255", true},
      {"172.16.0.0", true},
      {"169.254.7.7", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"100.64.1.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"224.0.0.1", false},
      {"169.253.0.1", false},
      {"192.169.0.1", false},
      {"::1", true},
      {"fd12:3456::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::", false},
      {"ff02::1", false},
      {"::ffff:192.168.0.9", true},
      {"::ffff:8.8.8.8", false},
      {"::10.0.0.1", false},
      {"::ffff:10.0.0.5", true},
      {"::2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_address(ip(c.address)), c.local) << c.address;
}

TEST(OriginTest, Away) {
  EXPECT_FALSE(is_away(direct("192.168.1.20")));
  EXPECT_TRUE(is_away(direct("8.8.8.8")));
  EXPECT_FALSE(is_away(direct("::ffff:192.168.0.9")));

  // Relay headers mean nothing on a direct request.
  auto spoofed = direct("8.8.8.8");
  spoofed.headers.add("X-Quillmar-Away", "0");
  EXPECT_TRUE(is_away(spoofed));

  struct Case {
    const char* away_header;  // null: none sent
    bool away;
  };
  // Only the exact text "0" means not away: "00" and "false" count as away, and so does a missing
  // header.
  const Case cases[] = {{"0", false}, {"1", true}, {"00", true}, {"", true}, {"false", true}, {nullptr, true}};
  for (const auto& c : cases) {
    auto r = relayed();
    if (c.away_header != nullptr) r.headers.add("x-quillmar-away", c.away_header);
    EXPECT_EQ(is_away(r), c.away) << (c.away_header ? c.away_header : "(none)");
  }
  // The relay mark wins over a peer address; the first header value counts.
  auto both = direct("8.8.8.8");
  both.via_relay = true;
  both.headers.add("x-quillmar-away", "0");
  both.headers.add("x-quillmar-away", "1");
  EXPECT_FALSE(is_away(both));
  // Neither road.
  EXPECT_FALSE(is_away(http::Request{}));
}

TEST(OriginTest, ClientAddress) {
  struct Case {
    const char* header;  // null: none sent
    std::optional<std::string> address;
  };
  // Accepted text comes back untouched, trailing blank and tab included. A control character such
  // as DEL or newline, or a byte above ASCII, yields no address.
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"", ""},
      {"2001:db8::7 \t", "2001:db8::7 \t"},
      {nullptr, std::nullopt},
      {"203.0.113.9\x7f", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {"a\nb", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = relayed();
    if (c.header != nullptr) r.headers.add(CLIENT_IP_HEADER, c.header);
    EXPECT_EQ(client_address(r), c.address) << (c.header ? c.header : "(none)");
  }
  // A mapped peer is reported in its plain IPv4 form.
  EXPECT_EQ(client_address(direct("::ffff:10.0.0.5")), "10.0.0.5");
  EXPECT_EQ(client_address(direct("fe80::1")), "fe80::1");
  EXPECT_EQ(client_address(direct("192.168.1.20")), "192.168.1.20");
  // A direct request's header is ignored.
  auto direct_with_header = direct("10.0.0.2");
  direct_with_header.headers.add(CLIENT_IP_HEADER, "203.0.113.9");
  EXPECT_EQ(client_address(direct_with_header), "10.0.0.2");
  EXPECT_EQ(client_address(http::Request{}), std::nullopt);
}

}  // namespace
}  // namespace quillmar::auth
