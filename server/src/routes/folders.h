// The owner's folder picker: GET /folders (one folder's sub-folders) and
// GET /folders/suggestions (folders that look like media libraries).
//
// All file-system work runs on the blocking pool; neither route writes
// anything or records activity.
#pragma once

#include "api/context.h"

namespace quillmar::routes {

Task<http::Response> list_folders(api::ApiContext& ctx);
Task<http::Response> suggest_folders(api::ApiContext& ctx);

}  // namespace quillmar::routes
