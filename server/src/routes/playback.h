// POST /items/{id}/playback: the playback decision for the caller's device,
// with a signed stream link when the file plays as stored.
#pragma once

#include "api/context.h"

namespace quillmar::routes {

// 200 {"method","reasons","stream_url"}; 404 "item not found" for a missing
// item and for one the person may not see. Stores nothing.
Task<http::Response> start_playback(api::ApiContext& ctx);

}  // namespace quillmar::routes
