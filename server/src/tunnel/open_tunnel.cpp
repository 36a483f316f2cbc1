// The tunnel attempt with Asio, asio::ssl and Beast: the only translation
// unit of this module that sees sockets.
#include "tunnel/open_tunnel.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <utility>

#include "core/http_status.h"
#include "core/log.h"
#include "http/http2.h"
#include "http/socket_options.h"
#include "shared/app_state.h"
#include "tessary/client.h"
#include "tessary/reply.h"
#include "tunnel/tunnel_request.h"

namespace quillmar::tunnel {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// One budget for all steps up to the TLS handshake, not one for each: a lookup that takes 5 s
// leaves 10 s for the connection, the CONNECT and the handshake.
constexpr milliseconds CONNECT_LIMIT{15000};
// A refused answer's body is read for its message for at most this long and
// this much; what arrived by then is used.
constexpr milliseconds REFUSED_BODY_TIME{15000};
constexpr size_t REFUSED_BODY_LIMIT = tessary::REFUSED_BODY_LIMIT;
constexpr milliseconds PING_INTERVAL{25000};
constexpr milliseconds PING_TIMEOUT{20000};
// Answer heads (the proxy's, the service's) larger than this are refused.
constexpr size_t HEADER_LIMIT = 16 * 1024;
// Must stay above HEADER_LIMIT, or a permitted head would not fit in the buffer and its read would
// fail.
constexpr size_t READ_BUFFER_LIMIT = 64 * 1024;

// Makes an awaited operation return its error code beside its result instead of throwing, so each
// step can word its own failure.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The dialed connection as the HTTP/2 engine reads and writes it. Keeps the
// TLS context alive for as long as the stream.
template <typename Stream>
class DialedStream final : public http::ByteStream {
 public:
  DialedStream(Stream stream, std::shared_ptr<ssl::context> context)
      : context_(std::move(context)), stream_(std::move(stream)) {}

  Task<Result<size_t>> read_some(std::span<char> buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), tuple_awaitable);
    // A peer that drops the connection without the TLS closing message shows up as
    // stream_truncated; it counts as the same end of stream as an orderly close, told to the
    // caller as 0 bytes.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return size_t{0};
    if (ec) co_return Error(ec.message());
    co_return n;
  }

  Task<Status> write_all(std::span<const char> data) override {
    // Completes only when the whole span is written or an error occurs, so the count adds nothing.
    // The data is not copied: the caller keeps it alive until then.
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), tuple_awaitable);
    (void)n;
    if (ec) co_return Error(ec.message());
    co_return ok_status();
  }

  // Closes the TCP socket under any TLS layer without a TLS goodbye, so it never waits; a read or
  // write still pending on the stream completes with an error.
  void close() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  Stream& stream() { return stream_; }

 private:
  // Declared before the stream so that it is destroyed after it. Null for a plain TCP stream.
  std::shared_ptr<ssl::context> context_;
  Stream stream_;
};

// A failure before any answer, as the JSON client words its own.
Error transport(const std::string& url, std::string reason) {
  return Error(std::move(reason)).context("error sending request for url (" + url + ")");
}

