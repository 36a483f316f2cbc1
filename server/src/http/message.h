// Protocol-neutral HTTP messages.
//
// The engine (HTTP/1.1 and HTTP/2, the listener and the relay tunnel) fills a
// Request and hands it to a Handler; the handler answers a Response. Nothing
// here knows sockets, Beast or nghttp2, so the router and every API handler
// include only this header.
//
// Threads: a Request belongs to the one task serving it. A BodySource is
// driven by the task that writes the answer; it is destroyed when the answer
// ends for any reason (finished, client gone, stream reset), which is how its
// owner learns the body was dropped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/http_status.h"
#include "core/task.h"
#include "core/text_blocks.h"

namespace quillmar::http {

enum class Version { Http10, Http11, Http2 };

// "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0".
std::string_view version_text(Version v);

using quillmar::reason_phrase;

struct Header {
  std::string name;  // lower case
  std::string value;
};

// Header fields in arrival order. Names are stored in lower case and matched
// without regard to case.
class Headers {
 public:
  // The first value of `name`, if any.
  const std::string* get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }

  // Appends a field; the name is lower-cased.
  void add(std::string_view name, std::string value);
  // Replaces every field of `name` with one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Header> fields_;
};

// An IPv4 or IPv6 address. IPv4 is kept in the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4_from(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Dotted IPv4 or IPv6 text (no brackets, no zone); nothing when malformed.
  static std::optional<IpAddress> parse(std::string_view text);
  // The standard text form (RFC 5952 for IPv6).
  std::string to_string() const;
  // For ::ffff:a.b.c.d the IPv4 address a.b.c.d, else the address itself.
  IpAddress unmapped() const;
  bool is_unspecified() const;

  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;
  // "1.2.3.4:80" or "[::1]:80".
  std::string to_string() const;
};

// What reading a request body gave.
struct BodyRead {
  enum class Outcome { Complete, TooLarge, Failed };
  Outcome outcome = Outcome::Complete;
  std::string data;   // the whole body when Complete
  std::string error;  // the transport's description when Failed
};

// A request body, read only when a handler asks for it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads the whole body, at most `limit` bytes; a longer body gives TooLarge.
  // Sends "100 Continue" first when the client waits for it. Call at most once.
  virtual Task<BodyRead> read_all(size_t limit) = 0;
};

// A body that is already complete (tests, the relay's buffered requests).
class FixedBodyReader final : public BodyReader {
 public:
  explicit FixedBodyReader(std::string data) : data_(std::move(data)) {}
  Task<BodyRead> read_all(size_t limit) override;

 private:
  std::string data_;
};

class Request {
 public:
  Request() = default;
  explicit Request(std::unique_ptr<BodyReader> reader) : body(std::move(reader)) {}
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  std::string method;                // as sent, e.g. "GET"
  std::string target;                // path and query as sent
  std::string path;                  // the target before the first "?"
  std::optional<std::string> query;  // after the first "?", when there is one
  Version version = Version::Http11;
  Headers headers;
  // The TCP peer of the local listener; absent on relay requests.
  std::optional<SocketAddress> peer;
  // Marks a request taken off the relay tunnel; no client can set it.
  bool via_relay = false;
  // Never null; an empty body when the request has none.
  std::unique_ptr<BodyReader> body = std::make_unique<FixedBodyReader>("");
  // Set by the transport: whether the client has gone away (its connection
  // closed, its stream reset). Call only on the task serving the request.
  std::function<bool()> client_gone;

  // False when the transport can't tell.
  bool gone() const { return client_gone && client_gone(); }

  // Splits `target` into `path` and `query`.
  void set_target(std::string t);
};

// The bytes [offset, offset + length) of the open file `fd`.
struct FileExtent {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// A response body produced on demand, with back-pressure: the engine asks for
// the next chunk only once the bytes of the previous one have been written
// to the transport, so a source may lend its own buffer and reuse it.
class BodySource {
 public:
  // Runs when the answer ends for any reason.
  virtual ~BodySource() = default;
  // The next chunk, or nothing at the end of the body. The bytes belong to
  // the source and stay valid until the next call or its destruction; the
  // engine sends them without copying. An error ends the answer early:
  // HTTP/1.1 closes the connection, HTTP/2 resets the stream.
  virtual Task<Result<std::optional<std::string_view>>> next() = 0;

  // A source whose bytes lie in an open file may also give them as spans of
  // that file, for a transport that hands file bytes to its socket itself
  // (sendfile) instead of reading them into memory. The engine drives a
  // source one way or the other, never both.
  virtual bool offers_extents() const { return false; }
  // The next span, ready to be sent without waiting on the disk, or nothing
  // at the end of the body. The engine asks for the next one only once it
  // has sent all of this one; the descriptor stays open until then. An error
  // ends the answer early, as with next().
  virtual Task<Result<std::optional<FileExtent>>> next_extent();
};

// Bytes that outlive every answer (the embedded web app, constant answers):
// sent as they are, never copied.
struct StaticBody {
  std::string_view bytes;
};

class Response {
 public:
  Response() = default;
  Response(int status, std::string body = {}) : status(status), body(std::move(body)) {}
  Response(int status, StaticBody body) : status(status), body(body) {}
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;

  int status = 200;
  // The engine adds "date", and "content-length" for a fixed body (except on
  // 1xx, 204 and 304). A streamed body may set "content-length" itself;
  // without one HTTP/1.1 sends it chunked.
  Headers headers;
  std::variant<std::string, std::unique_ptr<BodySource>, StaticBody> body;

  // The bytes of a fixed body (owned or static); nothing for a streamed one.
  std::optional<std::string_view> fixed_body() const;

  // Status, "content-type" and fixed bytes.
  static Response with(int status, std::string content_type, std::string body);

  // Status, "content-type" and text written in pieces: a body of one piece
  // is copied into fixed bytes; a longer one goes out piece by piece with
  // its "content-length", each piece back in the pool once it is written.
  // The same answer on the wire either way.
  static Response with_pieces(int status, std::string content_type, TextBlocks body);
};

// Serves one request. An exception escaping it is answered by the engine
// with 500 and the body INTERNAL_ERROR_BODY, and logged once at ERROR.
using Handler = std::function<Task<Response>(Request&)>;

// The JSON body of a 500 that hides its cause from the client.
inline constexpr std::string_view INTERNAL_ERROR_BODY =
    R"({"code":"internal","error":"something went wrong on the server"})";

}  // namespace quillmar::http
