#include "http/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/text.h"
#include "http/byte_range.h"
#include "http/http_date.h"
#include "http/wire.h"

namespace quillmar::http {

namespace {

namespace asio = boost::asio;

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
Opened open_file(const std::string& path, const OpenFile& opener) {
  Opened o;
  constexpr int FLAGS = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  int fd;
  if (opener) {
    fd = opener(path, FLAGS);
    if (fd < 0) {
      o.error = -fd;
      return o;
    }
  } else {
    do {
      fd = ::open(path.c_str(), FLAGS);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      o.error = errno;
      return o;
    }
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

// What a piece read gives: its byte count, or minus the errno.
ssize_t read_piece(int fd, char* into, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// The file and the two piece buffers of one body, shared with the read in
// flight on the blocking pool: when the body goes away mid-read, they are
// released as soon as that one read returns.
struct FileReader {
  explicit FileReader(UniqueFd f, const asio::any_io_executor& executor) : fd(std::move(f)), wake(executor) {}

  UniqueFd fd;
  std::array<std::unique_ptr<char[]>, 2> buffers;
  // The read in flight: which buffer, how much it asked for, what it gave.
  int slot = 0;
  size_t asked = 0;
  ssize_t got = 0;
  bool done = false;  // that read has returned
  // Cancelled when the read returns, to resume the body waiting for it.
  asio::steady_timer wake;
};

// Runs one read on the blocking pool and resumes the body on its own thread.
Task<void> read_ahead(std::shared_ptr<FileReader> reader, uint64_t offset) {
  FileReader& r = *reader;
  char* into = r.buffers[static_cast<size_t>(r.slot)].get();
  const int fd = r.fd.get();
  const size_t size = r.asked;
  auto job = [fd, into, size, offset] { return read_piece(fd, into, size, offset); };
  try {
    r.got = co_await run_blocking(std::move(job));
  } catch (const std::exception&) {
    // The body must not wait for good on a read that never ran.
    r.got = -EIO;
  }
  r.done = true;
  r.wake.cancel();
}

// Reads [offset, offset + remaining) in pieces of at most FILE_PIECE bytes
// into two buffers: while the engine sends one piece, the next is read on
// the blocking pool. The pieces are lent to the engine, never copied.
class FileBody final : public BodySource {
 public:
  FileBody(UniqueFd fd, uint64_t offset, uint64_t length) : fd_(std::move(fd)), offset_(offset), remaining_(length) {}

  Task<Result<std::optional<std::string_view>>> next() override {
    if (remaining_ == 0) co_return std::optional<std::string_view>();
    if (!reader_) {
      reader_ = std::make_shared<FileReader>(std::move(fd_), co_await asio::this_coro::executor);
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining_, FILE_PIECE));
      reader_->buffers[0] = std::make_unique_for_overwrite<char[]>(piece);
      start_read(0, offset_);
    }
    FileReader& r = *reader_;
    while (!r.done) {
      r.wake.expires_at(asio::steady_timer::time_point::max());
      co_await r.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const ssize_t got = r.got;
    if (got < 0) co_return Error("reading the file: " + std::string(std::strerror(static_cast<int>(-got))));
    if (static_cast<size_t>(got) < r.asked) co_return Error("the file ended before its length");
    const int slot = r.slot;
    offset_ += static_cast<uint64_t>(got);
    remaining_ -= static_cast<uint64_t>(got);
    // The other buffer was handed out last time, and the engine asks again
    // only once it has written those bytes: it is free for the next piece.
    if (remaining_ > 0) {
      const int other = 1 - slot;
      if (!r.buffers[static_cast<size_t>(other)]) {
        r.buffers[static_cast<size_t>(other)] =
            std::make_unique_for_overwrite<char[]>(static_cast<size_t>(std::min<uint64_t>(remaining_, FILE_PIECE)));
      }
      start_read(other, offset_);
    }
    co_return std::optional<std::string_view>(
        std::string_view(r.buffers[static_cast<size_t>(slot)].get(), static_cast<size_t>(got)));
  }

 private:
  void start_read(int slot, uint64_t offset) {
    FileReader& r = *reader_;
    r.slot = slot;
    r.asked = static_cast<size_t>(std::min<uint64_t>(remaining_, FILE_PIECE));
    r.done = false;
    asio::co_spawn(r.wake.get_executor(), read_ahead(reader_, offset), asio::detached);
  }

  UniqueFd fd_;
  std::shared_ptr<FileReader> reader_;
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

Task<Response> serve_file(const Request& request, const std::string& path, OpenFile opener) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response refused(405);
    refused.headers.set("allow", "GET,HEAD");
    co_return refused;
  }
  auto open = [&path, &opener] { return open_file(path, opener); };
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
