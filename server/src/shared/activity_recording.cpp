#include "shared/activity_recording.h"

#include "core/error.h"
#include "core/log.h"

namespace quillmar::shared {

void record_activity(db::Database& db, std::string_view kind, std::string_view message) {
  Status done = db::append_activity(db, kind, message);
  // Logged while the mutex is held, so the line follows the failed attempt.
  if (!done) log::warn(log::MAIN, "couldn't record activity: " + done.error().to_string());
}

}  // namespace quillmar::shared
