/*
 * Compares an item's media information with what a device can play. Five independent tests run
 * first, so the reasons list every failure, while the method follows only the most demanding one.
 */
#include "playback/decision.h"

#include "core/text.h"

namespace quillmar::playback {

std::string_view method_name(PlaybackMethod method) {
  switch (method) {
    case PlaybackMethod::DirectPlay: return "direct_play";
    case PlaybackMethod::Remux: return "remux";
    case PlaybackMethod::TranscodeAudio: return "transcode_audio";
    case PlaybackMethod::Transcode: break;
  }
  return "transcode";
}

// An absent name never matches, so an unknown container or video codec counts as unsupported.
bool name_in_list(const std::vector<std::string>& list, const std::optional<std::string>& name) {
  if (!name) return false;
  for (const auto& entry : list) {
    if (text::ascii_iequals(entry, *name)) return true;
  }
  return false;
}

PlaybackPlan decide_playback(const db::Item& item, const DeviceProfile& profile) {
  const bool container_ok = name_in_list(profile.containers, item.container);
  const bool video_ok = name_in_list(profile.video_codecs, item.video_codec);
  // Unlike the container and video codec, a missing audio codec passes. This also means
  // `*item.audio_codec` below has a value whenever the test fails; the height test does the same
  // for `*item.height`.
  const bool audio_ok = !item.audio_codec || name_in_list(profile.audio_codecs, item.audio_codec);
  const bool height_ok = !item.height || !profile.max_height || *item.height <= *profile.max_height;
  const bool hdr_ok = !item.hdr || profile.hdr;

  PlaybackPlan plan;
  if (!container_ok) plan.reasons.push_back("container " + item.container.value_or("unknown") + " not supported");
  if (!video_ok) plan.reasons.push_back("video codec " + item.video_codec.value_or("unknown") + " not supported");
  if (!audio_ok) plan.reasons.push_back("audio codec " + *item.audio_codec + " not supported");
  if (!height_ok) plan.reasons.push_back(std::to_string(*item.height) + "p is above the device limit");
  if (!hdr_ok) plan.reasons.push_back("device can't display HDR");

  // Heaviest first: a 2160 high item on a device limited to 1080 is transcoded even if its audio
  // and container fail too.
  if (!video_ok || !height_ok || !hdr_ok) {
    plan.method = PlaybackMethod::Transcode;
  } else if (!audio_ok) {
    plan.method = PlaybackMethod::TranscodeAudio;
  } else if (!container_ok) {
    plan.method = PlaybackMethod::Remux;
  }
  return plan;
}

}  // namespace quillmar::playback
