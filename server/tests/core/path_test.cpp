/*
 * Checks how path text is split into components, compared, normalised, joined and reduced to its
 * last name.
 */
#include "core/path.h"

#include <gtest/gtest.h>

namespace quillmar::path {
namespace {

TEST(PathTest, Components) {
  using V = std::vector<std::string_view>;
  // Repeated and trailing slashes and "." drop out, the root is a component of its own, and ".."
  // is kept unresolved.
  EXPECT_EQ(components("/media//tv/"), (V{"/", "media", "tv"}));
  EXPECT_EQ(components("/media/./tv/.."), (V{"/", "media", "tv", ".."}));
  EXPECT_EQ(components("a/b"), (V{"a", "b"}));
  EXPECT_EQ(components("./a"), (V{"a"}));
  EXPECT_EQ(components("/"), (V{"/"}));
  EXPECT_EQ(components(""), (V{}));
}

TEST(PathTest, SameAndAtOrBelow) {
  struct Case {
    std::string p;
    std::string base;
    bool same;
    bool below;
  };
  // Whole components are compared, not characters: /nasdisk is not below /nas, though the text
  // begins alike. Since ".." is not resolved, /media/../tv counts as below /media. A relative path
  // is not below an absolute one.
  const Case cases[] = {
      {"/media/tv", "/media/tv", true, true},    {"/media/tv/", "/media/tv", true, true},
      {"/media//tv", "/media/./tv", true, true}, {"/media/tv/Show", "/media/tv", false, true},
      {"/media/tv2", "/media/tv", false, false}, {"/media/tv", "/media/tv2", false, false},
      {"/media", "/media/tv", false, false},     {"/media/tv", "/", false, true},
      {"/media/../tv", "/media", false, true},   {"media/tv", "/media", false, false},
      {"/nasdisk", "/nas", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same(c.p, c.base), c.same) << c.p << " " << c.base;
    EXPECT_EQ(at_or_below(c.p, c.base), c.below) << c.p << " " << c.base;
  }
}

TEST(PathTest, NormalJoinAndLastName) {
  EXPECT_EQ(normal("/media//tv/"), "/media/tv");
  EXPECT_EQ(normal("/"), "/");
  EXPECT_EQ(normal("a/./b/"), "a/b");
  // The root already ends in a slash, so no second one is added.
  EXPECT_EQ(join("/", "media"), "/media");
  EXPECT_EQ(join("/media", "tv"), "/media/tv");
  EXPECT_EQ(last_name("/media/tv/"), "tv");
  EXPECT_EQ(last_name("/"), "");
  EXPECT_EQ(last_name(""), "");
}

}  // namespace
}  // namespace quillmar::path
