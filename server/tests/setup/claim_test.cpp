/*
 * Runs claim_server, and the claim made at start-up from a given token, against a local stub of
 * the account service, and checks what is sent, stored and logged. A claim first passes checks
 * that touch nothing; then, under a lock, it refuses if the server is linked, applies the new name
 * and asks the service. Success stores credentials, owner and link and starts a detached report;
 * failure keeps only the name. Tables that claim open a fresh state per row, since a link left by
 * one row would make the next refuse.
 */
#include "setup/claim.h"

#include <gtest/gtest.h>

#include <thread>

#include "../db/support.h"
#include "../refusal_text.h"
#include "setup_support.h"

namespace quillmar::setup {
namespace {

using namespace setup_test;
using stub::eventually;
using stub::run_task;
using testing::query_int;
using testing::query_text;
using testing::TempDir;

// The stub's answers: the claim as given, keys and heartbeat as a service would.
ServiceStub::Responder service_answering(Reply claim) {
  // The reply is captured by value because the stub calls the responder after this function has
  // returned.
  return [claim](const Received& r) {
    if (r.target == "/api/v1/servers/claim") return claim;
    if (r.target == "/api/v1/keys") return answer(200, R"([{"kid":"k2","key":"BBBB"}])");
    return answer(200, "{}");
  };
}

ClaimRequest request_of(std::string token, std::optional<std::string> name = std::nullopt) {
  ClaimRequest r;
  r.claim_token = std::move(token);
  r.name = std::move(name);
  return r;
}

// Runs one claim from code that isn't a coroutine. It waits for claim_server only, not for the
// report that a success starts, so a test that needs the report has to wait for it inside its own
// task.
ClaimOutcome claim(std::shared_ptr<shared::AppState> state, bool away, ClaimRequest request) {
  ClaimOutcome outcome;
  run_task([&]() -> Task<void> { outcome = co_await claim_server(state, away, request); });
  return outcome;
}

// "{Kind}: {message}" of a failed claim.
std::string failure_of(ClaimOutcome& outcome) {
  if (outcome.ok()) return "ok";
  return test_text::refusal_text(outcome.error());
}

// Returns a copy, so nothing obtained from read() is used after this line.
std::string current_name(shared::AppState& state) { return state.server_info.read()->name; }

TEST(ClaimServerTest, ChecksBeforeTheLockTouchNothing) {
  std::string long_name;
  // Each step adds one character of two UTF-8 bytes, which makes 65 characters, one more than a
  // name may have.
  for (int i = 0; i < 65; ++i) long_name += "\xC3\xA9";
  struct Case {
    bool away;
    std::string token;
    std::optional<std::string> name;
    std::string failure;
  };
  // The first two rows have a second fault besides being away, and being away is the one reported.
  // The fourth token is whitespace only, including a three-byte Unicode space, so trimming can't
  // stop at ASCII.
  const Case cases[] = {
      {true, "", std::nullopt, "NotLocal: set this server up from a device on the same network as it"},
      {true, "qct_1", long_name, "NotLocal: set this server up from a device on the same network as it"},
      {false, "", std::nullopt, "Invalid: enter a claim token"},
      {false, " \n\t\xE2\x80\x83", std::string("Den"), "Invalid: enter a claim token"},
      {false, "qct_1", long_name, "Invalid: server names are 1 to 64 characters"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ServiceStub service(service_answering(answer(200, claimed_json())));
    auto state = state_for(dir, service.url());
    auto outcome = claim(state, c.away, request_of(c.token, c.name));
    EXPECT_EQ(failure_of(outcome), c.failure);
    // No request may go out and no rename may happen, not even for the row whose name "Den" would
    // be valid.
    EXPECT_TRUE(service.received().empty());
    EXPECT_EQ(current_name(*state), "Quillmar");
  }
}

TEST(ClaimServerTest, ASuccessfulClaimLinksStoresAndReports) {
  TempDir dir;
  ServiceStub service(service_answering(answer(200, claimed_json("srv_9", "ada"))));
  auto state = state_for(dir, service.url());
  std::string name;
  for (int i = 0; i < 64; ++i) name += "\xC3\xA9";  // 64 characters, 128 bytes

  // Both values are trimmed before use. For the name that has to happen before its length is
  // checked: with the four spaces it would have 68 characters and be refused, while 64 is just
  // allowed. The limit counts characters, since 128 bytes pass.
  auto outcome = claim(state, false, request_of("  qct_T \n", "  " + name + "  "));
  ASSERT_TRUE(outcome.ok()) << failure_of(outcome);
  EXPECT_EQ(outcome->server_id, "srv_9");
  EXPECT_EQ(outcome->owner, "ada");

  auto got = service.received();
  // At least one, because the detached report may or may not have sent its own requests by now.
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0].method + " " + got[0].target, "POST /api/v1/servers/claim");
  // Compared as text, so the order of the members is fixed as well as their values.
  EXPECT_EQ(got[0].body, R"({"addresses":[],"claim_token":"qct_T","name":")" + name + R"(","version":"1.1.0"})");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  // The claim goes out without credentials, as they are what it brings back.
  EXPECT_EQ(got[0].header("authorization"), "(none)");

