#include "routes/stream.h"

#include <fcntl.h>

#include "auth/origin.h"
#include "http/static_file.h"
#include "lib/activity.h"
#include "lib/db_section.h"
#include "db/items.h"
#include "db/libraries.h"
#include "playback/range_start.h"
#include "playback/ticket.h"
#include "routes/extract.h"
#include "sessions/sessions.h"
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
// before the file is released.
class CountingBody final : public http::BodySource {
 public:
  CountingBody(std::unique_ptr<http::BodySource> inner, sessions::StreamGuard guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {}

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
  std::unique_ptr<http::BodySource> inner_;
  sessions::StreamGuard guard_;  // declared last: destroyed first
};

api::ApiError stream_stopped() {
  return api::ApiError::forbidden("stream_stopped", "the server's owner stopped this stream");
}

// An item the person may see, with its file's path.
struct ItemFile {
  db::Item item;
  std::string path;
};

}  // namespace

Task<http::Response> stream_item(api::ApiContext& ctx) {
  lib::AppState& state = ctx.state();
  QM_EXTRACT(id, ctx.path_id());
  QM_EXTRACT(query, ctx.query<StreamQuery>());
  const http::Request& request = ctx.request();
  const int64_t now = lib::unix_now();

  // Access: the ticket alone when the query holds one, else the access token.
  std::optional<playback::TicketHolder> holder;
  Result<std::optional<db::User>> found = std::optional<db::User>();
  if (query.ticket) {
    holder = playback::verify_stream_ticket(state.ticket_key, *query.ticket, id, now);
    if (!holder) co_return ctx.error(api::ApiError::signed_out(std::string(EXPIRED_LINK)));
    const int64_t user_id = holder->user_id;
    found = co_await lib::with_database(state, [&](db::Database& db) { return db::load_user(db, db::ById{user_id}); });
  } else {
    api::Extracted<auth::AccessClaims> claims = co_await require_account(ctx);
    if (!claims) co_return std::move(claims).answer();
    const std::string& account_id = claims->sub;
    found = co_await lib::with_database(
        state, [&](db::Database& db) { return db::load_user(db, db::ByAccountId{account_id}); });
  }
  if (!found) co_return ctx.error(api::ApiError::internal(std::move(found).error()));
  if (!*found) co_return ctx.error(api::ApiError::forbidden("no_access", "you don't have access to this server"));
  // Ids are reused after a removal: a person made after the ticket is not
  // the person it was made for.
  if (holder && (*found)->created_at > holder->issued_at()) {
    co_return ctx.error(api::ApiError::signed_out(std::string(EXPIRED_LINK)));
  }
  if (auto refused = auth::refuse_person(*found)) co_return ctx.error(std::move(*refused));
  const db::User& user = **found;

  Result<std::optional<ItemFile>> item = co_await lib::with_database(state, [&](db::Database& db) -> Result<std::optional<ItemFile>> {
    auto loaded = db::load_item(db, id);
    if (!loaded) return std::move(loaded).error();
    if (!*loaded || !db::can_see_library(user, (*loaded)->library_id)) return std::optional<ItemFile>();
    auto path = db::load_item_path(db, id);
    if (!path) return std::move(path).error();
    if (!*path) return std::optional<ItemFile>();
    return std::optional<ItemFile>(ItemFile{std::move(**loaded), std::move(**path)});
  });
  if (!item) co_return ctx.error(api::ApiError::internal(std::move(item).error()));
  if (!*item) co_return ctx.error(api::ApiError::not_found("item"));

  sessions::StreamRequest facts;
  facts.via_relay = request.via_relay;
  facts.address = auth::client_address(request);
  facts.user_agent = auth::header_text(request.headers, "user-agent").value_or("");
  facts.start = playback::parse_range(auth::header_text(request.headers, "range"));
  facts.away = auth::is_away(request);
  facts.duration_secs = (*item)->item.duration_secs;
  facts.username = user.username;
  facts.title = (*item)->item.title;
  facts.user_id = user.id;
  facts.item_id = id;
  facts.size_bytes = (*item)->item.size_bytes;

  const std::string key = sessions::stream_key(query.ticket, user.id, id, facts.user_agent);
  if (sessions::is_stream_stopped(state.sessions, key, lib::unix_now())) co_return ctx.error(stream_stopped());

  // Links in a library folder are followed; one that leads into the data
  // directory is answered as a missing file. The descriptor that was
  // checked is the one streamed from.
  const std::string data_dir = state.system_config.read()->data_dir;
  const std::string& path = (*item)->path;
  auto open = [&data_dir, &path] {
    const int fd = system::open_outside_data_dir(data_dir, path, O_RDONLY | O_NONBLOCK);
    return fd >= 0 ? http::describe_opened(http::UniqueFd(fd)) : http::describe_opened(http::UniqueFd(), -fd);
  };
  http::OpenedFile file = co_await run_blocking(std::move(open));
  http::Response answer = co_await http::serve_opened_file(request, std::move(file), path);
  if (answer.status < 200 || answer.status > 299) co_return answer;

  auto started = sessions::start_stream(state.sessions, key, facts, lib::unix_now());
  if (!started) co_return ctx.error(stream_stopped());
  auto* file_body = std::get_if<std::unique_ptr<http::BodySource>>(&answer.body);
  if (file_body != nullptr && *file_body) {
    answer.body = std::make_unique<CountingBody>(std::move(*file_body), std::move(started->guard));
  }
  if (started->is_new) {
    std::string message = user.username + " started watching " + facts.title + " " +
                          (facts.away ? "away from home" : "at home");
    co_await lib::with_database(state, [&message](db::Database& db) { lib::record_activity(db, "play", message); });
  }
  co_return answer;
}

}  // namespace quillmar::routes
