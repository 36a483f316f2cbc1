#include "parse/title.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillmar::parse {
namespace {

TEST(CleanTitleTest, Cases) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"The_Matrix..Reloaded - ", "The Matrix Reloaded"},
      {"-Show-", "Show"},
      {"A - B", "A - B"},
      {"", ""},
      {"._-_.", ""},
      {"  Two\t\nWords  ", "Two Words"},
      // No-break space and ideographic space are white space.
      {"A\u00a0B\u3000C", "A B C"},
      // U+180E is not white space and stays.
      {"A\u180eB", "A\u180eB"},
      {"--A--B--", "A--B"},
      {"(2019)", "(2019)"},
      // Invalid UTF-8 becomes U+FFFD.
      {"Caf\xe9", "Caf\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.text), c.expected) << c.text;
}

TEST(ParseTitleYearTest, Cases) {
  struct Case {
    std::string text;
    std::string title;
    std::optional<int32_t> year;
  };
  const Case cases[] = {
      {"The.Matrix.1999.1080p.BluRay", "The Matrix", 1999},
      {"Blade Runner 2049 (2017)", "Blade Runner 2049", 2017},
      {"2001 A Space Odyssey (1968)", "2001 A Space Odyssey", 1968},
      {"Alien (1979) Directors Cut", "Alien", 1979},
      {"Heat [1995]", "Heat", 1995},
      {"Apollo 13 1995", "Apollo 13", 1995},
      {"Movie_(2010)_2012", "Movie", 2010},
      {"A.1999.2000", "A 1999", 2000},
      {"A (1999) (2000)", "A (1999", 2000},
      {"Back.to.the.Future.Part.II.1989", "Back to the Future Part II", 1989},
      {"Film (2019", "Film", 2019},
      {"1917", "1917", std::nullopt},
      {"Film2019", "Film2019", std::nullopt},
      {"Film 20191", "Film 20191", std::nullopt},
      {"Up", "Up", std::nullopt},
      {"(1999)", "", 1999},
      // A year at the very start is part of the title.
      {"2012 Doomsday", "2012 Doomsday", std::nullopt},
      {"2012.Doomsday.2009", "2012 Doomsday", 2009},
      {"Film.2019-", "Film", 2019},
      // The year may be followed by a closing parenthesis without an opening one.
      {"Film 2019) x", "Film", 2019},
      // Years outside 19xx and 20xx are not years.
      {"Metropolis 1899", "Metropolis 1899", std::nullopt},
      {"Future 2100", "Future 2100", std::nullopt},
      // Resolution and codec tokens are never years.
      {"Film.1080p.x264", "Film 1080p x264", std::nullopt},
      {"Film.2160p.2019.x265", "Film 2160p", 2019},
      // A parenthesised year wins over a later bare one, wherever it stands.
      {"A (1999) 2000", "A", 1999},
      // Nothing but separators before the year: no year.
      {"._2019", "2019", std::nullopt},
      // "(" is left once cleaned, so the year counts, and trimming leaves nothing.
      {"-(2019)", "", 2019},
      {"Film 2019", "Film", 2019},
      // A no-break space is white space to the cleaning but no year separator.
      {"Film\u00a02019", "Film 2019", std::nullopt},
      // Positions count characters: a title of non-ASCII letters.
      {"Amélie (2001)", "Amélie", 2001},
      {"Ёлки.2010", "Ёлки", 2010},
      // Digits outside ASCII are no year.
      {"Film (２０１９)", "Film (２０１９)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_title_year(c.text), (TitleYear{c.title, c.year})) << c.text;
  }
}

}  // namespace
}  // namespace quillmar::parse
