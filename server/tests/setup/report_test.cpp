/*
 * Runs the report to the account service against a stub, first alone, then from the heartbeat loop
 * and the settings task, and ends with the one-off notices. A report fetches the service's keys
 * and stores them, then posts the heartbeat and remembers the latest version named in the reply.
 * If a step fails the report ends there, with a prefix on the error that tells which step it was;
 * without a client or a link it does nothing and succeeds. The tasks and notices show their
 * failures in the log, so those tests capture its lines.
 */
#include "setup/report.h"

#include <gtest/gtest.h>

#include "setup/notify.h"
#include "setup_support.h"

namespace quillmar::setup {
namespace {

using namespace setup_test;
using stub::run_task;
using testing::TempDir;

// The service's answers: a key list and a heartbeat reply, each replaceable.
struct Answers {
  // Two keys, where link_state gives the link one, so the number of keys tells whether the fetched
  // list was taken over.
  Reply keys = answer(200, R"([{"kid":"k2","key":"BBBB"},{"kid":"k3","key":"CCCC"}])");
  // Older than the 1.1.0 these tests report, so the default reply brings no line about a new
  // version.
  Reply beat = answer(200, R"({"latest_version":"1.0.0"})");
};

ServiceStub::Responder answering(const Answers& a) {
  // The answers are copied into the responder, as callers pass temporaries such as {}. Every
  // target other than the keys gets the heartbeat reply, so a wrong address shows only in the list
  // of requests.
  return [a](const Received& r) { return r.target == "/api/v1/keys" ? a.keys : a.beat; };
}

shared::ServerInfo info_of(std::string name, std::vector<std::string> addresses = {}) {
  shared::ServerInfo info;
  info.name = std::move(name);
  info.version = "1.1.0";
  info.addresses = std::move(addresses);
  return info;
}

Status report(shared::AppState& state, const shared::ServerInfo& info) {
  Status outcome;
  // info may be a temporary of the caller: it lives until the caller's full expression ends, which
  // is after run_task has returned.
  run_task([&]() -> Task<void> { outcome = co_await report_to_account_service(state, info); });
  return outcome;
}

std::vector<shared::PublicKey> link_keys(shared::AppState& state) {
  auto link = state.link.read();
  // An empty list stands for a missing link as well as for a link without keys.
  return link->has_value() ? (*link)->keys() : std::vector<shared::PublicKey>{};
}

TEST(ReportTest, NothingToReportWithoutClientOrLink) {
  TempDir dir;
  ServiceStub service(answering({}));
  auto unlinked = state_for(dir, service.url());
  EXPECT_TRUE(report(*unlinked, info_of("Den")).ok());
  TempDir other;
  // An empty address gives a state without a client, while the first state has a client but no
  // link. Both count as success, so a server that isn't set up has nothing to log.
  auto bare = state_for(other, "");
  EXPECT_TRUE(report(*bare, info_of("Den")).ok());
  EXPECT_TRUE(service.received().empty());
}

TEST(ReportTest, FetchesAndStoresKeysThenSendsTheHeartbeat) {
  TempDir dir;
  ServiceStub service(answering({}));
  auto state = state_for(dir, service.url());
  link_state(*state);
  Status outcome = report(*state, info_of("Living room", {"http://192.168.1.20:32600", "http://[fd00::2]:32600"}));
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();

  auto got = service.received();
  // The keys are fetched first and without credentials; only the heartbeat carries the secret.
  ASSERT_EQ(requests_of(service),
            (std::vector<std::string>{"GET /api/v1/keys", "POST /api/v1/servers/srv_1/heartbeat"}));
  EXPECT_EQ(got[0].header("authorization"), "(none)");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[1].header("authorization"), "Bearer sec_1");
  EXPECT_EQ(got[1].header("content-type"), "application/json");
  EXPECT_EQ(
      got[1].body,
      R"({"name":"Living room","version":"1.1.0","addresses":["http://192.168.1.20:32600","http://[fd00::2]:32600"]})");

  const std::vector<shared::PublicKey> fetched{{"k2", "BBBB"}, {"k3", "CCCC"}};
  EXPECT_EQ(link_keys(*state), fetched);
  // The fetched keys replace the old ones in the link and in the stored settings, and the two have
  // to match.
  EXPECT_EQ(setting(*state, "tessary_keys"), R"([{"kid":"k2","key":"BBBB"},{"kid":"k3","key":"CCCC"}])");
  EXPECT_EQ(*state->latest_version.read(), "1.0.0");
}

TEST(ReportTest, AnEmptyKeyListKeepsTheKeysInForce) {
  TempDir dir;
  Answers a;
  // The blanks show that the answer is parsed and not compared with the text "[]". Taking over an
  // empty list would leave the link without any key, so k1 stays in memory and in the settings,
  // and the heartbeat still follows as the second request.
  a.keys = answer(200, " [ ] ");
  ServiceStub service(answering(a));
  auto state = state_for(dir, service.url());
  link_state(*state);
  ASSERT_TRUE(report(*state, info_of("Den")).ok());
  EXPECT_EQ(link_keys(*state), (std::vector<shared::PublicKey>{{"k1", "AAAA"}}));
  EXPECT_EQ(setting(*state, "tessary_keys"), R"([{"kid":"k1","key":"AAAA"}])");
  EXPECT_EQ(service.received().size(), 2u);
}

TEST(ReportTest, FailuresCarryTheirContextAndKeepWhatWasStored) {
  struct Case {
    Answers answers;
    // False links the server without a secret, so the heartbeat can't be authorised.
    bool with_secret;
    std::string error;  // its start
    size_t requests;
    // Whether the fetched keys were taken over, which happens before the heartbeat and isn't
    // undone when that fails.
    bool keys_stored;
  };
  auto with_keys = [](Reply r) {
    Answers a;
    a.keys = std::move(r);
    return a;
  };
  auto with_beat = [](Reply r) {
    Answers a;
    a.beat = std::move(r);
    return a;
  };
  // Broken key answers end the report after one request and leave the old key. Heartbeat failures
  // come after two requests, with the new keys in place. Without a secret the count is one
  // although the keys were stored, because the heartbeat fails before it is sent.
  const Case cases[] = {
      {with_keys(answer(503, "")), true, "fetching Tessary's keys: Tessary answered 503 Service Unavailable: ", 1,
       false},
      {with_keys(answer(200, R"({"kid":"k"})")), true, "fetching Tessary's keys: invalid type: map", 1, false},
      {with_keys(answer(200, R"([{"kid":"k"}])")), true, "fetching Tessary's keys: missing field `key`", 1, false},
      {with_keys(answer(200, R"([["k9"]])")), true,
       "fetching Tessary's keys: invalid length 1, expected struct PublicKey with 2 elements", 1, false},
      {with_beat(answer(401, R"({"error":"wrong server credentials"})")), true,
       "reporting to Tessary: Tessary answered 401 Unauthorized: wrong server credentials", 2, true},
      {with_beat(answer(200, R"({"latest_version":5})")), true, "reporting to Tessary: invalid type: integer `5`", 2,
       true},
      {Answers{}, false, "reporting to Tessary: server isn't claimed yet", 1, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ServiceStub service(answering(c.answers));
    auto state = state_for(dir, service.url());
    link_state(*state, c.with_secret);
    *state->latest_version.write() = "1.0.5";
    Status outcome = report(*state, info_of("Den"));
    ASSERT_FALSE(outcome.ok()) << c.error;
    EXPECT_EQ(outcome.error().to_string().rfind(c.error, 0), 0u) << outcome.error().to_string();
    EXPECT_EQ(service.received().size(), c.requests) << c.error;
    EXPECT_EQ(link_keys(*state).size(), c.keys_stored ? 2u : 1u) << c.error;
    // The value was planted before the report, so finding it unchanged shows that a failed report
    // neither clears nor replaces it, not even when the reply held 5 as its version.
    EXPECT_EQ(*state->latest_version.read(), "1.0.5") << c.error;
  }
}

TEST(ReportTest, TheNewVersionNoticeComesOncePerNewValue) {
  TempDir dir;
  ServiceStub service;
  auto state = state_for(dir, service.url());
  link_state(*state);
  // The heartbeat answers in turn; null and a missing member both clear it.
  const char* answers[] = {R"({"latest_version":"1.2.0"})",     R"({"latest_version":"1.2.0"})",
                           R"({"latest_version":"1.3.0"})",     R"({})",
                           R"({"latest_version":"1.3.0"})",     R"({"latest_version":null})",
                           R"({"latest_version":"1.3.0"})",     R"({"latest_version":"1.1.0"})",
                           R"({"latest_version":"1.0.9"})",     R"({"latest_version":"banana"})",
                           R"({"latest_version":"v1.4.0-rc1"})"};
  std::atomic<size_t> beat{0};
  service.set_responder([&](const Received& r) {
    if (r.target == "/api/v1/keys") return answer(200, "[]");
    // Only heartbeats advance the counter. It isn't checked against the array's length, so the
    // loop below must send exactly one report per entry.
    return answer(200, answers[beat++]);
  });
  auto lines = logged([&] {
    for (size_t i = 0; i < std::size(answers); ++i) ASSERT_TRUE(report(*state, info_of("Den")).ok());
  });
  std::vector<std::string> notices;
  for (const auto& l : lines) {
    if (!l.empty()) notices.push_back(l);
  }
  const std::string tail = " is available (this server runs 1.1.0); see https://web.test/download";
  // Eleven answers give five lines. 1.2.0 is announced and its repeat is not; 1.3.0 is announced
  // three times, because the missing member and the null between them clear what was remembered.
  // 1.1.0 is the running version, 1.0.9 is older and "banana" is no version, so all three are
  // silent. The last one is newer despite its "v" and suffix.
  EXPECT_EQ(notices, (std::vector<std::string>{
                         " WARN quillmar_server: Quillmar 1.2.0" + tail, " WARN quillmar_server: Quillmar 1.3.0" + tail,
                         " WARN quillmar_server: Quillmar 1.3.0" + tail, " WARN quillmar_server: Quillmar 1.3.0" + tail,
                         " WARN quillmar_server: Quillmar v1.4.0-rc1" + tail}));
  // Stored just as the service sent it, with the leading "v".
  EXPECT_EQ(*state->latest_version.read(), "v1.4.0-rc1");
}

TEST(HeartbeatLoopTest, ReportsAtOnceThenOnEveryTick) {
  TempDir dir;
  ServiceStub service(answering({}));
  auto state = state_for(dir, service.url());
  link_state(*state);
  *state->server_info.write() = info_of("Den", {"http://10.0.0.2:32600"});
  auto beats = [&] {
    size_t n = 0;
    // Each report also makes a GET for the keys, so counting the POSTs counts heartbeats.
    for (const auto& r : service.received()) n += r.method == "POST";
    return n;
  };
  run_task([&]() -> Task<void> {
    spawn_detached(heartbeat_loop_every(state, std::chrono::milliseconds(20)));
    for (int i = 0; i < 1000 && beats() < 3; ++i) co_await sleep_for(std::chrono::milliseconds(10));
  });
  // At least three, since another tick may come in before the task ends.
  EXPECT_GE(beats(), 3u);
  auto got = service.received();
  EXPECT_EQ(got[0].target, "/api/v1/keys");
  // The loop is given no name or addresses; it takes them from the state's server_info.
  EXPECT_EQ(got[1].body, R"({"name":"Den","version":"1.1.0","addresses":["http://10.0.0.2:32600"]})");
}

TEST(HeartbeatLoopTest, AnUnclaimedServerStaysQuiet) {
  TempDir dir;
  ServiceStub service(answering({}));
  auto state = state_for(dir, service.url());
  std::vector<std::string> before_link;
  auto lines = logged([&] {
    run_task([&]() -> Task<void> {
      // Twenty ticks run unlinked, then the link: the loop's first call, once
      // it comes, shows the loop was ticking all along, and what the service
      // had received by the link is what the unlinked ticks sent.
      auto ticks = std::make_shared<std::atomic<uint64_t>>(0);
      // The counter is shared with the loop, which makes ticks visible that send nothing. Without
      // it, a loop that never ran would look the same as one that stays quiet.
      spawn_detached(heartbeat_loop_every(state, std::chrono::milliseconds(5), ticks));
      for (int i = 0; i < 1000 && ticks->load() < 20; ++i) co_await sleep_for(std::chrono::milliseconds(10));
      EXPECT_GE(ticks->load(), 20u);
      // Has to be copied before link_state, because the loop may report at any tick after that.
      before_link = requests_of(service);
      link_state(*state);
      for (int i = 0; i < 1000 && service.received().empty(); ++i) co_await sleep_for(std::chrono::milliseconds(10));
    });
  });
  EXPECT_EQ(before_link, std::vector<std::string>{});
  ASSERT_FALSE(service.received().empty());
  EXPECT_EQ(service.received()[0].target, "/api/v1/keys");
  // The reports after the link succeed, so every line would be the unlinked ticks'.
  for (const auto& l : lines) EXPECT_TRUE(l.empty()) << l;
}

TEST(HeartbeatLoopTest, FailedReportsAreLoggedUnderEachTasksTarget) {
  TempDir dir;
  Answers a;
  a.beat = answer(401, R"({"error":"wrong server credentials"})");
  ServiceStub service(answering(a));
  auto state = state_for(dir, service.url());
  link_state(*state);
  // Both tasks log this same text; only the log target in front of it differs.
  const std::string error = "reporting to Tessary: Tessary answered 401 Unauthorized: wrong server credentials";

  auto loop_lines = logged([&] {
    run_task([&]() -> Task<void> {
      // The next tick's key fetch comes after the first report's WARN line.
      spawn_detached(heartbeat_loop_every(state, std::chrono::milliseconds(20)));
      // A report that gets this far makes two requests, so the third belongs to the second report,
      // and by then the first has failed and been logged.
      for (int i = 0; i < 1000 && service.received().size() < 3; ++i) co_await sleep_for(std::chrono::milliseconds(10));
    });
  });
  // Only the first line is compared, as later ticks may log the same failure again. at() throws if
  // nothing was logged.
  EXPECT_EQ(loop_lines.at(0), " WARN quillmar_server: " + error);

  auto settings_lines = logged([&] { run_task([&]() -> Task<void> { co_await settings_report_task(state); }); });
  EXPECT_EQ(settings_lines.at(0), " WARN quillmar_server::api: " + error);
}

TEST(NotifyTest, OneAttemptAndOneWarnLine) {
  TempDir dir;
  ServiceStub service([](const Received&) { return answer(409, R"({"error":"invite exists"})"); });
  auto state = state_for(dir, service.url());
  // The state isn't linked; credentials on the client are enough for a notice to be sent.
  tessary::set_tessary_credentials(*state->client, "srv_1", "sec_1");
  auto lines = logged([&] {
    run_task([&]() -> Task<void> {
      tessary::InviteNotice notice{std::nullopt, "link", std::nullopt};
      // The call holds `alive`; once the notice's task is over and its line
      // written, the call (and `alive` with it) is gone: no retry can follow.
      auto alive = std::make_shared<int>(0);
      std::weak_ptr<int> watch = alive;
      // The call is passed as a function and may run after notify_tessary has returned, so it owns
      // copies of the notice and of the marker.
      notify_tessary(*state, "publish an invite", [notice, alive](const tessary::TessaryClient& c) {
        (void)alive;
        return tessary::put_invite(c, "inv_x", notice);
      });
      // Gives up the test's own reference. The copies held by the call are then the last ones, and
      // without this step watch would not expire.
      alive.reset();
      for (int i = 0; i < 1000 && !watch.expired(); ++i) co_await sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(watch.expired());
    });
  });
  // One request only, although the service answered with an error.
  EXPECT_EQ(requests_of(service), std::vector<std::string>{"PUT /api/v1/servers/srv_1/invites/inv_x"});
  EXPECT_EQ(lines.at(0), " WARN quillmar_server::api: couldn't publish an invite with Tessary: Tessary answered 409 "
                         "Conflict: invite exists");
}

TEST(NotifyTest, NothingWithoutAClient) {
  TempDir dir;
  auto state = state_for(dir, "");
  bool called = false;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  // No run_task is needed here: without a client, notify_tessary returns without starting
  // anything.
  auto lines = logged([&] {
    notify_tessary(*state, "add a member", [&called, alive](const tessary::TessaryClient& c) {
      (void)alive;
      called = true;
      return tessary::put_member(c, "acc_1");
    });
  });
  // After this only a stored copy of the call could keep the marker alive.
  alive.reset();
  // The call was dropped without being kept for later.
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(called);
  // A missing client is no failure, so it leaves no line in the log.
  for (const auto& l : lines) EXPECT_TRUE(l.empty()) << l;
}

}  // namespace
}  // namespace quillmar::setup
