// The client of the account service (Tessary) and the server's credentials
// there.
//
// One client is built at start-up and shared by every route and task. It
// carries the API root (`base`), the HTTP client of the JSON calls, the
// proxy and certificate settings the relay tunnel connects with, and the
// credentials. Only the credentials change after building, behind their own
// read-write lock held just long enough to copy or replace two texts. Any
// thread may call; the calls that wait on the network are tasks whose
// transfers run on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_read.h"
#include "core/json_value.h"
#include "core/task.h"
#include "core/version.h"
#include "tessary/http_client.h"
#include "tessary/messages.h"
#include "tessary/reply.h"

namespace quillmar::tessary {

inline constexpr std::string_view USER_AGENT = quillmar::USER_AGENT;

// The server's identity at the account service after a claim. Both texts are
// always set together. `server_secret` is a secret: never log or show it.
struct Credentials {
  std::string server_id;
  std::string server_secret;
};

class TessaryClient {
 public:
  // A client for the API root `base`, taken as given, with the HTTP settings
  // of the process environment (see `build_account_clients`).
  explicit TessaryClient(std::string base);
  TessaryClient(std::string base, std::shared_ptr<HttpClient> api);

  TessaryClient(const TessaryClient&) = delete;
  TessaryClient& operator=(const TessaryClient&) = delete;

  // The API root; every URL of the service is `base` followed by a path
  // beginning with "/".
  const std::string& base() const { return base_; }

  // The client of every JSON call.
  HttpClient& api_client() const { return *api_; }

  // What the relay tunnel connects with: the same proxies and roots.
  const ProxySettings& proxies() const { return api_->settings().proxies; }
  const TlsRoots& tls_roots() const { return api_->settings().roots; }

 private:
  friend void set_tessary_credentials(TessaryClient& client, std::string server_id, std::string server_secret);
  friend Result<Credentials> tessary_credentials(const TessaryClient& client);

  const std::string base_;
  const std::shared_ptr<HttpClient> api_;
  mutable std::shared_mutex credentials_mu_;
  std::optional<Credentials> credentials_;  // guarded by credentials_mu_
};

// The settings of the JSON client: 15 s per whole request, the User-Agent,
// proxies and certificate roots from the environment.
HttpClient::Settings api_client_settings();

// The client for the API root `root` with every trailing "/" removed, and no
// credentials. Fails with "building HTTP client" and the reason when the
// HTTP library can't be set up.
Result<std::shared_ptr<TessaryClient>> build_account_clients(std::string_view root);

// `root` without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view root);

// Replaces the credentials.
void set_tessary_credentials(TessaryClient& client, std::string server_id, std::string server_secret);

// A copy of the credentials, or "server isn't claimed yet" before there are any.
Result<Credentials> tessary_credentials(const TessaryClient& client);

// One call to the service.
class ServiceCall {
 public:
  ServiceCall(std::string method, std::string path) : method(std::move(method)), path(std::move(path)) {}

  std::string method;
  // After `base`; with `as_server` after "{base}/servers/{server_id}".
  // Inserted as it is; characters that may not stand in a URL are
  // percent-encoded on the way.
  std::string path;
  // Names the server: its id goes into the URL and "Bearer {server_secret}"
  // into the authorization header.
  bool as_server = false;
  // Sent compactly with content-type "application/json"; none: no body and
  // no content-type.
  std::optional<json::Value> body;
  // Whether the body of an accepted reply is wanted.
  bool read_body = false;
  // Texts to keep out of error messages (see HttpRequest::masked).
  std::vector<std::string> masked;
};

// Sends the call and checks the reply (`check_tessary_reply`). Without
// credentials a call `as_server` fails with "server isn't claimed yet" and
// sends nothing. Transport failures come back as the HTTP client reports
// them, with no context added.
Task<CallResult<HttpReply>> call_service(const TessaryClient& client, ServiceCall call);

// The same, reading the accepted reply's body as one JSON value of type T
// with the strict reader; a body that does not read fails with the
// reader's error.
template <typename T>
Task<CallResult<T>> call_service_json(const TessaryClient& client, ServiceCall call) {
  call.read_body = true;
  QM_CO_ASSIGN_OR_RETURN(const HttpReply reply, co_await call_service(client, std::move(call)));
  QM_CO_ASSIGN_OR_RETURN(T value, json::read<T>(reply.body));
  co_return value;
}

// The authenticated call of the notices: `method` to
// "{base}/servers/{server_id}{path}", the body (if any) as JSON. Success once
// the reply's status lies in 200 to 299; its body is never read.
Task<CallStatus> tessary_request(const TessaryClient& client, std::string method, std::string path,
                                 std::optional<json::Value> body);

// The four notices.
Task<CallStatus> put_member(const TessaryClient& client, std::string account_id);
Task<CallStatus> delete_member(const TessaryClient& client, std::string account_id);
// The code travels in the URL only, and is masked in error texts.
Task<CallStatus> put_invite(const TessaryClient& client, std::string code, const InviteNotice& notice);
Task<CallStatus> delete_invite(const TessaryClient& client, std::string code);

}  // namespace quillmar::tessary
