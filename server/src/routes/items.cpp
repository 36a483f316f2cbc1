#include "routes/items.h"

#include <variant>

#include "lib/db_section.h"
#include "db/items.h"
#include "db/libraries.h"
#include "lib/state.h"
#include "routes/extract.h"

namespace quillmar::routes {

namespace {

http::Response json_text(std::string body) { return http::Response::with(200, "application/json", std::move(body)); }

http::Response unwritable(const Error& e) { return api::plain_text(500, e.to_string()); }

}  // namespace

Task<http::Response> get_item(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  QM_EXTRACT(id, ctx.path_id());

  // Nothing, the same for a missing item and one the caller may not see.
  Result<std::optional<db::Item>> item = co_await lib::with_database(
      ctx.state(), [&](db::Database& db) -> Result<std::optional<db::Item>> {
        auto found = db::load_item(db, id);
        if (found && *found && !db::can_see_library(user, (*found)->library_id)) return std::optional<db::Item>{};
        return found;
      });
  if (!item) co_return ctx.error(api::ApiError::internal(std::move(item).error()));
  if (!*item) co_return ctx.error(api::ApiError::not_found("item"));

  std::string body;
  if (Status written = db::write_item_json(**item, body); !written) co_return unwritable(written.error());
  co_return json_text(std::move(body));
}

Task<http::Response> list_library_items(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  QM_EXTRACT(id, ctx.path_id());

  struct NoLibrary {};
  using Listing = std::variant<NoLibrary, std::vector<db::Item>>;
  Result<Listing> listing = co_await lib::with_database(ctx.state(), [&](db::Database& db) -> Result<Listing> {
    // Visibility first, so a person without a grant can't tell whether the library exists.
    if (!db::can_see_library(user, id)) return Listing{NoLibrary{}};
    auto root = db::load_library_root(db, id);
    if (!root) return std::move(root).error();
    if (!*root) return Listing{NoLibrary{}};
    auto items = db::library_item_rows(db, id);
    if (!items) return std::move(items).error();
    return Listing{std::move(*items)};
  });
  if (!listing) co_return ctx.error(api::ApiError::internal(std::move(listing).error()));
  auto* items = std::get_if<std::vector<db::Item>>(&*listing);
  if (items == nullptr) co_return ctx.error(api::ApiError::not_found("library"));

  std::string body;
  // About 450 bytes an item; one allocation for most libraries.
  body.reserve(2 + items->size() * 512);
  body += '[';
  for (size_t i = 0; i < items->size(); ++i) {
    if (i > 0) body += ',';
    if (Status written = db::write_item_json((*items)[i], body); !written) co_return unwritable(written.error());
  }
  body += ']';
  co_return json_text(std::move(body));
}

}  // namespace quillmar::routes
