/*
 * Calls the handler of the claim route directly and compares status and body for one request per
 * row. Each row gets its own directory, state and stub of the account service, so a claim that
 * succeeds in one can't make the next one refuse. Several rows fail two checks at once, which
 * fixes their order: the body is parsed first, then comes the caller's place, then the token or an
 * existing link.
 */
#include "routes/setup.h"

#include <gtest/gtest.h>

#include "setup_support.h"

namespace quillmar::setup {
namespace {

using namespace setup_test;
using stub::run_task;
using testing::TempDir;

// peer and away are alternatives: away is looked at only when peer is null.
struct Sent {
  const char* peer;  // nullptr: a relay request
  const char* away;  // x-quillmar-away on a relay request; nullptr: none
  const char* content_type;
  const char* body;
};

http::Response post(std::shared_ptr<shared::AppState> state, const Sent& s) {
  http::Request request;
  request.method = "POST";
  request.set_target("/api/v1/setup/claim");
  if (s.peer) {
    // The parse result is dereferenced unchecked, so a row's peer has to be a valid IP address.
    request.peer = http::SocketAddress{*http::IpAddress::parse(s.peer), 50123};
  } else {
    request.via_relay = true;
    if (s.away) request.headers.add("x-quillmar-away", s.away);
  }
  if (s.content_type) request.headers.add("content-type", s.content_type);
  request.body = std::make_unique<http::FixedBodyReader>(s.body);
  http::Response response;
  // The coroutine writes to response by reference, so run_task has to finish it before the
  // function returns.
  run_task([&]() -> Task<void> {
    api::ApiContext ctx(state, request, {}, {});
    response = co_await routes::setup_claim(ctx);
  });
  return response;
}

// std::get throws if the body holds something other than a string.
std::string body_of(const http::Response& r) { return std::get<std::string>(r.body); }

TEST(SetupClaimRouteTest, AnswersInTheRouteOrder) {
  const char* json = "application/json";
  struct Case {
    Sent sent;
    bool linked;
    int status;
    // Empty when only the status is compared.
    std::string body;
  };
  const Case cases[] = {
      // The away check comes before the token check.
      {{"203.0.113.5", nullptr, json, R"({"claim_token":""})"},
       false,
       403,
       R"({"code":"not_local","error":"set this server up from a device on the same network as it"})"},
      // The body is read before any check, also from away.
      {{"203.0.113.5", nullptr, json, "not json"}, false, 400, ""},
      {{"203.0.113.5", nullptr, "text/plain", R"({"claim_token":"x"})"}, false, 415, ""},
      {{"192.168.1.20", nullptr, json, R"({"name":"Den"})"}, false, 422, ""},
      {{"192.168.1.20", nullptr, json, R"(["qct_1"])"}, false, 422, ""},
      {{"192.168.1.20", nullptr, json, R"({"claim_token":" "})"},
       false,
       400,
       R"({"code":"bad_request","error":"enter a claim token"})"},
      {{"::1", nullptr, json, R"(["qct_1",null])"}, false, 200, R"({"server_id":"srv_1","owner":"ada"})"},
      {{"127.0.0.1", nullptr, json, R"({"claim_token":"qct_1","name":null})"},
       false,
       200,
       R"({"server_id":"srv_1","owner":"ada"})"},
      // Through the relay only "0" counts as home.
      {{nullptr, "0", json, R"({"claim_token":"qct_1"})"},
       true,
       403,
       R"({"code":"already_claimed","error":"this server is already set up"})"},
      {{nullptr, "1", json, R"({"claim_token":"qct_1"})"},
       true,
       403,
       R"({"code":"not_local","error":"set this server up from a device on the same network as it"})"},
      {{nullptr, nullptr, json, R"({"claim_token":"qct_1"})"},
       true,
       403,
       R"({"code":"not_local","error":"set this server up from a device on the same network as it"})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Besides the claim itself, the stub answers the key fetch and the heartbeat that follow a
    // successful one.
    ServiceStub service([](const Received& r) {
      if (r.target == "/api/v1/servers/claim") return answer(200, claimed_json());
      return answer(200, r.target == "/api/v1/keys" ? "[]" : "{}");
    });
    auto state = state_for(dir, service.url());
    if (c.linked) link_state(*state);
    http::Response r = post(state, c.sent);
    EXPECT_EQ(r.status, c.status) << c.sent.body;
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(r), c.body);
      const std::string* type = r.headers.get("content-type");
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(*type, "application/json");
    }
  }
}

}  // namespace
}  // namespace quillmar::setup
