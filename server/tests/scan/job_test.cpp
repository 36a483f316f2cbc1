// The scan job on a real database and a real folder, with a stand-in probe.
#include "scan/job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "../shared/state_support.h"

namespace quillmar::scan {
namespace {

using quillmar::testing::exec;
using quillmar::testing::query_int;
using quillmar::testing::query_text;
using quillmar::testing::TempDir;

// dir comes first because the initialisers of state and media use it. Members go in reverse order,
// so the fixture lets go of state before the folder it was opened in.
struct ScanJobTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<shared::AppState> state = quillmar::testing::open_test_state(dir);
  std::string media = dir.file("media");

  // The files are 3, 4 and 2 bytes long, which lets a test tell the rows apart by size. The
  // library gets id 1, the id the tests scan.
  void SetUp() override {
    std::filesystem::create_directories(media + "/Heat (1995)");
    std::filesystem::create_directories(media + "/Misc");
    std::ofstream(media + "/Heat (1995)/heat.mkv") << "abc";
    std::ofstream(media + "/Heat (1995)/Heat 1995.mkv") << "abcd";
    std::ofstream(media + "/Misc/heat.mkv") << "ab";
    auto db = state->database.lock();
    exec(*db, "INSERT INTO libraries (id, name, kind, path) VALUES (1, 'Films', 'movies', '" + media + "');");
  }

  bool scanning(int64_t id) { return state->scanning.lock()->contains(id); }
  std::string sql_text(const std::string& sql) {
    auto db = state->database.lock();
    return query_text(*db, sql);
  }
  int64_t sql_int(const std::string& sql) {
    auto db = state->database.lock();
    return query_int(*db, sql);
  }
};

// The stem "Heat 1995" gives title and year by itself. "heat" has no year, so its folder "Heat
// (1995)" supplies both; in "Misc" no year is found, which leaves the stem as the title and a NULL
// year.
TEST_F(ScanJobTest, NamesComeFromTheStemOrTheFolderAndTheRowsTakeTheProbe) {
  // A file whose probe fails still gets its row and counts as updated, hence 3 below; only its
  // probed columns stay NULL.
  Prober probe = [](const std::string& path) -> std::optional<ProbeColumns> {
    if (path.ends_with("Misc/heat.mkv")) return std::nullopt;  // a failed probe
    ProbeColumns c;
    c.container = "mkv";
    c.duration_secs = 5025;
    c.audio_channels = 6;
    return c;
  };
  auto report = run_library_scan_with(*state, 1, probe, list_folder);
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(
      report_json(*report),
      R"({"updated":3,"unchanged":0,"removed":0,"skipped":0,"unreadable":0,"skipped_examples":[],"unreadable_examples":[]})");
  // quote() turns NULL into the text NULL. Without it one NULL column would make the whole
  // concatenated row NULL, and group_concat would skip it. Ordered by path, "Heat 1995.mkv" (4
  // bytes) precedes "heat.mkv" (3 bytes), as capitals sort first.
  EXPECT_EQ(
      sql_text(
          "SELECT group_concat(title || '|' || quote(year) || '|' || size_bytes || '|' || quote(container) || '|' ||"
          " quote(duration_secs) || '|' || quote(audio_channels), ';') FROM (SELECT * FROM items ORDER BY path)"),
      "Heat|1995|4|'mkv'|5025.0|6;Heat|1995|3|'mkv'|5025.0|6;heat|NULL|2|NULL|NULL|NULL");
  EXPECT_EQ(sql_text("SELECT kind || '|' || message FROM activity WHERE kind = 'scan'"),
            "scan|Scanned Films: 3 added or updated");
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM library_scans WHERE finished_at IS NOT NULL AND error IS NULL"), 1);
  EXPECT_FALSE(scanning(1));
}

TEST_F(ScanJobTest, TheMarkHoldsWhileTheJobRunsAndGoesOnEveryWayOut) {
  // While the walk runs, a second job of the same library is refused and changes nothing.
  std::optional<Result<ScanReport>> nested;
  // The prober is called from inside the scan, which makes it the place to start a second one.
  // That happens on the first call only; later calls check that the refused job didn't take away
  // the mark of the running one.
  Prober reentrant = [&](const std::string&) -> std::optional<ProbeColumns> {
    EXPECT_TRUE(scanning(1));
    if (!nested) nested = run_library_scan_with(*state, 1, probe_media, list_folder);
    return std::nullopt;
  };
  ASSERT_TRUE(run_library_scan_with(*state, 1, reentrant, list_folder).ok());
  ASSERT_TRUE(nested && !nested->ok());
  EXPECT_EQ(nested->error().to_string(), "this library is already being scanned");
  EXPECT_FALSE(scanning(1));

  // A walk that throws still takes the mark away.
  std::filesystem::resize_file(media + "/Misc/heat.mkv", 10);
  // heat.mkv has just grown from 2 bytes to 10, so the scan sees a changed file and has a reason
  // to call this prober.
  Prober throwing = [](const std::string&) -> std::optional<ProbeColumns> { throw std::runtime_error("boom"); };
  // The exception passes through the job to the caller and isn't turned into a failed Result, so
  // the mark has to be released during unwinding.
  EXPECT_THROW((void)run_library_scan_with(*state, 1, throwing, list_folder), std::runtime_error);
  EXPECT_FALSE(scanning(1));

  // A failed walk too, and it is stored, logged as an activity problem and answered.
  std::filesystem::remove_all(media);
  auto failed = run_library_scan_with(*state, 1, probe_media, list_folder);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "can't open " + media + ": it doesn't exist on this server");
  EXPECT_FALSE(scanning(1));
  // The failed scan has no report, and quote() keeps that NULL from swallowing the error text
  // behind it.
  EXPECT_EQ(sql_text("SELECT quote(report) || '|' || error FROM library_scans"), "NULL|" + failed.error().to_string());
  EXPECT_EQ(sql_text("SELECT message FROM activity WHERE kind = 'problem' ORDER BY id DESC LIMIT 1"),
            "Couldn't scan Films: " + failed.error().to_string());
  // Nothing is removed when the library folder itself can't be opened.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM items"), 3);
}

// The foreign key rejects the scan row of library 42, so the job ends before any walk. No row is
// left to hold the error and no activity is written; the caller's Result is the only trace, and
// the mark is gone here too.
TEST_F(ScanJobTest, AnIdWithoutALibraryEndsAtTheScanRowWithNothingRecorded) {
  auto r = run_library_scan_with(*state, 42, probe_media, list_folder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM library_scans"), 0);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM activity WHERE kind IN ('scan', 'problem')"), 0);
  EXPECT_FALSE(scanning(42));
}

}  // namespace
}  // namespace quillmar::scan
