#include "tunnel/tunnel_request.h"

#include <gtest/gtest.h>

namespace quillmar::tunnel {
namespace {

TEST(TunnelUrlTest, ReadsWhereTheTunnelGoes) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    uint16_t port;
    const char* authority;
    const char* target;
  };
  const Case cases[] = {
      {"https://tessary.example/api/v1/servers/srv_1/tunnel", true, "tessary.example", 443, "tessary.example",
       "/api/v1/servers/srv_1/tunnel"},
      {"HTTP://127.0.0.1:8787/api/v1/servers/s/tunnel", false, "127.0.0.1", 8787, "127.0.0.1:8787",
       "/api/v1/servers/s/tunnel"},
      {"https://[::1]:8443/x", true, "::1", 8443, "[::1]:8443", "/x"},
      {"http://h:80", false, "h", 80, "h", "/"},
      {"http://user:pw@h:81/p?q=1#frag", false, "h", 81, "h:81", "/p?q=1"},
      // Bytes that may not stand in a path are percent-encoded; "%" stays.
      {"https://h/servers/a b\r\nx:%41\xc3\xa9/tunnel", true, "h", 443, "h", "/servers/a%20b%0D%0Ax:%41%C3%A9/tunnel"},
  };
  for (const auto& c : cases) {
    auto e = parse_url(c.url);
    ASSERT_TRUE(e.ok()) << c.url << ": " << e.error().to_string();
    EXPECT_EQ(e->tls, c.tls) << c.url;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->authority, c.authority) << c.url;
    EXPECT_EQ(e->target, c.target) << c.url;
  }

  const std::pair<const char*, const char*> bad[] = {
      {"/api/v1", "relative URL without a base"},
      {"ftp://h/x", "unsupported URL scheme ftp"},
      {"http:///x", "empty host"},
      {"http://h:99999/x", "invalid port number"},
      {"http://h:8a/x", "invalid port number"},
  };
  for (const auto& [url, message] : bad) {
    auto e = parse_url(url);
    ASSERT_FALSE(e.ok()) << url;
    EXPECT_EQ(e.error().to_string(), message) << url;
  }
}

TEST(TunnelUrlTest, ReadsProxies) {
  auto plain = parse_proxy("http://127.0.0.1:3128");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->host, "127.0.0.1");
  EXPECT_EQ(plain->port, 3128);
  EXPECT_EQ(plain->authorization, std::nullopt);

  auto bare = parse_proxy("proxy.lan");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->host, "proxy.lan");
  EXPECT_EQ(bare->port, 1080);

  auto with_user = parse_proxy("http://us%40er:p%3Ass@proxy:8080/");
  ASSERT_TRUE(with_user.ok());
  EXPECT_EQ(with_user->authorization, "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"

  auto socks = parse_proxy("socks5://proxy:1080");
  ASSERT_FALSE(socks.ok());
  EXPECT_EQ(socks.error().to_string(), "unsupported proxy scheme socks5");
}

TEST(TunnelRequestTest, WritesTheUpgradeAndConnectRequests) {
  auto e = parse_url("https://tessary.example:8443/api/v1/servers/srv_1/tunnel");
  ASSERT_TRUE(e.ok());
  auto direct = upgrade_request(*e, "sec_1", std::nullopt, std::nullopt);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct, "GET /api/v1/servers/srv_1/tunnel HTTP/1.1\r\n"
                     "host: tessary.example:8443\r\n"
                     "authorization: Bearer sec_1\r\n"
                     "connection: upgrade\r\n"
                     "upgrade: quillmar-tunnel\r\n"
                     "user-agent: quillmar-server/1.1.0\r\n"
                     "\r\n");

  auto plain = parse_url("http://h/t");
  ASSERT_TRUE(plain.ok());
  auto proxied = upgrade_request(*plain, "s", std::string("http://h/t"), std::string("Basic eDp5"));
  ASSERT_TRUE(proxied.ok());
  EXPECT_EQ(*proxied,
            "GET http://h/t HTTP/1.1\r\nhost: h\r\nauthorization: Bearer s\r\nconnection: upgrade\r\n"
            "upgrade: quillmar-tunnel\r\nuser-agent: quillmar-server/1.1.0\r\nproxy-authorization: Basic eDp5\r\n\r\n");

  // A stored secret can't add header lines.
  for (const std::string& secret : {std::string("sec\r\nx-evil: 1"), std::string("sec\n"), std::string("a\0b", 3)}) {
    auto r = upgrade_request(*e, secret, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "server secret isn't a valid header value");
  }

  EXPECT_EQ(connect_request(*e, std::nullopt),
            "CONNECT tessary.example:8443 HTTP/1.1\r\nhost: tessary.example:8443\r\n\r\n");
  auto v6 = parse_url("https://[::1]/t");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(connect_request(*v6, std::string("Basic eDp5")),
            "CONNECT [::1]:443 HTTP/1.1\r\nhost: [::1]:443\r\nproxy-authorization: Basic eDp5\r\n\r\n");
}

}  // namespace
}  // namespace quillmar::tunnel
