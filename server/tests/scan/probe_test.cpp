/*
 * Checks the path from a media file to its database columns: the ffprobe command line, the parsing
 * of its JSON and the rules that turn the document into ProbeColumns. Most tests feed JSON text
 * through document() into probe_columns and start no process. The PaddedProbe fixture instead puts
 * a script named ffprobe first on PATH and calls probe_media, so that the output limit is met by a
 * real child process. The file name test that decides what counts as media is covered as well.
 */
#include "scan/probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "scan/walk.h"

namespace quillmar::scan {
namespace {

// A document that can't be read marks the test as failed but doesn't stop it: the caller goes on
// with an empty Output, which saves each table loop from handling the error.
parse::Output document(std::string_view json) {
  auto doc = parse::read_probe_document(json);
  EXPECT_TRUE(doc.ok()) << json;
  return doc.ok() ? std::move(doc).value() : parse::Output{};
}

TEST(ProbeArgumentsTest, ThePathIsAlwaysAFileName) {
  // A path that doesn't start with a slash gets "./" in front, whatever it looks like. Otherwise
  // "-show_entries/a.mkv" would be taken for an option and "pipe:0" for standard input.
  // "/media/Films/-v.mkv" starts with a slash and needs nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"/media/Films/-v.mkv", "/media/Films/-v.mkv"},
      {"-show_entries/a.mkv", "./-show_entries/a.mkv"},
      {"pipe:0", "./pipe:0"},
      {"films/a.mkv", "./films/a.mkv"},
  };
  for (const auto& [path, last] : cases) {
    const auto argv = probe_arguments(path);
    // Asserted first because front() and back() on an empty vector are undefined.
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv.front(), "ffprobe");
    EXPECT_EQ(argv.back(), last) << path;
  }
}

