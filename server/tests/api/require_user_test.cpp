/*
 * Signs real Ed25519 access tokens and checks which callers `require_user` lets through and what
 * the others are told. The fixture puts the public key in the state's link and people and grants
 * in a test database, then builds a router whose single route echoes the user it was given. `ask`
 * hands the authorization values over through globals, and `ask_each` sends them through the
 * router inside the runtime and collects the responses. The fixture's state, handler and keys must
 * be set up before a token is signed or a request is sent.
 */
#include "routes/extract.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <ctime>
#include <string>

#include "../shared/state_support.h"
#include "api/router.h"
#include "api_test_support.h"
#include "core/base64url.h"
#include "core/runtime.h"

namespace quillmar::routes {
namespace {

using api_test::body_of;
using api_test::make_request;
using quillmar::testing::exec;
using quillmar::testing::open_test_state;
using quillmar::testing::TempDir;

// Answers with the person the extractor found.
Task<http::Response> who(api::ApiContext& ctx) {
  // A refused caller gets the refusal as the response, so the lines below run for an accepted
  // person only. The tests tell the two apart by the body: JSON for a refusal, plain text for a
  // person.
  QM_EXTRACT(user, co_await require_user(ctx));
  std::string libraries;
  // No grants leaves this empty, which is why the owner's expected body ends in a space: "1 owner
  // active ".
  for (int64_t id : user.library_ids) libraries += "[" + std::to_string(id) + "]";
  co_return http::Response::with(200, "text/plain",
                                 std::to_string(user.id) + " " + user.username + " " + user.status + " " + libraries);
}

const api::Route ROUTES[] = {{"/who", "GET", who}};

// The requests of one run of the runtime (its main takes no arguments): the
// extractor's database section needs the blocking pool.
const http::Handler* g_handler = nullptr;
// Both point at locals of `ask`, so they may be used only while its run is in progress.
std::vector<std::string>* g_authorizations = nullptr;
std::vector<http::Response>* g_answers = nullptr;

// Awaits each response before sending the next request, so the answers line up by index with the
// authorizations.
Task<Status> ask_each() {
  for (const std::string& authorization : *g_authorizations) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty string stands for a caller who sends no header at all, which is a different case
    // from a header with an empty value.
    if (!authorization.empty()) headers.emplace_back("authorization", authorization);
    http::Request request = make_request("GET", "/api/v1/who", headers);
    g_answers->push_back(co_await (*g_handler)(request));
  }
  co_return ok_status();
}

class RequireUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, as it is for the second test
    // in the same process, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_, sk_);
    state_ = open_test_state(dir_);
    ASSERT_NE(state_, nullptr);
    *state_->link.write() =
        shared::Link{"srv-1", {{"k1", base64url::encode(std::string(reinterpret_cast<char*>(pk_), 32))}}};
    // The viewer's grants go in as library 2, then 1, so the expected "[1][2]" shows that the ids
    // come back sorted and not in insertion order.
    exec(*state_->database.lock(),
         "INSERT INTO libraries (id, name, kind, path) VALUES (1, 'Films', 'movies', '/m/1'), (2, 'Shows', 'shows', "
         "'/m/2');"
         "INSERT INTO users (id, account_id, username, email, role, status, created_at) VALUES"
         " (1, 'acc-owner', 'owner', 'o@example.test', 'owner', 'active', 1),"
         " (2, 'acc-viewer', 'viewer', 'v@example.test', 'viewer', 'active', 2),"
         " (3, 'acc-waiting', 'waiting', 'w@example.test', 'viewer', 'pending', 3),"
         " (4, 'acc-removed', 'removed', 'r@example.test', 'viewer', 'active', 4);"
         "INSERT INTO grants (user_id, library_id) VALUES (2, 2), (2, 1);"
         // A person the owner removed: the row and its grants are gone.
         "DELETE FROM grants WHERE user_id = 4; DELETE FROM users WHERE id = 4;");
    auto handler = api::api_router_with(ROUTES, state_, {});
    ASSERT_TRUE(handler.ok());
    handler_ = std::move(handler).value();
  }

  // A token for `account` signed with the stored key, valid for an hour.
  std::string token(const std::string& account, const std::string& aud = "srv-1") const {
    const int64_t now = std::time(nullptr);
    // `account` and `aud` are pasted in without JSON escaping, so they must not contain quotes or
    // backslashes.
    std::string claims = R"({"iss":"quillmar-tessary","sub":")" + account + R"(","name":"n","email":"e","aud":")" +
                         aud + R"(","iat":)" + std::to_string(now) + R"(,"exp":)" + std::to_string(now + 3600) + "}";
    // The signature covers the encoded text "header.claims", not the raw JSON, so the same string
    // is signed and then sent.
    std::string input = base64url::encode(R"({"alg":"EdDSA","kid":"k1"})") + "." + base64url::encode(claims);
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(input.data()), input.size(), sk_);
    return input + "." + base64url::encode(std::string(reinterpret_cast<char*>(sig), 64));
  }

  // The answers to GET /who with each `authorization` ("": none), in order.
  std::vector<http::Response> ask(std::vector<std::string> authorizations) {
    std::vector<http::Response> answers;
    g_handler = &handler_;
    g_authorizations = &authorizations;
    g_answers = &answers;
    // Returns once `ask_each` has finished, which keeps the locals behind the globals alive for
    // the whole run.
    Status outcome = runtime::run(1, &ask_each);
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().to_string());
    g_handler = nullptr;
    return answers;
  }

  // Members are destroyed in reverse order, so the handler and the state let go of the database
  // before its folder is removed. Keep `dir_` ahead of them.
  TempDir dir_;
  unsigned char pk_[32];
  unsigned char sk_[64];
  std::shared_ptr<shared::AppState> state_;
  http::Handler handler_;
};

