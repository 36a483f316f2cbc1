/*
 * Covers how settings become a Config: the library list, the URLs derived from other URLs, the
 * environment variables and the HTTP limits. The parsers take plain text and return a value or an
 * error, while read_config takes its input from the process environment. That environment is
 * shared by the whole test program, so the test that changes it sets or clears what it depends on
 * first.
 */
#include "main/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillmar::config {
namespace {

TEST(ConfigTest, LibraryList) {
  auto r = parse_library_list(" Films | movies | /m/films ; Shows|shows|/m/tv;");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (LibraryEntry{"Films", "movies", "/m/films"}));
  EXPECT_EQ((*r)[1], (LibraryEntry{"Shows", "shows", "/m/tv"}));

  auto empty = parse_library_list(" ; ;");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // This has four parts, one too many. The next entry has exactly three and passes, since only the
  // kind is checked and an empty name or path is let through.
  auto blanks = parse_library_list("||movies|");
  ASSERT_FALSE(blanks.ok());

  auto ok_empty_parts = parse_library_list("|movies|");
  ASSERT_TRUE(ok_empty_parts.ok());
  EXPECT_EQ((*ok_empty_parts)[0], (LibraryEntry{"", "movies", ""}));

  struct Bad {
    const char* value;
    const char* entry;
  };
  // The kind is case-sensitive, and one bad entry fails the whole list. The message quotes that
  // entry with its spaces, as " B|film|/b " shows.
  const Bad bad[] = {
      {"A|Movies|/a", "A|Movies|/a"},
      {"A|movies|/a|b", "A|movies|/a|b"},
      {"A|movies|/a; B|film|/b ", " B|film|/b "},
      {"A|movies", "A|movies"},
  };
  for (const auto& b : bad) {
    auto e = parse_library_list(b.value);
    ASSERT_FALSE(e.ok()) << b.value;
    EXPECT_EQ(e.error().to_string(),
              std::string("can't read library ") + b.entry + "; use Name|movies|/path or Name|shows|/path");
    EXPECT_EQ(e.error().chain().size(), 1u);
  }
}

TEST(ConfigTest, WebUrlDerivation) {
  // An https address starting with "tessary." loses that label and its trailing slashes; other
  // addresses give the local development site.
  EXPECT_EQ(derive_web_url(DEFAULT_TESSARY_URL), "https://quillmar.example");
  EXPECT_EQ(derive_web_url("https://tessary.quillmar.example//"), "https://quillmar.example");
  EXPECT_EQ(derive_web_url("https://tessary."), "https://");
  EXPECT_EQ(derive_web_url("http://tessary.quillmar.example"), "http://localhost:3000");
  EXPECT_EQ(derive_web_url("http://127.0.0.1:9000"), "http://localhost:3000");
}

TEST(ConfigTest, LocalUrl) {
  EXPECT_EQ(local_url("0.0.0.0:32600"), "http://localhost:32600");
  EXPECT_EQ(local_url("[::]:8080"), "http://localhost:8080");
  // Without a colon the whole text is taken as the port; otherwise it is what follows the last
  // colon, which also suits "[::]:8080".
  EXPECT_EQ(local_url("nas"), "http://localhost:nas");
  EXPECT_EQ(local_url("nas:"), "http://localhost:");
}

TEST(ConfigTest, ReadsEnvironment) {
  // Empty means different things here: an empty bind is kept, while an empty QUILLMAR_TESSARY_URL
  // gives way to the default.
  setenv("QUILLMAR_BIND", "", 1);
  setenv("QUILLMAR_WEB_ORIGINS", "http://a, http://b,,", 1);
  setenv("QUILLMAR_TESSARY_URL", "", 1);
  unsetenv("QUILLMAR_TESSARY_PUBLIC_URL");
  unsetenv("QUILLMAR_WEB_URL");
  unsetenv("QUILLMAR_DATA_DIR");
  Config c = read_config();
  EXPECT_EQ(c.bind, "");
  EXPECT_EQ(c.data_dir, "data");
  // Blank parts are kept in this list, so the two closing commas give two empty origins.
  EXPECT_EQ(c.web_origins, (std::vector<std::string>{"http://a", "http://b", "", ""}));
  EXPECT_EQ(c.tessary_url, DEFAULT_TESSARY_URL);
  EXPECT_EQ(c.tessary_public_url, DEFAULT_TESSARY_URL);
  EXPECT_EQ(c.web_url, "https://quillmar.example");

  setenv("QUILLMAR_TESSARY_URL", "http://127.0.0.1:1/", 1);
  setenv("QUILLMAR_WEB_URL", "http://site/", 1);
  setenv("QUILLMAR_BIND", "\xff", 1);  // not UTF-8: unset
  c = read_config();
  EXPECT_EQ(c.bind, DEFAULT_BIND);
  // With no public URL set, it follows the configured one, closing slash included.
  EXPECT_EQ(c.tessary_public_url, "http://127.0.0.1:1/");
  EXPECT_EQ(c.web_url, "http://site/");
  for (const char* v : {"QUILLMAR_BIND", "QUILLMAR_WEB_ORIGINS", "QUILLMAR_TESSARY_URL", "QUILLMAR_WEB_URL"})
    unsetenv(v);
}

TEST(ConfigTest, SplitList) {
  // With false as the second argument, blank parts are dropped after trimming.
  EXPECT_EQ(split_list("http://a , ,http://b", false), (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_TRUE(split_list("", false).empty());
}

TEST(ConfigTest, FrontLimits) {
  auto set = parse_front_limits(
      " progress_timeout=3, progress_bytes = 1024 ,first_header_timeout=2,connections_per_address=16");
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(set->connections_per_address, 16u);
  EXPECT_EQ(set->progress_timeout, std::chrono::seconds(3));
  EXPECT_EQ(set->progress_bytes, 1024u);
  EXPECT_EQ(set->first_header_timeout, std::chrono::seconds(2));
  // A limit that isn't named keeps its default.
  EXPECT_EQ(set->keep_alive_timeout, http::FrontOptions().keep_alive_timeout);

  struct Bad {
    const char* text;
    const char* error;
  };
  // A number too large for the limit gets the same message as zero, a negative or a missing one.
  const Bad bad[] = {
      {"speed=3", "QUILLMAR_TEST_HTTP_LIMITS: unknown limit speed"},
      {"idle_timeout", "QUILLMAR_TEST_HTTP_LIMITS: idle_timeout needs a whole number above 0"},
      {"idle_timeout=0", "QUILLMAR_TEST_HTTP_LIMITS: idle_timeout needs a whole number above 0"},
      {"idle_timeout=-1", "QUILLMAR_TEST_HTTP_LIMITS: idle_timeout needs a whole number above 0"},
      {"idle_timeout=99999999999", "QUILLMAR_TEST_HTTP_LIMITS: idle_timeout needs a whole number above 0"},
  };
  for (const auto& b : bad) {
    auto got = parse_front_limits(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().to_string(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace quillmar::config
