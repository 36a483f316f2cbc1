/*
 * Reports the server's identity and the caller's own record. get_health and get_identity ask for
 * no access token, so a client can call them before signing in; get_me requires an approved
 * person. get_identity reads the name from the database first and then copies the rest from shared
 * state, so no state lock is held while it waits for the database.
 */
#include "routes/identity.h"

#include "core/json_value.h"
#include "routes/extract.h"
#include "shared/app_state.h"
#include "shared/state_sections.h"
#include "shared/typed_settings.h"
#include "shared/version_check.h"

namespace quillmar::routes {

namespace {

struct Identity {
  // Nothing while the server has no link.
  std::optional<std::string> server_id;
  std::string name;
  std::string version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  std::string tessary_url;
  std::string web_url;
};

auto json_record(json::Tag<Identity>) {
  return json::record<Identity>(
      "Identity", json::field("server_id", &Identity::server_id), json::field("name", &Identity::name),
      json::field("version", &Identity::version), json::field("latest_version", &Identity::latest_version),
      json::field("update_available", &Identity::update_available), json::field("tessary_url", &Identity::tessary_url),
      json::field("web_url", &Identity::web_url));
}

}  // namespace

Task<http::Response> get_health(api::ApiContext&) {
  // The same bytes for every request: written once, sent without a copy.
  static const std::string body = [] {
    // The first request builds the text; C++ makes other threads that arrive meanwhile wait for
    // it.
    json::Sorted health = {{"status", "ok"}, {"version", std::string(shared::RUNNING_VERSION)}};
    return json::write(health).value();
  }();
  // The response refers to `body`, which must therefore stay static: a local string would be gone
  // before the answer is sent.
  http::Response response(200, http::StaticBody{body});
  response.headers.set("content-type", "application/json");
  co_return response;
}

Task<http::Response> get_identity(api::ApiContext& ctx) {
  shared::AppState& state = ctx.state();
  Result<std::optional<std::string>> name =
      co_await shared::with_database(state, [](db::Database& db) { return db::get_setting(db, "name"); });
  if (!name) co_return ctx.error(api::ApiError::internal(std::move(name).error()));

  Identity identity;
  // Without a stored name the default one is shown; only a failed read is an error.
  identity.name = name->value_or(shared::default_server_name());
  identity.version = std::string(shared::RUNNING_VERSION);
  {
    // The guards last until the end of this block, and the values are copied into `identity`, so
    // the JSON is written after the locks are released.
    auto link = state.link.read();
    if (*link) identity.server_id = (*link)->server_id;
    identity.update_available = shared::update_available(state).has_value();
    auto latest = state.latest_version.read();
    identity.latest_version = *latest;
    identity.tessary_url = state.tessary_public_url;
    identity.web_url = state.web_url;
  }
  co_return ctx.json(identity);
}

Task<http::Response> get_me(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  co_return ctx.json(auth::write_user_json(user));
}

}  // namespace quillmar::routes