TEST_F(RequireUserTest, AnswersEveryCaller) {
  std::string forged = token("acc-owner");
  // The second to last character is changed because the last one carries only 2 signature bits: 64
  // bytes are 512 bits, and 85 characters hold 510 of them. A change there could touch just the
  // unused bits and be refused as malformed instead. Picking 'B' when the character is already 'A'
  // makes sure that it really changes.
  forged[forged.size() - 2] = forged[forged.size() - 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    std::string authorization;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no token", "", 401, R"({"code":"signed_out","error":"sign in to continue"})"},
      {"not a token", "Bearer abc", 401, R"({"code":"signed_out","error":"the access token is malformed"})"},
      {"a bad signature", "Bearer " + forged, 401,
       R"({"code":"signed_out","error":"the access token's signature is invalid"})"},
      {"another server's token", "Bearer " + token("acc-owner", "srv-2"), 401,
       R"({"code":"signed_out","error":"the access token is for a different server"})"},
      {"an account without a person", "Bearer " + token("acc-stranger"), 403,
       R"({"code":"no_access","error":"you don't have access to this server"})"},
      {"a removed person", "Bearer " + token("acc-removed"), 403,
       R"({"code":"no_access","error":"you don't have access to this server"})"},
      {"a person waiting for approval", "Bearer " + token("acc-waiting"), 403,
       R"({"code":"pending","error":"the owner hasn't approved you yet"})"},
      {"the owner", "Bearer " + token("acc-owner"), 200, "1 owner active "},
      {"a viewer, with grants in order", "Bearer " + token("acc-viewer"), 200, "2 viewer active [1][2]"},
  };
  std::vector<std::string> authorizations;
  for (const auto& c : cases) authorizations.push_back(c.authorization);
  std::vector<http::Response> answers = ask(authorizations);
  // Stops the test here on a mismatch, since the loop below indexes both lists with the same `i`.
  ASSERT_EQ(answers.size(), std::size(cases));
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, cases[i].status) << cases[i].what;
    EXPECT_EQ(body_of(answers[i]), cases[i].body) << cases[i].what;
  }
}

TEST_F(RequireUserTest, ADatabaseFailureIs500) {
  // The token stays valid, so the request gets past the token checks and fails at the query for
  // the person. The body must be the general message, with nothing of the SQL error in it.
  exec(*state_->database.lock(), "ALTER TABLE users RENAME TO users_gone");
  std::vector<http::Response> answers = ask({"Bearer " + token("acc-owner")});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 500);
  EXPECT_EQ(body_of(answers[0]), R"({"code":"internal","error":"something went wrong on the server"})");
}

}  // namespace
}  // namespace quillmar::routes
