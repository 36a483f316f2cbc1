#include "http/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "http/byte_range.h"
#include "http/http_date.h"
#include "http/wire.h"

namespace quillmar::http {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> CONTENT_TYPES = {{
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"webm", "video/webm"},
    {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},
    {"mov", "video/quicktime"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"m2ts", "video/vnd.dlna.mpeg-tts"},
}};

constexpr std::string_view OCTET_STREAM = "application/octet-stream";
constexpr std::string_view MULTIPART_REFUSAL = "Cannot serve multipart range requests";

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

struct Opened {
  UniqueFd fd;
  int error = 0;  // errno of the open or fstat
  bool regular = false;
  uint64_t size = 0;
  std::optional<int64_t> modified;
};

// Blocking: runs on the pool. O_NONBLOCK keeps a FIFO from holding the
// thread; it changes nothing for a regular file.
Opened open_file(const std::string& path) {
  Opened o;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    o.error = errno;
    return o;
  }
  o.fd = UniqueFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    o.error = errno;
    return o;
  }
  o.regular = S_ISREG(st.st_mode);
  o.size = static_cast<uint64_t>(st.st_size);
  o.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  return o;
}

// Reads [offset, offset + remaining) one piece per call.
class FileBody final : public BodySource {
 public:
  FileBody(UniqueFd fd, uint64_t offset, uint64_t length) : fd_(std::move(fd)), offset_(offset), remaining_(length) {}

  Task<Result<std::optional<std::string>>> next() override {
    if (remaining_ == 0) co_return std::optional<std::string>();
    std::string piece(remaining_ < FILE_PIECE ? static_cast<size_t>(remaining_) : FILE_PIECE, '\0');
    auto read = [this, &piece]() -> ssize_t {
      ssize_t n;
      do {
        n = ::pread(fd_.get(), piece.data(), piece.size(), static_cast<off_t>(offset_));
      } while (n < 0 && errno == EINTR);
      return n < 0 ? -errno : n;
    };
    const ssize_t got = co_await run_blocking(std::move(read));
    if (got < 0) co_return Error("reading the file: " + std::string(std::strerror(static_cast<int>(-got))));
    if (got == 0) co_return Error("the file ended before its length");
    piece.resize(static_cast<size_t>(got));
    offset_ += static_cast<uint64_t>(got);
    remaining_ -= static_cast<uint64_t>(got);
    co_return std::optional<std::string>(std::move(piece));
  }

 private:
  UniqueFd fd_;
  uint64_t offset_;
  uint64_t remaining_;
};

bool not_found_error(int error) { return error == ENOENT || error == EACCES || error == ENOTDIR; }

}  // namespace

std::string_view content_type_for(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return OCTET_STREAM;
  std::string_view extension = name.substr(dot + 1);
  for (const auto& [ext, type] : CONTENT_TYPES) {
    if (text::ascii_iequals(ext, extension)) return type;
  }
  return OCTET_STREAM;
}

FilePlan plan_file_answer(const Headers& headers, uint64_t size, std::optional<int64_t> modified) {
  using Kind = FilePlan::Kind;
  auto header_date = [&](std::string_view name) -> std::optional<int64_t> {
    const std::string* v = headers.get(name);
    return v ? parse_http_date(*v) : std::nullopt;
  };

  if (auto since = header_date("if-unmodified-since"); since && (!modified || *since < *modified)) {
    return {Kind::PreconditionFailed};
  }
  if (const std::string* none_match = headers.get("if-none-match")) {
    if (text::trim_blanks(*none_match) == "*") return {Kind::NotModified};
  } else if (auto since = header_date("if-modified-since"); since && modified && *since >= *modified) {
    return {Kind::NotModified};
  }

  const std::string* range = headers.get("range");
  if (range == nullptr) return {Kind::Whole, 0, size};
  if (const std::string* if_range = headers.get("if-range")) {
    // A resumed download must not splice two versions of the file.
    if (!modified || *if_range != wire::imf_fixdate(*modified)) return {Kind::Whole, 0, size};
  }
  const RangeAnswer r = resolve_range(*range, size);
  switch (r.outcome) {
    case RangeAnswer::Outcome::Single: return {Kind::Partial, r.start, r.length};
    case RangeAnswer::Outcome::Several: return {Kind::Multipart};
    case RangeAnswer::Outcome::Unparseable:
    case RangeAnswer::Outcome::Unsatisfiable: break;
  }
  return {Kind::Unsatisfiable};
}

Task<Response> serve_file(const Request& request, const std::string& path) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response refused(405);
    refused.headers.set("allow", "GET,HEAD");
    co_return refused;
  }
  auto open = [&path] { return open_file(path); };
  Opened file = co_await run_blocking(std::move(open));
  if (file.error != 0 && !not_found_error(file.error)) {
    const std::array<log::Field, 1> fields = {log::display("error", std::strerror(file.error))};
    log::event(log::Level::Error, log::API, "Failed to read file", fields);
    co_return Response(500);
  }
  if (file.error != 0 || !file.regular) co_return Response(404);

  const FilePlan plan = plan_file_answer(request.headers, file.size, file.modified);
  using Kind = FilePlan::Kind;
  switch (plan.kind) {
    case Kind::NotModified: co_return Response(304);
    case Kind::PreconditionFailed: co_return Response(412);
    case Kind::Unsatisfiable:
    case Kind::Multipart: {
      Response refused = plan.kind == Kind::Multipart
                             ? Response::with(416, "text/plain; charset=utf-8", std::string(MULTIPART_REFUSAL))
                             : Response(416);
      refused.headers.set("content-range", "bytes */" + std::to_string(file.size));
      co_return refused;
    }
    case Kind::Whole:
    case Kind::Partial: break;
  }

  Response answer(plan.kind == Kind::Partial ? 206 : 200);
  answer.headers.set("content-type", std::string(content_type_for(path)));
  answer.headers.set("accept-ranges", "bytes");
  if (file.modified) answer.headers.set("last-modified", wire::imf_fixdate(*file.modified));
  if (plan.kind == Kind::Partial) {
    const uint64_t last = plan.length == 0 ? plan.start : plan.start + plan.length - 1;
    answer.headers.set("content-range",
                       "bytes " + std::to_string(plan.start) + "-" + std::to_string(last) + "/" +
                           std::to_string(file.size));
  }
  answer.headers.set("content-length", std::to_string(plan.length));
  answer.body = std::make_unique<FileBody>(std::move(file.fd), plan.start, plan.length);
  co_return answer;
}

}  // namespace quillmar::http
