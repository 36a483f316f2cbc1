/*
 * Drives the session registry through starts, snapshots and stops, and checks the counters and
 * positions its sessions keep. A successful start hands back a guard: while it lives its session
 * counts an answer in flight, and sent frames are counted through it. Starts, views and stops take
 * the time as an argument, so the tests move the clock by adding seconds to one base time instead
 * of waiting. A stop both removes a session and blocks its key until a given time, and the last
 * tests cover how that meets new registrations.
 */
#include "sessions/sessions.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/clock.h"

namespace quillmar::sessions {
namespace {

// Counting a frame reads the real clock, so the tests' "now" is the real one.
const int64_t T = unix_now();

// Builds the request that the registry tests vary. Start byte, duration and size are parameters;
// the facts about client and item stay fixed, so that views can be compared with literals. The
// size is signed so that a negative one can be passed in.
StreamRequest request_at(uint64_t start, std::optional<double> duration = 3600.0, int64_t size = 3'600'000'000) {
  StreamRequest r;
  r.duration_secs = duration;
  r.username = "ben";
  r.title = "Heat";
  r.user_agent = "VLC/3.0.20";
  r.address = "192.168.1.20";
  r.user_id = 2;
  r.item_id = 7;
  r.size_bytes = size;
  r.start = start;
  return r;
}

// With a ticket the key comes from the ticket alone: person, item and agent don't enter the
// expected digest.
TEST(StreamKeyTest, SixteenHexDigitsOfTheTicketOrOfPersonItemAndAgent) {
  // SHA-256("abc") begins ba7816bf8f01cfea.
  EXPECT_EQ(stream_key(std::string("abc"), 1, 2, "x"), "ba7816bf8f01cfea");
  // Without a ticket: over "1\n2\nx"; the user agent is part of the key.
  const std::string a = stream_key(std::nullopt, 1, 2, "x");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, stream_key(std::nullopt, 1, 2, "y"));
  EXPECT_NE(a, stream_key(std::nullopt, 12, 2, "x"));
  EXPECT_EQ(a, stream_key(std::nullopt, 1, 2, "x"));
}

TEST(SessionRegistryTest, ANewSessionTakesTheRequestsFacts) {
  Sessions reg;
  // Held to the end of the test: its guard keeps the answer in flight, without which the view
  // would not be sending.
  auto started = start_stream(reg, "k1", request_at(1000), T);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->is_new);
  auto views = snapshot_sessions(reg, T);
  ASSERT_EQ(views.size(), 1u);
  const SessionView& v = views[0];
  EXPECT_EQ(v.id, "k1");
  EXPECT_EQ(v.user_id, 2);
  EXPECT_EQ(v.username, "ben");
  EXPECT_EQ(v.item_id, 7);
  EXPECT_EQ(v.title, "Heat");
  EXPECT_EQ(v.device, "VLC");
  EXPECT_EQ(v.address, "192.168.1.20");
  EXPECT_EQ(v.method, "direct_play");
  EXPECT_EQ(v.started_at, T);
  EXPECT_EQ(v.last_active, T);
  EXPECT_TRUE(v.sending);
  EXPECT_EQ(v.bytes_sent, 0u);
  // 3.6 GB are 28.8 billion bits; over 3600 s that is 8,000,000 bits a second.
  EXPECT_EQ(v.bitrate_bps, 8'000'000u);
  EXPECT_EQ(v.duration_secs, 3600.0);
  EXPECT_EQ(v.position_secs, 0.0);  // the head is at byte 1000 of 3.6 GB
}

TEST(SessionRegistryTest, TwoAnswersOfOneKeyCountIntoOneSession) {
  Sessions reg;
  auto a = start_stream(reg, "k", request_at(0), T);
  auto b = start_stream(reg, "k", request_at(500), T);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->is_new);
  EXPECT_FALSE(b->is_new);
  EXPECT_EQ(a->guard.session(), b->guard.session());
  EXPECT_EQ(a->guard.session()->in_flight.load(), 2u);
  // Bytes sent add up over both guards, 100 + 65536 = 65636. The head is not a sum: a guard counts
  // from its own start, so the second one leaves it at 500 + 65536 = 66036.
  a->guard.count(100);
  b->guard.count(65536);
  auto views = snapshot_sessions(reg, T);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].bytes_sent, 65636u);
  EXPECT_TRUE(views[0].sending);
  EXPECT_EQ(a->guard.session()->head.load(), 500u + 65536u);  // the last frame wins
  // The session is kept here because both guards are about to go, and its counter is read after
  // that. Each reset ends one answer, so in_flight goes from 2 to 1 to 0, and the session stops
  // sending at 0.
  auto session = a->guard.session();
  a.reset();
  EXPECT_EQ(session->in_flight.load(), 1u);
  b.reset();
  EXPECT_EQ(session->in_flight.load(), 0u);
  EXPECT_FALSE(snapshot_sessions(reg, T)[0].sending);
}