// Stops the attempt when `limit` passes before `disarm`.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, milliseconds limit, std::shared_ptr<AttemptStop> stop)
      : timer_(executor, limit), passed_(std::make_shared<bool>(false)) {
    // The handler owns copies of `stop` and `passed_` and never touches the Deadline itself,
    // because it can still run after the Deadline is destroyed.
    timer_.async_wait([stop = std::move(stop), passed = passed_](const boost::system::error_code& ec) {
      if (ec) return;
      *passed = true;
      // Set `passed` first: stopping closes the socket, and the attempt that wakes from it asks
      // stopped_reason, which reads the flag.
      stop->stop();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  void disarm() { timer_.cancel(); }
  bool passed() const { return *passed_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> passed_;
};

// A time-out and a switch-off both arrive through the same AttemptStop; only the deadline's flag
// tells them apart.
std::string stopped_reason(const Deadline& deadline) {
  return deadline.passed() ? "connecting timed out" : "the attempt was stopped";
}

// "502 Bad Gateway"; "599 <unknown status code>".
std::string status_text(unsigned status) {
  std::string_view phrase = quillmar::reason_phrase(static_cast<int>(status));
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

// Sixteen bytes hold the larger of the two binary forms, IPv6. An address in brackets is not a
// literal to inet_pton and gives false.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The client context: certificates checked against SSL_CERT_FILE /
// SSL_CERT_DIR when set, else the system's roots, as the JSON client does;
// HTTP/1.1 offered alone.
Result<std::shared_ptr<ssl::context>> client_context(const tessary::TlsRoots& roots) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  // Either setting replaces the system's roots altogether; when both are given, the file and the
  // directories add to the same store. An unreadable file fails the attempt, while the result of
  // adding a directory is not looked at.
  if (roots.ca_file || roots.ca_dir) {
    if (roots.ca_file && SSL_CTX_load_verify_locations(ctx, roots.ca_file->c_str(), nullptr) != 1) {
      return Error("couldn't read the certificates of " + *roots.ca_file);
    }
    if (roots.ca_dir) {
      std::string_view dirs = *roots.ca_dir;
      while (!dirs.empty()) {
        // Splits the list at colons and skips empty entries: "/a::/b" gives "/a", then "", then
        // "/b". Without a further colon, substr takes the whole rest and the loop ends.
        auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (!dir.empty()) SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str());
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      }
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Error("couldn't read the system's root certificates");
  }
  // An OpenSSL client does not insist on a valid chain by default; this makes the handshake fail
  // without one. The host name is checked separately, in run_attempt.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // ALPN's wire form puts a length byte before each name: 8 for "http/1.1". The string's closing
  // NUL is not part of it, hence sizeof less one, 9 bytes.
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn - 1);
  return context;
}

// Resolves and connects to host:port.
Task<Result<tcp::socket>> dial(asio::any_io_executor executor, std::string host, uint16_t port, AttemptStop& stop) {
  tcp::resolver resolver(executor);
  tcp::resolver::results_type found;
  {
    // The pattern of each wait here: arm a hook, then check `stopped`, then wait. A stop that came
    // before arming ran no hook for this wait, so only the check catches it. `armed` lives in its
    // own block and goes before the resolver or socket its hook refers to.
    auto armed = stop.arm([&resolver] { resolver.cancel(); });
    if (stop.stopped()) co_return Error("stopped");
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), tuple_awaitable);
    if (ec) co_return Error(ec.message());
    found = std::move(results);
  }
  tcp::socket socket(executor);
  {
    auto armed = stop.arm([&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    if (stop.stopped()) co_return Error("stopped");
    // Tries the resolved addresses in turn until one accepts; the deadline covers them together.
    auto [ec, endpoint] = co_await asio::async_connect(socket, found, tuple_awaitable);
    (void)endpoint;
    if (ec) co_return Error(ec.message());
  }
  http::set_socket_options(socket);
  co_return std::move(socket);
}

// Asks the proxy for a tunnel to the service with CONNECT.
Task<Status> proxy_connect(tcp::socket& socket, const Endpoint& endpoint, const Proxy& proxy, AttemptStop& stop) {
  auto armed = stop.arm([&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  if (stop.stopped()) co_return Error("stopped");
  // Held in a local because the buffer below only points at it; it must live until the write
  // completes.
  std::string request = connect_request(endpoint, proxy.authorization);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), tuple_awaitable);
  (void)written;
  if (wec) co_return Error(wec.message());
  beast::flat_buffer buffer(READ_BUFFER_LIMIT);
  bhttp::response_parser<bhttp::empty_body> parser;
  // Ends the message at its head whatever length the proxy announces, since what follows a
  // successful CONNECT belongs to the tunnel.
  parser.skip(true);
  parser.header_limit(HEADER_LIMIT);
  auto [rec, read] = co_await bhttp::async_read_header(socket, buffer, parser, tuple_awaitable);
  (void)read;
  if (rec) co_return Error(rec.message());
  unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    co_return Error("the proxy refused the tunnel: " + status_text(status));
  }
  // In TLS the client speaks first, so nothing may follow the head yet. Bytes left in this local
  // buffer would also be lost to the handshake, which reads from the socket.
  if (buffer.size() != 0) co_return Error("the proxy sent data before the tunnel was open");
  co_return ok_status();
}

// Reads what a refused answer's body holds, within the limits.
template <typename Stream>
Task<std::string> refused_body(Stream& stream, beast::flat_buffer& buffer,
                               bhttp::response_parser<bhttp::string_body>& parser) {
  // The caller has already read the head with the same parser and buffer, so body bytes that
  // arrived with it are taken from the buffer first.
  while (!parser.is_done() && parser.get().body().size() < REFUSED_BODY_LIMIT) {
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, tuple_awaitable);
    (void)n;
    // An error, including the close when the time runs out, only ends the reading; the part
    // received so far is still returned.
    if (ec) break;
  }
  std::string body = std::move(parser.get().body());
  // The size is checked between reads, so the last one can carry the body past the limit.
  if (body.size() > REFUSED_BODY_LIMIT) body.resize(REFUSED_BODY_LIMIT);
  co_return body;
}

