#include "parse/episode.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::parse {

void PrintTo(const Episode& e, std::ostream* os) {
  *os << "{\"" << e.show_title << "\", " << e.season << ", " << e.episode << "}";
}

namespace {

constexpr std::string_view kLibrary = "/media/tv";

struct Case {
  std::string path;  // below the library folder
  std::optional<Episode> expected;
};

void expect_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    const std::string file = std::string(kLibrary) + "/" + c.path;
    EXPECT_EQ(parse_episode(file, kLibrary), c.expected) << c.path;
  }
}

TEST(ParseEpisodeTest, NamedForms) {
  expect_cases({
      {"Breaking Bad/Season 1/Breaking.Bad.S01E02.720p.mkv", Episode{"Breaking Bad", 1, 2}},
      {"Season 1/Breaking.Bad.S01E02.mkv", Episode{"Breaking Bad", 1, 2}},
      {"The Office (US)/Season 02/The.Office.US.S02E03.mkv", Episode{"The Office (US)", 2, 3}},
      {"Show (2019)/Show.S01E01.mkv", Episode{"Show", 1, 1}},
      {"Show/S01E02.mkv", Episode{"Show", 1, 2}},
      {"Specials/Show.S00E01.mkv", Episode{"Show", 0, 1}},
      {"My Show/Season 2/02x05 Title.mkv", Episode{"My Show", 2, 5}},
      {"Doctor.Who.2005.S10E01.mkv", Episode{"Doctor Who", 10, 1}},
      {"Show Name - 1x02 - Title.mkv", Episode{"Show Name", 1, 2}},
      {"Show - S01 E02.mkv", Episode{"Show", 1, 2}},
      {"Show s01_e02.mkv", Episode{"Show", 1, 2}},
      {"Show.S01E02E03.mkv", Episode{"Show", 1, 2}},
      {"Show.S01E0203.mkv", Episode{"Show", 1, 20}},
      {"Show.12x345.mkv", Episode{"Show", 12, 345}},
      {"Show 2x05 and S03E04.mkv", Episode{"Show", 2, 5}},
      {"S01E02.mkv", std::nullopt},
      {"Season 1/S01E02.mkv", std::nullopt},
      {"Show_1x02.mkv", std::nullopt},
      {"Show.1x2.mkv", std::nullopt},
      {"Show S123E01.mkv", std::nullopt},
      {"Show 1920x1080.mkv", std::nullopt},
  });
}

TEST(ParseEpisodeTest, KnownMisparsesStayOut) {
  expect_cases({
      // Resolutions and codecs are no episode marks.
      {"Show.Name.720p.x264.mkv", std::nullopt},
      {"Film.1080p.BluRay.mkv", std::nullopt},
      {"Show.Name.S01E02.1080p.x264.mkv", Episode{"Show Name", 1, 2}},
      {"Show - 1x02 - 1920x1080.mkv", Episode{"Show", 1, 2}},
      {"Show.Name.2160p.x265.S02E03.mkv", Episode{"Show Name 2160p x265", 2, 3}},
      // Three episode digits at most: S01E1000 reads as episode 100.
      {"Show.S01E1000.mkv", Episode{"Show", 1, 100}},
      // A show named by a year stays a title; a year after a title is dropped.
      {"1917/1917.S01E01.mkv", Episode{"1917", 1, 1}},
      {"2012.S01E01.mkv", Episode{"2012", 1, 1}},
      {"Show.2019.S01E01.mkv", Episode{"Show", 1, 1}},
  });
}

TEST(ParseEpisodeTest, FoldersAndStems) {
  expect_cases({
      // Only the first folder below the library names the show.
      {"Show/Extras/Other.S01E02.mkv", Episode{"Show", 1, 2}},
      {"Show/Season 1/Disc 1/x.S01E02.mkv", Episode{"Show", 1, 2}},
      {"Season 3/Deep/Name.S03E01.mkv", Episode{"Name", 3, 1}},
      // Letter case does not matter in the mark or the season folder.
      {"show.s01e02.mkv", Episode{"show", 1, 2}},
      {"SHOW.S01E02.MKV", Episode{"SHOW", 1, 2}},
      {"SEASON 01/Show.S01E02.mkv", Episode{"Show", 1, 2}},
      // Simple case folding: the long s folds to s.
      {"Show.\u017f01e02.mkv", Episode{"Show", 1, 2}},
      // The stem is what precedes the last dot; a leading dot is part of it.
      {"Show/.S01E02.mkv", Episode{"Show", 1, 2}},
      {".S01E02", std::nullopt},
      {"Show S01E02", Episode{"Show", 1, 2}},
      {"Show.S01E02", std::nullopt},
      // Digits outside ASCII match the pattern but give nothing.
      {"Show.S\uff10\uff11E\uff10\uff12.mkv", std::nullopt},
      {"Show.S\u0660\u0661E\u0660\u0662.mkv", std::nullopt},
      {"Show/Show.S\u0661E01.mkv", std::nullopt},
      // A stem that is not UTF-8 gives nothing; a top folder that is not UTF-8 is shown lossily.
      {"Show/Caf\xe9.S01E02.mkv", std::nullopt},
      {"Caf\xe9/S01E02.mkv", Episode{"Caf\ufffd", 1, 2}},
      // Repeated separators make no empty folders.
      {"/Show//S01E02.mkv", Episode{"Show", 1, 2}},
  });
}

