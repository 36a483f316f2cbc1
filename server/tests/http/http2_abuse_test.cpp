// HTTP/2 clients that break the rules or send frames that do no work: the
// budget of such frames, floods of them, and stream ids out of order.
#include "http/http2_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_support.h"
#include "h2_test_support.h"

namespace quillmar::http::test {
namespace {

using h2::FrameBudget;

// Feeds hand-made HTTP/2 frames to the server's accounting of frames that do no work, first to a
// FrameBudget alone and then over a real connection. The budget tests pass bytes and explicit
// times to take() and read its two counters, so they need no waiting. The connection tests write
// bytes with RawClient, pick out frames with RawH2Reader and then read the server's outcome, whose
// error text must name the cause. On a connection, PREFACE and a SETTINGS frame have to go out
// before anything else.
const std::string PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The increment goes out as four bytes, highest first, so 1 becomes 00 00 00 01; the cast keeps
// the low byte of each shifted value.
std::string window_update(uint32_t stream, uint32_t increment) {
  std::string payload;
  for (int shift : {24, 16, 8, 0}) payload.push_back(static_cast<char>(increment >> shift));
  return frame(NGHTTP2_WINDOW_UPDATE, 0, stream, payload);
}
// The explicit length of 5 is needed because the payload starts with zero bytes, at which a plain
// C string would end.
std::string priority(uint32_t stream) { return frame(NGHTTP2_PRIORITY, 0, stream, std::string("\0\0\0\0\x0f", 5)); }

TEST(FrameBudgetTest, TellsFramesThatServeAStreamFromThoseThatDoNoWork) {
  // Idle frames must raise idle_frames(), Served ones served_frames(), and Neither leaves both
  // counters as they were.
  enum Kind { Idle, Served, Neither };
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
  };
  // A pad length of 3 and then three bytes of padding: under the PADDED flag the four bytes hold
  // no content, so a check of the payload's length alone would count the frame wrongly.
  const std::string pad3 = std::string(1, '\3') + std::string(3, '\0');
  const std::vector<Case> cases{
      {"WINDOW_UPDATE", window_update(0, 1), Idle},
      {"PRIORITY", priority(3), Idle},
      {"SETTINGS", frame(NGHTTP2_SETTINGS, 0, 0, ""), Idle},
      {"SETTINGS ACK", frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""), Idle},
      {"PING", frame(NGHTTP2_PING, 0, 0, std::string(8, 'p')), Idle},
      {"an unknown type, empty", frame(0x77, 0, 0, ""), Idle},
      {"an unknown type with a payload", frame(0x77, 0, 1, "whatever"), Idle},
      {"empty DATA", frame(NGHTTP2_DATA, 0, 1, ""), Idle},
      {"DATA of padding only", frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1, pad3), Idle},
      {"DATA with a byte", frame(NGHTTP2_DATA, 0, 1, "x"), Served},
      {"padded DATA with a byte", frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1, std::string(1, '\0') + "x"), Served},
      {"empty DATA that ends the stream", frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, ""), Served},
      {"empty HEADERS", frame(NGHTTP2_HEADERS, 0, 1, ""), Idle},
      {"HEADERS of a priority only", frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_PRIORITY, 1, std::string(5, '\0')), Idle},
      {"HEADERS of padding only", frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_PADDED, 1, pad3), Idle},
      {"HEADERS with a block", frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, request_block("/")), Served},
      {"padded HEADERS with a block after a priority",
       frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_PADDED | NGHTTP2_FLAG_PRIORITY, 1,
             std::string(1, '\1') + std::string(5, '\0') + "\x82" + std::string(1, '\0')),
       Served},
      {"empty CONTINUATION", frame(NGHTTP2_CONTINUATION, 0, 1, ""), Idle},
      {"CONTINUATION with bytes", frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 1, "\x82"), Served},
      {"RST_STREAM", frame(NGHTTP2_RST_STREAM, 0, 1, std::string(4, '\0')), Neither},
      {"GOAWAY", frame(NGHTTP2_GOAWAY, 0, 0, std::string(8, '\0')), Neither},
  };
  // One instant serves for every call, so no window can run out between two pieces and clear the
  // counters.
  const auto now = FrameBudget::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, after the preface, and then byte by byte as reads may cut it;
    // a WINDOW_UPDATE after it shows where the frame was taken to end.
    for (size_t piece : {c.bytes.size() + PREFACE.size(), size_t{1}}) {
      // The argument is how many bytes to pass over before the first frame header; the tests that
      // send no preface give 0.
      FrameBudget budget(PREFACE.size());
      const std::string bytes = PREFACE + c.bytes + window_update(0, 1);
      // With the larger piece the first call takes the preface and the frame under test, and the
      // second the 13 bytes of the WINDOW_UPDATE (a 9-byte header and 4 of payload).
      for (size_t at = 0; at < bytes.size(); at += piece) {
        ASSERT_TRUE(budget.take(std::string_view(bytes).substr(at, piece), now));
      }
      // The added 1 is the trailing WINDOW_UPDATE, itself idle. Empty DATA thus gives 2 idle and 0
      // served, DATA with a byte 1 and 1, RST_STREAM 1 and 0.
      EXPECT_EQ(budget.idle_frames(), (c.kind == Idle ? 1u : 0u) + 1u);
      EXPECT_EQ(budget.served_frames(), c.kind == Served ? 1u : 0u);
    }
  }
}