// What one attempt carries from step to step. It lives in the frame of open_relay_tunnel and is
// passed on by reference; `router` is not owned and must outlive the attempt.
struct Attempt {
  std::shared_ptr<shared::AppState> state;
  std::string url;
  std::string request;
  std::shared_ptr<AttemptStop> stop;
  Endpoint endpoint;
  // The proxy on the road, when the proxy variables name one.
  std::optional<Proxy> proxy;
  const http::Handler* router = nullptr;
  Pace pace;
};

// Sends the upgrade request on the connected `stream` and, after a 101,
// serves HTTP/2 on it.
template <typename Stream>
Task<Status> upgrade_and_serve(Attempt& attempt, std::shared_ptr<DialedStream<Stream>> dialed) {
  AttemptStop& stop = *attempt.stop;
  auto executor = co_await asio::this_coro::executor;
  std::string initial;
  {
    // The hook shares ownership of the stream and stays armed through the write, the wait for the
    // answer and the reading of a refused body.
    auto armed = stop.arm([dialed] { dialed->close(); });
    if (stop.stopped()) co_return Error("stopped");
    auto [wec, written] = co_await asio::async_write(dialed->stream(), asio::buffer(attempt.request), tuple_awaitable);
    (void)written;
    if (wec) co_return transport(attempt.url, wec.message());

    beast::flat_buffer buffer(READ_BUFFER_LIMIT);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(HEADER_LIMIT);
    // The parser's own limit would turn a large body into an error; refused_body stops at its
    // limit and keeps what it has.
    parser.body_limit(boost::none);
    auto [rec, read] = co_await bhttp::async_read_header(dialed->stream(), buffer, parser, tuple_awaitable);
    (void)read;
    if (rec) co_return transport(attempt.url, rec.message());
    const unsigned status = parser.get().result_int();
    if (status != 101) {
      // Must be caught here: check_tessary_reply would pass such a status as a success, and there
      // would be no error to take from it below.
      if (status >= 200 && status <= 299) co_return Error("Tessary didn't open the tunnel");
      // The connect deadline is already disarmed, so the body gets a fresh one. When it passes,
      // the hook armed above closes the stream and refused_body returns what it has.
      Deadline deadline(executor, attempt.pace(REFUSED_BODY_TIME), attempt.stop);
      tessary::HttpReply reply;
      reply.status = static_cast<uint16_t>(status);
      reply.body = co_await refused_body(dialed->stream(), buffer, parser);
      auto checked = tessary::check_tessary_reply(std::move(reply));
      // The status lies outside 200 to 299 here, so `checked` surely holds a failure. A 404 with
      // {"error":"gone"} becomes "Tessary answered 404 Not Found: gone".
      co_return Error(checked.error().error());
    }
    // The relay may send its first HTTP/2 bytes right behind the 101, and the read can pull them
    // into the buffer; they are handed on, or the connection would miss its beginning.
    initial = beast::buffers_to_string(buffer.data());
  }

  // The block above has ended and disarmed the hook, so a stop no longer closes the stream from
  // here on.
  log::info(log::TUNNEL, "relay tunnel open");
  attempt.state->relay_connected.store(true);
  http::Http2Options options;
  options.ping_interval = attempt.pace(PING_INTERVAL);
  options.ping_timeout = attempt.pace(PING_TIMEOUT);
  std::shared_ptr<http::ByteStream> stream = dialed;
  http::Handler handler = *attempt.router;
  co_return co_await http::serve_http2(std::move(stream), std::move(initial), std::move(handler), std::nullopt,
                                       options);
}

