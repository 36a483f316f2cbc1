// GET /items/{id} and GET /libraries/{id}/items: the item catalogue as people
// see it, limited to the libraries they may see.
#pragma once

#include "api/context.h"

namespace quillmar::routes {

// 200 with the item; 404 "item not found" for a missing item and for one in
// a library the caller may not see, alike.
Task<http::Response> get_item(api::ApiContext& ctx);

// 200 with every item of the library as a JSON array, newest first; 404
// "library not found" for a library the caller may not see (judged before
// existence, so both answers are the same) and for a missing one.
Task<http::Response> list_library_items(api::ApiContext& ctx);

}  // namespace quillmar::routes