TEST(FrameBudgetTest, AllowanceGrowsWithServedFramesAndStartsOverEachWindow) {
  const auto start = FrameBudget::Clock::now();
  std::string frames;
  // Exactly the free allowance: taking this string must pass, and one idle frame more must fail.
  for (uint64_t i = 0; i < FrameBudget::FREE_IDLE_FRAMES; ++i) frames += window_update(0, 1);
  {
    FrameBudget budget(0);
    EXPECT_TRUE(budget.take(frames, start));
    EXPECT_FALSE(budget.take(window_update(0, 1), start));
    // Once past it, a connection stays past it.
    EXPECT_FALSE(budget.take("", start + FrameBudget::WINDOW));
  }
  {
    // DATA the server sent, and DATA the client sent, each earn room.
    FrameBudget budget(0);
    // 100 frames sent and the one DATA frame received below make 101 served, which is the factor
    // in room.
    for (int i = 0; i < 100; ++i) budget.sent_served();
    ASSERT_TRUE(budget.take(frame(NGHTTP2_DATA, 0, 1, "x"), start));
    const uint64_t room = 101 * FrameBudget::IDLE_PER_SERVED;
    for (uint64_t i = 0; i < room; ++i) ASSERT_TRUE(budget.take(priority(1), start)) << i;
    // The earned room adds to the free allowance instead of replacing it, so the limit lies at
    // room + FREE_IDLE_FRAMES and the next PRIORITY is the first refused.
    EXPECT_TRUE(budget.take(frames, start));
    EXPECT_FALSE(budget.take(priority(1), start));
  }
  {
    // The next window starts with nothing counted.
    FrameBudget budget(0);
    EXPECT_TRUE(budget.take(frames, start));
    // The present is never before start, so this time is at least a full window after the first
    // batch.
    EXPECT_TRUE(budget.take(frames, FrameBudget::Clock::now() + FrameBudget::WINDOW));
    // Without the fresh start this would be twice the allowance, and the take above would have
    // failed.
    EXPECT_EQ(budget.idle_frames(), FrameBudget::FREE_IDLE_FRAMES);
  }
}

// The error code of a GOAWAY frame's payload.
uint32_t goaway_code(const RawH2Reader::Frame& f) {
  uint32_t code = 0;
  // The first four payload bytes are the last stream id; the code follows, highest byte first, so
  // 00 00 00 0b gives 11. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended,
  // and a payload of four bytes or fewer gives 0.
  for (size_t i = 4; i < 8 && i < f.payload.size(); ++i) code = code << 8 | static_cast<uint8_t>(f.payload[i]);
  return code;
}

