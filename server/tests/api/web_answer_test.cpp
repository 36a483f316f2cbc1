/*
 * Checks the headers of the web app's page and the lookup of its static files, calling both
 * directly without a router. The page's content security policy is built from the API address it
 * is given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/web.h"

namespace quillmar::routes {
namespace {

TEST(WebAnswerTest, PageHeaders) {
  // Only the origin of the address goes into connect-src: the "/api" path is dropped and the port
  // is kept.
  auto r = IndexPage("http://127.0.0.1:9000/api").answer();
  EXPECT_EQ(r.status, 200);
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"content-type", "cache-control", "referrer-policy", "x-frame-options",
                                             "x-content-type-options", "content-security-policy"}));
  EXPECT_EQ(*r.headers.get("content-security-policy"),
            "default-src 'self'; connect-src 'self' http://127.0.0.1:9000; img-src 'self' data:; media-src 'self' "
            "blob:; style-src 'self'; font-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  // A control byte can't go into a header value, so the policy is left out and the other five
  // headers remain.
  auto bad = IndexPage("http://a\x01z").answer();
  EXPECT_EQ(bad.headers.get("content-security-policy"), nullptr);
  EXPECT_EQ(bad.headers.size(), 5u);
}

TEST(WebAnswerTest, AssetsByExactName) {
  auto js = app_file("app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(*js.headers.get("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(*js.headers.get("cache-control"), "public, max-age=86400");
  // Names are case-sensitive, and the index page isn't served as an asset. A miss has neither
  // headers nor a body.
  for (const char* name : {"APP.JS", "index.html", "missing.css", ""}) {
    auto r = app_file(name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.headers.size(), 0u);
    EXPECT_EQ(std::get<std::string>(r.body), "");
  }
}

}  // namespace
}  // namespace quillmar::routes
