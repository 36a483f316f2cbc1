// The web app's routes on the local listener: GET /_app/{file} and the page
// on every other GET or HEAD path outside the API. They carry neither the
// API's CORS nor its trace layer.
#pragma once

#include <memory>
#include <string_view>

#include "http/message.h"

namespace quillmar::shared {
struct AppState;
}

namespace quillmar::routes {

// The page's answer for one configuration, built once: the page bytes are
// sent without a copy and the headers are written once, not per request.
// The policy header is left out when the account-service URL would make it
// an invalid header value.
class IndexPage {
 public:
  explicit IndexPage(std::string_view tessary_public_url);
  // 200 with the page and its headers.
  http::Response answer() const;

 private:
  http::Headers headers_;
};

// GET /_app/{file}: 200 with the asset (static bytes, no copy), or 404 with
// an empty body.
http::Response app_file(std::string_view file);

// Answers GET and HEAD outside /api/v1 (the local router sends nothing else here).
http::Handler web_router(std::shared_ptr<shared::AppState> state);

}  // namespace quillmar::routes
