#include "tessary/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace quillmar::tessary {
namespace {

TEST(ProxyTest, ChoosesBySchemeAndNoProxy) {
  struct Case {
    const char* http;
    const char* https;
    const char* all;
    const char* no_proxy;
    const char* url;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"http://p:1", "", "", "", "http://tessary.test/api/v1/keys", "http://p:1"},
      {"http://p:1", "", "", "", "https://tessary.test/api/v1/keys", std::nullopt},
      {"", "http://s:2", "", "", "https://tessary.test/x", "http://s:2"},
      {"", "http://s:2", "", "", "HTTPS://tessary.test/x", "http://s:2"},
      {"", "", "socks5://a:3", "", "https://tessary.test/x", "socks5://a:3"},
      {"", "http://s:2", "socks5://a:3", "", "https://tessary.test/x", "http://s:2"},
      {"", "http://s:2", "", "tessary.test", "https://tessary.test/x", std::nullopt},
      {"", "http://s:2", "", "tessary.test", "https://api.tessary.test/x", std::nullopt},
      {"", "http://s:2", "", "tessary.test", "https://nottessary.test/x", "http://s:2"},
      {"", "http://s:2", "", ".Tessary.TEST", "https://API.tessary.test./x", std::nullopt},
      {"", "http://s:2", "", "*", "https://anything/x", std::nullopt},
      {"", "http://s:2", "", "a.test, 127.0.0.1 ::1", "https://127.0.0.1:8443/x", std::nullopt},
      {"", "http://s:2", "", "127.0.0.1", "https://127.0.0.2/x", "http://s:2"},
      {"", "http://s:2", "", "10.0.0.0/8", "https://10.20.30.40/x", std::nullopt},
      {"", "http://s:2", "", "10.0.0.0/8", "https://11.0.0.1/x", "http://s:2"},
      {"", "http://s:2", "", "::1", "https://[::1]:9/x", std::nullopt},
      {"", "http://s:2", "", "fd00::/8", "https://[fd12::5]/x", std::nullopt},
      {"", "http://s:2", "", "::1", "https://user:pw@tessary.test/x", "http://s:2"},
      {"", "http://s:2", "", "", "not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    auto settings = ProxySettings::with(c.http, c.https, c.all, c.no_proxy);
    EXPECT_EQ(settings.proxy_for(c.url), c.proxy) << c.url << " no_proxy=" << c.no_proxy;
  }
}

TEST(ProxyTest, ReadsBothCasesLowerFirst) {
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  for (const char* n : names) unsetenv(n);

  setenv("HTTPS_PROXY", "http://upper:1", 1);
  setenv("NO_PROXY", "direct.test", 1);
  auto upper = ProxySettings::from_env();
  EXPECT_EQ(upper.proxy_for("https://tessary.test/"), "http://upper:1");
  EXPECT_EQ(upper.proxy_for("https://direct.test/"), std::nullopt);

  setenv("https_proxy", "http://lower:2", 1);
  setenv("no_proxy", "", 1);  // empty counts as unset, so NO_PROXY applies
  auto both = ProxySettings::from_env();
  EXPECT_EQ(both.proxy_for("https://tessary.test/"), "http://lower:2");
  EXPECT_EQ(both.proxy_for("https://direct.test/"), std::nullopt);

  setenv("HTTP_PROXY", "http://plain:3", 1);
  EXPECT_EQ(ProxySettings::from_env().proxy_for("http://tessary.test/"), "http://plain:3");
  for (const char* n : names) unsetenv(n);
  EXPECT_EQ(ProxySettings::from_env().proxy_for("https://tessary.test/"), std::nullopt);
}

}  // namespace
}  // namespace quillmar::tessary
