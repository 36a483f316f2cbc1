// HTTP/1.1 connections, driven with curl and with raw bytes: keep-alive,
// answer heads, streamed and refused bodies, request bodies read on demand.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "engine_support.h"

namespace quillmar::http::test {
namespace {

// Sends HTTP/1.1 and HTTP/1.0 requests to the test server and checks the bytes that come back,
// through curl or a raw socket. Raw tests mostly pipeline: they write several requests at once and
// take the answers off the front of the client's data one by one with next_answer, so a stray or
// lost body byte spoils the answer after it. Where the server has to close, they read to the end
// of the connection and look at what is left. Streamed bodies count their pulls and destruction in
// g_events, which the whole file shares, under a key from unique_key that keeps one test's counts
// apart from another's.
bool is_lower(const std::string& s) {
  for (char c : s) {
    // Capitals alone fail the check, so digits and hyphens in a field name pass, and so does an
    // empty name.
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

TEST(Http1Test, KeepAliveServesSeveralRequestsOnOneConnection) {
  CurlRun run = curl({url("/peer"), url("/peer"), url("/peer")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The first line with its line end. Without a newline, find gives npos, npos + 1 wraps to 0 and
  // `first` is empty, so the comparison below fails for whatever was printed. Three equal lines
  // mean the three requests came from the same peer.
  auto first = run.out.substr(0, run.out.find('\n') + 1);
  EXPECT_EQ(run.out, first + first + first);

  // Pipelined: both requests in one write, answered in order.
  RawClient client;
  client.send("GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  // Initializers in one declaration run from left to right, so `a` is the first answer on the wire
  // and `b` the second.
  auto a = next_answer(client), b = next_answer(client);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->body.find("query=n=1\n"), std::string::npos);
  EXPECT_NE(b->body.find("query=n=2\n"), std::string::npos);
}

TEST(Http1Test, RequestFields) {
  CurlRun run = curl({"-X", "PATCH", "-H", "X-Custom-Thing: Some Value", url("/echo?a=1&b=2")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("method=PATCH\n"), std::string::npos) << run.out;
  // Matched as one string, so the three lines must stand together in this order: the target keeps
  // its query, the path drops it, and the query comes without the question mark.
  EXPECT_NE(run.out.find("target=/echo?a=1&b=2\npath=/echo\nquery=a=1&b=2\n"), std::string::npos) << run.out;
  // The handler sees the field's name in lower case and its value with the case the client sent.
  EXPECT_NE(run.out.find("h:x-custom-thing=Some Value\n"), std::string::npos) << run.out;
  // The match stops at the colon because the client's port differs from run to run.
  EXPECT_NE(run.out.find("peer=127.0.0.1:"), std::string::npos) << run.out;
}

// The connection keeps a request's target and fields in memory of its own
// that starts over with each request; a request too big for it spills to the
// heap. Big and small requests in turn on one connection each see exactly
// their own fields.
TEST(Http1Test, RequestFieldsStayWholeFromRequestToRequest) {
  // Builds a request with `n` fields and the lines /echo must answer with: the target line first,
  // then one line a field. For n = 3 and 'e' the target is "/echo?" and 30 letters, and the values
  // are 40, 41 and 42 letters long, each followed by its index.
  auto request_with = [](int n, char fill) {
    std::string target = "/echo?" + std::string(static_cast<size_t>(n) * 10, fill);
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
    std::string expected = "target=" + target + "\n";
    for (int i = 0; i < n; ++i) {
      const std::string name = "X-Field-" + std::to_string(i);
      // Each value has its own length and ends in its index, and each request has its own letter,
      // so bytes that were cut, swapped or left over from an earlier request show up as a
      // mismatch.
      const std::string value = std::string(static_cast<size_t>(40 + i), fill) + std::to_string(i);
      text += name + ": " + value + "\r\n";
      expected += "h:x-field-" + std::to_string(i) + "=" + value + "\n";
    }
    return std::pair{text + "\r\n", expected};
  };
  RawClient client;
  // Small requests follow big ones, so stale memory would be seen. The biggest, n = 90, has 91
  // fields with Host and just under 10,000 bytes of header, which stays below the limits of 100
  // fields and 16 KiB that RefusedRequests tests.
  for (const auto& [n, fill] : std::vector<std::pair<int, char>>{{60, 'a'}, {1, 'b'}, {0, 'c'}, {90, 'd'}, {3, 'e'}}) {
    const auto [text, expected] = request_with(n, fill);
    client.send(text);
    auto answer = next_answer(client);
    ASSERT_TRUE(answer) << n;
    const std::string& body = answer->body;
    EXPECT_NE(body.find(expected.substr(0, expected.find('\n') + 1)), std::string::npos) << n;
    // The fields must follow Host in one unbroken run and in the order sent. For n = 0 the substr
    // starts at the very end of `expected`, which is allowed and gives an empty string, leaving
    // just the Host line to find.
    EXPECT_NE(body.find("h:host=x\n" + expected.substr(expected.find('\n') + 1)), std::string::npos) << n << body;
  }
}

TEST(Http1Test, AnswerHeadIsLowerCaseWithDateAndLength) {
  RawClient client;
  client.send("GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = next_answer(client);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status_line, "HTTP/1.1 200 OK");
  for (const auto& [name, value] : answer->fields) EXPECT_TRUE(is_lower(name)) << name;
  ASSERT_TRUE(answer->field("date"));
  // regex_match has to cover the whole value, so extra text before or after the date fails too.
  EXPECT_TRUE(std::regex_match(*answer->field("date"),
                               std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")));
  ASSERT_TRUE(answer->field("content-length"));
  EXPECT_EQ(*answer->field("content-length"), "11");
  ASSERT_TRUE(answer->field("x-mixed-case"));
  EXPECT_EQ(answer->body, "hello world");
}

// An answer larger than the socket takes at once goes out in several sends,
// each starting where the last one stopped; the connection then serves the
// next request. The client's small receive buffer keeps what the kernel
// takes in one send below the answer's size (at most 4 MiB of send buffer
// on Linux, plus what the receiver holds). The read may take a while on a
// sanitizer build of a busy machine.
TEST(Http1Test, AnswerLargerThanTheSendBufferArrivesWhole) {
  constexpr long BYTES = 6L * 1024 * 1024;
  std::string expected;
  expected.reserve(BYTES);
  // Has to give the same letters as /text. Steps of 7 visit all 26 letters before one repeats, and
  // i / 26 moves each row on by one: i = 0 gives 'a', i = 1 'h', i = 26 'b'. The pattern repeats
  // after 676 bytes, so a send resumed at a wrong offset shows unless it is off by a multiple of
  // that.
  for (long i = 0; i < BYTES; ++i) expected += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  RawClient client;
  const int receive_buffer = 64 * 1024;
  ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
  // The second request waits behind the large answer, and its own answer can be parsed only if the
  // large one ended exactly at its length.
  client.send("GET /text?bytes=" + std::to_string(BYTES) +
              " HTTP/1.1\r\nHost: x\r\n\r\nGET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
  auto large = next_answer(client, false, std::chrono::seconds(60));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->body.size(), expected.size());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 6 MiB.
  EXPECT_TRUE(large->body == expected);
  auto next = next_answer(client);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello world");
}

TEST(Http1Test, HeadSendsTheGetHeadAndNoBody) {
  const std::string key = unique_key();
  RawClient client;
  // The streamed HEAD answer must not be pulled; the GET after it on the same
  // connection shows that no body bytes were left in between.
  client.send("HEAD /fixed HTTP/1.1\r\nHost: x\r\n\r\nHEAD /stream?length=1&key=" + key +
              " HTTP/1.1\r\nHost: x\r\n\r\nGET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
  // The flag says that this answers a HEAD, so the answer ends with its head. Otherwise the 11
  // bytes announced would be awaited, and taken from the next answer.
  auto head = next_answer(client, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head->field("content-length"), "11");
  auto streamed = next_answer(client, true);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed->field("content-length"), "15");
  EXPECT_FALSE(streamed->field("transfer-encoding"));
  auto get = next_answer(client);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "hello world");
  // The source was made for its length and released without being asked for a chunk. No wait is
  // needed for either count, because the GET's answer comes after the streamed one on this
  // connection.
  EXPECT_EQ(g_events.count(key + ":pulled"), 0);
  EXPECT_EQ(g_events.count(key + ":destroyed"), 1);
}

TEST(Http1Test, BodilessStatuses) {
  RawClient client;
  client.send("GET /status?code=204 HTTP/1.1\r\nHost: x\r\n\r\nGET /status?code=304&length=9 HTTP/1.1\r\nHost: "
              "x\r\n\r\nGET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
  auto no_content = next_answer(client);
  ASSERT_TRUE(no_content);
  EXPECT_EQ(no_content->status, 204);
  EXPECT_FALSE(no_content->field("content-length"));
  auto not_modified = next_answer(client);
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->status, 304);
  // The length tells of a body that a 304 does not send. If those nine bytes did follow, the next
  // answer would not parse as it must.
  EXPECT_EQ(*not_modified->field("content-length"), "9");
  auto next = next_answer(client);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello world");
}

TEST(Http1Test, StreamedBodies) {
  const std::string chunked_key = unique_key(), sized_key = unique_key();
  RawClient client;
  // The source gives `n` chunks of `size` equal letters, starting at 'b'. Three chunks of four go
  // out chunked as no length is declared; two of three with `length=1` are announced as 6 bytes
  // and sent plain.
  client.send("GET /stream?n=3&size=4&key=" + chunked_key + " HTTP/1.1\r\nHost: x\r\n\r\n" +
              "GET /stream?n=2&size=3&length=1&key=" + sized_key + " HTTP/1.1\r\nHost: x\r\n\r\n");
  auto chunked = next_answer(client);
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->chunked);
  EXPECT_FALSE(chunked->field("content-length"));
  EXPECT_EQ(chunked->body, "bbbbccccdddd");
  auto sized = next_answer(client);
  ASSERT_TRUE(sized);
  EXPECT_FALSE(sized->chunked);
  EXPECT_EQ(*sized->field("content-length"), "6");
  EXPECT_EQ(sized->body, "bbbccc");
  // Four pulls for three chunks and the end, one at a time.
  EXPECT_EQ(g_events.count(chunked_key + ":pulled"), 4);
  // The client can hold the last byte before the server has let go of the source, and no later
  // answer on this connection shows that it has, hence the wait.
  EXPECT_TRUE(wait_until([&] { return g_events.count(sized_key + ":destroyed") == 1; }));

  // HTTP/1.0 can't read chunks: the end of the connection ends the body.
  RawClient old;
  old.send("GET /stream?n=2&size=2&key=" + unique_key() + " HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.read_to_eof());
  // The last argument lets the body run to the end of the data, since neither a length nor chunks
  // mark its end.
  auto answer = parse_answer(old.data(), false, true);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->field("transfer-encoding"));
  EXPECT_EQ(*answer->field("connection"), "close");
  EXPECT_EQ(answer->body, "bbcc");
}

TEST(Http1Test, FailedBodyClosesTheConnection) {
  struct Case {
    const char* what;
    std::string query;
  };
  // By the time each source goes wrong a good status may already be on its way, so an early end of
  // the connection is what tells the client. In the last case the source has 9 bytes for a
  // declared 4; the answer has to look unfinished, so the server may not send a full 4 of them.
  const Case cases[] = {
      {"the source fails", "n=5&size=3&fail=2"},
      {"the source ends short of its length", "n=1&size=3&declare=10"},
      {"the source runs past its length", "n=3&size=3&declare=4"},
  };
  for (const auto& c : cases) {
    const std::string key = unique_key();
    RawClient client;
    client.send("GET /stream?" + c.query + "&key=" + key + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client.read_to_eof()) << c.what;
    EXPECT_FALSE(parse_answer(client.data(), false, false)) << c.what << ": the answer must look unfinished";
    // Checked without a wait: the source must be gone before the client can see the connection
    // end.
    EXPECT_EQ(g_events.count(key + ":destroyed"), 1) << c.what;
  }
  CurlRun run = curl({url("/stream?n=5&size=3&fail=2")});
  EXPECT_EQ(run.exit_code, 18) << run.err;  // partial file
}

TEST(Http1Test, ClientLeavingMidStreamDestroysTheSource) {
  const std::string key = unique_key();
  {
    RawClient client;
    // With n = -1 the stream has no end of its own, so the client's leaving is what stops it.
    client.send("GET /stream?n=-1&size=65536&key=" + key + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // Three chunks make 196,608 bytes, so past 200,000 the server is in the middle of the stream,
    // beyond its third chunk.
    ASSERT_TRUE(client.read_until([](const std::string& d) { return d.size() > 200000; }));
  }
  EXPECT_TRUE(wait_until([&] { return g_events.count(key + ":destroyed") == 1; }));
}

TEST(Http1Test, BodyIsReadOnlyWhenAsked) {
  RawClient client;
  // /fixed never reads its body: the body is skipped and the next request served.
  client.send("POST /fixed HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
              "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n"
              "POST /fixed HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n"
              "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  auto skipped = next_answer(client);
  auto uploaded = next_answer(client);
  auto skipped_chunked = next_answer(client);
  auto last = next_answer(client);
  ASSERT_TRUE(skipped && uploaded && skipped_chunked && last);
  EXPECT_EQ(skipped->body, "hello world");
  EXPECT_EQ(uploaded->body, "got:xyz");
  EXPECT_EQ(skipped_chunked->body, "hello world");
  EXPECT_NE(last->body.find("method=GET"), std::string::npos);
}

TEST(Http1Test, BodyOverTheLimit) {
  struct Case {
    const char* what;
    std::string request;
  };
  // The first body is over the limit by its declared length, 10 against 4. The chunked one
  // declares nothing and passes the limit with its second chunk, 3 + 3 = 6.
  const Case cases[] = {
      {"declared length", "POST /upload?limit=4 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789"},
      {"chunked", "POST /upload?limit=4 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client;
    client.send(c.request + "GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = next_answer(client);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, 413) << c.what;
    EXPECT_EQ(*answer->field("connection"), "close") << c.what;
    // The rest of the body is unread, so nothing after it is served.
    EXPECT_TRUE(client.read_to_eof()) << c.what;
    // next_answer has already taken the 413 out of the data, so an empty rest means the GET sent
    // behind the body got no answer.
    EXPECT_EQ(client.data(), "") << c.what;
  }
  CurlRun run = curl({"--data-binary", std::string(100, 'x'), url("/upload?limit=10")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "too large");
  // Exactly ten bytes against a limit of ten still pass; the limit itself is allowed.
  CurlRun fits = curl({"--data-binary", std::string(10, 'x'), url("/upload?limit=10")});
  EXPECT_EQ(fits.out, "got:xxxxxxxxxx");
}

TEST(Http1Test, HundredContinueOnlyWhenTheBodyIsRead) {
  RawClient reader;
  reader.send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(reader.read_until([](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; }));
  // The whole of the data is compared, so the interim answer must come alone, with no final answer
  // before the body has been sent.
  EXPECT_EQ(reader.data(), "HTTP/1.1 100 Continue\r\n\r\n");
  // Without this the 100 would still be at the front of the data and be parsed as the answer to
  // the upload.
  reader.data().clear();
  reader.send("hello");
  auto answer = next_answer(reader);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "got:hello");

  // A handler that never reads gets no 100; the client may still send its
  // body, so the connection can't carry another request.
  RawClient ignorer;
  ignorer.send("POST /fixed HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto direct = next_answer(ignorer);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 200);
  EXPECT_EQ(*direct->field("connection"), "close");
  EXPECT_TRUE(ignorer.read_to_eof());

  // curl sends its body after about a second even without a 100, so this run shows that the body
  // arrives whole, while the raw sockets above show when the 100 is sent.
  CurlRun run = curl({"-H", "Expect: 100-continue", "--data-binary", std::string(2000, 'y'), url("/upload")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "got:" + std::string(2000, 'y'));
}

TEST(Http1Test, RefusedRequests) {
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // 101 fields, one over the limit. None of them is Host, yet 431 is expected rather than 400, so
  // the field count has to be judged before the missing Host.
  std::string many_fields = "GET /fixed HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many_fields += "x-f" + std::to_string(i) + ": v\r\n";
  many_fields += "\r\n";
  const Case cases[] = {
      {"malformed request line", "GET\r\n\r\n", 400},
      {"malformed field", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"length and chunking together", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"header block over 16 KiB", "GET / HTTP/1.1\r\nx-big: " + std::string(17000, 'a') + "\r\n\r\n", 431},
      {"more than 100 fields", many_fields, 431},
      {"unknown version", "GET / HTTP/2.5\r\n\r\n", 505},
      {"newer minor version", "GET / HTTP/1.2\r\n\r\n", 505},
      // The body's end would be unknown, so what follows must not be taken
      // as the next request.
      {"chunked not the last coding", "POST /fixed HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       400},
      {"a coding that is not chunked", "POST /fixed HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"identity coding",
       "POST /fixed HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nGET /fixed HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"no host on 1.1", "GET /fixed HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /fixed HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"two hosts on 1.0", "GET /fixed HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"bare LF line ends", "GET /fixed HTTP/1.1\nHost: x\n\n", 400},
      {"a space in the target", "GET /fi xed HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawClient client;
    client.send(c.request);
    // The client keeps its own side open, so the end of the connection can only be the server's
    // doing.
    ASSERT_TRUE(client.read_to_eof()) << c.what;
    auto answer = parse_answer(client.data(), false, true);
    ASSERT_TRUE(answer) << c.what << ": " << client.data();
    EXPECT_EQ(answer->status, c.status) << c.what;
    EXPECT_EQ(*answer->field("connection"), "close") << c.what;
    EXPECT_TRUE(answer->field("date")) << c.what;
  }
}

// A header that arrives in several reads is put together; one cut off by the
// client's end gets no answer, only the end of the connection.
TEST(Http1Test, HeaderInPiecesAndHeaderCutShort) {
  {
    RawClient client;
    const std::string request = "GET /echo?n=1 HTTP/1.1\r\nHost: x\r\nX-Custom-Thing: Some Value\r\n\r\n";
    // The request is 63 bytes long and goes out as nine pieces of seven, cutting through the
    // request line, names and values. The short sleep gives the server time to read a piece before
    // the next arrives.
    for (size_t at = 0; at < request.size(); at += 7) {
      client.send(std::string_view(request).substr(at, 7));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto answer = next_answer(client);
    ASSERT_TRUE(answer) << client.data();
    EXPECT_NE(answer->body.find("query=n=1\n"), std::string::npos) << answer->body;
    EXPECT_NE(answer->body.find("h:x-custom-thing=Some Value\n"), std::string::npos) << answer->body;
  }
  {
    RawClient client;
    client.send("GET /fixed HTTP/1.1\r\nHost: x\r\nX-Half");
    ::shutdown(client.fd(), SHUT_WR);
    // Only the sending side was shut down, so the client could still receive an answer if the
    // server sent one.
    EXPECT_TRUE(client.read_to_eof());
    EXPECT_EQ(client.data(), "");
  }
}

TEST(Http1Test, FailingHandlerAnswers500AndTheConnectionGoesOn) {
  RawClient client;
  client.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /fixed HTTP/1.1\r\nHost: x\r\n\r\n");
  auto failed = next_answer(client);
  ASSERT_TRUE(failed) << client.data();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(*failed->field("content-type"), "application/json");
  // The body is compared in full: the client gets this fixed text and nothing about what the
  // handler threw.
  EXPECT_EQ(failed->body, R"({"code":"internal","error":"something went wrong on the server"})");
  auto after = next_answer(client);
  ASSERT_TRUE(after) << client.data();
  EXPECT_EQ(after->body, "hello world");
}

TEST(Http1Test, EmptyLinesBeforeTheRequestAndAbsoluteTargets) {
  RawClient client;
  // An empty line may end in CRLF or in a bare LF before a request, though RefusedRequests shows
  // that a bare LF is refused within one. An absolute target is cut down to its path and query,
  // its scheme matches in either case, and one without a path becomes "/".
  client.send("\r\n\nGET http://example.test/echo?a=1 HTTP/1.1\r\nHost: example.test\r\n\r\n"
              "\r\nGET HTTP://example.test HTTP/1.1\r\nHost: example.test\r\n\r\n");
  auto first = next_answer(client);
  ASSERT_TRUE(first) << client.data();
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->body.find("target=/echo?a=1\npath=/echo\nquery=a=1\n"), std::string::npos) << first->body;
  auto second = next_answer(client);
  ASSERT_TRUE(second) << client.data();
  EXPECT_EQ(second->status, 404) << second->body;  // "/" has no case in the test handler
}

TEST(Http1Test, EndlessChunkLineOrTrailerEndsTheConnection) {
  // 100 KiB without a line end, so a server waiting for the line to finish would go on buffering.
  const std::string endless(100 * 1024, 'a');
  struct Case {
    const char* what;
    std::string sent;
    int status;
  };
  const Case cases[] = {
      // The handler reads the body and fails on it.
      {"chunk extension", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;a=" + endless, 400},
      // The body is left unread and drained after the answer.
      {"trailer block", "POST /fixed HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nx-t: " + endless,
       200},
  };
  for (const auto& c : cases) {
    RawClient client;
    client.send(c.sent);
    ASSERT_TRUE(client.read_to_eof()) << c.what;
    auto answer = parse_answer(client.data(), false, true);
    ASSERT_TRUE(answer) << c.what << ": " << client.data();
    // The broken chunk line is met before there is an answer and so decides the status. The
    // trailer is met after the 200 has been decided, so there the close is the only sign.
    EXPECT_EQ(answer->status, c.status) << c.what;
  }
}

TEST(Http1Test, ClientEndingItsSideEndsTheConnection) {
  struct Case {
    const char* what;
    std::string sent;
    int answers;
  };
  const Case cases[] = {
      {"before any request", "", 0},
      {"after empty lines", "\r\n\n", 0},
      {"after a request", "GET /fixed HTTP/1.1\r\nHost: x\r\n\r\n", 1},
      {"after two requests", "GET /fixed HTTP/1.1\r\nHost: x\r\n\r\nGET /fixed HTTP/1.1\r\nHost: x\r\n\r\n", 2},
  };
  for (const auto& c : cases) {
    RawClient client;
    client.send(c.sent);
    ::shutdown(client.fd(), SHUT_WR);
    // The connection closes now, not when the header deadline passes.
    ASSERT_TRUE(client.read_to_eof()) << c.what << ": " << client.data();
    int answers = 0;
    // Counts status lines rather than parsing answers, which also works for zero answers.
    // Searching on from `at + 1` keeps the same one from being found twice.
    for (size_t at = client.data().find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = client.data().find("HTTP/1.1 200 OK", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, c.answers) << c.what << ": " << client.data();
  }
}

TEST(Http1Test, Http10KeepAliveOnRequest) {
  RawClient client;
  // HTTP/1.0 closes after an answer unless the request asks otherwise, so the first request keeps
  // the connection and the second, without the field, ends it. Neither needs a Host, which 1.1
  // insists on.
  client.send("GET /fixed HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /fixed HTTP/1.0\r\n\r\n");
  auto first = next_answer(client);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->field("connection"), "keep-alive");
  auto second = next_answer(client);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->field("connection"), "close");
  EXPECT_TRUE(client.read_to_eof());
}

}  // namespace
}  // namespace quillmar::http::test