  // A link is kept in several places that have to agree: the state in memory, the stored settings,
  // the client's credentials and the owner's row in the database.
  EXPECT_TRUE(shared::is_linked(*state));
  EXPECT_EQ(current_name(*state), name);
  EXPECT_EQ(setting(*state, "server_id"), "srv_9");
  EXPECT_EQ(setting(*state, "server_secret"), "sec_1");
  auto creds = tessary::tessary_credentials(*state->client);
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->server_id, "srv_9");
  auto db = state->database.lock();
  EXPECT_EQ(query_text(*db, "SELECT role || ' ' || status || ' ' || username FROM users WHERE account_id = 'acc_1'"),
            "owner active ada");
  EXPECT_EQ(query_text(*db, "SELECT kind || ': ' || message FROM activity ORDER BY id DESC LIMIT 1"),
            "server: Linked to ada's Quillmar account");
}

TEST(ClaimServerTest, TheReportAfterAClaimSendsTheClaimedName) {
  TempDir dir;
  ServiceStub service(service_answering(answer(200, claimed_json())));
  auto state = state_for(dir, service.url());
  run_task([&]() -> Task<void> {
    auto outcome = co_await claim_server(state, false, request_of("qct_1", "Den"));
    EXPECT_TRUE(outcome.ok());
    // The report runs detached; wait for it within this runtime.
    for (int i = 0; i < 1000 && service.received().size() < 3; ++i) co_await sleep_for(std::chrono::milliseconds(10));
  });
  auto got = service.received();
  // The wait above ends at three requests or after about ten seconds, so a missing report fails
  // here instead of hanging the test.
  ASSERT_EQ(requests_of(service), (std::vector<std::string>{"POST /api/v1/servers/claim", "GET /api/v1/keys",
                                                            "POST /api/v1/servers/srv_1/heartbeat"}));
  EXPECT_EQ(got[2].body, R"({"name":"Den","version":"1.1.0","addresses":[]})");
  // The secret is the one the claim has just returned, so the client must have its credentials
  // before the report starts.
  EXPECT_EQ(got[2].header("authorization"), "Bearer sec_1");
  // The fetched key replaced the claimed one.
  auto link = state->link.read();
  ASSERT_TRUE(link->has_value());
  EXPECT_EQ((*link)->keys(), (std::vector<shared::PublicKey>{{"k2", "BBBB"}}));
}

TEST(ClaimServerTest, ALinkedServerRefusesWithoutAsking) {
  TempDir dir;
  ServiceStub service(service_answering(answer(200, claimed_json())));
  auto state = state_for(dir, service.url());
  link_state(*state);
  auto outcome = claim(state, false, request_of("qct_1", "New name"));
  EXPECT_EQ(failure_of(outcome), "AlreadyClaimed: this server is already set up");
  EXPECT_TRUE(service.received().empty());
  // The link is checked before the rename. That differs from an exchange that fails, after which
  // the new name stays.
  EXPECT_EQ(current_name(*state), "Quillmar");
}

