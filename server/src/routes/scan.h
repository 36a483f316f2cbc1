// POST /libraries/{id}/scan: the owner or a manager scans one library now
// and waits for its report.
#pragma once

#include "api/context.h"

namespace quillmar::routes {

// 200 with the scan report; 403 "not_allowed" for anybody but the owner and
// the managers; 404 "library not found"; 400 with the job's error (already
// scanning, the folder gone, a database error); 500 when the job ends
// abnormally. The scan runs on the blocking pool and goes on to its end
// even when the client leaves.
Task<http::Response> rescan_library(api::ApiContext& ctx);

}  // namespace quillmar::routes
