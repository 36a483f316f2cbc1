#include "http/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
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

std::atomic<bool> g_force_misses{false};
std::atomic<bool> g_force_probes{false};

// The page cache is looked at this far apart within an extent: readahead
// brings in far more than this at a time, so a span whose probes all hit is
// there as a whole but for a rare eviction, which then costs one wait.
constexpr uint64_t PROBE_STRIDE = 128 * 1024;

// Reads what the page cache holds of [offset, offset + size) into `into`
// without waiting on the disk: the bytes read, fewer (maybe none) where the
// rest isn't cached, the file ends or the read failed; the blocking read of
// the rest tells which.
size_t read_cached(int fd, char* into, size_t size, uint64_t offset) {
  if (g_force_misses.load(std::memory_order_relaxed)) return 0;
  size_t done = 0;
  while (done < size) {
    iovec v{into + done, size - done};
    const ssize_t n = ::preadv2(fd, &v, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// What cachestat(2) (Linux 6.5) says of [offset, offset + length): every
// page in the page cache or not, in one system call; nothing where the
// kernel has no such call or refuses it.
std::optional<bool> cachestat_all_cached(int fd, uint64_t offset, uint64_t length) {
  // The same number on every architecture that has it.
  constexpr long CACHESTAT = 451;
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed) || g_force_probes.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  struct Range {
    uint64_t off;
    uint64_t len;
  } range{offset, length};
  struct Stat {
    uint64_t nr_cache;
    uint64_t nr_dirty;
    uint64_t nr_writeback;
    uint64_t nr_evicted;
    uint64_t nr_recently_evicted;
  } stat{};
  if (::syscall(CACHESTAT, fd, &range, &stat, 0) != 0) {
    if (errno == ENOSYS || errno == EPERM) unavailable.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t pages = (offset + length - 1) / page - offset / page + 1;
  return stat.nr_cache >= pages;
}

// Whether the byte at `at` is in the page cache, by a one-byte read that
// never waits. EAGAIN: on the disk; 0: the file shrank; another error (a
// file system without RWF_NOWAIT): the blocking way finds out.
bool byte_cached(int fd, uint64_t at) {
  char byte;
  iovec v{&byte, 1};
  ssize_t n;
  do {
    n = ::preadv2(fd, &v, 1, static_cast<off_t>(at), RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// Whether [offset, offset + length) is in the page cache. Where the kernel
// has cachestat it tells in one call, and a read of the last byte makes
// sure the file still reaches that far (a large folio across the end of a
// shortened file still counts as cached pages past it); elsewhere one-byte
// reads PROBE_STRIDE apart and at the last byte tell.
bool cached(int fd, uint64_t offset, uint64_t length) {
  if (g_force_misses.load(std::memory_order_relaxed)) return false;
  if (length == 0) return true;
  const uint64_t last = offset + length - 1;
  if (std::optional<bool> all = cachestat_all_cached(fd, offset, length)) return *all && byte_cached(fd, last);
  for (uint64_t at = offset;; at = std::min(at + PROBE_STRIDE, last)) {
    if (!byte_cached(fd, at)) return false;
    if (at == last) return true;
  }
}

// What a blocking read gives: its byte count, or minus the errno.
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

// Blocking: reads [offset, offset + length) once so that it is in the page
// cache, through a scratch buffer of the pool thread; gives what read_piece
// gives.
ssize_t load_into_cache(int fd, uint64_t offset, uint64_t length) {
  thread_local std::unique_ptr<char[]> scratch = std::make_unique_for_overwrite<char[]>(FILE_PIECE);
  uint64_t done = 0;
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, FILE_PIECE));
    const ssize_t n = read_piece(fd, scratch.get(), want, offset + done);
    if (n < 0) return n;
    done += static_cast<uint64_t>(n);
    if (static_cast<size_t>(n) < want) break;
  }
  return static_cast<ssize_t>(done);
}

// [offset, offset + remaining) of one file, given either as pieces read into
// one buffer (next) or as spans of the file (next_extent). Cached bytes are
// taken on the I/O thread without waiting; what would wait on the disk is
// read on the blocking pool while the body's task waits for it (the body
// can't go away meanwhile: the engine is awaiting it). A file not yet open
// is opened on the pool the first time bytes are asked for.
class FileBody final : public BodySource {
 public:
  FileBody(UniqueFd fd, FileOpener open_later, uint64_t offset, uint64_t length, std::string path)
      : fd_(std::move(fd)),
        open_later_(std::move(open_later)),
        offset_(offset),
        remaining_(length),
        path_(std::move(path)) {}

  Task<Result<std::optional<std::string_view>>> next() override {
    if (remaining_ == 0) co_return std::optional<std::string_view>();
    if (!fd_) {
      Status opened = co_await open_now();
      if (!opened) co_return std::move(opened).error();
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining_, FILE_PIECE));
    // Sized by the first piece, the largest there is.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(want);
    char* into = buffer_.get();
    const int fd = fd_.get();
    size_t got = read_cached(fd, into, want, offset_);
    if (got < want) {
      auto job = [fd, rest = into + got, size = want - got, offset = offset_ + got] {
        return read_piece(fd, rest, size, offset);
      };
      ssize_t more;
      try {
        more = co_await run_blocking(std::move(job));
      } catch (const std::exception& e) {
        co_return failed(e.what());
      }
      if (more < 0) co_return failed(std::strerror(static_cast<int>(-more)));
      got += static_cast<size_t>(more);
      if (got < want) co_return failed("the file ended before its length");
    }
    offset_ += got;
    remaining_ -= got;
    co_return std::optional<std::string_view>(std::string_view(into, got));
  }

  bool offers_extents() const override { return true; }

  Task<Result<std::optional<FileExtent>>> next_extent() override {
    if (remaining_ == 0) co_return std::optional<FileExtent>();
    if (!fd_) {
      Status opened = co_await open_now();
      if (!opened) co_return std::move(opened).error();
    }
    const uint64_t length = std::min<uint64_t>(remaining_, FILE_EXTENT);
    const int fd = fd_.get();
    if (!cached(fd, offset_, length)) {
      auto job = [fd, offset = offset_, length] { return load_into_cache(fd, offset, length); };
      ssize_t got;
      try {
        got = co_await run_blocking(std::move(job));
      } catch (const std::exception& e) {
        co_return failed(e.what());
      }
      if (got < 0) co_return failed(std::strerror(static_cast<int>(-got)));
      if (static_cast<uint64_t>(got) < length) co_return failed("the file ended before its length");
    }
    const FileExtent extent{fd, offset_, length};
    offset_ += length;
    remaining_ -= length;
    co_return std::optional<FileExtent>(extent);
  }

 private:
  // Opens the file that the answer left closed; an error ends the body.
  Task<Status> open_now() {
    if (!open_later_) co_return failed("the file was not opened");
    FileOpener open = std::move(open_later_);
    open_later_ = nullptr;
    Result<UniqueFd> opened = Error("the file was not opened");
    try {
      opened = co_await run_blocking(std::move(open));
    } catch (const std::exception& e) {
      co_return failed(e.what());
    }
    if (!opened) co_return failed(opened.error().to_string());
    fd_ = std::move(opened).value();
    co_return ok_status();
  }

  // Ends the body; its first failure is logged.
  Error failed(const std::string& what) {
    if (!warned_) {
      warned_ = true;
      const std::array<log::Field, 2> fields = {log::text("path", path_), log::display("error", what)};
      log::event(log::Level::Warn, log::API, "Failed to read file mid-stream", fields);
    }
    return Error("reading the file: " + what);
  }

  UniqueFd fd_;
  FileOpener open_later_;
  std::unique_ptr<char[]> buffer_;
  uint64_t offset_;
  uint64_t remaining_;
  const std::string path_;
  bool warned_ = false;
};

bool not_found_error(int error) { return error == ENOENT || error == EACCES || error == ENOTDIR; }

}  // namespace

void force_cache_misses_for_tests(bool on) { g_force_misses.store(on, std::memory_order_relaxed); }
void force_cache_probes_for_tests(bool on) { g_force_probes.store(on, std::memory_order_relaxed); }

OpenedFile describe_opened(UniqueFd fd, int open_error) {
  if (!fd) return unreadable_file(open_error);
  OpenedFile o;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    o.error = errno;
    o.fd = std::move(fd);
    return o;
  }
  return describe_opened(std::move(fd), st);
}