TEST(ClaimServerTest, FailuresAnswerTheServiceMessageOrCantReach) {
  const std::string cant_reach =
      "Invalid: this server can't reach Quillmar at STUB; check its internet connection and try again";
  struct Case {
    std::optional<Reply> reply;  // nothing: nobody listens
    std::string failure;
    std::string warned;  // "" for no line
  };
  // The service's own words reach the user, untrimmed, in the 404 and 409 rows that carry a text.
  // A 500 with a text, an empty text, a number in its place, a redirect and an unusable 200 all
  // give the general message, and the real cause goes to the log.
  const Case cases[] = {
      {answer(404, R"({"error":"this claim token doesn't exist"})"), "Invalid: this claim token doesn't exist", ""},
      {answer(409, R"({"error":" used "})"), "Invalid:  used ", ""},
      {answer(500, R"({"error":"down"})"), cant_reach,
       "couldn't claim this server: Tessary answered 500 Internal Server Error: down"},
      {answer(404, "{}"), cant_reach, "couldn't claim this server: Tessary answered 404 Not Found: "},
      {answer(410, R"({"error":""})"), cant_reach, "couldn't claim this server: Tessary answered 410 Gone: "},
      {answer(400, R"({"error":7})"), cant_reach, "couldn't claim this server: Tessary answered 400 Bad Request: "},
      {answer(302), cant_reach, "couldn't claim this server: Tessary answered 302 Found: "},
      {answer(200, R"({"server_id":"s","server_secret":"x","owner":{"id":"a","username":"u","email":"e"}})"),
       cant_reach, "couldn't claim this server: missing field `keys`"},
      {answer(200, R"({"server_id":"s","server_id":"t"})"), cant_reach,
       "couldn't claim this server: duplicate field `server_id`"},
      {std::nullopt, cant_reach,
       "couldn't claim this server: error sending request for url (STUB/api/v1/servers/claim)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::optional<ServiceStub> service;
    std::string url;
    if (c.reply) {
      service.emplace(service_answering(*c.reply));
      url = service->url();
    } else {
      // The temporary stub lives only until the end of this statement. Its port was just in use
      // and is then closed, so a connection to it finds no listener.
      url = "http://127.0.0.1:" + std::to_string(ServiceStub().port());
    }
    auto state = state_for(dir, url);
    ClaimOutcome outcome;
    auto lines = logged([&] { outcome = claim(state, false, request_of("qct_1", "Den")); });
    std::string expected = c.failure;
    // The stub's port is known only at run time, so the table says STUB and the real address is
    // put in here.
    if (auto at = expected.find("STUB"); at != std::string::npos) expected.replace(at, 4, url);
    EXPECT_EQ(failure_of(outcome), expected);
    std::string warned = c.warned;
    if (auto at = warned.find("STUB"); at != std::string::npos) warned.replace(at, 4, url);
    std::vector<std::string> warns;
    for (const auto& l : lines) {
      if (l.find("WARN") != std::string::npos) warns.push_back(l);
    }
    if (warned.empty()) {
      // GoogleTest evaluates the streamed part only when the assertion fails, so warns[0] isn't
      // read from an empty vector.
      EXPECT_TRUE(warns.empty()) << warns[0];
    } else {
      ASSERT_EQ(warns.size(), 1u) << c.warned;
      // rfind with position 0 yields 0 only if the line starts with the text, so whatever follows
      // the expected part is left open.
      EXPECT_EQ(warns[0].rfind(" WARN quillmar_server::setup: " + warned, 0), 0u) << warns[0];
    }
    // Nothing of a failed exchange may remain, neither link nor credentials nor secret. A link
    // left behind would make the next attempt answer AlreadyClaimed.
    EXPECT_FALSE(shared::is_linked(*state));
    EXPECT_FALSE(tessary::tessary_credentials(*state->client).ok());
    EXPECT_EQ(setting(*state, "server_secret"), std::nullopt);
    // The rename stays.
    EXPECT_EQ(current_name(*state), "Den");
  }
}

TEST(ClaimServerTest, TwoClaimsAtOnceLinkOnce) {
  TempDir dir;
  ServiceStub service([](const Received& r) {
    if (r.target == "/api/v1/servers/claim") {
      // Long enough for the second claim to be waiting on the lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return answer(200, claimed_json());
    }
    return answer(200, r.target == "/api/v1/keys" ? "[]" : "{}");
  });
  auto state = state_for(dir, service.url());
  std::vector<std::string> outcomes;
  std::mutex mu;
  run_task([&]() -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      // The lambda takes its inputs as parameters, not captures. The lambda object is a temporary
      // that is gone after this statement, and captures would go with it, while parameters live in
      // the coroutine's own frame. The two references stay valid because the enclosing task waits
      // for both outcomes.
      spawn_detached(
          [](std::shared_ptr<shared::AppState> s, std::vector<std::string>& out, std::mutex& m) -> Task<void> {
            ClaimRequest r;
            r.claim_token = "qct_1";
            auto outcome = co_await claim_server(s, false, r);
            std::lock_guard lock(m);
            out.push_back(failure_of(outcome));
          }(state, outcomes, mu));
    }
    // Waits up to about ten seconds. The inner block releases the mutex before the sleep, so that
    // the claims can add their outcomes meanwhile.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (outcomes.size() == 2) break;
      }
      co_await sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Either claim may win, so the outcomes are sorted. Capital letters come before small ones,
  // which puts AlreadyClaimed first.
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"AlreadyClaimed: this server is already set up", "ok"}));
  int claims = 0;
  // Each comparison adds 1 or 0. The sum has to be 1: the claim that waited for the lock finds the
  // link made by the other and refuses without asking the service.
  for (const auto& r : service.received()) claims += r.target == "/api/v1/servers/claim";
  EXPECT_EQ(claims, 1);
}

