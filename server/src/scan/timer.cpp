#include "scan/timer.h"

#include <limits>
#include <optional>

#include "core/log.h"
#include "scan/job.h"
#include "shared/link.h"
#include "shared/state_sections.h"
#include "shared/typed_settings.h"

namespace quillmar::scan {

namespace {

constexpr std::chrono::seconds LINK_CHECK{1};
constexpr std::chrono::seconds PASS{60};

}  // namespace

bool timed_scan_due(bool scanned_before, std::chrono::seconds since_last, int64_t interval_minutes) {
  if (!scanned_before) return true;
  if (interval_minutes <= 0) return false;
  // A huge interval saturates rather than wrapping into the past.
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  const int64_t interval_secs = interval_minutes > MAX / 60 ? MAX : interval_minutes * 60;
  return since_last.count() >= interval_secs;
}

Task<void> scan_timer_loop(std::shared_ptr<shared::AppState> state) {
  while (!shared::is_linked(*state)) co_await sleep_for(LINK_CHECK);

  std::optional<std::chrono::steady_clock::time_point> last_scan;
  while (true) {
    Result<int64_t> interval =
        co_await shared::with_database(*state, [](db::Database& db) { return shared::read_scan_interval(db); });
    const int64_t minutes = interval ? *interval : 60;
    const auto now = std::chrono::steady_clock::now();
    const auto since =
        last_scan ? std::chrono::duration_cast<std::chrono::seconds>(now - *last_scan) : std::chrono::seconds(0);
    if (timed_scan_due(last_scan.has_value(), since, minutes)) {
      // Noted before the scan, so its own length counts towards the next interval.
      last_scan = now;
      // References only: this frame outlives the job.
      auto job = [&state] { scan_all_libraries(*state); };
      try {
        co_await run_blocking_in(BlockingLane::Long, job);
      } catch (const std::exception& e) {
        // The loop goes on after any outcome; an abnormal end is only logged.
        log::error(log::MAIN, std::string("timed scan ended abnormally: ") + e.what());
      } catch (...) {
        log::error(log::MAIN, "timed scan ended abnormally");
      }
    }
    co_await sleep_for(PASS);
  }
}

}  // namespace quillmar::scan
