// The HTTP client of the account-service calls.
//
// One client is built at start-up and shared by every caller. Each request
// runs on the blocking pool (never on an I/O thread), with a limit on the
// whole request, from connecting until the reply has been read. Idle
// connections are kept in a pool of transfer handles and reused; name
// lookups and TLS sessions are shared among all of them. Certificates are
// verified against the system's trusted roots, or those that SSL_CERT_FILE
// and SSL_CERT_DIR name; proxies follow ProxySettings. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "tessary/proxy.h"
#include "tessary/reply.h"

namespace quillmar::tessary {

// Where trusted root certificates come from beyond the system's own.
struct TlsRoots {
  std::optional<std::string> ca_file;  // SSL_CERT_FILE
  std::optional<std::string> ca_dir;   // SSL_CERT_DIR (may list several, ":" between)

  // The variables of the process environment; empty counts as unset.
  static TlsRoots from_env();
};

// One request. `masked` lists texts (an invite code, a secret) that must not
// appear in an error: they are replaced by "***" wherever the error would
// show them, the URL included.
class HttpRequest {
 public:
  HttpRequest(std::string method, std::string url) : method(std::move(method)), url(std::move(url)) {}

  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::optional<std::string> body;
  // Whether the body of a reply with a status in 200 to 299 is kept; when
  // not, it is dropped as it arrives and the call succeeds once the status
  // is known. A refused reply's body is kept up to REFUSED_BODY_LIMIT either way.
  bool keep_body = true;
  std::vector<std::string> masked;
};

class HttpClient {
 public:
  struct Settings {
    std::chrono::seconds timeout{15};  // the whole request
    std::string user_agent;
    ProxySettings proxies;
    TlsRoots roots;
  };

  // Never fails; when the library could not be set up, `setup_error` tells
  // why and every request fails with it.
  explicit HttpClient(Settings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const std::optional<Error>& setup_error() const;
  const Settings& settings() const;

  // Sends the request on the blocking pool and gives the reply once its
  // status is known and its body read as `keep_body` asks. A refused reply
  // whose body breaks off (the time limit, a lost connection) gives what had
  // arrived. Errors: no reply at all (resolution, connection, TLS, time-out),
  // or an accepted reply whose kept body did not arrive whole; the text is
  // "error sending request for url ({url})" with the client's reason as
  // cause, the masked texts replaced.
  Task<Result<HttpReply>> send(HttpRequest request);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// `text` with every occurrence of each non-empty `masked` text replaced by "***".
std::string mask_texts(std::string text, const std::vector<std::string>& masked);

}  // namespace quillmar::tessary
