#include "routes/items.h"

#include <variant>

#include "db/items.h"
#include "db/libraries.h"
#include "routes/extract.h"
#include "shared/app_state.h"
#include "shared/state_sections.h"

namespace quillmar::routes {

namespace {

http::Response json_text(std::string body) { return http::Response::with(200, "application/json", std::move(body)); }

http::Response unwritable(const Error& e) { return api::plain_text(500, e.to_string()); }

}  // namespace

Task<http::Response> get_item(api::ApiContext& ctx) {
  // Read now, answered only once the caller has passed.
  api::Extracted<int64_t> id = ctx.path_id();

  // Nothing, the same for a missing item and one the caller may not see.
  QM_EXTRACT(item,
             co_await read_as_user(ctx, [&](db::Database& db, const db::User& user) -> Result<std::optional<db::Item>> {
               if (!id) return std::optional<db::Item>{};
               auto found = db::load_item(db, *id);
               if (found && *found && !db::can_see_library(user, (*found)->library_id))
                 return std::optional<db::Item>{};
               return found;
             }));
  if (!id) co_return std::move(id).error();
  if (!item) co_return ctx.error(api::ApiError::internal(std::move(item).error()));
  if (!*item) co_return ctx.error(api::ApiError::not_found("item"));

  std::string body;
  if (Status written = db::write_item_json(**item, body); !written) co_return unwritable(written.error());
  co_return json_text(std::move(body));
}

Task<http::Response> list_library_items(api::ApiContext& ctx) {
  api::Extracted<int64_t> id = ctx.path_id();

  // The answer is written on the read connection, row by row, into pieces.
  struct Listing {
    bool found = false;
    Status read = ok_status();
    TextBlocks body;
  };
  QM_EXTRACT(listing, co_await read_as_user(ctx, [&](db::Database& db, const db::User& user) {
               Listing l;
               // Visibility first, so a person without a grant can't tell whether the library exists.
               if (!id || !db::can_see_library(user, *id)) return l;
               auto root = db::load_library_root(db, *id);
               if (!root) {
                 l.read = std::move(root).error();
                 return l;
               }
               if (!*root) return l;
               l.found = true;
               l.read = db::write_library_items_json(db, *id, l.body);
               return l;
             }));
  if (!id) co_return std::move(id).error();
  if (!listing.read) co_return ctx.error(api::ApiError::internal(std::move(listing.read).error()));
  if (!listing.found) co_return ctx.error(api::ApiError::not_found("library"));
  co_return http::Response::with_pieces(200, "application/json", std::move(listing.body));
}

}  // namespace quillmar::routes
