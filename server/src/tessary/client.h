// The client of the account service (Tessary) and the server's credentials
// there.
//
// One client is built at start-up and shared by every route and task. Only its
// credentials change after that, behind their own read-write lock, which is
// held just long enough to copy or replace two texts; any thread may call.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>

#include "core/error.h"

namespace quillmar::tessary {

// The server's identity at the account service after a claim. Both texts are
// always set together. `server_secret` is a secret: never log or show it.
struct Credentials {
  std::string server_id;
  std::string server_secret;
};

class TessaryClient {
 public:
  // `base` is the API root every call path is appended to.
  explicit TessaryClient(std::string base) : base_(std::move(base)) {}

  TessaryClient(const TessaryClient&) = delete;
  TessaryClient& operator=(const TessaryClient&) = delete;

  const std::string& base() const { return base_; }

 private:
  friend void set_tessary_credentials(TessaryClient& client, std::string server_id, std::string server_secret);
  friend Result<Credentials> tessary_credentials(const TessaryClient& client);

  const std::string base_;
  mutable std::shared_mutex credentials_mu_;
  std::optional<Credentials> credentials_;  // guarded by credentials_mu_
};

// Replaces the credentials.
void set_tessary_credentials(TessaryClient& client, std::string server_id, std::string server_secret);

// A copy of the credentials, or "server isn't claimed yet" before there are any.
Result<Credentials> tessary_credentials(const TessaryClient& client);

}  // namespace quillmar::tessary
