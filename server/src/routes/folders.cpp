/*
 * Serves the two reads behind the folder picker, both for the owner alone, with the role judged
 * before the disk is touched. list_folders resolves the asked path and lists it in one blocking
 * job, then maps the outcome to an answer or to one of two refusals. suggest_folders first copies
 * the settings it needs, then reads the library paths from the database, and only then starts the
 * blocking job that combines both with the folders found on disk. The jobs borrow locals of the
 * awaiting coroutine, so they must be awaited and never detached.
 */
#include "routes/folders.h"

#include <optional>
#include <string>
#include <vector>

#include "core/path.h"
#include "core/text.h"
#include "db/libraries.h"
#include "routes/extract.h"
#include "routes/roles.h"
#include "shared/app_state.h"
#include "shared/state_sections.h"
#include "system/folder_listing.h"
#include "system/folder_readability.h"
#include "system/folder_suggestions.h"
#include "system/host.h"

namespace quillmar::routes {

namespace {

// An absent `path` is accepted and treated like a blank one.
struct FolderQuery {
  std::optional<std::string> path;
};

auto json_record(json::Tag<FolderQuery>) {
  return json::record<FolderQuery>("FolderQuery", json::field("path", &FolderQuery::path));
}

struct FolderListing {
  std::string path;
  std::optional<std::string> parent;
  std::vector<system::FolderEntry> folders;
};

auto json_record(json::Tag<FolderListing>) {
  return json::record<FolderListing>("FolderListing", json::field("path", &FolderListing::path),
                                     json::field("parent", &FolderListing::parent),
                                     json::field("folders", &FolderListing::folders));
}

struct SuggestionAnswer {
  std::string path;
  std::string name;
  std::optional<std::string> kind;
  bool readable = false;
  // The name of the library that already has this folder, or nothing when none does.
  std::optional<std::string> used_by;
  // Set only when `readable` is false.
  std::optional<std::string> fix;
};

auto json_record(json::Tag<SuggestionAnswer>) {
  return json::record<SuggestionAnswer>(
      "FolderSuggestion", json::field("path", &SuggestionAnswer::path), json::field("name", &SuggestionAnswer::name),
      json::field("kind", &SuggestionAnswer::kind), json::field("readable", &SuggestionAnswer::readable),
      json::field("used_by", &SuggestionAnswer::used_by), json::field("fix", &SuggestionAnswer::fix));
}

struct SuggestionsAnswer {
  std::string install;
  std::string service_user;
  std::string start;
  std::vector<SuggestionAnswer> suggestions;
};

auto json_record(json::Tag<SuggestionsAnswer>) {
  return json::record<SuggestionsAnswer>("SuggestionsAnswer", json::field("install", &SuggestionsAnswer::install),
                                         json::field("service_user", &SuggestionsAnswer::service_user),
                                         json::field("start", &SuggestionsAnswer::start),
                                         json::field("suggestions", &SuggestionsAnswer::suggestions));
}

// What the blocking part of GET /folders found.
struct Listed {
  // CantOpen is the starting value, so an early return from resolve_and_list reports it without
  // setting anything.
  enum class Outcome { CantOpen, NotAllowed, Listed } outcome = Outcome::CantOpen;
  std::string canonical;
  std::vector<system::FolderEntry> folders;
};

// Blocking; call it on the blocking pool. `canonical` is filled for NotAllowed and Listed,
// `folders` only for Listed.
Listed resolve_and_list(const std::string& asked) {
  Listed out;
  auto canonical = system::canonical_path(asked);
  // Three cases share one outcome: a path that doesn't resolve, a result that isn't absolute, and
  // something that isn't a directory. The caller gets the same message for each.
  if (!canonical || !canonical->starts_with("/") || !system::is_directory(*canonical)) return out;
  out.canonical = *canonical;
  // Past this point the directory is known to exist, so a failed listing is reported as
  // NotAllowed, not CantOpen.
  auto folders = system::list_folder(out.canonical);
  if (!folders) {
    out.outcome = Listed::Outcome::NotAllowed;
    return out;
  }
  out.outcome = Listed::Outcome::Listed;
  out.folders = std::move(*folders);
  return out;
}

// The canonical folder's parent as text; nothing for "/" and for a parent
// that is not UTF-8.
std::optional<std::string> parent_text(const std::string& canonical) {
  const size_t slash = canonical.rfind('/');
  if (canonical == "/" || slash == std::string::npos) return std::nullopt;
  // "/media/films" has its last slash at 6 and gives "/media"; "/media" has it at 0, where the cut
  // would leave an empty text, so "/" is given instead.
  std::string parent = slash == 0 ? "/" : canonical.substr(0, slash);
  if (!text::is_valid_utf8(parent)) return std::nullopt;
  return parent;
}

}  // namespace

Task<http::Response> list_folders(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  QM_EXTRACT(query, ctx.query<FolderQuery>());
  if (!is_owner(user)) co_return ctx.error(owner_only());

  std::string asked(text::trim(query.path.value_or("")));
  // A missing or blank path starts the picker at the root.
  if (asked.empty()) asked = "/";

  Listed listed = co_await run_blocking([&asked] { return resolve_and_list(asked); });
  if (listed.outcome == Listed::Outcome::CantOpen) {
    co_return ctx.error(api::ApiError::bad_request("this server can't open that folder"));
  }
  if (listed.outcome == Listed::Outcome::NotAllowed) {
    co_return ctx.error(api::ApiError::bad_request("this server isn't allowed to open that folder"));
  }

  FolderListing answer;
  // JSON text has to be UTF-8, so a folder name in other bytes is sent as an empty path while its
  // sub-folders are still listed.
  answer.path = text::is_valid_utf8(listed.canonical) ? listed.canonical : std::string();
  answer.parent = parent_text(listed.canonical);
  answer.folders = std::move(listed.folders);
  co_return ctx.json(answer);
}

Task<http::Response> suggest_folders(api::ApiContext& ctx) {
  QM_EXTRACT(user, co_await require_user(ctx));
  if (!is_owner(user)) co_return ctx.error(owner_only());

  shared::AppState& state = ctx.state();
  std::string data_dir;
  shared::InstallKind install;
  {
    // The values are copied out and the guard ends with this block, so the configuration lock
    // isn't held across the co_await below.
    auto config = state.system_config.read();
    data_dir = config->data_dir;
    install = config->install;
  }

  Result<std::vector<db::LibraryPath>> libraries =
      co_await shared::with_database(state, [](db::Database& db) { return db::list_library_paths(db); });
  if (!libraries) co_return ctx.error(api::ApiError::internal(std::move(libraries).error()));

  // Everything below reads the disk or /etc/passwd: one job on the blocking pool.
  const bool docker = install == shared::InstallKind::Docker;
  // Everything is captured by reference; `libraries` is read through `*` here, which is valid only
  // because its failure was answered above.
  auto gather = [&data_dir, docker, install, &libraries] {
    SuggestionsAnswer answer;
    answer.install = std::string(shared::install_kind_text(install));
    answer.service_user = system::service_user_name();
    const std::string media = system::host_path("/media");
    // Only a Docker install with that directory gets a starting folder; otherwise `start` stays
    // empty.
    if (docker && system::is_directory(media)) answer.start = media;
    for (auto& s : system::collect_folder_suggestions(data_dir, docker)) {
      SuggestionAnswer a{std::move(s.path), std::move(s.name), std::move(s.kind),
                         s.readable,        std::nullopt,      std::nullopt};
      for (const db::LibraryPath& library : *libraries) {
        // The whole path must match. A library at "/media/films" marks that suggestion alone, not
        // "/media" or "/media/films/old".
        if (library.path == a.path) {
          a.used_by = library.name;
          break;
        }
      }
      if (!a.readable) a.fix = system::folder_fix(install, a.path);
      answer.suggestions.push_back(std::move(a));
    }
    return answer;
  };
  co_return ctx.json(co_await run_blocking(gather));
}

}  // namespace quillmar::routes
