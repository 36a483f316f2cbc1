// The setup route: POST /api/v1/setup/claim, open to callers without a
// sign-in and accepted only from the home network.
//
// Runs on the request's task; see setup/claim.h for the claim itself.
#pragma once

#include "api/context.h"
#include "core/task.h"
#include "http/message.h"

namespace quillmar::routes {

// Inputs in this order: the state, whether the caller is away, the body as
// a ClaimRequest (the JSON body refusals come before any other check). 200
// with {"server_id":..,"owner":..}, or the error answer.
Task<http::Response> setup_claim(api::ApiContext& ctx);

}  // namespace quillmar::routes
