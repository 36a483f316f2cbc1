// Device names for the session list, read from a client's user agent.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::sessions {

// "{player} on {platform}", or the player alone when no platform token is
// found: "Safari on Mac", "Edge on Windows", "VLC". Tokens are matched
// case-sensitively, first row first; an empty user agent is "Unknown player",
// one without a known player "A player".
std::string describe_device(std::string_view user_agent);

}  // namespace quillmar::sessions
