/*
 * Runs the Tessary client against a local stub service and checks what goes over the wire and how
 * answers come back. A test starts a ServiceStub, builds a client for its address, awaits the
 * calls inside run_task, and then looks at the outcomes and at the requests the stub recorded. A
 * failed call is one of two things: a refusal, where refused() holds the status and message the
 * service answered, or another error, where refused() is null.
 */
#include "tessary/client.h"

#include <gtest/gtest.h>

#include <memory>

#include "service_stub.h"

namespace quillmar::tessary {
namespace {

using stub::answer;
using stub::Received;
using stub::Reply;
using stub::run_task;
using stub::ServiceStub;

// Leaves the client without credentials; calls made for a claimed server fail until
// set_tessary_credentials has run, as claimed_client does. The tests that wait for the time limit
// pass a short timeout, and the one that must not reach it a long one.
std::shared_ptr<TessaryClient> client_for(const std::string& url,
                                          std::chrono::seconds timeout = std::chrono::seconds(15)) {
  HttpClient::Settings s;
  s.timeout = timeout;
  s.user_agent = std::string(USER_AGENT);
  return std::make_shared<TessaryClient>(url + "/api/v1", std::make_shared<HttpClient>(std::move(s)));
}

// The id srv_1 shows up in request paths as /servers/srv_1, and the secret in the authorization
// header as a bearer token.
std::shared_ptr<TessaryClient> claimed_client(const std::string& url, std::string secret = "sec_42",
                                              std::chrono::seconds timeout = std::chrono::seconds(15)) {
  auto c = client_for(url, timeout);
  set_tessary_credentials(*c, "srv_1", std::move(secret));
  return c;
}

// A port nobody listens on.
uint16_t closed_port() {
  // The stub takes a port and gives it up when it is destroyed on return, so connecting to the
  // returned number is refused.
  ServiceStub gone;
  return gone.port();
}

TEST(TessaryClientTest, BaseLosesOnlyTrailingSlashes) {
  struct Case {
    const char* root;
    const char* base;
  };
  // Slashes go only from the very end: the double slash inside the third root stays, and the last
  // root ends in a space, so its slash is not a trailing one. A root of slashes alone becomes
  // empty.
  const Case cases[] = {
      {"https://t.test/api/v1", "https://t.test/api/v1"},
      {"https://t.test/api/v1//", "https://t.test/api/v1"},
      {"https://t.test//api/v1/", "https://t.test//api/v1"},
      {"///", ""},
      {"", ""},
      {" https://t.test/ ", " https://t.test/ "},
  };
  for (const auto& c : cases) {
    auto built = build_account_clients(c.root);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ((*built)->base(), c.base) << c.root;
    EXPECT_FALSE(tessary_credentials(**built).ok());
  }
}

TEST(TessaryClientTest, NoticesWithoutCredentialsSendNothing) {
  ServiceStub service;
  auto client = client_for(service.url());
  // Outcomes are collected here and checked after run_task, because gtest's ASSERT macros contain
  // a plain return, which a coroutine may not have.
  std::vector<std::string> errors;
  run_task([&]() -> Task<void> {
    InviteNotice notice{std::nullopt, "link", std::nullopt};
    auto a = co_await put_member(*client, "acc_1");
    auto b = co_await delete_member(*client, "acc_1");
    auto c = co_await put_invite(*client, "inv_1", notice);
    auto d = co_await delete_invite(*client, "inv_1");
    for (auto* outcome : {&a, &b, &c, &d})
      errors.push_back(outcome->ok() ? "ok" : outcome->error().error().to_string());
  });
  EXPECT_EQ(errors, std::vector<std::string>(4, "server isn't claimed yet"));
  // The missing credentials have to be noticed before anything is sent, not by way of an answer
  // from the service.
  EXPECT_TRUE(service.received().empty());
}

TEST(TessaryClientTest, NoticesSendTheirFixedRequests) {
  ServiceStub service;
  auto client = claimed_client(service.url());
  std::vector<bool> outcomes;
  run_task([&]() -> Task<void> {
    // The fields are expiry, kind and target. The two without a value are still sent, as null, as
    // the expected bodies below show.
    InviteNotice link{std::nullopt, "link", std::nullopt};
    InviteNotice mail{1767225600, "email", "ada@example.test"};
    outcomes.push_back((co_await put_member(*client, "acc_1")).ok());
    outcomes.push_back((co_await delete_member(*client, "acc_2")).ok());
    outcomes.push_back((co_await put_invite(*client, "inv_a", link)).ok());
    outcomes.push_back((co_await put_invite(*client, "inv_b", mail)).ok());
    outcomes.push_back((co_await delete_invite(*client, "inv_c")).ok());
    // The path given is relative to the server's own, so /anything arrives as
    // /api/v1/servers/srv_1/anything. An empty object is still a body: it is sent as {} with a
    // content type.
    outcomes.push_back((co_await tessary_request(*client, "POST", "/anything", json::Value::object())).ok());
  });
  EXPECT_EQ(outcomes, std::vector<bool>(6, true));

  struct Expected {
    const char* method;
    const char* target;
    const char* body;  // nullptr: none, and no content-type
  };
  const Expected expected[] = {
      {"PUT", "/api/v1/servers/srv_1/members/acc_1", nullptr},
      {"DELETE", "/api/v1/servers/srv_1/members/acc_2", nullptr},
      {"PUT", "/api/v1/servers/srv_1/invites/inv_a", R"({"expires_at":null,"kind":"link","target":null})"},
      {"PUT", "/api/v1/servers/srv_1/invites/inv_b",
       R"({"expires_at":1767225600,"kind":"email","target":"ada@example.test"})"},
      {"DELETE", "/api/v1/servers/srv_1/invites/inv_c", nullptr},
      {"POST", "/api/v1/servers/srv_1/anything", "{}"},
  };
  auto got = service.received();
  // The loop below indexes expected by the number of requests received, so a surplus request has
  // to stop the test here, before it reads past the array.
  ASSERT_EQ(got.size(), std::size(expected));
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& r = got[i];
    const auto& e = expected[i];
    EXPECT_EQ(r.method, e.method);
    EXPECT_EQ(r.target, e.target);
    EXPECT_EQ(r.header("authorization"), "Bearer sec_42");
    EXPECT_EQ(r.header("user-agent"), "quillmar-server/1.1.0");
    if (e.body) {
      EXPECT_EQ(r.body, e.body);
      EXPECT_EQ(r.header("content-type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      // The stub's header() gives "(none)" for a header that was not sent. A request without a
      // body must carry neither a content type nor a content length, not even a length of 0.
      EXPECT_EQ(r.header("content-type"), "(none)") << e.target;
      EXPECT_EQ(r.header("content-length"), "(none)") << e.target;
    }
  }
}

TEST(TessaryClientTest, AnyTwoHundredIsSuccessAndOtherStatusesAreRefusals) {
  struct Case {
    Reply reply;
    std::optional<Refused> refused;  // nothing: success
  };
  // The body of a 2xx answer is not needed for success. A refusal keeps its status even when the
  // body is no JSON, with an empty message then, and a redirect is reported as 302 instead of
  // being followed.
  const Case cases[] = {
      {answer(204), std::nullopt},
      {answer(201), std::nullopt},
      {answer(200, R"({"ignored":true})"), std::nullopt},
      {answer(404, R"({"error":"no such invite"})"), Refused{404, "no such invite"}},
      {answer(409, R"({"error":"taken"})"), Refused{409, "taken"}},
      {answer(500, "<html>oops</html>", "text/html"), Refused{500, ""}},
      {answer(599, R"({"error":"odd"})"), Refused{599, "odd"}},
      {answer(302), Refused{302, ""}},
  };
  for (const auto& c : cases) {
    // The handler refers to the case of this round, so each case gets its own stub, which is gone
    // before the next round.
    ServiceStub service([&](const Received&) { return c.reply; });
    auto client = claimed_client(service.url());
    CallStatus outcome;
    run_task([&]() -> Task<void> { outcome = co_await delete_invite(*client, "inv_1"); });
    if (!c.refused) {
      EXPECT_TRUE(outcome.ok()) << c.reply.raw;
      continue;
    }
    ASSERT_FALSE(outcome.ok()) << c.reply.raw;
    ASSERT_NE(outcome.error().refused(), nullptr) << outcome.error().error().to_string();
    EXPECT_EQ(*outcome.error().refused(), *c.refused);
    EXPECT_EQ(outcome.error().error().to_string(), c.refused->to_string());
  }
}

// The service may echo what it was sent, and error text can end up in logs. The invite code is
// masked wherever it occurs, here in the sentence and again in the quoted path, and so is the
// secret; the words around them stay.
TEST(TessaryClientTest, RefusalQuotingTheInviteCodeOrSecretIsMasked) {
  ServiceStub service([](const Received&) {
    return answer(409,
                  R"({"error":"invite ABCD-EFGH-JKLM exists; key sec_42 at /servers/srv_1/invites/ABCD-EFGH-JKLM"})");
  });
  auto client = claimed_client(service.url());
  CallStatus put;
  CallStatus removed;
  run_task([&]() -> Task<void> {
    InviteNotice link{std::nullopt, "link", std::nullopt};
    put = co_await put_invite(*client, "ABCD-EFGH-JKLM", link);
    removed = co_await delete_invite(*client, "ABCD-EFGH-JKLM");
  });
  for (const CallStatus* outcome : {&put, &removed}) {
    ASSERT_FALSE(outcome->ok());
    ASSERT_NE(outcome->error().refused(), nullptr);
    EXPECT_EQ(outcome->error().error().to_string(),
              "Tessary answered 409 Conflict: invite *** exists; key *** at /servers/srv_1/invites/***");
  }
}

TEST(TessaryClientTest, RefusedBodyIsReadForAtMostOneMebibyte) {
  // A refusal whose body would never end: the client stops after the first
  // mebibyte instead of waiting for the rest (the time limit is far away).
  ServiceStub service([](const Received&) {
    // The object takes 16 bytes and the spaces 1.5 MiB, so the cut at 1 MiB (1,048,576 bytes)
    // falls among the spaces and what was read is still valid JSON. The declared length is never
    // reached, and the hanging connection never signals an end.
    std::string body = R"({"error":"huge"})" + std::string(1536 * 1024, ' ');
    return Reply{"HTTP/1.1 503 X\r\ncontent-length: 99999999\r\n\r\n" + body, /*hang=*/true};
  });
  auto client = claimed_client(service.url(), "sec_42", std::chrono::seconds(600));
  CallStatus outcome;
  run_task([&]() -> Task<void> { outcome = co_await put_member(*client, "acc_1"); });
  ASSERT_FALSE(outcome.ok());
  ASSERT_NE(outcome.error().refused(), nullptr);
  // The first mebibyte is the object and white space: it reads.
  EXPECT_EQ(*outcome.error().refused(), (Refused{503, "huge"}));
}

TEST(TessaryClientTest, RefusedBodyCutByTheTimeLimitGivesWhatArrived) {
  ServiceStub service([](const Received&) {
    // The header promises 1000 bytes and 19 arrive, after which the connection stays open until
    // the one-second limit ends the read. As the status is already known, the outcome is a refusal
    // with the text received and not a time-out.
    return Reply{"HTTP/1.1 500 X\r\ncontent-length: 1000\r\n\r\n{\"error\":\"partial\"}", /*hang=*/true};
  });
  auto client = claimed_client(service.url(), "sec_42", std::chrono::seconds(1));
  CallStatus outcome;
  run_task([&]() -> Task<void> { outcome = co_await put_member(*client, "acc_1"); });
  ASSERT_FALSE(outcome.ok());
  ASSERT_NE(outcome.error().refused(), nullptr) << outcome.error().error().to_string();
  EXPECT_EQ(*outcome.error().refused(), (Refused{500, "partial"}));
}

TEST(TessaryClientTest, TransportFailuresNameTheUrlWithTheCodeMasked) {
  uint16_t port = closed_port();
  // The address is complete and valid, so the failure comes from connecting and not from building
  // the request.
  auto client = claimed_client("http://127.0.0.1:" + std::to_string(port), "sec_hidden");
  CallStatus outcome;
  run_task([&]() -> Task<void> { outcome = co_await delete_invite(*client, "inv_SECRETCODE"); });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().refused(), nullptr);
  const Error& e = outcome.error().error();
  // Only the invite code is replaced; the host, port and server id stay readable, so the message
  // still shows where the request was going.
  EXPECT_EQ(e.message(), "error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                             "/api/v1/servers/srv_1/invites/***)");
  ASSERT_GE(e.chain().size(), 2u);
  EXPECT_EQ(e.to_string().find("SECRETCODE"), std::string::npos);
  EXPECT_EQ(e.to_string().find("sec_hidden"), std::string::npos);
}

TEST(TessaryClientTest, TheTimeLimitCoversTheWholeRequest) {
  // The stub accepts the connection but sends not even a status line, so a limit on connecting
  // alone would never end this call. Without a status there is no refusal to report.
  ServiceStub service([](const Received&) { return Reply{"", /*hang=*/true}; });
  auto client = claimed_client(service.url(), "sec_42", std::chrono::seconds(1));
  CallStatus outcome;
  run_task([&]() -> Task<void> { outcome = co_await put_member(*client, "acc_1"); });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().refused(), nullptr);
  EXPECT_NE(outcome.error().error().to_string().find("timed out"), std::string::npos)
      << outcome.error().error().to_string();
}

