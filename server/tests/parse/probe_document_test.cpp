/*
 * Checks which JSON texts read_probe_document accepts and what the resulting document holds. The
 * tests pass literal text in and look either at the fields that come out or only at ok(). Listed
 * members are strict about type, range and repetition, while unlisted ones are skipped but must
 * still be valid JSON. Absent members come back as nullopt or an empty list, and a refusal carries
 * a message that gives the position. A failed read ends a field test through ASSERT before the
 * result is dereferenced.
 */
#include "parse/probe_document.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::parse {
namespace {

TEST(ProbeDocumentTest, ReadsTheListedMembers) {
  auto doc = read_probe_document(R"({"streams":[],"format":{"format_name":"matroska","duration":"12.5"}})");
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_TRUE(doc->streams.empty());
  ASSERT_TRUE(doc->format.has_value());
  EXPECT_EQ(doc->format->format_name, "matroska");
  // The duration stays text, so it is compared with a string. The bare number 12.5 is refused for
  // this member, as a row of the table in ReadableOrNot shows.
  EXPECT_EQ(doc->format->duration, "12.5");
}

// A document as ffprobe writes it, with many members the server skips.
TEST(ProbeDocumentTest, ReadsFfprobeOutput) {
  // The newline before the first brace and the indentation are part of the input, so this also
  // relies on white space being accepted around the document.
  const std::string text = R"(
{
    "streams": [
        {
            "index": 0,
            "codec_name": "hevc",
            "codec_type": "video",
            "width": 3840,
            "height": 2160,
            "color_transfer": "smpte2084",
            "disposition": {"default": 1, "dub": 0},
            "tags": {"language": "und"},
            "side_data_list": [{"side_data_type": "DOVI configuration record", "dv_profile": 8}, 3, "x", null]
        },
        {
            "index": 1,
            "codec_name": "ac3",
            "codec_type": "audio",
            "channels": 6,
            "sample_rate": "48000",
            "width": null,
            "codec_tag_string": null
        }
    ],
    "format": {
        "filename": "/media/film.mkv",
        "nb_streams": 2,
        "format_name": "matroska,webm",
        "duration": "N/A",
        "probe_score": 100,
        "tags": {"encoder": "Lavf59.27.100"}
    }
}
)";
  auto doc = read_probe_document(text);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  ASSERT_EQ(doc->streams.size(), 2u);
  const Stream& v = doc->streams[0];
  EXPECT_EQ(v.codec_type, "video");
  EXPECT_EQ(v.codec_name, "hevc");
  EXPECT_EQ(v.width, 3840);
  EXPECT_EQ(v.height, 2160);
  // The video stream has no channels member, and nullopt keeps that apart from a count of 0.
  EXPECT_EQ(v.channels, std::nullopt);
  EXPECT_EQ(v.color_transfer, "smpte2084");
  // The array mixes an object, a number, a string and null. Its elements are kept as JSON values
  // in their order, and none is dropped or refused for its type. The size is asserted first
  // because the indexing below depends on it.
  ASSERT_EQ(v.side_data_list.size(), 4u);
  EXPECT_EQ(v.side_data_list[0].at("dv_profile"), 8);
  EXPECT_EQ(v.side_data_list[1], 3);
  EXPECT_EQ(v.side_data_list[2], "x");
  EXPECT_TRUE(v.side_data_list[3].is_null());
  const Stream& a = doc->streams[1];
  EXPECT_EQ(a.codec_type, "audio");
  EXPECT_EQ(a.channels, 6);
  // An explicit null reads like an absent member: this stream has "width": null and still ends up
  // with nullopt.
  EXPECT_EQ(a.width, std::nullopt);
  EXPECT_TRUE(a.side_data_list.empty());
  EXPECT_EQ(doc->format->format_name, "matroska,webm");
  // Text that is no number is kept as it stands, so code that needs a numeric duration has to
  // handle this value too.
  EXPECT_EQ(doc->format->duration, "N/A");
}

