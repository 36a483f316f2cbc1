/*
 * Turns a user agent into a short display name by scanning two ordered token tables, one for the
 * player and one for the platform, and joining the results. The scans are independent, so a miss
 * in one leaves the other's answer intact. The tables are constants, so concurrent calls share
 * nothing that changes.
 */
#include "sessions/device.h"

#include <array>
#include <optional>
#include <utility>

namespace quillmar::sessions {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// The order decides: an Edge user agent also holds "Chrome/" and "Safari/".
constexpr std::array<Row, 10> PLAYERS = {{
    {"Quillmar", "Quillmar app"},
    {"Edg/", "Edge"},
    {"OPR/", "Opera"},
    {"Firefox/", "Firefox"},
    {"Chrome/", "Chrome"},
    {"CriOS/", "Chrome"},
    {"Safari/", "Safari"},
    {"AppleCoreMedia", "Safari"},
    {"VLC", "VLC"},
    {"Kodi", "Kodi"},
}};

// An Android user agent also holds "Linux".
constexpr std::array<Row, 11> PLATFORMS = {{
    {"iPhone", "iPhone"},
    {"iPad", "iPad"},
    {"Android", "Android"},
    {"CrOS", "ChromeOS"},
    {"Windows", "Windows"},
    {"Mac OS X", "Mac"},
    {"Macintosh", "Mac"},
    {"Tizen", "a TV"},
    {"Web0S", "a TV"},
    {"SmartTV", "a TV"},
    {"Linux", "Linux"},
}};

template <size_t N>
std::optional<std::string_view> first_match(const std::array<Row, N>& rows, std::string_view user_agent) {
  // Row order decides, not position in the text: a user agent with "Chrome/" ahead of "OPR/" still
  // gives Opera, whose row comes first.
  for (const auto& [token, name] : rows) {
    if (user_agent.find(token) != std::string_view::npos) return name;
  }
  return std::nullopt;
}

}  // namespace

std::string describe_device(std::string_view user_agent) {
  std::string player;
  if (auto p = first_match(PLAYERS, user_agent)) {
    player = *p;
  } else {
    player = user_agent.empty() ? "Unknown player" : "A player";
  }
  if (auto platform = first_match(PLATFORMS, user_agent)) return player + " on " + std::string(*platform);
  return player;
}

}  // namespace quillmar::sessions