TEST(TessaryClientTest, ASecretThatIsNoHeaderValueSendsNothing) {
  ServiceStub service;
  // Put into a header unchecked, the line break would end the authorization header and start one
  // named x-injected. The call has to fail before sending, and its error must not quote the
  // secret.
  auto client = claimed_client(service.url(), "sec\r\nx-injected: 1");
  CallStatus outcome;
  run_task([&]() -> Task<void> { outcome = co_await put_member(*client, "acc_1"); });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().error().to_string().find("injected"), std::string::npos);
  EXPECT_TRUE(service.received().empty());
}

TEST(TessaryClientTest, PathCharactersThatCantStandInAUrlAreEncoded) {
  ServiceStub service;
  auto client = claimed_client(service.url());
  CallStatus outcome;
  // Each byte that needs it is escaped: the space becomes %20, the quote %22 and the braces %7B
  // and %7D, while é is two bytes in UTF-8 and gives %C3%A9.
  run_task([&]() -> Task<void> { outcome = co_await put_member(*client, "a b\"é{}"); });
  ASSERT_TRUE(outcome.ok()) << outcome.error().error().to_string();
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_EQ(service.received()[0].target, "/api/v1/servers/srv_1/members/a%20b%22%C3%A9%7B%7D");
}

TEST(TessaryClientTest, ConnectionsAreReusedAndCallsMayRunTogether) {
  ServiceStub service;
  auto client = claimed_client(service.url());
  int succeeded = 0;
  run_task([&]() -> Task<void> {
    // Each call is awaited before the next starts, so the connection is free again every time and
    // one is enough for all three.
    for (int i = 0; i < 3; ++i) succeeded += (co_await put_member(*client, "acc_" + std::to_string(i))).ok();
  });
  EXPECT_EQ(succeeded, 3);
  EXPECT_EQ(service.connections(), 1);

  // Atomic because the detached tasks add to it on their own, while the outer task keeps reading
  // it.
  std::atomic<int> together{0};
  run_task([&]() -> Task<void> {
    for (int i = 0; i < 8; ++i) {
      // The lambda captures nothing and gets all it needs as parameters: those are kept in the
      // coroutine's frame, while captures would die with the temporary lambda at the end of this
      // statement. The shared pointer is passed by value, so each task holds the client itself.
      spawn_detached([](std::shared_ptr<TessaryClient> c, std::atomic<int>& n, int i) -> Task<void> {
        if ((co_await put_member(*c, "acc_" + std::to_string(i))).ok()) ++n;
      }(client, together, i));
    }
    while (together.load() < 8) co_await sleep_for(std::chrono::milliseconds(5));
  });
  EXPECT_EQ(together.load(), 8);
}