// The table checks only whether a text reads, not what comes out of it. Limits have a row on each
// side, such as 9223372036854775807 accepted and 9223372036854775808 refused for a height, so
// moving a limit by one makes a row fail.
TEST(ProbeDocumentTest, ReadableOrNot) {
  struct Case {
    std::string text;
    bool readable;
  };
  // The document's object, then n arrays: 1 + n levels.
  const auto nested = [](size_t n) { return R"({"x":)" + std::string(n, '[') + std::string(n, ']') + "}"; };
  // The document, `streams`, the stream object, then n levels of side data.
  const auto nested_side_data = [](size_t n) {
    // The outermost of the n arrays is the side_data_list itself. With n = 124 the depth is 3 +
    // 124 = 127, which reads; n = 125 makes 128, which doesn't. The limit therefore counts from
    // the document and doesn't start afresh inside side data.
    return R"({"streams":[{"side_data_list":)" + std::string(n, '[') + std::string(n, ']') + "}]}";
  };
  const Case cases[] = {
      {"{}", true},
      {" \t\r\n{}\n\r\t ", true},
      {R"({"format":null})", true},
      {R"({"streams":null})", false},
      {R"({"streams":{}})", false},
      {R"({"streams":[null]})", false},
      {R"({"streams":[1]})", false},
      {R"({"streams":[[]]})", false},
      {R"({"streams":[{}]})", true},
      {R"({"format":[]})", false},
      {R"({"format":"mkv"})", false},
      {R"({"format":{"format_name":null,"duration":null}})", true},
      // Integer members take JSON integers in the signed 64-bit range only.
      {R"({"streams":[{"width":1920.0}]})", false},
      {R"({"streams":[{"width":1e3}]})", false},
      {R"({"streams":[{"channels":"2"}]})", false},
      {R"({"streams":[{"channels":true}]})", false},
      {R"({"streams":[{"height":-9223372036854775808}]})", true},
      {R"({"streams":[{"height":9223372036854775807}]})", true},
      {R"({"streams":[{"height":9223372036854775808}]})", false},
      {R"({"streams":[{"height":-9223372036854775809}]})", false},
      // Text members take strings or null.
      {R"({"streams":[{"codec_name":5}]})", false},
      {R"({"streams":[{"codec_type":["video"]}]})", false},
      {R"({"format":{"duration":12.5}})", false},
      {R"({"streams":[{"codec_name":"\ud800"}]})", false},
      {R"({"streams":[{"codec_name":"\ud83c\udfac"}]})", true},
      {"{\"streams\":[{\"codec_name\":\"h\xff\"}]}", false},
      // side_data_list: any array, never null.
      {R"({"streams":[{"side_data_list":null}]})", false},
      {R"({"streams":[{"side_data_list":{}}]})", false},
      {R"({"streams":[{"side_data_list":[{"dv_profile":8}]}]})", true},
      // A listed member given twice, at any level.
      {R"({"format":{},"format":{}})", false},
      {R"({"format":null,"format":null})", false},
      {R"({"streams":[],"streams":[]})", false},
      {R"({"streams":[{"width":1,"width":1}]})", false},
      {R"({"format":{"duration":"1","duration":"1"}})", false},
      // Unlisted members of any shape are skipped, even repeated, but must be JSON.
      {R"({"x":{"a":[1,{"b":null}]},"x":2,"streams":[{"y":[true,false]}],"z":-1.5e-3})", true},
      {R"({"x":[1,}]})", false},
      {R"({"x":tru})", false},
      {R"({"x":01})", false},
      {R"({"x":"a\qb"})", false},
      // Only white space may follow the document.
      {"{} {}", false},
      {"{}x", false},
      {"{}\f", false},
      {"", false},
      {"  ", false},
      {"[]", false},
      {"null", false},
      {R"({"streams":[])", false},
      {R"({"streams":[],})", false},
      // Nesting: 127 levels, the document counting as the first.
      {nested(126), true},
      {nested(127), false},
      {nested_side_data(124), true},
      {nested_side_data(125), false},
  };
  // The label is cut to 120 characters because the nesting rows are long: nested(126) alone has
  // 258.
  for (const auto& c : cases) EXPECT_EQ(read_probe_document(c.text).ok(), c.readable) << c.text.substr(0, 120);
}

// The single listed member shows that the stream was really read, so the empty values beside it
// are defaults and not the result of a skipped object.
TEST(ProbeDocumentTest, MissingMembersTakeTheirDefaults) {
  auto doc = read_probe_document(R"({"streams":[{"codec_type":"video"}]})");
  ASSERT_TRUE(doc.ok());
  EXPECT_FALSE(doc->format.has_value());
  ASSERT_EQ(doc->streams.size(), 1u);
  const Stream& s = doc->streams[0];
  EXPECT_EQ(s.codec_type, "video");
  EXPECT_EQ(s.codec_name, std::nullopt);
  EXPECT_EQ(s.width, std::nullopt);
  EXPECT_EQ(s.color_transfer, std::nullopt);
  EXPECT_TRUE(s.side_data_list.empty());

  // An empty format object differs from no format at all: the optional is filled here, and only
  // the members inside it are absent.
  auto empty_format = read_probe_document(R"({"format":{}})");
  ASSERT_TRUE(empty_format.ok());
  ASSERT_TRUE(empty_format->format.has_value());
  EXPECT_EQ(empty_format->format->format_name, std::nullopt);
  EXPECT_EQ(empty_format->format->duration, std::nullopt);
}

TEST(ProbeDocumentTest, FailureCarriesTheReadersMessage) {
  auto doc = read_probe_document(R"({"streams":[{"width":1920.0}]})");
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().message().find("line 1"), std::string::npos) << doc.error().message();
}

}  // namespace
}  // namespace quillmar::parse