// The format name decides, except that a .webm extension in any case wins once there is a format
// name. "matroska,webm" is therefore "mkv" for a.mkv and "webm" for a.WebM. An unknown name gives
// "other", a missing one gives no container.
TEST(ProbeColumnsTest, ContainerRule) {
  struct Case {
    const char* path;
    const char* format;  // the format member's JSON, or nullptr for none
    std::optional<std::string> container;
  } cases[] = {
      {"/m/a.mkv", R"({"format_name":"matroska,webm"})", "mkv"},
      {"/m/a.WebM", R"({"format_name":"matroska,webm"})", "webm"},
      {"/m/a.webm", R"({"format_name":"mov,mp4,m4a,3gp,3g2,mj2"})", "webm"},  // the extension wins
      {"/m/a.webm", R"({"duration":"1.0"})", std::nullopt},                   // but only with a format name
      {"/m/a.mp4", R"({"format_name":"mov,mp4,m4a,3gp,3g2,mj2"})", "mp4"},
      {"/m/a.mov", R"({"format_name":"mov"})", "mp4"},
      {"/m/a.ts", R"({"format_name":"mpegts"})", "ts"},
      {"/m/a.m2ts", R"({"format_name":"mpegts"})", "ts"},
      {"/m/a.avi", R"({"format_name":"avi"})", "avi"},
      {"/m/a.mkv", R"({"format_name":"MATROSKA"})", "other"},  // the name test is case-sensitive
      {"/m/a.mkv", R"({"format_name":"flv"})", "other"},
      {"/m/a.mkv", R"({"format_name":"matroska mp4"})", "mkv"},  // matroska before mp4
      {"/m/a.mkv", "null", std::nullopt},
      {"/m/a.mkv", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // nullptr leaves the format member out, while "null" writes it as a JSON null; both must end
    // with no container.
    std::string json = c.format ? std::string(R"({"format":)") + c.format + "}" : "{}";
    EXPECT_EQ(probe_columns(document(json), c.path).container, c.container) << c.path << " " << json;
  }
}

// A dv_profile key in the side data comes before the transfer function, so smpte2084 with such a
// key is "Dolby Vision", not "HDR10". The key alone counts, even with a null value. Transfer names
// are matched exactly, in lower case.
TEST(ProbeColumnsTest, HdrLabelFromTheFirstVideoStreamOnly) {
  struct Case {
    const char* streams;
    std::optional<std::string> hdr;
  } cases[] = {
      {R"([{"codec_type":"video","color_transfer":"smpte2084","side_data_list":[{"dv_profile":8}]}])", "Dolby Vision"},
      {R"([{"codec_type":"video","color_transfer":"arib-std-b67","side_data_list":[{"x":1},{"dv_profile":null}]}])",
       "Dolby Vision"},
      {R"([{"codec_type":"video","color_transfer":"arib-std-b67"}])", "HLG"},
      {R"([{"codec_type":"video","color_transfer":"smpte2084"}])", "HDR10"},
      {R"([{"codec_type":"video","color_transfer":"SMPTE2084"}])", std::nullopt},
      {R"([{"codec_type":"video","color_transfer":"bt709"}])", std::nullopt},
      // Only an object with the key counts, not an array or a string naming it.
      {R"([{"codec_type":"video","side_data_list":[["dv_profile"],"dv_profile",{"dv":1}]}])", std::nullopt},
      // The label of the first video stream, even when a later one has HDR.
      {R"([{"codec_type":"video"},{"codec_type":"video","color_transfer":"smpte2084"}])", std::nullopt},
      // Audio side data is never looked at.
      {R"([{"codec_type":"audio","side_data_list":[{"dv_profile":5}]}])", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string json = std::string(R"({"streams":)") + c.streams + "}";
    EXPECT_EQ(probe_columns(document(json), "/m/a.mkv").hdr, c.hdr) << json;
  }
}

TEST(ProbeColumnsTest, FirstVideoAndAudioStreamsAndDuration) {
  // The mjpeg stream is passed over because "Video" isn't the exact type name, which makes h264
  // the first video stream and hevc a later one. ac3 comes before aac, so the audio columns are
  // ac3 with 6 channels.
  ProbeColumns got = probe_columns(document(R"({
    "streams": [
      {"codec_type":"subtitle","codec_name":"subrip"},
      {"codec_type":"audio","codec_name":"ac3","channels":6},
      {"codec_type":"Video","codec_name":"mjpeg","width":1,"height":1},
      {"codec_type":"video","codec_name":"h264","width":1920,"height":1080},
      {"codec_type":"audio","codec_name":"aac","channels":2},
      {"codec_type":"video","codec_name":"hevc","width":3840,"height":2160}
    ],
    "format": {"format_name":"matroska,webm","duration":"5025.000000"}
  })"),
                                   "/m/a.mkv");
  // The whole struct is compared, so a column not set here, such as hdr, has to be empty in the
  // result as well.
  ProbeColumns want;
  want.duration_secs = 5025.0;
  want.container = "mkv";
  want.video_codec = "h264";
  want.width = 1920;
  want.height = 1080;
  want.audio_codec = "ac3";
  want.audio_channels = 6;
  EXPECT_EQ(got, want);

  // A video stream missing members gives NULL for them; no format, no duration or container.
  ProbeColumns sparse = probe_columns(document(R"({"streams":[{"codec_type":"video"}]})"), "/m/a.mkv");
  EXPECT_EQ(sparse, ProbeColumns{});
  ProbeColumns audio_only =
      probe_columns(document(R"({"streams":[{"codec_type":"audio","codec_name":"opus","channels":2}]})"), "/m/a.webm");
  EXPECT_FALSE(audio_only.video_codec);
  EXPECT_EQ(audio_only.audio_codec, "opus");
  EXPECT_EQ(audio_only.audio_channels, 2);
}

// The whole text has to be one decimal number with at most one sign. Spaces, hexadecimal and
// trailing characters are refused, though strtod by itself would skip a leading space and accept
// "0x10".
TEST(ProbeColumnsTest, DurationText) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"12.5", 12.5},
      {"+12.5", 12.5},
      {"-3", -3.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"2.5e-1", 0.25},
      {"0", 0.0},
      {"N/A", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"e5", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_duration(c.text), c.value) << c.text;

  // Infinity is a value, not a failed parse. 1e400 is beyond the largest double, about 1.8e308,
  // and becomes infinity too.
  for (const char* inf : {"inf", "INF", "Infinity", "+infinity", "1e400"}) {
    auto v = parse_duration(inf);
    ASSERT_TRUE(v) << inf;
    EXPECT_TRUE(std::isinf(*v) && *v > 0) << inf;
  }
  EXPECT_TRUE(std::isinf(*parse_duration("-Inf")) && *parse_duration("-Inf") < 0);
  // NaN is unequal even to itself, so these can't be rows of the table above, which compares with
  // ==.
  for (const char* nan : {"nan", "NaN", "-nan"}) {
    auto v = parse_duration(nan);
    ASSERT_TRUE(v) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
  // Too small for a double, the value becomes zero and isn't refused.
  EXPECT_EQ(parse_duration("1e-400"), 0.0);
}

