#include "tessary/client.h"

#include <mutex>

namespace quillmar::tessary {

void set_tessary_credentials(TessaryClient& client, std::string server_id, std::string server_secret) {
  Credentials fresh{std::move(server_id), std::move(server_secret)};
  std::unique_lock lock(client.credentials_mu_);
  client.credentials_ = std::move(fresh);
}

Result<Credentials> tessary_credentials(const TessaryClient& client) {
  std::shared_lock lock(client.credentials_mu_);
  if (!client.credentials_) return Error("server isn't claimed yet");
  return *client.credentials_;
}

}  // namespace quillmar::tessary
