// The pure rules around a scan: report forms, the activity rule and its
// message, removal protection by unread paths, and when a timed scan is due.
#include <gtest/gtest.h>

#include "scan/job.h"
#include "scan/report.h"
#include "scan/timer.h"
#include "scan/walk.h"

namespace quillmar::scan {
namespace {

// The order is updated, removed, skipped, unreadable: counts(0, 4, 0, 1) is 4 removed and 1
// unreadable. unchanged stays 0 and the example lists stay empty.
ScanReport counts(uint64_t updated, uint64_t removed, uint64_t skipped, uint64_t unreadable) {
  ScanReport r;
  r.updated = updated;
  r.removed = removed;
  r.skipped = skipped;
  r.unreadable = unreadable;
  return r;
}

TEST(ScanReportTest, JsonAndDebugForms) {
  ScanReport r = counts(2, 1, 0, 0);
  r.unchanged = 40;
  EXPECT_EQ(
      report_json(r),
      R"({"updated":2,"unchanged":40,"removed":1,"skipped":0,"unreadable":0,"skipped_examples":[],"unreadable_examples":[]})");
  EXPECT_EQ(report_debug(r),
            "ScanReport { updated: 2, unchanged: 40, removed: 1, skipped: 0, unreadable: 0, skipped_examples: [], "
            "unreadable_examples: [] }");

  ScanReport ex;
  // Six paths are pushed but five are kept, numbers 0 to 4: push_example caps the list, while the
  // count, which the caller raises itself, goes on to 6.
  for (int i = 0; i < 6; ++i) {
    ++ex.skipped;
    // The byte 0xff can't occur in UTF-8, so the stored example has U+FFFD (EF BF BD) in its place
    // and the JSON stays valid text.
    push_example(ex.skipped_examples, "/m/bad\xff" + std::to_string(i) + ".mkv");
  }
  push_example(ex.unreadable_examples, "/m/a \"q\"\\");
  push_example(ex.unreadable_examples, "/m/b");
  ex.unreadable = 2;
  ASSERT_EQ(ex.skipped_examples.size(), 5u);
  // The literal is split because a hex escape takes in every hex digit that follows: "\xBD4" would
  // be read as one escape, not as a byte and the digit 4.
  EXPECT_EQ(ex.skipped_examples[4], "/m/bad\xEF\xBF\xBD"
                                    "4.mkv");
  EXPECT_EQ(report_json(ex),
            "{\"updated\":0,\"unchanged\":0,\"removed\":0,\"skipped\":6,\"unreadable\":2,\"skipped_examples\":["
            "\"/m/bad\xEF\xBF\xBD"
            "0.mkv\",\"/m/bad\xEF\xBF\xBD"
            "1.mkv\",\"/m/bad\xEF\xBF\xBD"
            "2.mkv\","
            "\"/m/bad\xEF\xBF\xBD"
            "3.mkv\",\"/m/bad\xEF\xBF\xBD"
            "4.mkv\"],"
            "\"unreadable_examples\":[\"/m/a \\\"q\\\"\\\\\",\"/m/b\"]}");
  // A fresh report, so that the match can run to the closing brace. The debug form escapes quotes
  // and backslashes as the JSON does.
  ScanReport quoted;
  push_example(quoted.unreadable_examples, "/m/a \"q\"\\");
  push_example(quoted.unreadable_examples, "/m/b");
  EXPECT_NE(report_debug(quoted).find(R"(unreadable_examples: ["/m/a \"q\"\\", "/m/b"] })"), std::string::npos);
}

// Added, updated or removed files are reason enough to record a scan. Skipped or unreadable ones
// alone count only if their numbers differ from the previous report: 2 skipped after 2 is silent,
// 3 after 2 is recorded. A recorded scan is a "problem" once anything was unreadable, otherwise a
// "scan".
TEST(ScanActivityTest, WhenAFinishedScanIsRecorded) {
  const json::Value before_2_skipped = json::Value::parse(R"({"skipped":2,"unreadable":0})");
  const json::Value before_1_unreadable = json::Value::parse(R"({"skipped":0,"unreadable":1})");
  struct Case {
    ScanReport report;
    // With no previous report there is nothing to match, so 2 skipped files are news, yet a scan
    // with all counts at zero still records nothing.
    std::optional<json::Value> previous;
    std::optional<std::string_view> kind;
    const char* message;
  } cases[] = {
      {counts(10, 0, 0, 0), std::nullopt, "scan", "Scanned Films: 10 added or updated"},
      {counts(0, 0, 0, 0), std::nullopt, std::nullopt, "Scanned Films: "},
      {counts(0, 0, 2, 0), json::Value::parse(R"({"skipped":0,"unreadable":0})"), "scan", "Scanned Films: 2 skipped"},
      {counts(0, 0, 2, 0), before_2_skipped, std::nullopt, "Scanned Films: 2 skipped"},
      {counts(0, 0, 3, 0), before_2_skipped, "scan", "Scanned Films: 3 skipped"},
      {counts(0, 0, 2, 0), std::nullopt, "scan", "Scanned Films: 2 skipped"},  // after a failed scan
      {counts(0, 4, 0, 0), before_2_skipped, "scan", "Scanned Films: 4 removed"},
      {counts(0, 4, 0, 1), before_1_unreadable, "problem", "Scanned Films: 4 removed, 1 couldn't be read"},
      {counts(3, 0, 0, 1), std::nullopt, "problem", "Scanned Films: 3 added or updated, 1 couldn't be read"},
      {counts(0, 0, 0, 1), before_1_unreadable, std::nullopt, "Scanned Films: 1 couldn't be read"},
      {counts(1, 2, 3, 4), std::nullopt, "problem",
       "Scanned Films: 1 added or updated, 2 removed, 3 skipped, 4 couldn't be read"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_activity_kind(c.report, c.previous), c.kind) << c.message;
    // The message is built whatever the kind is. Zero counts are left out, so an empty report
    // gives just "Scanned Films: ".
    EXPECT_EQ(scanned_message("Films", c.report), c.message);
  }
}

// Each row is compared with 2 skipped and 1 unreadable. Other members are ignored, but a missing
// count, a count of another type (2.0, "2") or a document that is no object answers false instead
// of throwing.
TEST(ScanActivityTest, SameProblemsNeedsNonNegativeIntegersThatMatch) {
  struct Case {
    const char* previous;
    bool same;
  } cases[] = {
      {R"({"skipped":2,"unreadable":1})", true},
      {R"({"skipped":2,"unreadable":1,"updated":9})", true},
      {R"({"skipped":2.0,"unreadable":1})", false},
      {R"({"skipped":"2","unreadable":1})", false},
      {R"({"skipped":2})", false},
      {R"({"skipped":-2,"unreadable":1})", false},
      {R"([2,1])", false},
      {"null", false},
      {R"({"skipped":3,"unreadable":1})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_problems_as_before(2, 1, json::Value::parse(c.previous)), c.same) << c.previous;
  }
}

TEST(UnreadPathTest, WholeComponentsOnly) {
  // One entry has a trailing slash and one has none; both must cover the folder's contents.
  // "/media/films/AB" starts with the text of the first entry but is another folder, so its files
  // aren't protected.
  const std::vector<std::string> unread = {"/media/films/A", "/media/other/"};
  struct Case {
    const char* path;
    bool protected_;
  } cases[] = {
      {"/media/films/A/a.mkv", true}, {"/media/films/A", true},     {"/media/films/AB/a.mkv", false},
      {"/media/films/a.mkv", false},  {"/media/other/x.mkv", true}, {"/media/otherx/x.mkv", false},
  };
  for (const Case& c : cases) EXPECT_EQ(under_unread_path(c.path, unread), c.protected_) << c.path;
  // The root is the edge case of the component rule: it already ends in the slash that other
  // entries need added before the comparison.
  EXPECT_TRUE(under_unread_path("/anything", {"/"}));
  EXPECT_FALSE(under_unread_path("/anything", {}));
}

TEST(TimedScanTest, Due) {
  using std::chrono::seconds;
  // Without an earlier scan one is due even at an interval of 0 or -5. After that, zero or less
  // means no timed scans, and the boundary is inclusive: 60 minutes is not due at 3599 s but is at
  // 3600 s.
  struct Case {
    bool before;
    seconds since;
    int64_t minutes;
    bool due;
  } cases[] = {
      {false, seconds(0), 60, true},
      {false, seconds(0), 0, true},
      {false, seconds(0), -5, true},
      {true, seconds(3599), 60, false},
      {true, seconds(3600), 60, true},
      {true, seconds(1000000), 0, false},
      {true, seconds(1000000), -1, false},
      {true, seconds(1800), 30, true},
      {true, seconds(1000000), INT64_MAX, false},  // a huge interval doesn't wrap into the past
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timed_scan_due(c.before, c.since, c.minutes), c.due)
        << c.before << " " << c.since.count() << " " << c.minutes;
  }
}

}  // namespace
}  // namespace quillmar::scan