TEST(SessionRegistryTest, AClientFactReplacedOnlyWhenTheRequestHasIt) {
  Sessions reg;
  auto first = start_stream(reg, "k", request_at(0), T);
  StreamRequest later = request_at(0);
  // Without an address in the later request the first one has to stay. The away and relay marks do
  // follow the later request, while the username remains that of the request which opened the
  // session.
  later.address.reset();
  later.away = true;
  later.via_relay = true;
  later.username = "someone else";
  auto second = start_stream(reg, "k", later, T + 1);
  auto v = snapshot_sessions(reg, T + 1).at(0);
  EXPECT_EQ(v.address, "192.168.1.20");
  EXPECT_TRUE(v.away);
  EXPECT_TRUE(v.via_relay);
  EXPECT_EQ(v.username, "ben");
}

TEST(SessionRegistryTest, IdleSessionsArePurgedAfterMoreThan120Seconds) {
  Sessions reg;
  // Each reset drops the guard at once and leaves an idle session. At T + 121 "kept" has been idle
  // for 120 s, which is still allowed, and "gone" for 121 s, which is not. "live" is far older but
  // its guard is held, so age alone doesn't purge it.
  start_stream(reg, "kept", request_at(0), T + 1).reset();
  start_stream(reg, "gone", request_at(0), T).reset();
  auto live = start_stream(reg, "live", request_at(0), T - 10'000);  // body still alive
  auto views = snapshot_sessions(reg, T + 121);
  std::vector<std::string> ids;
  for (const auto& v : views) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"live", "kept"}));  // by started_at
  // A key that comes back after a purge starts a new session.
  auto again = start_stream(reg, "gone", request_at(0), T + 200);
  EXPECT_TRUE(again->is_new);
}

TEST(SessionRegistryTest, ListedByStartThenByKey) {
  Sessions reg;
  // Started in an order that differs from the expected one: "aaaa" comes after "bbbb" in the same
  // second and is listed first, while "0000" would lead by key but started a second later.
  auto b = start_stream(reg, "bbbb", request_at(0), T);
  auto a = start_stream(reg, "aaaa", request_at(0), T);
  auto c = start_stream(reg, "0000", request_at(0), T + 1);
  auto views = snapshot_sessions(reg, T + 1);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].id, "aaaa");
  EXPECT_EQ(views[1].id, "bbbb");
  EXPECT_EQ(views[2].id, "0000");
}

