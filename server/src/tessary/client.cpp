/*
 * Sends calls to the account service and keeps the credentials they carry. The notice functions
 * fill a ServiceCall and hand it to call_service, which adds the server's identity, builds the URL
 * and headers, sends through the shared HttpClient and masks the listed texts in a refusal. The
 * tasks keep only a reference to the client, so it must outlive them.
 */
#include "tessary/client.h"

#include <mutex>

#include "core/json_write.h"

namespace quillmar::tessary {

namespace {

// Percent-encodes what may not stand in a URL path as a standard URL parser
// would: controls, space, non-ASCII bytes and " < > ` { }.
std::string encode_path(std::string_view path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // As a plain char, a byte from 0x80 up could be negative, which would break both the range
    // test and the HEX index.
    auto c = static_cast<unsigned char>(ch);
    // "%" is not in the list, so a path that is already escaped isn't escaped twice.
    bool escape = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}';
    if (!escape) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    // High half first: byte 0xC3 gives HEX[12] and HEX[3], so "%C3".
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0x0F]);
  }
  return out;
}

}  // namespace

HttpClient::Settings api_client_settings() {
  HttpClient::Settings s;
  s.timeout = std::chrono::seconds(15);
  s.user_agent = std::string(USER_AGENT);
  s.proxies = ProxySettings::from_env();
  s.roots = TlsRoots::from_env();
  return s;
}

TessaryClient::TessaryClient(std::string base)
    : TessaryClient(std::move(base), std::make_shared<HttpClient>(api_client_settings())) {}

TessaryClient::TessaryClient(std::string base, std::shared_ptr<HttpClient> api)
    : base_(std::move(base)), api_(std::move(api)) {}

std::string trim_trailing_slashes(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root);
}

Result<std::shared_ptr<TessaryClient>> build_account_clients(std::string_view root) {
  auto api = std::make_shared<HttpClient>(api_client_settings());
  // The HttpClient constructor doesn't report a failed set-up, so it is asked for here, before a
  // client is handed out.
  if (api->setup_error()) return Error(*api->setup_error()).context("building HTTP client");
  return std::make_shared<TessaryClient>(trim_trailing_slashes(root), std::move(api));
}

void set_tessary_credentials(TessaryClient& client, std::string server_id, std::string server_secret) {
  Credentials fresh{std::move(server_id), std::move(server_secret)};
  // The pair is built before locking and replaced whole, so a reader never gets one claim's id
  // with another's secret.
  std::unique_lock lock(client.credentials_mu_);
  client.credentials_ = std::move(fresh);
}

Result<Credentials> tessary_credentials(const TessaryClient& client) {
  std::shared_lock lock(client.credentials_mu_);
  if (!client.credentials_) return Error("server isn't claimed yet");
  return *client.credentials_;
}

Task<CallResult<HttpReply>> call_service(const TessaryClient& client, ServiceCall call) {
  std::string path = call.path;
  std::optional<Credentials> credentials;
  if (call.as_server) {
    // This one copy serves both the path and the authorization header, so credentials replaced in
    // the meantime can't mix two identities in a request.
    QM_CO_ASSIGN_OR_RETURN(credentials, tessary_credentials(client));
    path = "/servers/" + credentials->server_id + path;
  }
  HttpRequest request(call.method, client.base() + encode_path(path));
  request.keep_body = call.read_body;
  request.masked = std::move(call.masked);
  if (credentials) {
    request.headers.emplace_back("authorization", "Bearer " + credentials->server_secret);
    // Added here so that callers needn't list the secret themselves.
    request.masked.push_back(credentials->server_secret);
  }
  if (call.body) {
    QM_CO_ASSIGN_OR_RETURN(request.body, json::write(*call.body));
    request.headers.emplace_back("content-type", "application/json");
  }
  // The service may quote the URL or a value of the call in its refusal.
  const std::vector<std::string> masked = request.masked;
  // The request is moved away here, so its masked texts have to be copied before this.
  QM_CO_ASSIGN_OR_RETURN(HttpReply reply, co_await client.api_client().send(std::move(request)));
  CallResult<HttpReply> checked = check_tessary_reply(std::move(reply));
  if (const Refused* refused = checked.ok() ? nullptr : checked.error().refused()) {
    // HttpClient masks only the failures it reports itself; a refusal's message is made from the
    // reply afterwards, so it is masked here, on a copy.
    Refused shown = *refused;
    shown.message = mask_texts(std::move(shown.message), masked);
    co_return shown;
  }
  co_return checked;
}

Task<CallStatus> tessary_request(const TessaryClient& client, std::string method, std::string path,
                                 std::optional<json::Value> body) {
  ServiceCall call(std::move(method), std::move(path));
  call.as_server = true;
  call.body = std::move(body);
  // read_body stays false, so only the status of an accepted reply matters and its content is
  // dropped.
  QM_CO_CHECK(co_await call_service(client, std::move(call)));
  co_return Unit{};
}

Task<CallStatus> put_member(const TessaryClient& client, std::string account_id) {
  return tessary_request(client, "PUT", "/members/" + account_id, std::nullopt);
}

Task<CallStatus> delete_member(const TessaryClient& client, std::string account_id) {
  return tessary_request(client, "DELETE", "/members/" + account_id, std::nullopt);
}

namespace {

Task<CallStatus> invite_call(const TessaryClient& client, std::string method, std::string code,
                             std::optional<json::Value> body) {
  ServiceCall call(std::move(method), "/invites/" + code);
  call.as_server = true;
  call.body = std::move(body);
  // The code is moved only now because the path above was built from it.
  call.masked.push_back(std::move(code));
  QM_CO_CHECK(co_await call_service(client, std::move(call)));
  co_return Unit{};
}

}  // namespace

Task<CallStatus> put_invite(const TessaryClient& client, std::string code, const InviteNotice& notice) {
  // Built now, so the task owns its body and the notice may go away.
  return invite_call(client, "PUT", std::move(code), json::to_value(notice));
}

Task<CallStatus> delete_invite(const TessaryClient& client, std::string code) {
  return invite_call(client, "DELETE", std::move(code), std::nullopt);
}

}  // namespace quillmar::tessary
