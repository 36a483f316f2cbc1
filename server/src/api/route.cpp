/*
 * Answers unmatched API paths through the error writer that handlers use.
 */
#include "api/route.h"

#include "api/context.h"

namespace quillmar::api {

Task<http::Response> api_fallback(ApiContext& ctx) { co_return ctx.error(ApiError::not_found("route")); }

}  // namespace quillmar::api
