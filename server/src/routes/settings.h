// GET and PATCH /settings: the three settings the owner may change while the
// server runs (its name, the timed-scan interval, the relay switch).
#pragma once

#include "api/context.h"

namespace quillmar::routes {

// 200 with the settings view; 403 "not_allowed" for anyone but the owner.
Task<http::Response> get_settings(api::ApiContext& ctx);

// Checks every given member of the body before anything is written (400
// with the first failing check's message), then applies the name, the
// interval and the relay switch in that order, records one "server"
// activity entry naming what changed, and answers the new settings view.
// A rename is also reported to the account service in the background. A
// failed write answers 500 and leaves the changes before it in place.
Task<http::Response> update_settings(api::ApiContext& ctx);

}  // namespace quillmar::routes