TEST(TessaryClientTest, JsonRepliesReadStrictly) {
  struct Case {
    Reply reply;
    // The inner optional is the version: empty when the member is null or absent, which is a good
    // read. In the table, std::optional<std::string>() fills the outer one with an empty inner
    // one, while std::nullopt empties the outer one.
    std::optional<std::optional<std::string>> latest;  // outer nothing: the read fails
  };
  // Unknown members are ignored, but a wrong type, a second value after the first, an array in
  // place of the object, and a repeated member each fail the read; with the repeat, neither 1.2.0
  // nor 1.3.0 is picked.
  const Case cases[] = {
      {answer(200, R"({"latest_version":"1.2.0"})"), std::optional<std::string>("1.2.0")},
      {answer(200, R"({"latest_version":null,"other":[1,2]})"), std::optional<std::string>()},
      {answer(200, "{}"), std::optional<std::string>()},
      {answer(200, R"({"latest_version":5})"), std::nullopt},
      {answer(200, R"({} {})"), std::nullopt},
      {answer(200, R"(["1.2.0"])"), std::nullopt},
      {answer(200, R"({"latest_version":"1.2.0","latest_version":"1.3.0"})"), std::nullopt},
      // An accepted body that breaks off does not read either.
      {Reply{"HTTP/1.1 200 X\r\ncontent-length: 50\r\n\r\n{\"latest", false, /*close=*/true}, std::nullopt},
  };
  for (const auto& c : cases) {
    ServiceStub service([&](const Received&) { return c.reply; });
    auto client = claimed_client(service.url());
    CallResult<Heartbeat> beat;
    run_task([&]() -> Task<void> {
      ServiceCall call("POST", "/heartbeat");
      call.as_server = true;
      beat = co_await call_service_json<Heartbeat>(*client, std::move(call));
    });
    // The last case promises 50 bytes and closes after 8. An accepted answer that is cut short is
    // an error, whereas a refusal makes do with what arrived.
    if (c.latest) {
      ASSERT_TRUE(beat.ok()) << c.reply.raw << ": " << beat.error().error().to_string();
      EXPECT_EQ(beat->latest_version, *c.latest);
    } else {
      EXPECT_FALSE(beat.ok()) << c.reply.raw;
    }
  }
}

}  // namespace
}  // namespace quillmar::tessary