Task<Status> run_attempt(Attempt& attempt, const tessary::TessaryClient& client) {
  AttemptStop& stop = *attempt.stop;
  const Endpoint* endpoint = &attempt.endpoint;
  const std::optional<Proxy>& proxy = attempt.proxy;

  auto executor = co_await asio::this_coro::executor;
  // Not scaled: no test waits for it, and a scaled limit would cut short
  // handshakes on a busy machine.
  Deadline deadline(executor, CONNECT_LIMIT, attempt.stop);
  auto socket =
      co_await dial(executor, proxy ? proxy->host : endpoint->host, proxy ? proxy->port : endpoint->port, stop);
  // A stopped dial fails with a bare "stopped" or a cancelled operation, so the reason for the
  // stop is reported instead.
  if (!socket) co_return transport(attempt.url, stop.stopped() ? stopped_reason(deadline) : socket.error().to_string());

  // No CONNECT even with a proxy: the request is already in absolute form for it. The deadline
  // ends before the upgrade because the answer may take any time.
  if (!endpoint->tls) {
    deadline.disarm();
    auto dialed = std::make_shared<DialedStream<tcp::socket>>(std::move(socket).value(), nullptr);
    co_return co_await upgrade_and_serve(attempt, std::move(dialed));
  }

  if (proxy) {
    Status connected = co_await proxy_connect(*socket, *endpoint, *proxy, stop);
    if (!connected)
      co_return transport(attempt.url, stop.stopped() ? stopped_reason(deadline) : connected.error().to_string());
  }
  auto context = client_context(client.tls_roots());
  if (!context) co_return transport(attempt.url, context.error().to_string());
  using TlsStream = ssl::stream<tcp::socket>;
  auto dialed = std::make_shared<DialedStream<TlsStream>>(TlsStream(std::move(socket).value(), **context), *context);
  SSL* ssl = dialed->stream().native_handle();
  // A server name in the handshake must not be an IP address, so an address is only set as the
  // identity the certificate must carry. A name is both sent, to select the certificate, and
  // checked against it. Without these checks a valid certificate for another host would pass.
  if (is_ip_literal(endpoint->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), endpoint->host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, endpoint->host.c_str());
    SSL_set1_host(ssl, endpoint->host.c_str());
  }
  {
    auto armed = stop.arm([dialed] { dialed->close(); });
    if (stop.stopped()) co_return transport(attempt.url, stopped_reason(deadline));
    auto [ec] = co_await dialed->stream().async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (ec) co_return transport(attempt.url, stop.stopped() ? stopped_reason(deadline) : ec.message());
  }
  deadline.disarm();
  co_return co_await upgrade_and_serve(attempt, std::move(dialed));
}

}  // namespace

Task<Status> open_relay_tunnel(std::shared_ptr<shared::AppState> state, std::shared_ptr<tessary::TessaryClient> client,
                               const http::Handler& router, std::shared_ptr<AttemptStop> stop, const Pace& pace) {
  try {
    auto credentials = tessary::tessary_credentials(*client);
    if (!credentials) co_return std::move(credentials).error();
    // Filled completely before the first connection, so a bad URL, proxy or request fails without
    // any network traffic of the tunnel's own.
    Attempt attempt;
    attempt.state = std::move(state);
    attempt.url = client->base() + "/servers/" + credentials->server_id + "/tunnel";
    attempt.stop = std::move(stop);
    attempt.router = &router;
    attempt.pace = pace;
    auto endpoint = parse_url(attempt.url);
    if (!endpoint) co_return transport(attempt.url, endpoint.error().to_string());
    attempt.endpoint = std::move(endpoint).value();
    if (auto proxy_url = client->proxies().proxy_for(attempt.url)) {
      auto proxy = parse_proxy(*proxy_url);
      if (!proxy) co_return transport(attempt.url, proxy.error().to_string());
      attempt.proxy = std::move(proxy).value();
    }
    // Through a proxy, plain http goes in absolute form; https through CONNECT.
    std::optional<std::string> absolute;
    std::optional<std::string> proxy_authorization;
    // Over plain http the proxy reads the upgrade request itself, so its authorization goes there;
    // for https it goes into the CONNECT and stays out of the request to the service.
    if (attempt.proxy && !attempt.endpoint.tls) {
      absolute = "http://" + attempt.endpoint.authority + attempt.endpoint.target;
      proxy_authorization = attempt.proxy->authorization;
    }
    auto request = upgrade_request(attempt.endpoint, credentials->server_secret, absolute, proxy_authorization);
    if (!request) co_return transport(attempt.url, request.error().to_string());
    attempt.request = std::move(request).value();
    co_return co_await run_attempt(attempt, *client);
  } catch (const boost::system::system_error& e) {
    // Comes before the general handler, which would match this type too; it keeps just the code's
    // message. Awaiting in a cancelled coroutine can end here as well.
    co_return Error(e.code().message());
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

}  // namespace quillmar::tunnel
