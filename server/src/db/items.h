// The item catalogue: one stored media file as the server reads it back.
//
// The SQL that reads the `items` table lives here and in scan/ (which writes
// it); every query that reads whole items selects ITEM_COLUMNS and reads each
// row with `item_from_row`, or with its checks column by column when the row
// goes straight into a list's JSON. An item never carries its file's path: no
// answer built from an Item reveals where a file lies on the server.
//
// Functions taking a connection run under the caller's database section (the
// shared state's database mutex). The JSON writer is pure; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/text_blocks.h"
#include "db/database.h"

namespace quillmar::db {

struct Item {
  int64_t id = 0;
  int64_t library_id = 0;
  std::string kind;   // "movie" or "episode"
  std::string title;  // an episode's carries show, season and episode
  std::optional<int64_t> year;
  std::optional<std::string> show_title;
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
  int64_t size_bytes = 0;
  std::optional<double> duration_secs;
  std::optional<std::string> container;  // "mkv", "mp4", "webm", "ts", "avi", "other"
  std::optional<std::string> video_codec;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> hdr;  // "Dolby Vision", "HDR10", "HLG"
  std::optional<std::string> audio_codec;
  std::optional<int64_t> audio_channels;
  int64_t added_at = 0;  // Unix seconds of the row's first insert
};

// The select list of every whole-item query; column i is field i of Item.
inline constexpr std::string_view ITEM_COLUMNS =
    "id, library_id, kind, title, year, show_title, season, episode, size_bytes, duration_secs,\n"
    "    container, video_codec, width, height, hdr, audio_codec, audio_channels, added_at";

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

// Every item of a library in catalogue order: newest first, then by show
// title (a film's title), season and episode, then by id. The first failing
// row gives its error instead of a partial list.
Result<std::vector<Item>> library_item_rows(db::Database& db, int64_t library_id);

// Appends every item of a library, in the order of library_item_rows, as one
// JSON array of write_item_json objects: each row's columns are read with
// item_from_row's checks and written at once, with no Item in between, and
// the rows are sorted here rather than by SQLite (the order is SQLite's, its
// rules for comparing values of different types included). The error is the
// database's, or that of the row first in the list's order among those that
// don't read, as library_item_rows gives it; `out` then holds a partial
// array.
Status write_library_items_json(db::Database& db, int64_t library_id, TextBlocks& out);

// The ids of a library's items in the order write_library_items_json writes
// them, the rows that don't read included.
Result<std::vector<int64_t>> library_item_order(db::Database& db, int64_t library_id);

// Appends the item as one compact JSON object, the 18 members in field
// order, absent values as null and the duration with ".0" after a whole
// number. Fails only when a text isn't valid UTF-8 (which item_from_row
// never gives); `out` is then left with a partial object.
Status write_item_json(const Item& item, std::string& out);

// The values the library walk writes for one media file; `added_at` is left
// to the table's default.
struct ItemRow {
  int64_t library_id = 0;
  std::string kind;
  std::string title;
  std::optional<int32_t> year;
  std::optional<std::string> show_title;
  std::optional<int32_t> season;
  std::optional<int32_t> episode;
  std::string path;
  int64_t size_bytes = 0;
  std::optional<double> duration_secs;
  std::optional<std::string> container;
  std::optional<std::string> video_codec;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> hdr;
  std::optional<std::string> audio_codec;
  std::optional<int64_t> audio_channels;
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
