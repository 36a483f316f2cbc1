// The web app's routes on the local listener: GET /_app/{file} and the page
// on every other GET or HEAD path outside the API. They carry neither the
// API's CORS nor its trace layer.
#pragma once

#include <memory>

#include "http/message.h"

namespace quillmar::lib {
struct AppState;
}

namespace quillmar::routes {

// Answers GET and HEAD outside /api/v1 (the local router sends nothing else here).
http::Handler web_router(std::shared_ptr<lib::AppState> state);

}  // namespace quillmar::routes
