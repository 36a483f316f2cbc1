/*
 * Tests how a playback method is chosen from a media item and a device profile, and how the
 * profile itself is read from JSON. Names are matched against the profile's lists, and each failed
 * test adds a reason in a fixed order. The failed tests then decide the method, from direct play
 * through remuxing and audio transcoding to a full transcode. The decision cases share one item
 * and one profile that fit together, and each case edits fresh copies of both. The JSON cases
 * cover the object form and the array form of a profile.
 */
#include "playback/decision.h"

#include <gtest/gtest.h>

#include "core/json_read.h"

namespace quillmar::playback {
namespace {

// An item that the profile from browser() plays directly. A case changes only the fields it is
// about, so any reason it gets comes from that change.
db::Item probed() {
  db::Item item;
  item.id = 7;
  item.container = "mp4";
  item.video_codec = "h264";
  item.height = 1080;
  item.audio_codec = "aac";
  return item;
}

// The capitals in "MP4" matter: the item says "mp4", so the direct play cases also depend on
// matching that ignores case.
DeviceProfile browser() {
  DeviceProfile p;
  p.containers = {"MP4", "webm"};
  p.video_codecs = {"h264", "vp9"};
  p.audio_codecs = {"aac", "opus"};
  return p;
}

TEST(NameInListTest, ByteForByteIgnoringAsciiCaseOnly) {
  struct Case {
    std::vector<std::string> list;
    std::optional<std::string> name;
    bool found;
  };
  // An absent name is never found, while an empty name is found if the list holds an empty entry.
  // The UTF-8 forms of É and é differ only in the second byte, 0x89 against 0xa9. That is the same
  // 0x20 step as between ASCII cases, so folding bytes above ASCII would wrongly match them.
  const Case cases[] = {
      {{"MP4"}, "mp4", true},   {{"mkv", "Mp4"}, "mP4", true},
      {{"mp4 "}, "mp4", false}, {{"mp4"}, std::nullopt, false},
      {{}, "mp4", false},       {{""}, "", true},
      {{"x"}, "", false},       {{"\xc3\x89"}, "\xc3\xa9", false},  // É and é: not ASCII letters
      {{"h264"}, "H264", true},
  };
  for (const auto& c : cases) EXPECT_EQ(name_in_list(c.list, c.name), c.found) << c.name.value_or("(absent)");
}

TEST(DecidePlaybackTest, ReasonsInTestOrderAndTheFirstMethodThatApplies) {
  using M = PlaybackMethod;
  struct Case {
    const char* name;
    std::function<void(db::Item&, DeviceProfile&)> edit;
    M method;
    std::vector<std::string> reasons;
  };
  // A reason about video codec, height or HDR leads to Transcode, even when container or audio
  // fail as well. Without one of those, container and audio together give TranscodeAudio, and the
  // container alone gives Remux. An absent container or video codec is reported as "unknown", but
  // absent audio or height gives no reason.
  const std::vector<Case> cases = {
      {"everything supported", [](db::Item&, DeviceProfile&) {}, M::DirectPlay, {}},
      {"never probed",
       [](db::Item& i, DeviceProfile&) { i = db::Item(); },
       M::Transcode,
       {"container unknown not supported", "video codec unknown not supported"}},
      {"no audio never gives an audio reason",
       [](db::Item& i, DeviceProfile& p) {
         i.audio_codec.reset();
         p.audio_codecs.clear();
       },
       M::DirectPlay,
       {}},
      {"only the container",
       [](db::Item& i, DeviceProfile&) { i.container = "mkv"; },
       M::Remux,
       {"container mkv not supported"}},
      {"an empty container list",
       [](db::Item&, DeviceProfile& p) { p.containers.clear(); },
       M::Remux,
       {"container mp4 not supported"}},
      {"container and audio",
       [](db::Item& i, DeviceProfile&) {
         i.container = "avi";
         i.audio_codec = "dts";
       },
       M::TranscodeAudio,
       {"container avi not supported", "audio codec dts not supported"}},
      {"above the height limit",
       [](db::Item& i, DeviceProfile& p) {
         // 2160 is above 1080, so the picture must be transcoded. The next row has 1080 on both
         // sides and plays directly, so the limit itself is allowed.
         i.height = 2160;
         p.max_height = 1080;
       },
       M::Transcode,
       {"2160p is above the device limit"}},
      {"at the height limit", [](db::Item&, DeviceProfile& p) { p.max_height = 1080; }, M::DirectPlay, {}},
      {"a negative limit compares signed",
       [](db::Item&, DeviceProfile& p) { p.max_height = -1; },
       M::Transcode,
       {"1080p is above the device limit"}},
      {"no height on the item",
       [](db::Item& i, DeviceProfile& p) {
         i.height.reset();
         p.max_height = 480;
       },
       M::DirectPlay,
       {}},
      {"HDR on a device without it",
       [](db::Item& i, DeviceProfile&) { i.hdr = "HDR10"; },
       M::Transcode,
       {"device can't display HDR"}},
      {"HDR on a device with it",
       [](db::Item& i, DeviceProfile& p) {
         i.hdr = "Dolby Vision";
         p.hdr = true;
       },
       M::DirectPlay,
       {}},
      {"every test fails",
       [](db::Item& i, DeviceProfile& p) {
         // Fails all five tests to fix the order of the reasons: container, video codec, audio
         // codec, height, HDR. The order of these assignments has no influence on it.
         i.container = "mkv";
         i.video_codec = "hevc";
         i.audio_codec = "truehd";
         i.height = 2160;
         i.hdr = "HLG";
         p.max_height = 720;
       },
       M::Transcode,
       {"container mkv not supported", "video codec hevc not supported", "audio codec truehd not supported",
        "2160p is above the device limit", "device can't display HDR"}},
  };
  for (const auto& c : cases) {
    // Built anew in each round because the edit changes them in place; shared objects would carry
    // one case's changes into the next.
    db::Item item = probed();
    DeviceProfile profile = browser();
    c.edit(item, profile);
    PlaybackPlan plan = decide_playback(item, profile);
    EXPECT_EQ(plan.method, c.method) << c.name;
    EXPECT_EQ(plan.reasons, c.reasons) << c.name;
  }
}

TEST(DeviceProfileTest, ObjectAndArrayForms) {
  // The defaults let a row name only what it needs. An empty error is contained in every message,
  // so such a row checks only that reading fails.
  struct Case {
    const char* json;
    bool reads;
    std::optional<int64_t> max_height = std::nullopt;
    bool hdr = false;
    const char* error = "";
  };
  // The array form takes the members by position and may stop after the third, so lengths 3 to 5
  // read while 2 and 6 don't. A null is fine for max_height but not for hdr. In the row with six
  // elements, column 23 is the closing bracket, so the length is reported once the whole array has
  // been counted.
  const Case cases[] = {
      {R"({"containers":["mp4"],"video_codecs":[],"audio_codecs":[]})", true},
      {R"({"containers":[],"video_codecs":[],"audio_codecs":[],"max_height":null,"hdr":true,"x":1})", true,
       std::nullopt, true},
      {R"({"containers":[],"video_codecs":[],"audio_codecs":[],"max_height":720})", true, 720},
      {R"([["mp4"],[],[]])", true},
      {R"([[],[],[],1080])", true, 1080},
      {R"([[],[],[],null,true])", true, std::nullopt, true},
      {R"({"containers":[],"video_codecs":[]})", false, std::nullopt, false, "missing field `audio_codecs`"},
      {R"({"containers":[],"containers":[],"video_codecs":[],"audio_codecs":[]})", false, std::nullopt, false,
       "duplicate field `containers`"},
      {R"({"containers":[],"video_codecs":[],"audio_codecs":[],"hdr":null})", false},
      {R"([[],[]])", false, std::nullopt, false, "invalid length 2, expected struct DeviceProfile with 5 elements"},
      {R"([[],[],[],null,false,1])", false, std::nullopt, false,
       "invalid length 6, expected struct DeviceProfile with 5 elements at line 1 column 23"},
      {R"("mp4")", false, std::nullopt, false, "struct DeviceProfile"},
  };
  for (const auto& c : cases) {
    json::ReadError error;
    auto r = json::read<DeviceProfile>(c.json, &error);
    EXPECT_EQ(r.ok(), c.reads) << c.json;
    if (r.ok()) {
      EXPECT_EQ(r->max_height, c.max_height) << c.json;
      EXPECT_EQ(r->hdr, c.hdr) << c.json;
    } else {
      EXPECT_NE(error.to_string().find(c.error), std::string::npos) << c.json << ": " << error.to_string();
    }
  }
}

}  // namespace
}  // namespace quillmar::playback