// A stand-in ffprobe first on PATH that prints a valid document padded to
// about QM_PAD bytes, as a file dressed up with endless streams can make
// the real one do.
class PaddedProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / "qm-padded-probe";
    std::filesystem::create_directories(dir_);
    // The script prints 39 characters, then QM_PAD letters "a" as the format name, then 3 closing
    // characters: QM_PAD + 42 bytes in all.
    std::ofstream(dir_ / "ffprobe") << "#!/bin/sh\n"
                                       "printf '{\"streams\":[],\"format\":{\"format_name\":\"'\n"
                                       "head -c \"$QM_PAD\" /dev/zero | tr '\\0' a\n"
                                       "printf '\"}}'\n";
    // Without the execute permission the script couldn't be run as ffprobe.
    std::filesystem::permissions(dir_ / "ffprobe", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The old PATH is kept behind the new folder because the script itself needs head and tr from
    // it.
    saved_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("QM_PAD");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string saved_path_;
};

TEST_F(PaddedProbe, ADocumentPastTheOutputLimitCountsAsAFailedProbe) {
  // With 42 bytes around the padding, PROBE_OUTPUT_LIMIT - 100 makes a document 58 bytes under the
  // limit, and PROBE_OUTPUT_LIMIT one that is 42 bytes over.
  struct Case {
    size_t pad;
    bool probed;
  } cases[] = {
      {1000, true},
      {PROBE_OUTPUT_LIMIT - 100, true},
      {PROBE_OUTPUT_LIMIT, false},
      {3 * PROBE_OUTPUT_LIMIT, false},
  };
  for (const Case& c : cases) {
    ::setenv("QM_PAD", std::to_string(c.pad).c_str(), 1);
    // The film needn't exist, since the script ignores its arguments.
    std::optional<ProbeColumns> probed = probe_media("/m/film.mkv");
    EXPECT_EQ(probed.has_value(), c.probed) << c.pad;
    if (probed) {
      // A run of "a" matches no known format, so "other" shows that the long document was read to
      // its end and parsed.
      EXPECT_EQ(probed->container, "other") << c.pad;
    }
  }
}

// Only the last component counts, and a name that merely starts with a dot has no extension:
// "/m/.mkv" is refused, while "/m/..mkv" has the stem "." and passes. A byte that isn't UTF-8 does
// no harm in the stem but spoils the extension.
TEST(MediaFileTest, ExtensionsInAnyCase) {
  struct Case {
    const char* path;
    bool media;
  } cases[] = {
      {"/m/Movie.MKV", true}, {"/m/clip.M2TS", true}, {"/m/a.WebM", true},          {"/m/a.mp4", true},
      {"/m/a.m4v", true},     {"/m/a.avi", true},     {"/m/a.mov", true},           {"/m/a.ts", true},
      {"/m/.mkv", false},     {"/m/movie.", false},   {"/m/movie.mkv.part", false}, {"/m/movie", false},
      {"/m/a.mkv/b", false},  {"/m/a.mpg", false},    {"/m/..mkv", true},           {"/m/a.mk\xff", false},
      {"/m/\xff.mkv", true},  {"a.ts", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_media_file(c.path), c.media) << c.path;
}

}  // namespace
}  // namespace quillmar::scan
