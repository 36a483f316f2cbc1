// The timed scan: every library scanned once the server is linked, and again
// whenever the interval of the setting `scan_interval_minutes` (60 when
// unset or unreadable; 0 for never) has passed since the last timed scan
// began, checked every 60 s on the monotonic clock.
//
// A task on the worker threads for the life of the process; the scans
// themselves run on the blocking pool, one library after another, and the
// task holds no lock while it waits.
#pragma once

#include <chrono>
#include <memory>

#include "core/task.h"
#include "shared/app_state.h"

namespace quillmar::scan {

// Never returns. Started once by the start-up, after the heartbeat.
Task<void> scan_timer_loop(std::shared_ptr<shared::AppState> state);

// Whether a timed scan is due: always before the first one; afterwards when
// the interval is above 0 and at least `interval_minutes` whole minutes
// have passed since the last one began.
bool timed_scan_due(bool scanned_before, std::chrono::seconds since_last, int64_t interval_minutes);

}  // namespace quillmar::scan
