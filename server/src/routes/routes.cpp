#include "routes/routes.h"

#include <array>

#include "api/context.h"
#include "api/router.h"
#include "routes/folders.h"
#include "routes/identity.h"
#include "routes/libraries.h"
#include "routes/items.h"
#include "setup/claim_route.h"

namespace quillmar::routes {

using api::not_built;
using api::Route;

namespace {

// Each row names the handler that will answer it; `not_built` stands in
// until that handler exists.
const std::array<Route, 28> ROUTES = {{
    {"/health", "GET", get_health},
    {"/identity", "GET", get_identity},
    {"/me", "GET", get_me},
    {"/setup/claim", "POST", setup::setup_claim},
    {"/folders", "GET", list_folders},
    {"/folders/suggestions", "GET", suggest_folders},
    {"/system", "GET", not_built},                   // get_system
    {"/settings", "GET", not_built},                 // get_settings
    {"/settings", "PATCH", not_built},               // update_settings
    {"/sessions", "GET", not_built},                 // list_sessions
    {"/sessions/{id}", "DELETE", not_built},         // stop_session
    {"/activity", "GET", not_built},                 // list_activity
    {"/libraries", "GET", list_libraries},
    {"/libraries", "POST", create_library},
    {"/libraries/{id}", "DELETE", delete_library},
    {"/libraries/{id}", "PATCH", rename_library},
    {"/libraries/{id}/items", "GET", list_library_items},
    {"/libraries/{id}/scan", "POST", not_built},     // rescan_library
    {"/items/{id}", "GET", get_item},
    {"/items/{id}/stream", "GET", not_built},        // stream_item
    {"/items/{id}/playback", "POST", not_built},     // start_playback
    {"/invites", "GET", not_built},                  // list_invites
    {"/invites", "POST", not_built},                 // create_invite
    {"/invites/accept", "POST", not_built},          // accept_invite
    {"/invites/{id}", "DELETE", not_built},          // withdraw_invite
    {"/users", "GET", not_built},                    // list_users
    {"/users/{id}", "DELETE", not_built},            // remove_user
    {"/users/{id}/approve", "POST", not_built},      // approve_user
}};

}  // namespace

std::span<const Route> api_routes() { return ROUTES; }

Result<http::Handler> api_router(std::shared_ptr<lib::AppState> state, std::vector<std::string> origins) {
  return api::api_router_with(api_routes(), std::move(state), origins);
}


}  // namespace quillmar::routes
