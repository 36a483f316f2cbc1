/*
 * Implements the protocol-neutral message types: header lookup and editing, address parsing and
 * printing, target splitting and the construction of response bodies. Header edits all go through
 * one vector that is searched linearly, so order is kept and duplicates can coexist. Bodies take
 * one of two paths: fixed bytes are exposed as a view, while text in several pieces is wrapped in
 * a source that lends one piece per call. Views and pointers handed out here borrow from the
 * object they came from.
 */
#include "http/message.h"
#include "core/text.h"

#include <arpa/inet.h>

#include <cstdio>

namespace quillmar::http {

std::string_view version_text(Version v) {
  switch (v) {
    case Version::Http10: return "HTTP/1.0";
    case Version::Http11: return "HTTP/1.1";
    case Version::Http2: return "HTTP/2.0";
  }
  return "HTTP/1.1";
}

// The pointer leads into the field vector, so a later add, set or remove may leave it dangling.
const std::string* Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::ascii_iequals(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (text::ascii_iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

void Headers::add(std::string_view name, std::string value) {
  // Room for a typical answer's fields at once, instead of growing one by one.
  if (fields_.capacity() == 0) fields_.reserve(4);
  fields_.push_back({text::ascii_lower(name), std::move(value)});
}

// The replacement goes to the end, not to the old field's place. `name` must not view a name
// stored in this object, because remove runs before add reads it.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  add(name, std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& f) { return text::ascii_iequals(f.name, name); });
}

// Bytes 4 to 15 stay zero, which the defaulted comparison relies on, since it compares all
// sixteen.
IpAddress IpAddress::v4_from(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.v6 = true;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  if (inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return "::";
  return buf;
}

IpAddress IpAddress::unmapped() const {
  if (!v6) return *this;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return *this;
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) return *this;
  return v4_from(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool IpAddress::is_unspecified() const {
  size_t n = v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string SocketAddress::to_string() const {
  if (ip.v6) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

Task<Result<std::optional<FileExtent>>> BodySource::next_extent() { co_return Error("this body has no file spans"); }

Task<BodyRead> FixedBodyReader::read_all(size_t limit) {
  BodyRead r;
  // A body of exactly `limit` bytes still passes.
  if (data_.size() > limit) {
    r.outcome = BodyRead::Outcome::TooLarge;
    co_return r;
  }
  r.data = std::move(data_);
  co_return r;
}

void Request::set_target(std::string t) {
  target = std::move(t);
  // Only the first "?" splits: "/a?b?c" gives path "/a" and query "b?c". "/a?" gives an empty
  // query that is present, unlike "/a".
  auto q = target.find('?');
  if (q == std::string::npos) {
    path = target;
    query.reset();
  } else {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
}

std::optional<std::string_view> Response::fixed_body() const {
  if (const auto* owned = std::get_if<std::string>(&body)) return std::string_view(*owned);
  if (const auto* borrowed = std::get_if<StaticBody>(&body)) return borrowed->bytes;
  return std::nullopt;
}

Response Response::with(int status, std::string content_type, std::string body) {
  Response r(status, std::move(body));
  r.headers.set("content-type", std::move(content_type));
  return r;
}

namespace {

// Lends one piece at a time; a piece goes back to the pool when the next is
// asked for, which the engine does only once the previous one is written.
class PiecesSource final : public BodySource {
 public:
  explicit PiecesSource(TextBlocks pieces) : pieces_(std::move(pieces)) {}

  Task<Result<std::optional<std::string_view>>> next() override {
    // `next_` counts the pieces lent so far: the first call releases none, the second releases
    // piece 0. Indexes must keep their meaning after a release, as piece() and piece_count() are
    // still used with the original numbering.
    pieces_.release_first(next_);
    if (next_ == pieces_.piece_count()) co_return std::optional<std::string_view>();
    co_return std::optional<std::string_view>(pieces_.piece(next_++));
  }

 private:
  TextBlocks pieces_;
  size_t next_ = 0;
};

}  // namespace

Response Response::with_pieces(int status, std::string content_type, TextBlocks body) {
  if (body.piece_count() <= 1) return with(status, std::move(content_type), body.text());
  Response r(status);
  r.headers.set("content-type", std::move(content_type));
  // Read before the move below empties `body`.
  r.headers.set("content-length", std::to_string(body.size()));
  r.body = std::make_unique<PiecesSource>(std::move(body));
  return r;
}

}  // namespace quillmar::http
