// The playback decision: how an item would reach a device as it can play.
//
// A client describes its device (`DeviceProfile`); `decide_playback`
// compares it with the item's probed media information and tells whether the
// file plays as stored or would need remuxing or transcoding, with the
// reasons. The server converts nothing: only direct play gets a stream link.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "db/items.h"

namespace quillmar::playback {

// What a device can play. Read from a JSON object, or from an array of three
// to five elements in member order.
struct DeviceProfile {
  std::vector<std::string> containers;
  std::vector<std::string> video_codecs;
  std::vector<std::string> audio_codecs;
  std::optional<int64_t> max_height;  // absent: no limit
  bool hdr = false;
};
inline auto json_record(json::Tag<DeviceProfile>) {
  using P = DeviceProfile;
  return json::record<P>("DeviceProfile", json::field("containers", &P::containers),
                         json::field("video_codecs", &P::video_codecs), json::field("audio_codecs", &P::audio_codecs),
                         json::defaulted("max_height", &P::max_height), json::defaulted("hdr", &P::hdr, false));
}

enum class PlaybackMethod { DirectPlay, Remux, TranscodeAudio, Transcode };

// "direct_play", "remux", "transcode_audio", "transcode".
std::string_view method_name(PlaybackMethod method);

struct PlaybackPlan {
  std::vector<std::string> reasons;  // in the order of the tests
  PlaybackMethod method = PlaybackMethod::DirectPlay;
};

// Whether `name` equals an entry of `list` byte for byte, ignoring the case
// of the ASCII letters only; false for an absent name or an empty list.
bool name_in_list(const std::vector<std::string>& list, const std::optional<std::string>& name);

// The tests in order (container, video codec, audio codec, height, HDR), a
// reason for each that fails, and the method: transcode when the video, the
// height or HDR fails, else transcode_audio when the audio fails, else remux
// when the container fails, else direct play.
PlaybackPlan decide_playback(const db::Item& item, const DeviceProfile& profile);

}  // namespace quillmar::playback