// Word characters are letters, marks, decimal digits and connector
// punctuation; white space is the White_Space property.
TEST(ParseEpisodeTest, WordBoundaryAndWhiteSpaceAreUnicode) {
  expect_cases({
      // A superscript two is a number but no decimal digit: a boundary follows it.
      {"Show\u00b2 1x02.mkv", Episode{"Show\u00b2", 1, 2}},
      {"Show\u00b21x02.mkv", Episode{"Show\u00b2", 1, 2}},
      // A combining mark and a connector are word characters: no boundary.
      {"Cafe\u03011x02.mkv", std::nullopt},
      {"Show\u203f1x02.mkv", std::nullopt},
      // Letters outside ASCII are word characters too.
      {"Sh\u00f6w\u00e91x02.mkv", std::nullopt},
      {"\u00c9t\u00e9 1x02.mkv", Episode{"\u00c9t\u00e9", 1, 2}},
      // U+180E is not white space, so it is no separator and stays in the title.
      {"Show\u180eS01E02.mkv", Episode{"Show\u180e", 1, 2}},
      {"Show\u3000S01\u3000E02.mkv", Episode{"Show", 1, 2}},
  });
}

TEST(ParseEpisodeTest, LibraryFolderComparedByComponents) {
  struct PathCase {
    std::string file;
    std::string library;
    std::optional<Episode> expected;
  };
  const PathCase cases[] = {
      {"/media/tv/Show/S01E02.mkv", "/media/tv", Episode{"Show", 1, 2}},
      {"/media/tv/Show/S01E02.mkv", "/media/tv/", Episode{"Show", 1, 2}},
      {"/media//tv/Show/S01E02.mkv", "/media/tv", Episode{"Show", 1, 2}},
      // "/media/tv" is no prefix of "/media/tv2": there is no top folder.
      {"/media/tv2/Show/S01E02.mkv", "/media/tv", std::nullopt},
      {"/media/tv2/Show/Name.S01E02.mkv", "/media/tv", Episode{"Name", 1, 2}},
      {"/elsewhere/Show/S01E02.mkv", "/media/tv", std::nullopt},
      {"relative/Show/S01E02.mkv", "relative", Episode{"Show", 1, 2}},
      {"/relative/Show/S01E02.mkv", "relative", std::nullopt},
      {"/Show/S01E02.mkv", "/", Episode{"Show", 1, 2}},
      {"", "/media/tv", std::nullopt},
      {"/", "/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_episode(c.file, c.library), c.expected) << c.file << " in " << c.library;
}

// Names far longer than a file system allows still parse: the engine falls
// back from its JIT stack instead of giving up.
TEST(ParseEpisodeTest, VeryLongNames) {
  const std::string long_title(200000, 'a');
  EXPECT_EQ(parse_episode("/tv/" + long_title + " 1x02.mkv", "/tv"), (Episode{long_title, 1, 2}));
  const std::string separators(200000, '.');
  EXPECT_EQ(parse_episode("/tv/Show" + separators + "S01E02.mkv", "/tv"), (Episode{"Show", 1, 2}));
  EXPECT_EQ(parse_episode("/tv/" + separators + ".mkv", "/tv"), std::nullopt);
}

// Scans of different libraries parse side by side; each thread keeps its own
// match data.
TEST(ParseEpisodeTest, ThreadsShareThePatterns) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::string show = "Show" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        const std::string file = "/tv/" + show + "/Season " + std::to_string(t) + "/x.S0" + std::to_string(t) + "E" +
                                 std::to_string(i % 100 + 10) + ".mkv";
        auto e = parse_episode(file, "/tv");
        if (!e || e->show_title != show || e->season != t || e->episode != i % 100 + 10) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(TopFolderTest, Cases) {
  struct TopCase {
    std::string path;
    std::optional<std::string> expected;
  };
  const TopCase cases[] = {
      {"Show/Season 1/x.mkv", "Show"}, {"Show/x.mkv", "Show"},  {"x.mkv", std::nullopt},        {"", std::nullopt},
      {"Show//x.mkv", "Show"},         {"Show/", std::nullopt}, {"Caf\xe9/x.mkv", "Caf\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(top_folder(c.path), c.expected) << c.path;
}

TEST(SeasonFolderPatternTest, Cases) {
  struct FolderCase {
    std::string name;
    bool season;
  };
  const FolderCase cases[] = {
      {"Season 01", true},   {"season_1", true},         {"S1", true},
      {"Series 2", true},    {"Specials", true},         {"SPECIALS", true},
      {"s 3", true},         {"Season.3", true},         {"Season-12", true},
      {"Season1", true},     {"Season 1 (2019)", false}, {"Season", false},
      {"Extras", false},     {"Specials 2", false},      {"My Season 1", false},
      {"Season 1\n", false}, {"Specials\n", false},      {"Show S1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(season_folder_pattern().matches(c.name), c.season) << c.name;
}

}  // namespace
}  // namespace quillmar::parse
