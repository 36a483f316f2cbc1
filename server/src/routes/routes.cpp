/*
 * Binds each path and method to its handler in one constant table and passes that table to the
 * general router builder. A new endpoint needs its header included here, a row in ROUTES and a
 * larger array size: a row too many doesn't compile, but a size too large compiles and leaves
 * empty rows at the end. Row order shows in answers, so `/settings` lists GET before PATCH while
 * `/libraries/{id}` lists DELETE before PATCH.
 */
#include "routes/routes.h"

#include <array>

#include "api/context.h"
#include "api/router.h"
#include "routes/activity.h"
#include "routes/folders.h"
#include "routes/identity.h"
#include "routes/invites.h"
#include "routes/items.h"
#include "routes/libraries.h"
#include "routes/people.h"
#include "routes/playback.h"
#include "routes/scan.h"
#include "routes/sessions.h"
#include "routes/settings.h"
#include "routes/setup.h"
#include "routes/stream.h"
#include "routes/system.h"

namespace quillmar::routes {

using api::Route;

namespace {

// The whole API, one row per path and method; the rows of a path together
// give its 405 answer and its `allow` value (methods in row order).
const std::array<Route, 28> ROUTES = {{
    {"/health", "GET", get_health},
    {"/identity", "GET", get_identity},
    {"/me", "GET", get_me},
    {"/setup/claim", "POST", setup_claim},
    {"/folders", "GET", list_folders},
    {"/folders/suggestions", "GET", suggest_folders},
    {"/system", "GET", get_system},
    {"/settings", "GET", get_settings},
    {"/settings", "PATCH", update_settings},
    {"/sessions", "GET", list_sessions},
    {"/sessions/{id}", "DELETE", stop_session},
    {"/activity", "GET", list_activity},
    {"/libraries", "GET", list_libraries},
    {"/libraries", "POST", create_library},
    {"/libraries/{id}", "DELETE", delete_library},
    {"/libraries/{id}", "PATCH", rename_library},
    {"/libraries/{id}/items", "GET", list_library_items},
    {"/libraries/{id}/scan", "POST", rescan_library},
    {"/items/{id}", "GET", get_item},
    {"/items/{id}/stream", "GET", stream_item},
    {"/items/{id}/playback", "POST", start_playback},
    {"/invites", "GET", list_invites},
    {"/invites", "POST", create_invite},
    {"/invites/accept", "POST", accept_invite},
    {"/invites/{id}", "DELETE", withdraw_invite},
    {"/users", "GET", list_users},
    {"/users/{id}", "DELETE", remove_user},
    {"/users/{id}/approve", "POST", approve_user},
}};

}  // namespace

// The span points into the static table, so it stays valid after the call and nobody has to own
// it.
std::span<const Route> api_routes() { return ROUTES; }

// Hands over this reference to the state. A failure to build the router comes back as the error of
// the Result.
Result<http::Handler> api_router(std::shared_ptr<shared::AppState> state, std::vector<std::string> origins) {
  return api::api_router_with(api_routes(), std::move(state), origins);
}

}  // namespace quillmar::routes
