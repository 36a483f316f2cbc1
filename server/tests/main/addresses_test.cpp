/*
 * Checks how the server picks its display name and the addresses it tells others to use. Both
 * functions get their inputs as arguments, the network lookup included, so the results don't
 * depend on the machine running the tests.
 */
#include "main/addresses.h"

#include <gtest/gtest.h>

namespace quillmar::startup {
namespace {

using Opt = std::optional<std::string>;

TEST(ServerNameTest, SourcesInOrder) {
  struct Case {
    Opt env, setting, hostname, etc;
    std::string name;
  };
  // A blank env value falls through to the setting, but a blank setting or an empty hostname ends
  // the search with the default name. Only the last source is trimmed: "  box\n" gives "box",
  // while " nas " stays as it is.
  const Case cases[] = {
      {"  Living room  ", "stored", "nas", "box", "  Living room  "},
      {"   ", "stored", "nas", "box", "stored"},
      {std::nullopt, "  ", "nas", "box", "Quillmar"},
      {std::nullopt, std::nullopt, "nas", "box", "nas"},
      {std::nullopt, std::nullopt, "", "box", "Quillmar"},
      {std::nullopt, std::nullopt, " nas ", "box", " nas "},
      {std::nullopt, std::nullopt, std::nullopt, "  box\n", "box"},
      {std::nullopt, std::nullopt, std::nullopt, "\n", "Quillmar"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Quillmar"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_server_name(c.env, c.setting, c.hostname, c.etc), c.name);
}

Opt probe_lan() { return "192.168.1.7"; }
Opt probe_none() { return std::nullopt; }
Opt probe_unspecified() { return "0.0.0.0"; }

TEST(AdvertisedAddressesTest, Rules) {
  using V = std::vector<std::string>;
  // A given list overrides the bind address; its parts are trimmed and blank ones dropped. An
  // empty list still counts as given, so nothing is advertised.
  EXPECT_EQ(advertised_addresses("0.0.0.0:1", std::string("http://a:1, ,http://b:2 "), &probe_lan),
            (V{"http://a:1", "http://b:2"}));
  EXPECT_EQ(advertised_addresses("0.0.0.0:1", std::string(""), &probe_lan), V{});
  EXPECT_EQ(advertised_addresses("127.0.0.1:32600", std::nullopt, &probe_lan), V{"http://127.0.0.1:32600"});
  EXPECT_EQ(advertised_addresses("[::1]:80", std::nullopt, &probe_lan), V{"http://[::1]:80"});
  // The address is parsed and written anew, so a longer spelling of the loopback comes out as
  // [::1].
  EXPECT_EQ(advertised_addresses("[0:0::1]:80", std::nullopt, &probe_lan), V{"http://[::1]:80"});
  EXPECT_EQ(advertised_addresses("0.0.0.0:32600", std::nullopt, &probe_lan), V{"http://192.168.1.7:32600"});
  EXPECT_EQ(advertised_addresses("[::]:8080", std::nullopt, &probe_lan), V{"http://192.168.1.7:8080"});
  EXPECT_EQ(advertised_addresses("0.0.0.0:32600", std::nullopt, &probe_none), V{});
  EXPECT_EQ(advertised_addresses("0.0.0.0:32600", std::nullopt, &probe_unspecified), V{});
  EXPECT_EQ(advertised_addresses("localhost:32600", std::nullopt, &probe_lan), V{});
  EXPECT_EQ(advertised_addresses("", std::nullopt, &probe_lan), V{});
  // An IPv6 address needs brackets to set its port apart, and a port above 65535 is refused.
  EXPECT_EQ(advertised_addresses("::1:80", std::nullopt, &probe_lan), V{});
  EXPECT_EQ(advertised_addresses("1.2.3.4:70000", std::nullopt, &probe_lan), V{});
}

}  // namespace
}  // namespace quillmar::startup
