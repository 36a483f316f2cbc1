// The registry of playback sessions held by the shared state.
//
// Two maps, each behind its own blocking mutex: the live sessions and the
// streams an owner stopped (until when they stay blocked). Never hold either
// mutex across a wait, and never hold both at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quillmar::sessions {

// One live playback session; defined by the playback code.
class Session;

struct Sessions {
  // Stream key -> live session.
  std::mutex sessions_mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;  // guarded by sessions_mu

  // Stream key -> Unix second at which its stop expires.
  std::mutex stopped_streams_mu;
  std::map<std::string, int64_t> stopped_streams;  // guarded by stopped_streams_mu
};

}  // namespace quillmar::sessions