TEST(ClaimServerTest, CantReachNamesTheConfiguredAddress) {
  TempDir dir;
  struct Case {
    std::string base;
    std::string address;
  };
  // One trailing /api/v1 is cut from the configured base, and no more than one: a base that ends
  // in it twice keeps the first. Another ending such as /v2 stays, and a base that is nothing else
  // becomes empty.
  const Case cases[] = {
      {"https://tessary.example/api/v1", "https://tessary.example"},
      {"https://tessary.example/api/v1/api/v1", "https://tessary.example/api/v1"},
      {"https://tessary.example/v2", "https://tessary.example/v2"},
      {"/api/v1", ""},
  };
  for (const auto& c : cases) {
    auto state = testing::open_test_state(dir, std::make_shared<tessary::TessaryClient>(c.base));
    EXPECT_EQ(cant_reach_message(*state),
              "this server can't reach Quillmar at " + c.address + "; check its internet connection and try again");
  }
  auto bare = testing::open_test_state(dir);
  EXPECT_EQ(cant_reach_message(*bare),
            "this server can't reach Quillmar at ; check its internet connection and try again");

  // Without a client the exchange fails before anything else.
  auto outcome = claim(bare, false, request_of("qct_1"));
  EXPECT_EQ(failure_of(outcome),
            "Invalid: this server can't reach Quillmar at ; check its internet connection and try again");
}

TEST(StartupClaimTest, LinksOnceOrLogsOneErrorLine) {
  struct Case {
    std::string token;
    bool linked_before;
    Reply claim;
    // One for a claim that was sent. The start-up claim adds no key fetch or heartbeat to it,
    // unlike claim_server.
    size_t requests;
    std::string line;  // the one line logged, "" for none
    bool linked_after;
  };
  // A token that is empty or blank, and a server that is already linked, end the start-up claim
  // silently and without a request. A refusal is logged with the service's status and text.
  const Case cases[] = {
      {" qct_1\n", false, answer(200, claimed_json()), 1,
       " INFO quillmar_server: linked this server to ada's Quillmar account", true},
      {"qct_1", false, answer(404, R"({"error":"nope"})"), 1,
       "ERROR quillmar_server: couldn't link this server with QUILLMAR_CLAIM_TOKEN: Tessary answered 404 Not Found: "
       "nope",
       false},
      {" \t ", false, answer(200, claimed_json()), 0, "", false},
      {"", false, answer(200, claimed_json()), 0, "", false},
      {"qct_1", true, answer(200, claimed_json("srv_other")), 0, "", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ServiceStub service(service_answering(c.claim));
    auto state = state_for(dir, service.url());
    if (c.linked_before) link_state(*state);
    auto lines = logged([&] { run_task([&]() -> Task<void> { co_await startup_claim(state, c.token); }); });
    std::vector<std::string> written;
    for (auto& l : lines) {
      if (!l.empty()) written.push_back(l);
    }
    EXPECT_EQ(service.received().size(), c.requests) << c.token;
    if (c.line.empty()) {
      EXPECT_TRUE(written.empty()) << written[0];
    } else {
      EXPECT_EQ(written, std::vector<std::string>{c.line});
    }
    EXPECT_EQ(shared::is_linked(*state), c.linked_after);
    if (c.linked_after) {
      // This also covers the row that was linked before: the stub would have answered srv_other,
      // so srv_1 shows that the old link was kept.
      EXPECT_EQ(setting(*state, "server_id"), "srv_1");
    }
  }
}

}  // namespace
}  // namespace quillmar::setup
