// The item catalogue: one stored media file as the server reads it back.
//
// The SQL of the `items` table lives here; every query that reads whole
// items selects ITEM_COLUMNS and reads each row with `item_from_row`, or,
// for a list's JSON, writes a row whose columns hold what their fields take
// straight into the answer. An item never carries its file's path: no
// answer built from an Item reveals where a file lies on the server.
//
// Functions taking a connection run under the caller's database section (the
// shared state's database mutex). write_item_json and take_probe are pure;
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/text_blocks.h"
#include "db/database.h"

namespace quillmar::db {

// Every field of an item, one line each, in column order: its type, its
// name (the column's and the JSON member's) and who writes it: TABLE for the
// table itself (the rowid, and `added_at` by its default at the first
// insert), SCAN for the library walk (from the file's path, name and size),
// PROBE for what ffprobe tells of the file (ProbeColumns, which the walk
// stores whole). The struct, ITEM_COLUMNS, the column positions, the row
// reader, the JSON writers, ProbeColumns and the upsert all follow from this
// list, so a new field is a line here and a column in the schema's items
// table (a PROBE field also needs its rule in the probe's probe_columns, or
// it stays NULL). The schema has no migrations: its CREATE TABLE IF NOT
// EXISTS leaves an existing database's table as it is, and every query that
// selects ITEM_COLUMNS then fails on the missing column, so a database made
// before the field needs an `ALTER TABLE items ADD COLUMN` (nullable, or
// with a constant default) run once, which nothing here does yet.
#define QUILLMAR_ITEM_FIELDS(FIELD)                                                   \
  FIELD(int64_t, id, TABLE)                                                           \
  FIELD(int64_t, library_id, SCAN)                                                    \
  FIELD(std::string, kind, SCAN)  /* "movie" or "episode" */                          \
  FIELD(std::string, title, SCAN) /* an episode's: show SxxEyy */                     \
  FIELD(std::optional<int64_t>, year, SCAN)                                           \
  FIELD(std::optional<std::string>, show_title, SCAN)                                 \
  FIELD(std::optional<int64_t>, season, SCAN)                                         \
  FIELD(std::optional<int64_t>, episode, SCAN)                                        \
  FIELD(int64_t, size_bytes, SCAN)                                                    \
  FIELD(std::optional<double>, duration_secs, PROBE)                                  \
  FIELD(std::optional<std::string>, container, PROBE) /* "mkv", "mp4", ... "other" */ \
  FIELD(std::optional<std::string>, video_codec, PROBE)                               \
  FIELD(std::optional<int64_t>, width, PROBE)                                         \
  FIELD(std::optional<int64_t>, height, PROBE)                                        \
  FIELD(std::optional<std::string>, hdr, PROBE) /* "Dolby Vision", "HDR10", "HLG" */  \
  FIELD(std::optional<std::string>, audio_codec, PROBE)                               \
  FIELD(std::optional<int64_t>, audio_channels, PROBE)                                \
  FIELD(int64_t, added_at, TABLE) /* Unix seconds of the first insert */

// QUILLMAR_ITEM_IF_PROBE_##writer(x): x for a PROBE field, nothing for others.
#define QUILLMAR_ITEM_IF_PROBE_TABLE(...)
#define QUILLMAR_ITEM_IF_PROBE_SCAN(...)
#define QUILLMAR_ITEM_IF_PROBE_PROBE(...) __VA_ARGS__

struct Item {
#define QUILLMAR_ITEM_MEMBER(type, name, writer) type name{};
  QUILLMAR_ITEM_FIELDS(QUILLMAR_ITEM_MEMBER)
#undef QUILLMAR_ITEM_MEMBER
};

// The PROBE fields of an item: what the probe of one file gives.
struct ProbeColumns {
#define QUILLMAR_ITEM_PROBE_MEMBER(type, name, writer) QUILLMAR_ITEM_IF_PROBE_##writer(type name{};)
  QUILLMAR_ITEM_FIELDS(QUILLMAR_ITEM_PROBE_MEMBER)
#undef QUILLMAR_ITEM_PROBE_MEMBER
  bool operator==(const ProbeColumns&) const = default;
};

// Moves every field of the probe into the item's field of that name.
inline void take_probe(Item& item, ProbeColumns&& probe) {
#define QUILLMAR_ITEM_TAKE_PROBE(type, name, writer) QUILLMAR_ITEM_IF_PROBE_##writer(item.name = std::move(probe.name);)
  QUILLMAR_ITEM_FIELDS(QUILLMAR_ITEM_TAKE_PROBE)
#undef QUILLMAR_ITEM_TAKE_PROBE
}

// The position of each field's column in ITEM_COLUMNS.
enum class ItemColumn : int {
#define QUILLMAR_ITEM_POSITION(type, name, writer) name,
  QUILLMAR_ITEM_FIELDS(QUILLMAR_ITEM_POSITION)
#undef QUILLMAR_ITEM_POSITION
};

// The select list of every whole-item query; column i is field i of Item.
inline constexpr std::string_view ITEM_COLUMNS = std::string_view(
#define QUILLMAR_ITEM_COLUMN(type, name, writer) ", " #name
                                                     QUILLMAR_ITEM_FIELDS(QUILLMAR_ITEM_COLUMN)
#undef QUILLMAR_ITEM_COLUMN
                                                         )
                                                     .substr(2);

// The current row of a statement selecting ITEM_COLUMNS, or the error of the
// first column that doesn't read as its field's type (NULL in an "always"
// field, another type, text that isn't UTF-8). A stored integer duration
// reads as a float.
Result<Item> item_from_row(const db::Statement& row);

// The item with `id`, nothing when no row has it, or the database error.
Result<std::optional<Item>> load_item(db::Database& db, int64_t id);

// The stored file path of item `id` (never part of an Item: only the stream
// route reads it), nothing when no row has it, or the database error.
Result<std::optional<std::string>> load_item_path(db::Database& db, int64_t id);

// The list's query: every item of a library (?1), ITEM_COLUMNS, in
// catalogue order: newest first, then by show title (a film's title),
// season and episode, then by id, in SQLite's order of values. The schema's
// index items_list holds the rows in that order, so SQLite reads them
// without a sort.
extern const std::string_view LIBRARY_ITEMS_SQL;

// Every item of a library in catalogue order. The first failing row gives
// its error instead of a partial list.
Result<std::vector<Item>> library_item_rows(db::Database& db, int64_t library_id);

// Appends every item of a library, in catalogue order, as one JSON array of
// write_item_json objects: each row's columns are written into the answer at
// once, with no Item in between, when they hold what their fields take; only
// a row that doesn't read, or one of texts longer than a spare 16 KiB, is
// read into an Item by item_from_row. The error is the database's, or that
// of the first row that doesn't read, as library_item_rows gives it; `out`
// then holds a partial array.
Status write_library_items_json(db::Database& db, int64_t library_id, TextBlocks& out);

// Appends the item as one compact JSON object, a member for each field in
// field order, absent values as null and the duration with ".0" after a whole
// number. Fails only when a text isn't valid UTF-8 (which item_from_row
// never gives); `out` is then left as it was.
Status write_item_json(const Item& item, std::string& out);

// What the library walk writes for one media file: the SCAN and PROBE
// fields of an Item (`id` and `added_at` are the table's) and the file's
// path.
struct ItemRow : Item {
  std::string path;
};

// Inserts the row, or rewrites the row of the same path in place (keeping
// its id and added_at; paths are unique across libraries).
Status upsert_item(db::Database& db, const ItemRow& row);

// Whether a row with this path and size is stored.
Result<bool> item_unchanged(db::Database& db, std::string_view path, int64_t size_bytes);

// The ids, in row order, of the library's rows for which `vanished(path)`
// holds. Only preparing the query is an error; a row whose columns don't
// read is passed over (kept), and a failure while stepping ends the list
// early with the ids found so far, so a read problem never widens a removal.
Result<std::vector<int64_t>> vanished_items(db::Database& db, int64_t library_id,
                                            const std::function<bool(std::string_view path)>& vanished);

// Deletes one row.
Status delete_item(db::Database& db, int64_t id);

}  // namespace quillmar::db
