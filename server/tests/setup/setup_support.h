// Shared pieces of the setup tests: a state on a temporary database whose
// client talks to a ServiceStub, replies the stub gives for the service's
// calls, and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../shared/state_support.h"
#include "../tessary/service_stub.h"
#include "shared/link.h"
#include "shared/typed_settings.h"
#include "tessary/client.h"

namespace quillmar::setup_test {

using stub::answer;
using stub::Received;
using stub::Reply;
using stub::ServiceStub;

inline std::shared_ptr<tessary::TessaryClient> client_for(const std::string& url,
                                                          std::chrono::seconds timeout = std::chrono::seconds(15)) {
  tessary::HttpClient::Settings s;
  s.timeout = timeout;
  s.user_agent = std::string(tessary::USER_AGENT);
  return std::make_shared<tessary::TessaryClient>(url + "/api/v1", std::make_shared<tessary::HttpClient>(std::move(s)));
}

// A state whose client calls `url` (no client when empty).
inline std::shared_ptr<shared::AppState> state_for(const testing::TempDir& dir, const std::string& url) {
  return testing::open_test_state(dir, url.empty() ? nullptr : client_for(url));
}

// What the service answers an accepted claim with.
inline std::string claimed_json(const std::string& server_id = "srv_1", const std::string& username = "ada") {
  return R"({"server_id":")" + server_id + R"(","server_secret":"sec_1","owner":{"id":"acc_1","username":")" +
         username + R"(","email":"ada@example.test"},"keys":[{"kid":"k1","key":"AAAA"}],"extra":1})";
}

// Links the state as a claim would, credentials included unless told not to.
inline void link_state(shared::AppState& state, bool with_secret = true) {
  shared::Claimed c{"srv_1", "sec_1", shared::Owner{"acc_1", "ada", "ada@example.test"}, {{"k1", "AAAA"}}};
  if (with_secret) {
    ASSERT_TRUE(shared::save_claim(*state.database.lock(), state, c).ok());
    tessary::set_tessary_credentials(*state.client, "srv_1", "sec_1");
  } else {
    ASSERT_TRUE(shared::store_service_keys(*state.database.lock(), state, "srv_1", c.keys).ok());
  }
}

inline std::optional<std::string> setting(shared::AppState& state, const char* key) {
  auto v = db::get_setting(*state.database.lock(), key);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : std::nullopt;
}

// The log lines `body` writes, each without its timestamp.
template <typename F>
std::vector<std::string> logged(F&& body) {
  stub::install_log();
  ::testing::internal::CaptureStdout();
  body();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(start, nl - start);
    start = nl + 1;
    // "2026-03-01T09:30:05.123456Z " precedes the level.
    lines.push_back(line.size() > 28 ? line.substr(28) : line);
  }
  return lines;
}

inline std::vector<std::string> requests_of(const ServiceStub& service) {
  std::vector<std::string> out;
  for (const auto& r : service.received()) out.push_back(r.method + " " + r.target);
  return out;
}

}  // namespace quillmar::setup_test