TEST(SessionRegistryTest, ASeekMovesTheAnchorAndASmallJumpDoesNot) {
  // 3600 s over 3.6 GB: a million bytes a second.
  Sessions reg;
  auto first = start_stream(reg, "k", request_at(0), T);
  first->guard.count(200'000'000);  // bytes for 200 s are out
  // Estimate at T + 100: 100 s.
  auto small = start_stream(reg, "k", request_at(120'000'000), T + 100);
  // Byte 120,000,000 lies at 120 s, only 20 s from the estimate, so the anchor stays at byte 0 and
  // time T. The seek below goes to 1800 s, far from 100 s, and moves both.
  auto s = first->guard.session();
  EXPECT_EQ(s->anchor_byte.load(), 0u);
  EXPECT_EQ(s->anchor_time.load(), T);
  auto seek = start_stream(reg, "k", request_at(1'800'000'000), T + 100);
  EXPECT_EQ(s->anchor_byte.load(), 1'800'000'000u);
  EXPECT_EQ(s->anchor_time.load(), T + 100);
  EXPECT_EQ(s->head.load(), 1'800'000'000u);
}

TEST(SessionRegistryTest, PositionFollowsTheClockButNeverPassesTheBytesSent) {
  Sessions reg;
  // With 1000 bytes over 1000 s, one byte stands for one second. 500 bytes are sent, so at T + 100
  // the clock gives 100 s, and at T + 700 the bytes hold the position at 500 s.
  auto started = start_stream(reg, "k", request_at(0, 1000.0, 1000), T);
  started->guard.count(500);
  Session& s = *started->guard.session();
  EXPECT_EQ(session_view(s, T + 100).position_secs, 100.0);
  EXPECT_EQ(session_view(s, T + 700).position_secs, 500.0);
  // A clock behind the anchor counts as no time at all.
  EXPECT_EQ(session_view(s, T - 50).position_secs, 0.0);
}

TEST(SessionRegistryTest, NoDurationOrNoSizeMeansNoPosition) {
  Sessions reg;
  auto no_duration = start_stream(reg, "a", request_at(0, std::nullopt), T);
  auto v = session_view(*no_duration->guard.session(), T);
  EXPECT_FALSE(v.position_secs);
  EXPECT_FALSE(v.bitrate_bps);
  EXPECT_FALSE(v.duration_secs);

  // A size of zero still gives a bit rate, 0 bits over 100 s, but no scale on which to place a
  // byte, so the position is absent.
  auto empty = start_stream(reg, "b", request_at(0, 100.0, 0), T);
  v = session_view(*empty->guard.session(), T);
  EXPECT_FALSE(v.position_secs);
  EXPECT_EQ(v.bitrate_bps, 0u);

  // A negative size is stored as 0 instead of wrapping to a huge unsigned number.
  auto negative = start_stream(reg, "c", request_at(0, 100.0, -5), T);
  EXPECT_EQ(negative->guard.session()->size_bytes, 0u);

  auto zero_duration = start_stream(reg, "d", request_at(0, 0.0, 100), T);
  EXPECT_FALSE(session_view(*zero_duration->guard.session(), T).bitrate_bps);

  // A bit rate beyond 64 bits saturates.
  auto huge = start_stream(reg, "e", request_at(0, 1e-300, 1000), T);
  // 1000 bytes are 8000 bits, and over 1e-300 s that is about 8e303. Converting such a double to a
  // 64-bit integer without a bound would be undefined behaviour in C++.
  EXPECT_EQ(session_view(*huge->guard.session(), T).bitrate_bps, std::numeric_limits<uint64_t>::max());
}

TEST(SessionRegistryTest, AStopRemovesMarksAndBlocksForItsTime) {
  Sessions reg;
  auto live = start_stream(reg, "k", request_at(0), T);
  EXPECT_FALSE(live->guard.stopped());
  // The last argument is the time at which the block expires, not how long it lasts.
  auto stopped = stop_stream(reg, "k", T + 86400);
  ASSERT_TRUE(stopped);
  // The stop returns the very session the guard points to. That shared object is how an answer
  // already running learns of the stop, although the registry no longer lists it.
  EXPECT_EQ(stopped, live->guard.session());
  EXPECT_TRUE(live->guard.stopped());
  EXPECT_TRUE(snapshot_sessions(reg, T).empty());
  EXPECT_TRUE(is_stream_stopped(reg, "k", T + 86399));
  // The second the stop expires it is forgotten.
  EXPECT_FALSE(is_stream_stopped(reg, "k", T + 86400));
  // The question just asked at the expiry time is what dropped the entry.
  EXPECT_TRUE(reg.stopped_streams.empty());
  // Stopping again finds nothing.
  EXPECT_FALSE(stop_stream(reg, "k", T + 86400));
}

TEST(SessionRegistryTest, StoppingAnUnknownKeyBlocksNothing) {
  Sessions reg;
  EXPECT_FALSE(stop_stream(reg, "nope", T + 86400));
  EXPECT_FALSE(is_stream_stopped(reg, "nope", T));
}

TEST(SessionRegistryTest, ARegistrationThatMeetsABlockIsRefused) {
  // The route checked the block, then the stop landed before it registered.
  Sessions reg;
  // Written straight into the map, so no session is removed first and start_stream has to notice
  // the block by itself.
  reg.stopped_streams["k"] = T + 86400;
  EXPECT_FALSE(start_stream(reg, "k", request_at(0), T));
  EXPECT_TRUE(snapshot_sessions(reg, T).empty());
}

TEST(SessionRegistryTest, StopsRacingWithRegistrationsLeaveNoLiveAnswer) {
  // However a stop interleaves with registrations of the same key, every
  // answer that registered after the stop is either refused or sees the stop.
  for (int round = 0; round < 200; ++round) {
    Sessions reg;
    // Registered before the thread starts, so the stop finds a session in either order of the
    // race.
    auto first = start_stream(reg, "k", request_at(0), T);
    std::optional<Started> racing;
    std::thread registrar([&] {
      if (auto r = start_stream(reg, "k", request_at(0), T)) racing.emplace(std::move(*r));
    });
    auto stopped = stop_stream(reg, "k", T + 86400);
    // The other thread writes racing, so it must be joined before racing is read.
    registrar.join();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(first->guard.stopped());
    // If the registration came first, it joined the session that the stop then marked. If the stop
    // came first, the registration was refused and racing is empty.
    if (racing) {
      EXPECT_TRUE(racing->guard.stopped());
    }
    EXPECT_TRUE(snapshot_sessions(reg, T).empty());
  }
}

}  // namespace
}  // namespace quillmar::sessions
