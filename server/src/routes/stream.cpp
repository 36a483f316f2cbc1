#include "routes/stream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "auth/origin.h"
#include "core/error.h"
#include "core/unique_fd.h"
#include "db/items.h"
#include "db/libraries.h"
#include "http/static_file.h"
#include "playback/range_start.h"
#include "playback/ticket.h"
#include "routes/extract.h"
#include "sessions/sessions.h"
#include "shared/activity_recording.h"
#include "shared/state_sections.h"
#include "system/own_files.h"

namespace quillmar::routes {

namespace {

constexpr std::string_view EXPIRED_LINK = "this stream link has expired; press play again";

struct StreamQuery {
  std::optional<std::string> ticket;
};
auto json_record(json::Tag<StreamQuery>) {
  return json::record<StreamQuery>("StreamQuery", json::field("ticket", &StreamQuery::ticket));
}

// The body of a registered answer: the file's own body, counted into its
// session frame by frame. Its destruction ends the answer's in-flight count
// before the file is released, and gives the person's stream back after.
class CountingBody final : public http::BodySource {
 public:
  CountingBody(std::unique_ptr<http::BodySource> inner, sessions::StreamGuard guard, sessions::StreamSlot slot)
      : slot_(std::move(slot)), inner_(std::move(inner)), guard_(std::move(guard)) {}

  Task<Result<std::optional<std::string_view>>> next() override {
    if (guard_.stopped()) co_return Error("the owner stopped this stream");
    Result<std::optional<std::string_view>> piece = co_await inner_->next();
    if (piece && *piece) guard_.count((*piece)->size());
    co_return piece;
  }

  bool offers_extents() const override { return inner_->offers_extents(); }

  Task<Result<std::optional<http::FileExtent>>> next_extent() override {
    if (guard_.stopped()) co_return Error("the owner stopped this stream");
    Result<std::optional<http::FileExtent>> piece = co_await inner_->next_extent();
    if (piece && *piece) guard_.count((*piece)->length);
    co_return piece;
  }

