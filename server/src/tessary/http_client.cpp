#include "tessary/http_client.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "core/env.h"

namespace quillmar::tessary {

namespace {

// Idle transfer handles kept for their open connections.
constexpr size_t IDLE_HANDLES_KEPT = 16;

// libcurl's global set-up, once per process.
const std::optional<Error>& global_setup() {
  static const std::optional<Error> outcome = []() -> std::optional<Error> {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return Error(curl_easy_strerror(code));
    return std::nullopt;
  }();
  return outcome;
}

bool valid_header_text(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool accepted(long status) { return status >= 200 && status <= 299; }

// Collects the reply body as HttpRequest::keep_body and the refusal limit say.
struct Sink {
  CURL* handle = nullptr;
  bool keep = true;
  std::string body;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (accepted(status)) {
    if (sink->keep) sink->body.append(data, len);
    return len;
  }
  size_t room = REFUSED_BODY_LIMIT - sink->body.size();
  if (len > room) {
    // Enough for the message; a short count ends the transfer here.
    sink->body.append(data, room);
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

TlsRoots TlsRoots::from_env() {
  TlsRoots roots;
  roots.ca_file = env::get_non_empty("SSL_CERT_FILE");
  roots.ca_dir = env::get_non_empty("SSL_CERT_DIR");
  return roots;
}

std::string mask_texts(std::string text, const std::vector<std::string>& masked) {
  for (const auto& secret : masked) {
    if (secret.empty()) continue;
    size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), "***");
      at += 3;
    }
  }
  return text;
}

struct HttpClient::Impl {
  Settings settings;
  std::optional<Error> setup_error;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_mu;
  std::vector<CURL*> idle;  // guarded by idle_mu

  explicit Impl(Settings s) : settings(std::move(s)) {
    if (global_setup()) {
      setup_error = *global_setup();
      return;
    }
    share = curl_share_init();
    if (share == nullptr) {
      setup_error = Error("couldn't create the shared connection data");
      return;
    }
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_share);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_share);
    // Connections are not shared here: libcurl does not support one
    // connection cache for transfers on several threads at once. Each
    // pooled handle keeps its own connections instead.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    {
      std::lock_guard lock(idle_mu);
      if (idle.size() < IDLE_HANDLES_KEPT) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  Result<HttpReply> perform(const HttpRequest& request) {
    const std::string shown = mask_texts(request.url, request.masked);
    auto failure = [&](std::string reason) {
      return Error(mask_texts(std::move(reason), request.masked))
          .context("error sending request for url (" + shown + ")");
    };
    if (setup_error) return failure(setup_error->to_string());
    for (const auto& [name, value] : request.headers) {
      // A line break would end the header early and start another one.
      if (!valid_header_text(name) || !valid_header_text(value)) return failure("a header value is not valid");
    }

    CURL* h = acquire();
    if (h == nullptr) return failure("couldn't start a transfer");
    // Keeps the handle's connections and caches, drops every option.
    curl_easy_reset(h);

    std::array<char, CURL_ERROR_SIZE> reason{};
    Sink sink;
    sink.handle = h;
    sink.keep = request.keep_body;

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // No "Expect: 100-continue" round trip before a body.
    headers = curl_slist_append(headers, "Expect:");

    std::optional<std::string> proxy = settings.proxies.proxy_for(request.url);

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason.data());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(settings.timeout).count()));
    // Our own resolution decides; an empty proxy text keeps libcurl from
    // reading the variables itself, an empty exception list likewise.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (settings.roots.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings.roots.ca_file->c_str());
    if (settings.roots.ca_dir) curl_easy_setopt(h, CURLOPT_CAPATH, settings.roots.ca_dir->c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    if (request.method == "GET" && !request.body) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle must not point at our stack after this call.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    release(h);

    // Once the status is known the reply counts, unless the caller needs an
    // accepted body that broke off.
    bool have_status = status >= 200 && status <= 999;
    if (code == CURLE_OK || (have_status && !(accepted(status) && request.keep_body))) {
      HttpReply reply;
      reply.status = static_cast<uint16_t>(status);
      reply.body = std::move(sink.body);
      return reply;
    }
    std::string why = reason[0] != '\0' ? std::string(reason.data()) : std::string(curl_easy_strerror(code));
    return failure(std::move(why));
  }
};

HttpClient::HttpClient(Settings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}

HttpClient::~HttpClient() = default;

const std::optional<Error>& HttpClient::setup_error() const { return impl_->setup_error; }

const HttpClient::Settings& HttpClient::settings() const { return impl_->settings; }

Task<Result<HttpReply>> HttpClient::send(HttpRequest request) {
  // Held here for the length of the transfer. The job captures only
  // references: g++ 12 destroys a by-value capture of a temporary passed to
  // a coroutine twice.
  std::shared_ptr<Impl> impl = impl_;
  Impl* held = impl.get();
  co_return co_await run_blocking_in(BlockingLane::Long, [held, &request] { return held->perform(request); });
}

}  // namespace quillmar::tessary