OpenedFile describe_opened(UniqueFd fd, const struct stat& st) {
  OpenedFile o;
  o.fd = std::move(fd);
  o.regular = S_ISREG(st.st_mode);
  o.size = static_cast<uint64_t>(st.st_size);
  o.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  return o;
}

OpenedFile describe_unopened(const struct stat& st, FileOpener open) {
  OpenedFile o = describe_opened(UniqueFd(), st);
  o.open_later = std::move(open);
  return o;
}

OpenedFile unreadable_file(int error) {
  OpenedFile o;
  o.error = error != 0 ? error : EBADF;
  return o;
}

// O_NONBLOCK keeps a FIFO from holding the thread; it changes nothing for a
// regular file.
OpenedFile open_for_answer(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  const int error = fd < 0 ? errno : 0;
  return describe_opened(UniqueFd(fd), error);
}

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
  auto open = [&path] { return open_for_answer(path); };
  OpenedFile file = co_await run_blocking(std::move(open));
  co_return co_await serve_opened_file(request, std::move(file), path);
}

Task<Response> serve_opened_file(const Request& request, OpenedFile file, const std::string& path) {
  if (request.method != "GET" && request.method != "HEAD") {
    Response refused(405);
    refused.headers.set("allow", "GET,HEAD");
    co_return refused;
  }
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
    answer.headers.set("content-range", "bytes " + std::to_string(plan.start) + "-" + std::to_string(last) + "/" +
                                            std::to_string(file.size));
  }
  answer.headers.set("content-length", std::to_string(plan.length));
  answer.body =
      std::make_unique<FileBody>(std::move(file.fd), std::move(file.open_later), plan.start, plan.length, path);
  co_return answer;
}

}  // namespace quillmar::http