TEST(Http2AbuseTest, FloodOfFramesThatDoNoWorkEndsWithEnhanceYourCalm) {
  struct Case {
    const char* name;
    std::string opening;  // after the preface and SETTINGS
    std::string flood_frame;
  };
  // Without END_STREAM the request stays open, so the empty DATA frames of the flood land on a
  // live stream.
  const std::string upload =
      frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
            std::string("\x83\x86") + literal_field(4, "", "/upload") + literal_field(1, "", "127.0.0.1"));
  const std::vector<Case> cases{
      {"WINDOW_UPDATE", "", window_update(0, 1)},
      {"PRIORITY", "", priority(1)},
      {"an unknown type", "", frame(0x77, 0, 0, "")},
      {"empty DATA", upload, frame(NGHTTP2_DATA, 0, 1, "")},
      {"PING", "", frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'))},
      {"SETTINGS", "", frame(NGHTTP2_SETTINGS, 0, 0, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own server, since the flood ends the connection and the outcome's future
    // can be read once.
    DirectServer server{Http2Options()};
    RawClient raw(server.port());
    RawH2Reader reader(raw);
    raw.send(PREFACE + frame(NGHTTP2_SETTINGS, 0, 0, "") + c.opening);
    std::string flood;
    // Twice the free allowance, enough to pass the limit even with the room that the HEADERS of an
    // upload earns.
    for (uint64_t i = 0; i < 2 * FrameBudget::FREE_IDLE_FRAMES; ++i) flood += c.flood_frame;
    raw.send(flood);
    RawH2Reader::Frame goaway;
    // Replies to the flood, such as PING acknowledgements, may come first; until() reads past
    // them.
    ASSERT_TRUE(reader.until([](const auto& f) { return f.type == NGHTTP2_GOAWAY; }, goaway));
    EXPECT_EQ(goaway_code(goaway), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_TRUE(raw.read_to_eof());
    ASSERT_EQ(server.outcome().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Status outcome = server.outcome().get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().to_string().find("frames that did no work"), std::string::npos)
        << outcome.error().to_string();
  }
}

TEST(Http2AbuseTest, LowerStreamIdCanOpenNoStream) {
  DirectServer server{Http2Options()};
  RawClient raw(server.port());
  RawH2Reader reader(raw);
  const uint8_t request = NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS;
  // A request left open on stream 1, whose trailers come after stream 5
  // opened: they are its own, not a new stream.
  const std::string upload =
      std::string("\x83\x86") + literal_field(4, "", "/upload") + literal_field(1, "", "127.0.0.1");
  // Stream 1 has its head and body but no END_STREAM, so its handler still waits when stream 5,
  // complete in one frame, opens.
  raw.send(PREFACE + frame(NGHTTP2_SETTINGS, 0, 0, "") + frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, upload) +
           frame(NGHTTP2_DATA, 0, 1, "body") + frame(NGHTTP2_HEADERS, request, 5, request_block("/fixed")));
  RawH2Reader::Frame answer;
  // Seeing the answer on stream 5 first makes sure the server has opened it before the trailers of
  // stream 1 are sent.
  ASSERT_TRUE(reader.until([](const auto& f) { return f.stream == 5 && f.type == NGHTTP2_DATA; }, answer));
  EXPECT_EQ(answer.payload, "hello world");
  // The trailers carry END_STREAM, which completes the body and lets the upload be answered.
  raw.send(frame(NGHTTP2_HEADERS, request, 1, literal_field(0, "x-trailer", "1")));
  ASSERT_TRUE(reader.until([](const auto& f) { return f.stream == 1 && f.type == NGHTTP2_DATA; }, answer));
  EXPECT_EQ(answer.payload, "got:body");

  // Stream 3 comes after 5: a connection error.
  raw.send(frame(NGHTTP2_HEADERS, request, 3, request_block("/fixed")));
  RawH2Reader::Frame goaway;
  // A frame on stream 3 also ends the wait, so a server that wrongly answered it fails at the type
  // check below.
  ASSERT_TRUE(reader.until([](const auto& f) { return f.type == NGHTTP2_GOAWAY || f.stream == 3; }, goaway));
  ASSERT_EQ(goaway.type, NGHTTP2_GOAWAY);
  EXPECT_EQ(goaway_code(goaway), static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  EXPECT_TRUE(raw.read_to_eof());
  ASSERT_EQ(server.outcome().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status outcome = server.outcome().get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().to_string().find("opened stream 3 after stream 5"), std::string::npos)
      << outcome.error().to_string();
}

}  // namespace
}  // namespace quillmar::http::test
