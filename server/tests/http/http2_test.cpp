// HTTP/2 connections, driven with the nghttp2 test client and curl: settings,
// concurrency, streamed bodies, resets, request bodies, and serve_http2 on a
// caller's stream with keep-alive pings.
#include "http/http2.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <functional>
#include <regex>

#include "engine_support.h"
#include "h2_test_support.h"
#include "http/asio_byte_stream.h"

namespace quillmar::http::test {
namespace {

// Plays the client against the HTTP/2 server and checks what comes back on the wire and what
// happens to handlers and body sources inside. Many tests use a default H2Client or curl; those
// that need their own options, port or final status start a DirectServer and wait on its outcome.
// The client's traffic moves while finish() or pump_until() runs, so a test queues requests first
// and then pumps. Handlers and sources report to g_events under a key from unique_key(), which
// keeps the counts of one test apart from those of others. A further request after a failure is
// the usual proof that the connection survived it.
const std::string H2 = "--http2-prior-knowledge";

TEST(Http2Test, SeveralRequestsOnOneConnection) {
  // One after another, each started when the one before has ended (curl
  // 7.88 can't reuse a prior-knowledge connection, so the test client does it).
  H2Client client;
  // Each answer adds one line with the client's address and port. A second connection would come
  // from another port, so three equal lines prove that one was used.
  std::string peers;
  for (int i = 0; i < 3; ++i) {
    int32_t id = client.request("GET", "/peer");
    ASSERT_TRUE(client.finish(id));
    EXPECT_EQ(client.stream(id).status(), 200);
    peers += client.stream(id).data;
  }
  auto first = peers.substr(0, peers.find('\n') + 1);
  EXPECT_EQ(first.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(peers, first + first + first);
}

TEST(Http2Test, RequestFieldsAndAnswerHead) {
  H2Client client;
  int32_t id = client.request("DELETE", "/echo?q=1", {{"x-thing", "Some Value"}});
  // Queued before the first request is finished, so both are open on the connection together.
  int32_t fixed = client.request("GET", "/fixed");
  ASSERT_TRUE(client.finish(id));
  ASSERT_TRUE(client.finish(fixed));
  const auto& echo = client.stream(id);
  // The expected text stops at the colon because the client's port differs from run to run.
  EXPECT_NE(echo.data.find("method=DELETE\ntarget=/echo?q=1\npath=/echo\nquery=q=1\nversion=HTTP/2.0\npeer=127.0.0.1:"),
            std::string::npos)
      << echo.data;
  EXPECT_NE(echo.data.find("h:x-thing=Some Value\n"), std::string::npos);
  const auto& answer = client.stream(fixed);
  EXPECT_EQ(answer.status(), 200);
  EXPECT_EQ(answer.data, "hello world");
  ASSERT_TRUE(answer.field("content-length"));
  EXPECT_EQ(*answer.field("content-length"), "11");
  ASSERT_TRUE(answer.field("date"));
  EXPECT_TRUE(std::regex_match(*answer.field("date"),
                               std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")));
  // Looked up in lower case, as HTTP/2 requires field names to be sent.
  EXPECT_TRUE(answer.field("x-mixed-case"));
}

TEST(Http2Test, Settings) {
  H2Client client;
  // A finished request ensures that the server's SETTINGS have arrived before they are read.
  int32_t id = client.request("GET", "/fixed");
  ASSERT_TRUE(client.finish(id));
  const auto& s = client.settings();
  EXPECT_EQ(s.at(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 200u);
  EXPECT_EQ(s.at(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 1048576u);
  EXPECT_EQ(s.at(NGHTTP2_SETTINGS_MAX_FRAME_SIZE), 16384u);
  EXPECT_EQ(s.at(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 16384u);
  // SETTINGS can't change the connection's window, which starts at 65535 in the protocol; the
  // server has to raise it by 983041 with a WINDOW_UPDATE on stream 0.
  EXPECT_EQ(client.connection_window(), 1048576);
}

TEST(Http2Test, Head) {
  const std::string key = unique_key();
  H2Client client;
  int32_t fixed = client.request("HEAD", "/fixed");
  int32_t streamed = client.request("HEAD", "/stream?length=1&key=" + key);
  ASSERT_TRUE(client.finish(fixed));
  ASSERT_TRUE(client.finish(streamed));
  EXPECT_EQ(*client.stream(fixed).field("content-length"), "11");
  EXPECT_EQ(client.stream(fixed).data, "");
  // The length the source declares is still sent, though no byte of the body is.
  EXPECT_EQ(*client.stream(streamed).field("content-length"), "15");
  EXPECT_EQ(client.stream(streamed).data, "");
  // A HEAD answer must drop its source without ever pulling from it: pulling would do work whose
  // result can't be sent.
  EXPECT_EQ(g_events.count(key + ":pulled"), 0);
  EXPECT_EQ(g_events.count(key + ":destroyed"), 1);
}

TEST(Http2Test, StreamedBodies) {
  const std::string key = unique_key();
  CurlRun run = curl({H2, url("/stream?n=40&size=10000&key=" + key)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.out.size(), 400000u);
  // Chunks count from 1 and chunk i repeats the letter 'a' + i % 26: the first is 'b', and the
  // 40th has 40 % 26 = 14, which is 'o'.
  EXPECT_EQ(run.out.substr(0, 3), "bbb");
  EXPECT_EQ(run.out.substr(run.out.size() - 3), "ooo");  // chunk 40
  // 40 pulls give a chunk each, and one more finds the end.
  EXPECT_EQ(g_events.count(key + ":pulled"), 41);
  // curl can exit before the server has let go of the source, so the event is waited for.
  EXPECT_TRUE(wait_until([&] { return g_events.count(key + ":destroyed") == 1; }));

  H2Client client;
  int32_t sized = client.request("GET", "/stream?n=2&size=3&length=1");
  int32_t empty = client.request("GET", "/stream?n=0");
  ASSERT_TRUE(client.finish(sized));
  ASSERT_TRUE(client.finish(empty));
  EXPECT_EQ(*client.stream(sized).field("content-length"), "6");
  EXPECT_EQ(client.stream(sized).data, "bbbccc");
  // A stream of no chunks is a proper empty body, which ends without an error.
  EXPECT_EQ(client.stream(empty).error_code, 0u);
  EXPECT_EQ(client.stream(empty).data, "");
}

TEST(Http2Test, FailedBodyResetsTheStreamOnly) {
  // In turn: a source that fails part of the way, one that gives 3 bytes where 10 were declared,
  // and one whose second chunk brings it to 6 bytes where 4 were declared.
  const char* queries[] = {"n=5&size=3&fail=2", "n=1&size=3&declare=10", "n=3&size=3&declare=4"};
  for (const char* query : queries) {
    const std::string key = unique_key();
    H2Client client;
    int32_t broken = client.request("GET", "/stream?" + std::string(query) + "&key=" + key);
    ASSERT_TRUE(client.finish(broken)) << query;
    // The head has already gone out by the time a body fails, so the status can't change any more;
    // the reset is what tells the client that the body is not whole.
    EXPECT_EQ(client.stream(broken).error_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR)) << query;
    EXPECT_EQ(g_events.count(key + ":destroyed"), 1) << query;
    int32_t after = client.request("GET", "/fixed");
    ASSERT_TRUE(client.finish(after)) << query;
    EXPECT_EQ(client.stream(after).data, "hello world") << query;
  }
  CurlRun run = curl({H2, url("/stream?n=5&size=3&fail=2")});
  EXPECT_EQ(run.exit_code, 92) << run.err;  // stream error in the HTTP/2 framing layer
}

TEST(Http2Test, FailingHandlerAnswers500OnItsStreamOnly) {
  H2Client client;
  int32_t failing = client.request("GET", "/throw");
  // Open at the same time as the failing request, so an error that spread over the connection
  // would show here.
  int32_t fine = client.request("GET", "/fixed");
  ASSERT_TRUE(client.finish(failing));
  ASSERT_TRUE(client.finish(fine));
  EXPECT_EQ(client.stream(failing).status(), 500);
  // The client gets this general text and nothing of what the handler threw.
  EXPECT_EQ(client.stream(failing).data, R"({"code":"internal","error":"something went wrong on the server"})");
  EXPECT_EQ(client.stream(fine).data, "hello world");
}

TEST(Http2Test, RequestsRunConcurrently) {
  // Each answer waits until both requests are in their handlers.
  const std::string key = unique_key();
  H2Client client;
  // Each handler waits for n=2 arrivals under the key. A server that ran one request after the
  // other would leave the first waiting for good, and finish() would fail.
  int32_t a = client.request("GET", "/rendezvous?n=2&key=" + key);
  int32_t b = client.request("GET", "/rendezvous?n=2&key=" + key);
  ASSERT_TRUE(client.finish(a));
  ASSERT_TRUE(client.finish(b));
  EXPECT_EQ(client.stream(a).data, "met");
  EXPECT_EQ(client.stream(b).data, "met");
}

TEST(Http2Test, ResetMidStreamDestroysTheSource) {
  const std::string key = unique_key();
  H2Client client;
  int32_t endless = client.request("GET", "/stream?n=-1&size=10000&key=" + key);
  // n=-1 never ends by itself. More than 30000 bytes means that at least four chunks of 10000 have
  // begun to arrive, so the reset falls in the middle of a running body.
  ASSERT_TRUE(client.pump_until([&] { return client.stream(endless).data.size() > 30000; }));
  client.reset(endless);
  ASSERT_TRUE(client.pump_until([&] { return g_events.count(key + ":destroyed") == 1; }));
  int32_t after = client.request("GET", "/fixed");
  ASSERT_TRUE(client.finish(after));
  EXPECT_EQ(client.stream(after).data, "hello world");
}

TEST(Http2Test, ResetWhileTheHandlerRunsDropsItsAnswer) {
  const std::string key = unique_key();
  H2Client client;
  int32_t slow = client.request("GET", "/sleep?ms=200&key=" + key);
  // The reset must come after the handler has started; sent earlier, it could end the stream
  // before there was any answer to drop.
  ASSERT_TRUE(client.pump_until([&] { return g_events.count(key + ":started") == 1; }));
  client.reset(slow);
  // The handler runs on to its end despite the reset, so its answer does get made and then has no
  // stream to go to.
  ASSERT_TRUE(client.pump_until([&] { return g_events.count(key + ":slept") == 1; }));
  int32_t after = client.request("GET", "/fixed");
  ASSERT_TRUE(client.finish(after));
  EXPECT_EQ(client.stream(after).data, "hello world");
  // Checked after another full exchange, by which time a stray head for the reset stream would
  // have arrived.
  EXPECT_EQ(client.stream(slow).statuses.size(), 0u);
}

TEST(Http2Test, ClientLeavingMidStreamDestroysTheSource) {
  const std::string key = unique_key();
  {
    // The client lives in this block so that its destruction, with no reset sent, is what ends the
    // connection.
    H2Client client;
    int32_t endless = client.request("GET", "/stream?n=-1&size=10000&key=" + key);
    ASSERT_TRUE(client.pump_until([&] { return client.stream(endless).data.size() > 30000; }));
  }
  EXPECT_TRUE(wait_until([&] { return g_events.count(key + ":destroyed") == 1; }));
}

TEST(Http2Test, RequestBodies) {
  H2Client client;
  int32_t small = client.request("POST", "/upload", {}, std::string("hello"));
  // 1500000 bytes are more than the 1048576 of the initial window, so this body gets through only
  // if the server opens the windows again as it reads.
  int32_t large = client.request("POST", "/upload?limit=2097152", {}, std::string(1500000, 'z'));
  int32_t over = client.request("POST", "/upload?limit=10", {}, std::string(5000, 'o'));
  // The declared 11 is one byte over the limit of 10, while the request above declares no length
  // and has to be caught by counting.
  int32_t declared_over = client.request("POST", "/upload?limit=10", {{"content-length", "11"}}, std::string(11, 'o'));
  // This handler never reads its body, which must not hold back the answer.
  int32_t unread = client.request("POST", "/fixed", {}, std::string(200000, 'u'));
  for (int32_t id : {small, large, over, declared_over, unread}) ASSERT_TRUE(client.finish(id)) << id;
  EXPECT_EQ(client.stream(small).data, "got:hello");
  // The 4 is the length of "got:", which the handler puts before the body.
  EXPECT_EQ(client.stream(large).data.size(), 4u + 1500000u);
  EXPECT_EQ(client.stream(over).status(), 413);
  EXPECT_EQ(client.stream(declared_over).status(), 413);
  EXPECT_EQ(client.stream(unread).data, "hello world");
  // The connection still takes bodies after the refused ones.
  int32_t after = client.request("POST", "/upload", {}, std::string(300000, 'a'));
  ASSERT_TRUE(client.finish(after));
  EXPECT_EQ(client.stream(after).data.size(), 4u + 300000u);

  CurlRun run = curl({H2, "--data-binary", std::string(100, 'x'), url("/upload?limit=10")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "too large");
}

TEST(Http2Test, HundredContinueOnlyWhenTheBodyIsRead) {
  H2Client client;
  // The final false leaves the request open with no body sent, as a client does that waits for the
  // 100.
  int32_t waiting = client.request("POST", "/upload", {{"expect", "100-continue"}}, std::string(), false);
  ASSERT_TRUE(client.pump_until([&] { return !client.stream(waiting).statuses.empty(); }));
  EXPECT_EQ(client.stream(waiting).statuses.front(), 100);
  client.send_body(waiting, "later", true);
  ASSERT_TRUE(client.finish(waiting));
  // The interim 100 comes once and ahead of the final status, on the same stream.
  EXPECT_EQ(client.stream(waiting).statuses, (std::vector<int>{100, 200}));
  EXPECT_EQ(client.stream(waiting).data, "got:later");

  int32_t ignored = client.request("POST", "/fixed", {{"expect", "100-continue"}}, std::string(), false);
  ASSERT_TRUE(client.finish(ignored));
  // This handler answers without reading, so no 100 may invite a body that nobody wants.
  EXPECT_EQ(client.stream(ignored).statuses, (std::vector<int>{200}));
}

TEST(Http2Test, OversizedHeaderListGets431) {
  H2Client client;
  // The value alone is longer than the 16384 bytes announced in SETTINGS_MAX_HEADER_LIST_SIZE.
  int32_t big = client.request("GET", "/fixed", {{"x-big", std::string(17000, 'a')}});
  ASSERT_TRUE(client.finish(big));
  EXPECT_EQ(client.stream(big).status(), 431);
  // A refused list must still be decoded, because the header table is shared by the whole
  // connection; this request would suffer if it had got out of step.
  int32_t after = client.request("GET", "/fixed");
  ASSERT_TRUE(client.finish(after));
  EXPECT_EQ(client.stream(after).data, "hello world");
}

TEST(Http2Test, HeaderListOverTheLimitIsRefusedBeforeItsBlockEnds) {
  RawClient raw;
  RawH2Reader reader(raw);
  raw.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(NGHTTP2_SETTINGS, 0, 0, ""));
  // 600 empty fields count 33 bytes each against the 16 KiB limit but take
  // 4 bytes each to send: the list passes its limit within the first frame,
  // whose block stays open (no END_HEADERS).
  std::string block = request_block("/fixed");
  // The added fields alone pass the limit at the 497th: 497 * 33 = 16401, over 16384.
  for (int i = 0; i < 600; ++i) block += literal_field(0, "a", "");
  raw.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, block));

  RawH2Reader::Frame answer;
  // Window updates for the stream may come at any time and are no answer, so they are skipped.
  ASSERT_TRUE(reader.until([](const auto& f) { return f.stream == 1 && f.type != NGHTTP2_WINDOW_UPDATE; }, answer));
  ASSERT_EQ(answer.type, NGHTTP2_HEADERS);
  // END_STREAM on the head means that the refusal comes without a body.
  EXPECT_TRUE(answer.flags & NGHTTP2_FLAG_END_STREAM);
  ASSERT_FALSE(answer.fields.empty());
  EXPECT_EQ(answer.fields[0], (std::pair<std::string, std::string>{":status", "431"}));

  // The block ends later; the connection goes on serving.
  raw.send(frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 1, literal_field(0, "a", "")));
  // Stream 3 can open only now: the protocol allows no other frame between a HEADERS frame and the
  // CONTINUATION that ends its block.
  raw.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 3, request_block("/fixed")));
  ASSERT_TRUE(reader.until([](const auto& f) { return f.stream == 3 && f.type == NGHTTP2_HEADERS; }, answer));
  ASSERT_FALSE(answer.fields.empty());
  EXPECT_EQ(answer.fields[0].second, "200");
  ASSERT_TRUE(reader.until([](const auto& f) { return f.stream == 3 && f.type == NGHTTP2_DATA; }, answer));
  EXPECT_EQ(answer.payload, "hello world");
}

TEST(Http2Test, DirectServingEndsInOrder) {
  DirectServer server(std::chrono::milliseconds(0));
  {
    H2Client client(server.port());
    int32_t id = client.request("GET", "/echo");
    ASSERT_TRUE(client.finish(id));
    EXPECT_NE(client.stream(id).data.find("peer=<none>\n"), std::string::npos);
  }
  // The client went away at the end of the block above; with no request open, that must count as
  // an orderly end. The bounded wait turns a hang into a failure.
  ASSERT_EQ(server.outcome().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status outcome = server.outcome().get();
  EXPECT_TRUE(outcome.ok()) << outcome.error().to_string();
}

TEST(Http2Test, AnswersArriveWholeWhenTheTransportTakesOnlyPartOfAWrite) {
  // Every batch is cut inside a frame, at a different place each time; what
  // the transport left goes later, in order, for answers written with the
  // read that asked for them and for streamed ones alike.
  for (size_t most : {1, 7, 100}) {
    // A frame header has 9 bytes, so limits of 1 and 7 cut even the header, while 100 takes small
    // frames whole and cuts larger ones.
    SCOPED_TRACE(most);
    DirectServer server(Http2Options(), most);
    H2Client client(server.port());
    const int32_t fixed = client.request("GET", "/fixed");
    const int32_t echo = client.request("GET", "/echo?q=short");
    const int32_t streamed = client.request("GET", "/stream?n=30&size=5000");
    ASSERT_TRUE(client.finish(fixed));
    ASSERT_TRUE(client.finish(echo));
    ASSERT_TRUE(client.finish(streamed));
    EXPECT_EQ(client.stream(fixed).data, "hello world");
    EXPECT_NE(client.stream(echo).data.find("target=/echo?q=short\n"), std::string::npos);
    std::string chunks;
    // The body as the source makes it, chunk by chunk. Comparing all 150000 bytes shows any piece
    // lost, repeated or out of order, which a check of the length could miss.
    for (int i = 1; i <= 30; ++i) chunks += std::string(5000, static_cast<char>('a' + i % 26));
    EXPECT_EQ(client.stream(streamed).data, chunks);
    const int32_t again = client.request("GET", "/fixed");
    ASSERT_TRUE(client.finish(again));
    EXPECT_EQ(client.stream(again).data, "hello world");
  }
}

TEST(Http2Test, BodyStillComingAfterAnEarlyAnswerIsTakenInUpToItsBound) {
  // The answer ends first; what the client sends after it is dropped
  // without a reset (a reset under a body still being sent makes some
  // clients lose the answer), up to 1 MiB more.
  struct Case {
    const char* name;
    std::string target;
    size_t before;  // body bytes sent with the request
    size_t after;   // body bytes sent once the answer is in
    int status;
    bool reset;  // the server gives up on the body before its end
  };
  const std::vector<Case> cases{
      {"not read, then the rest", "/fixed", 0, 900 * 1024, 200, false},
      {"refused, then the rest", "/upload?limit=10", 800 * 1024, 100 * 1024, 413, false},
      {"more than the bound", "/fixed", 0, 3 * 1024 * 1024, 200, true},
  };
  Http2Options options;
  // Bounds a stream that makes no progress, while leaving ample time for the bodies sent here.
  options.progress_timeout = std::chrono::seconds(10);
  DirectServer server(options);
  H2Client client(server.port());
  // The cases share one connection on purpose: window lost to a dropped body in one would carry
  // over to the next and to the upload at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is left open, so the answer has to come while the server still expects more of it.
    int32_t id = client.request("POST", c.target, {}, std::string(c.before, 'b'), false);
    // An empty pending shows that the first part has wholly left the client, so what is sent later
    // is counted apart from it.
    ASSERT_TRUE(
        client.pump_until([&] { return client.stream(id).status() != 0 && client.stream(id).pending.empty(); }));
    ASSERT_TRUE(client.pump_until([&] { return !client.stream(id).data.empty(); }));
    EXPECT_EQ(client.stream(id).status(), c.status);
    client.send_body(id, std::string(c.after, 'a'), true);
    ASSERT_TRUE(client.finish(id));
    // Holds for the reset case as well: the server gives up with the code for no error, since the
    // answer itself was complete.
    EXPECT_EQ(client.stream(id).error_code, 0u);
    // Bytes still pending at the close were never taken. Of 3 MiB the server takes in about 1 MiB
    // beyond the answer, so some remain; 900 KiB goes through whole.
    EXPECT_EQ(!client.stream(id).pending.empty(), c.reset);
  }
  // The connection's window is whole again.
  int32_t next = client.request("POST", "/upload", {}, std::string(1500000, 'n'));
  ASSERT_TRUE(client.finish(next));
  EXPECT_EQ(client.stream(next).data.size(), 4u + 1500000u);
}

TEST(Http2Test, UnansweredKeepAlivePingEndsTheConnection) {
  DirectServer server(std::chrono::milliseconds(100));
  H2Client answering(server.port(), true);
  // A peer that answers its pings stays connected past several intervals.
  answering.pump_until([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_GE(answering.pings_received(), 2);
  EXPECT_FALSE(answering.connection_closed());
  // A wait of zero only looks: a timeout means that the server is still serving.
  EXPECT_EQ(server.outcome().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  DirectServer silent_server(std::chrono::milliseconds(100));
  // The false makes a client that leaves pings unanswered; flush() sends its opening bytes so that
  // serving gets under way.
  H2Client silent(silent_server.port(), false);
  silent.flush();
  ASSERT_EQ(silent_server.outcome().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status outcome = silent_server.outcome().get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(), "keep-alive ping timed out");
}

TEST(Http2Test, IdleConnectionsAndStalledAnswersEnd) {
  Http2Options idle;
  idle.idle_timeout = std::chrono::seconds(1);
  DirectServer idle_server(idle);
  H2Client quiet(idle_server.port());
  quiet.flush();
  // No stream and nothing received: GOAWAY, then the connection closes.
  ASSERT_TRUE(quiet.pump_until([&] { return quiet.connection_closed(); }));
  EXPECT_TRUE(quiet.goaway_received());
  ASSERT_EQ(idle_server.outcome().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Reaching the idle limit is a normal end and gives an ok status, unlike the ping timeout.
  EXPECT_TRUE(idle_server.outcome().get().ok());

  Http2Options progress;
  progress.progress_timeout = std::chrono::seconds(1);
  DirectServer progress_server(progress);
  // A client whose windows never open takes no byte of any answer.
  H2Client stalled(progress_server.port());
  // Flow control covers DATA but not HEADERS, so with a window of 0 the status arrives and the
  // body can't.
  stalled.set_initial_window(0);
  int32_t id = stalled.request("GET", "/fixed");
  ASSERT_TRUE(stalled.finish(id));
  EXPECT_EQ(stalled.stream(id).status(), 200);
  EXPECT_EQ(stalled.stream(id).data, "");
  EXPECT_EQ(stalled.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_CANCEL));
  // Only that stream ended: an answer without a body still comes.
  int32_t head = stalled.request("HEAD", "/fixed");
  ASSERT_TRUE(stalled.finish(head));
  EXPECT_EQ(stalled.stream(head).status(), 200);
  EXPECT_EQ(stalled.stream(head).error_code, 0u);
}

TEST(Http2Test, FramesThatServeNoStreamDontHoldOffTheIdleLimit) {
  // A client that keeps talking, but opens no stream (or none after its
  // first answer), is ended at the idle limit as a silent one is.
  struct Case {
    const char* name;
    bool request_first;
    std::function<void(H2Client&)> chatter;
  };
  const std::vector<Case> cases{
      {"pings", false, [](H2Client& c) { c.ping(); }},
      {"settings", false, [](H2Client& c) { c.send_settings(); }},
      {"window updates", false, [](H2Client& c) { c.open_connection_window(1); }},
      {"priorities", false, [](H2Client& c) { c.prioritize(101); }},
      {"priorities after an answer", true, [](H2Client& c) { c.prioritize(101); }},
      {"pings after an answer", true, [](H2Client& c) { c.ping(); }},
  };
  Http2Options idle;
  // Far below the 8 s after which the loop gives up, so a limit that each frame pushed back shows
  // as a connection still open.
  idle.idle_timeout = std::chrono::seconds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectServer server(idle);
    H2Client client(server.port());
    if (c.request_first) {
      int32_t id = client.request("GET", "/fixed");
      ASSERT_TRUE(client.finish(id));
      EXPECT_EQ(client.stream(id).status(), 200);
    }
    // Every 200 ms, well inside the limit; the limit's ticker may add 1 s.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!client.connection_closed() && std::chrono::steady_clock::now() < give_up) {
      c.chatter(client);
      // Sends the frame just queued and also paces the loop, returning early once the connection
      // closes.
      client.pump_until([&] { return client.connection_closed(); }, std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(client.connection_closed());
    EXPECT_TRUE(client.goaway_received());
    ASSERT_EQ(server.outcome().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(server.outcome().get().ok());
  }
}

TEST(Http2Test, QuietSessionCarriesOnWithWhatComesNext) {
  // Whatever comes after an answer (the client's next requests, the idle
  // limit's GOAWAY, a keep-alive ping) finds the session as it was.
  struct Case {
    const char* name;
    Http2Options options;
    std::function<void(H2Client&)> then;
  };
  // Used as a case of its own and again after a ping. An ASSERT that fails in here leaves the
  // lambda, not the test, so the code after the call still runs.
  auto requests = [](H2Client& client) {
    // The same field as before, now sent as an index into the
    // header table the server kept.
    int32_t echo = client.request("GET", "/echo", {{"x-thing", "kept across"}});
    int32_t fixed = client.request("GET", "/fixed");
    ASSERT_TRUE(client.finish(echo));
    ASSERT_TRUE(client.finish(fixed));
    EXPECT_NE(client.stream(echo).data.find("h:x-thing=kept across\n"), std::string::npos);
    EXPECT_EQ(client.stream(fixed).data, "hello world");
  };
  Http2Options plain;
  Http2Options idle;
  // Long enough for the session to go quiet after the first answer before the limit or, in the
  // next case, the 4 s ping wakes it.
  idle.idle_timeout = std::chrono::seconds(5);
  Http2Options pinging;
  pinging.ping_interval = std::chrono::milliseconds(4000);
  pinging.ping_timeout = std::chrono::milliseconds(10000);
  const std::vector<Case> cases{
      {"requests", plain, requests},
      {"the idle limit", idle,
       [](H2Client& client) {
         ASSERT_TRUE(client.pump_until([&] { return client.connection_closed(); }));
         EXPECT_TRUE(client.goaway_received());
       }},
      {"a keep-alive ping", pinging,
       [&](H2Client& client) {
         // The ping has to arrive before the new requests go out, so that it is the first thing to
         // use the quiet session.
         ASSERT_TRUE(client.pump_until([&] { return client.pings_received() > 0; }));
         requests(client);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectServer server(c.options);
    {
      // The client must be gone before the outcome is awaited: apart from the idle case, its
      // leaving is what ends the connection.
      H2Client client(server.port());
      int32_t first = client.request("GET", "/echo", {{"x-thing", "kept across"}});
      ASSERT_TRUE(client.finish(first));
      c.then(client);
    }
    ASSERT_EQ(server.outcome().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Status outcome = server.outcome().get();
    EXPECT_TRUE(outcome.ok()) << outcome.error().to_string();
  }
}

TEST(Http2Test, ClientThatTakesNothingHoldsEveryStreamOnlyUntilTheProgressLimit) {
  Http2Options progress;
  progress.progress_timeout = std::chrono::seconds(1);
  DirectServer server(progress);
  H2Client stalled(server.port());
  stalled.set_initial_window(0);
  std::vector<int32_t> ids;
  // One below the 200 concurrent streams the server allows, so they can all be open at once.
  for (int i = 0; i < 199; ++i) ids.push_back(stalled.request("GET", "/static"));
  ASSERT_TRUE(stalled.pump_until(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return stalled.stream(id).closed; }); }));
  for (int32_t id : ids) {
    // Every stream got its head and was then cancelled without a byte of body, so no stalled
    // stream outlives the limit because of its many neighbours.
    EXPECT_EQ(stalled.stream(id).status(), 200) << id;
    EXPECT_EQ(stalled.stream(id).data, "") << id;
    EXPECT_EQ(stalled.stream(id).error_code, static_cast<uint32_t>(NGHTTP2_CANCEL)) << id;
  }
  int32_t head = stalled.request("HEAD", "/static");
  ASSERT_TRUE(stalled.finish(head));
  EXPECT_EQ(stalled.stream(head).status(), 200);
  // The length of the full 256 KiB body, given though HEAD sends none of it; the connection is
  // still good after 199 cancelled streams.
  EXPECT_EQ(*stalled.stream(head).field("content-length"), "262144");
}

// Looks at the flag every 5 ms. The flag is reached through a pointer and must outlive the
// coroutine.
Task<void> until_set(const std::atomic<bool>* flag) {
  while (!flag->load()) co_await sleep_for(std::chrono::milliseconds(5));
}

// What the relay's switch-off does: the task awaiting serve_http2 loses a race
// and is cancelled; the connection closes and open streams end with it.
Task<int> serve_until(boost::asio::ip::tcp::acceptor* acceptor, const std::atomic<bool>* stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto socket = co_await acceptor->async_accept(boost::asio::use_awaitable);
  auto stream = std::make_shared<AsioByteStream<boost::asio::ip::tcp::socket>>(std::move(socket));
  Handler handler = &test_handler;
  std::optional<SocketAddress> no_peer;
  Http2Options options;
  // The || operator cancels the side that loses and waits for it to finish. The variant's index
  // tells who won: 0 if serving ended by itself, 1 if the flag was set first.
  auto winner = co_await (serve_http2(stream, std::string(), std::move(handler), no_peer, options) || until_set(stop));
  co_return static_cast<int>(winner.index());
}

TEST(Http2Test, CancellingTheServingTaskEndsTheConnection) {
  namespace asio = boost::asio;
  // Port 0 lets the system pick a free port, which the client below reads back from the acceptor.
  asio::ip::tcp::acceptor acceptor(runtime::executor(), {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<bool> stop{false};
  auto winner = asio::co_spawn(runtime::executor(), serve_until(&acceptor, &stop), asio::use_future);
  const std::string key = unique_key();
  H2Client client(acceptor.local_endpoint().port());
  int32_t endless = client.request("GET", "/stream?n=-1&size=10000&key=" + key);
  // Cancelling in the middle of an endless body shows that open streams don't keep the serving
  // task alive.
  ASSERT_TRUE(client.pump_until([&] { return client.stream(endless).data.size() > 30000; }));
  stop = true;
  ASSERT_EQ(winner.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // 1 is the flag's side of the race, so serving was cancelled and didn't end by itself.
  EXPECT_EQ(winner.get(), 1);
  client.pump_until([] { return false; }, std::chrono::seconds(10));
  EXPECT_TRUE(client.connection_closed());
  // The cancelled connection must also let go of the source of its open stream, or that source
  // would live on with nobody to read it.
  EXPECT_TRUE(wait_until([&] { return g_events.count(key + ":destroyed") == 1; }));
}

}  // namespace
}  // namespace quillmar::http::test