 private:
  sessions::StreamSlot slot_;  // declared first: destroyed last
  std::unique_ptr<http::BodySource> inner_;
  sessions::StreamGuard guard_;  // declared last: destroyed first
};

api::ApiError stream_stopped() {
  return api::ApiError::forbidden("stream_stopped", "the server's owner stopped this stream");
}

api::ApiError too_many_streams() {
  return api::ApiError::too_many("too_many_streams",
                                 "you have too many streams open at once; close a player and press play again");
}

// An item the person may see, with its file's path.
struct ItemFile {
  db::Item item;
  std::string path;
};

// What the request's one blocking job found, in the order its answers are
// decided: the access token (without a ticket), the person, the item, the
// owner's stop, the person's stream and the file. Each step runs only when
// the one before passed.
struct StreamAccess {
  std::optional<auth::TokenCheck> check;
  Result<std::optional<db::User>> user = std::optional<db::User>();
  Result<std::optional<ItemFile>> item = std::optional<ItemFile>();
  std::string key;
  bool stopped = false;
  std::optional<sessions::StreamSlot> slot;
  http::OpenedFile file;
};

// Blocking: opens the file an answer described as `was`, when its first
// bytes are due; a file that changed since (replaced, rewritten) can't
// continue that answer.
Result<UniqueFd> open_described(const std::string& path, const struct stat& was) {
  system::FileResult<UniqueFd> opened = system::reopen_checked_file(path, was, O_RDONLY | O_NONBLOCK);
  if (opened) return std::move(opened).value();
  if (opened.error().errnum == ESTALE) return Error("the file changed after its answer began");
  return Error::os(opened.error().errnum).context("opening the file");
}

// Whether the person of `user` may stream: present, made before the ticket
// (ids are reused after a removal, and a person made after the ticket is not
// the person it was made for) and not refused.
bool person_passes(const Result<std::optional<db::User>>& user, const std::optional<playback::TicketHolder>& holder) {
  if (!user || !*user) return false;
  if (holder && (*user)->created_at > holder->issued_at()) return false;
  return !auth::refuse_person(*user);
}

// Blocking: the rest of the access check, the person's and the item's rows
// (on a read-only connection), the stop, the person's stream and what the
// file is, in one job, so that a range request makes one trip to the pool
// rather than one per step. A file whose stat waits on a slow disk holds a
// thread of the quick lane, never a reader or a catalogue read.
StreamAccess find_stream(shared::AppState& state, const std::optional<auth::LocatedToken>& token,
                         const std::optional<playback::TicketHolder>& holder, const std::optional<std::string>& ticket,
                         int64_t item_id, const std::string& user_agent, bool bytes_due_at_once) {
  StreamAccess a;
  std::optional<std::string> account_id;
  if (token) {
    a.check = auth::finish_token_check(*token, shared::unix_now());
    if (!a.check->ok()) return a;
    account_id = a.check->value().sub;
  }
  auto rows = [&](db::Database& db) {
    a.user =
        account_id ? db::load_user(db, db::ByAccountId{*account_id}) : db::load_user(db, db::ById{holder->user_id});
    if (!person_passes(a.user, holder)) return true;
    const db::User& user = **a.user;
    auto loaded = db::load_item(db, item_id);
    if (!loaded) {
      a.item = std::move(loaded).error();
    } else if (*loaded && db::can_see_library(user, (*loaded)->library_id)) {
      auto path = db::load_item_path(db, item_id);
      if (!path) {
        a.item = std::move(path).error();
      } else if (*path) {
        a.item = std::optional<ItemFile>(ItemFile{std::move(**loaded), std::move(**path)});
      }
    }
    return true;
  };
  shared::read_here(state, rows);
  if (!a.item || !*a.item) return a;

  a.key = sessions::stream_key(ticket, (*a.user)->id, item_id, user_agent);
  a.stopped = sessions::is_stream_stopped(state.sessions, a.key, shared::unix_now());
  if (a.stopped) return a;
  // Held before the file is looked at, so that however many requests a
  // person sends at once, no more than the bound of them get that far.
  a.slot = state.sessions.person_streams.hold((*a.user)->id);
  if (!a.slot) return a;

  // Links in a library folder are followed; one that leads into the data
  // directory is answered as a missing file.
  const std::string data_dir = state.system_config.read()->data_dir;
  const std::string& path = (*a.item)->path;
  if (bytes_due_at_once) {
    // The body's first bytes follow the head: the descriptor that was
    // checked is the one streamed from.
    struct stat st {};
    system::FileResult<UniqueFd> opened = system::open_outside_data_dir(data_dir, path, O_RDONLY | O_NONBLOCK, st);
    a.file =
        opened ? http::describe_opened(std::move(opened).value(), st) : http::unreadable_file(opened.error().errnum);
    return a;
  }
  // The client's window decides when bytes are due: the head is decided
  // from what the file is now, and the body opens that very file when its
  // first bytes are due, so a reader that takes nothing holds no descriptor.
  system::FileResult<struct stat> described = system::stat_outside_data_dir(data_dir, path);
  if (!described) {
    a.file = http::unreadable_file(described.error().errnum);
    return a;
  }
  const struct stat was = *described;
  a.file = http::describe_unopened(was, [path, was] { return open_described(path, was); });
  return a;
}

}  // namespace

Task<http::Response> stream_item(api::ApiContext& ctx) {
  shared::AppState& state = ctx.state();
  QM_EXTRACT(id, ctx.path_id());
  QM_EXTRACT(query, ctx.query<StreamQuery>());
  const http::Request& request = ctx.request();
  const int64_t now = shared::unix_now();

  // Access: the ticket alone when the query holds one, else the access
  // token, whose cheap rules are checked here and its signature in the job.
  std::optional<playback::TicketHolder> holder;
  std::optional<auth::LocatedToken> token;
  if (query.ticket) {
    holder = playback::verify_stream_ticket(state.ticket_key, *query.ticket, id, now);
    if (!holder) co_return ctx.error(api::ApiError::signed_out(std::string(EXPIRED_LINK)));
  } else {
    Result<auth::LocatedToken, Refusal> located = auth::locate_token(state, request.headers);
    if (!located) co_return ctx.error(std::move(located).error());
    token.emplace(std::move(located).value());
  }
  const std::string user_agent = auth::header_text(request.headers, "user-agent").value_or("");
  const std::optional<std::string>& ticket = query.ticket;
  const int64_t item_id = id;
  // HTTP/1.1 sends the body as soon as the head; over HTTP/2 a stream's
  // window may hold its bytes back for as long as the client likes.
  const bool bytes_due_at_once = request.version != http::Version::Http2;
  StreamAccess found =
      co_await run_blocking([&state, &token, &holder, &ticket, &item_id, &user_agent, &bytes_due_at_once] {
        return find_stream(state, token, holder, ticket, item_id, user_agent, bytes_due_at_once);
      });

  if (found.check && !found.check->ok()) co_return ctx.error(std::move(*found.check).error());
  if (!found.user) co_return ctx.error(api::ApiError::internal(std::move(found.user).error()));
  if (!*found.user) co_return ctx.error(api::ApiError::forbidden("no_access", "you don't have access to this server"));
  if (holder && (*found.user)->created_at > holder->issued_at()) {
    co_return ctx.error(api::ApiError::signed_out(std::string(EXPIRED_LINK)));
  }
  if (auto refused = auth::refuse_person(*found.user)) co_return ctx.error(std::move(*refused));
  const db::User& user = **found.user;
  if (!found.item) co_return ctx.error(api::ApiError::internal(std::move(found.item).error()));
  if (!*found.item) co_return ctx.error(api::ApiError::not_found("item"));
  const ItemFile& item = **found.item;

  sessions::StreamRequest facts;
  facts.via_relay = request.via_relay;
  facts.address = auth::client_address(request);
  facts.user_agent = user_agent;
  facts.start = playback::parse_range(auth::header_text(request.headers, "range"));
  facts.away = auth::is_away(request);
  facts.duration_secs = item.item.duration_secs;
  facts.username = user.username;
  facts.title = item.item.title;
  facts.user_id = user.id;
  facts.item_id = id;
  facts.size_bytes = item.item.size_bytes;

  if (found.stopped) co_return ctx.error(stream_stopped());
  if (!found.slot) co_return ctx.error(too_many_streams());
  http::Response answer = co_await http::serve_opened_file(request, std::move(found.file), item.path);
  if (answer.status < 200 || answer.status > 299) co_return answer;

  auto started = sessions::start_stream(state.sessions, found.key, facts, shared::unix_now());
  if (!started) co_return ctx.error(stream_stopped());
  auto* file_body = std::get_if<std::unique_ptr<http::BodySource>>(&answer.body);
  if (file_body != nullptr && *file_body) {
    answer.body =
        std::make_unique<CountingBody>(std::move(*file_body), std::move(started->guard), std::move(*found.slot));
  }
  if (started->is_new) {
    std::string message =
        user.username + " started watching " + facts.title + " " + (facts.away ? "away from home" : "at home");
    co_await shared::with_database(state,
                                   [&message](db::Database& db) { shared::record_activity(db, "play", message); });
  }
  co_return answer;
}

}  // namespace quillmar::routes
