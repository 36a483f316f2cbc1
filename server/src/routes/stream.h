// GET and HEAD /items/{id}/stream: one item's media file, as stored, with
// byte ranges, to the holder of a stream ticket or an access token.
#pragma once

#include "api/context.h"

namespace quillmar::routes {

// Access by the query's ticket when there is one (even an empty one), else
// by the bearer token; then the person, the item and its library rule, the
// owner's stop, the person's bound of open streams (one more is answered 429
// "too_many_streams") and the file answer, whose file is opened only when
// its first bytes are due. Every 2xx answer is registered as a session whose
// body is counted frame by frame and ends with an error once the owner stops
// it; it holds one of the person's streams until it ends.
Task<http::Response> stream_item(api::ApiContext& ctx);

}  // namespace quillmar::routes
