#include "db/items.h"

#include <charconv>
#include <iterator>

#include "core/json_write.h"

namespace quillmar::db {

namespace {

// Reads one column into a field; gives false (with `failure` set) on the
// first column that doesn't read.
class RowReader {
 public:
  explicit RowReader(const db::Statement& row) : row_(row) {}

  template <typename T>
  void operator()(T& field) {
    const int column = next_++;
    if (failure_) return;
    auto v = read(column, field);
    if (!v) {
      failure_ = std::move(v).error();
    } else {
      field = std::move(*v);
    }
  }

  std::optional<Error> failure() && { return std::move(failure_); }

 private:
  Result<int64_t> read(int c, const int64_t&) const { return row_.read_int(c); }
  Result<std::string> read(int c, const std::string&) const { return row_.read_text(c); }
  Result<std::optional<int64_t>> read(int c, const std::optional<int64_t>&) const {
    return row_.read_optional_int(c);
  }
  Result<std::optional<std::string>> read(int c, const std::optional<std::string>&) const {
    return row_.read_optional_text(c);
  }
  Result<std::optional<double>> read(int c, const std::optional<double>&) const {
    return row_.read_optional_real(c);
  }

  const db::Statement& row_;
  int next_ = 0;
  std::optional<Error> failure_;
};

void append_int(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Appends `"key":` and the value; false when a text isn't UTF-8.
class MemberWriter {
 public:
  explicit MemberWriter(std::string& out) : out_(out) {}

  bool operator()(std::string_view key, int64_t v) {
    name(key);
    append_int(out_, v);
    return true;
  }
  bool operator()(std::string_view key, const std::string& v) {
    name(key);
    return json::append_string(out_, v);
  }
  bool operator()(std::string_view key, const std::optional<int64_t>& v) {
    if (!v) return null(key);
    return (*this)(key, *v);
  }
  bool operator()(std::string_view key, const std::optional<std::string>& v) {
    if (!v) return null(key);
    return (*this)(key, *v);
  }
  bool operator()(std::string_view key, const std::optional<double>& v) {
    if (!v) return null(key);
    name(key);
    out_ += json::format_double(*v);  // "null" when not finite
    return true;
  }

 private:
  void name(std::string_view key) {
    out_ += first_ ? '{' : ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  bool null(std::string_view key) {
    name(key);
    out_ += "null";
    return true;
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace

Result<Item> item_from_row(const db::Statement& row) {
  Item item;
  RowReader read(row);
  read(item.id);
  read(item.library_id);
  read(item.kind);
  read(item.title);
  read(item.year);
  read(item.show_title);
  read(item.season);
  read(item.episode);
  read(item.size_bytes);
  read(item.duration_secs);
  read(item.container);
  read(item.video_codec);
  read(item.width);
  read(item.height);
  read(item.hdr);
  read(item.audio_codec);
  read(item.audio_channels);
  read(item.added_at);
  if (auto failure = std::move(read).failure()) return std::move(*failure);
  return item;
}

Result<std::optional<Item>> load_item(db::Database& db, int64_t id) {
  static const std::string sql = "SELECT " + std::string(ITEM_COLUMNS) + " FROM items WHERE id = ?1";
  QM_ASSIGN_OR_RETURN(db::Statement * cached, db.cached(sql));
  db::Statement& stmt = *cached;
  db::ResetGuard reset(stmt);
  QM_CHECK(stmt.bind_int(1, id));
  QM_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<Item>{};
  QM_ASSIGN_OR_RETURN(auto item, item_from_row(stmt));
  return std::optional<Item>{std::move(item)};
}

Result<std::optional<std::string>> load_item_path(db::Database& db, int64_t id) {
  QM_ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT path FROM items WHERE id = ?1"));
  QM_CHECK(stmt.bind_int(1, id));
  QM_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<std::string>{};
  QM_ASSIGN_OR_RETURN(auto path, stmt.read_text(0));
  return std::optional<std::string>{std::move(path)};
}

namespace {

const std::string& library_items_sql() {
  static const std::string sql = "SELECT " + std::string(ITEM_COLUMNS) +
                                 " FROM items WHERE library_id = ?1\n"
                                 "         ORDER BY added_at DESC, COALESCE(show_title, title), season, episode";
  return sql;
}

}  // namespace

namespace {

// How a column of ITEM_COLUMNS reads, as item_from_row reads its field.
enum class Column { Int, Text, OptionalInt, OptionalText, OptionalReal };

struct Member {
  std::string_view lead;  // what comes before the value: the brace or comma, the key and the colon
  Column column;
};

// The members of write_item_json, in column order.
constexpr Member ITEM_MEMBERS[] = {
    {"{\"id\":", Column::Int},
    {",\"library_id\":", Column::Int},
    {",\"kind\":", Column::Text},
    {",\"title\":", Column::Text},
    {",\"year\":", Column::OptionalInt},
    {",\"show_title\":", Column::OptionalText},
    {",\"season\":", Column::OptionalInt},
    {",\"episode\":", Column::OptionalInt},
    {",\"size_bytes\":", Column::Int},
    {",\"duration_secs\":", Column::OptionalReal},
    {",\"container\":", Column::OptionalText},
    {",\"video_codec\":", Column::OptionalText},
    {",\"width\":", Column::OptionalInt},
    {",\"height\":", Column::OptionalInt},
    {",\"hdr\":", Column::OptionalText},
    {",\"audio_codec\":", Column::OptionalText},
    {",\"audio_channels\":", Column::OptionalInt},
    {",\"added_at\":", Column::Int},
};

// Appends column `c`, read with item_from_row's checks; the error is
// item_from_row's.
Status append_checked(const db::Statement& row, int c, Column column, std::string& out) {
  switch (column) {
    case Column::Int: {
      QM_ASSIGN_OR_RETURN(int64_t v, row.read_int(c));
      append_int(out, v);
      return ok_status();
    }
    case Column::OptionalInt: {
      QM_ASSIGN_OR_RETURN(std::optional<int64_t> v, row.read_optional_int(c));
      if (v) {
        append_int(out, *v);
      } else {
        out += "null";
      }
      return ok_status();
    }
    case Column::Text:
    case Column::OptionalText: {
      std::optional<std::string_view> v;
      if (column == Column::Text) {
        QM_ASSIGN_OR_RETURN(v, row.read_text_view(c));
      } else {
        QM_ASSIGN_OR_RETURN(v, row.read_optional_text_view(c));
      }
      if (!v) {
        out += "null";
      } else if (!json::append_string(out, *v)) {
        return Error("item text isn't valid UTF-8");
      }
      return ok_status();
    }
    case Column::OptionalReal: {
      QM_ASSIGN_OR_RETURN(std::optional<double> v, row.read_optional_real(c));
      if (v) {
        json::append_double(out, *v);  // "null" when not finite
      } else {
        out += "null";
      }
      return ok_status();
    }
  }
  return ok_status();
}

// Appends `v` when it is of a type the column takes and needs no check
// (text only when it is plain ASCII); false, with nothing appended, for
// everything else.
bool append_plain(db::Statement::Value v, Column column, std::string& out) {
  using Type = db::Statement::Type;
  const bool optional = column == Column::OptionalInt || column == Column::OptionalText || column == Column::OptionalReal;
  if (v.type() == Type::Null) {
    if (!optional) return false;
    out += "null";
    return true;
  }
  switch (column) {
    case Column::Int:
    case Column::OptionalInt:
      if (v.type() != Type::Integer) return false;
      append_int(out, v.integer());
      return true;
    case Column::Text:
    case Column::OptionalText:
      return v.type() == Type::Text && json::append_plain_string(out, v.text());
    case Column::OptionalReal:
      // A stored integer reads as a float.
      if (v.type() != Type::Real && v.type() != Type::Integer) return false;
      json::append_double(out, v.real());
      return true;
  }
  return false;
}

// Appends the current row as write_item_json writes item_from_row's Item,
// without the Item in between: the values of the expected types straight
// from the row, anything else through the checked reads, so the error is
// item_from_row's. On an error `out` holds part of the row.
Status write_item_row_json(const db::Statement& row, std::string& out) {
  const bool whole_row = row.column_count() >= static_cast<int>(std::size(ITEM_MEMBERS));
  for (int c = 0; c < static_cast<int>(std::size(ITEM_MEMBERS)); ++c) {
    const Member& m = ITEM_MEMBERS[c];
    out += m.lead;
    if (whole_row && append_plain(row.value(c), m.column, out)) continue;
    QM_CHECK(append_checked(row, c, m.column, out));
  }
  out += '}';
  return ok_status();
}

}  // namespace

Status write_library_items_json(db::Database& db, int64_t library_id, TextBlocks& out) {
  QM_ASSIGN_OR_RETURN(db::Statement * cached, db.cached(library_items_sql()));
  db::Statement& stmt = *cached;
  db::ResetGuard reset(stmt);
  QM_CHECK(stmt.bind_int(1, library_id));
  // Each row is written here first, then into the pieces: the JSON helpers
  // append to a string, and this one keeps its capacity from row to row.
  std::string row;
  row.reserve(1024);
  out.append('[');
  bool first = true;
  while (true) {
    QM_ASSIGN_OR_RETURN(bool more, stmt.step());
    if (!more) break;
    row.clear();
    if (!first) row += ',';
    first = false;
    QM_CHECK(write_item_row_json(stmt, row));
    out.append(row);
  }
  out.append(']');
  return ok_status();
}

Result<std::vector<Item>> library_item_rows(db::Database& db, int64_t library_id) {
  QM_ASSIGN_OR_RETURN(auto stmt, db.prepare(library_items_sql()));
  QM_CHECK(stmt.bind_int(1, library_id));
  std::vector<Item> items;
  while (true) {
    QM_ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) break;
    QM_ASSIGN_OR_RETURN(auto item, item_from_row(stmt));
    items.push_back(std::move(item));
  }
  return items;
}

Status write_item_json(const Item& item, std::string& out) {
  MemberWriter w(out);
  const bool written = w("id", item.id) && w("library_id", item.library_id) && w("kind", item.kind) &&
                       w("title", item.title) && w("year", item.year) && w("show_title", item.show_title) &&
                       w("season", item.season) && w("episode", item.episode) &&
                       w("size_bytes", item.size_bytes) && w("duration_secs", item.duration_secs) &&
                       w("container", item.container) && w("video_codec", item.video_codec) &&
                       w("width", item.width) && w("height", item.height) && w("hdr", item.hdr) &&
                       w("audio_codec", item.audio_codec) && w("audio_channels", item.audio_channels) &&
                       w("added_at", item.added_at);
  if (!written) return Error("item text isn't valid UTF-8");
  out += '}';
  return ok_status();
}

namespace {

Status bind_optional_int32(db::Statement& stmt, int index, const std::optional<int32_t>& v) {
  return v ? stmt.bind_int(index, *v) : stmt.bind_null(index);
}

Status bind_optional_real(db::Statement& stmt, int index, const std::optional<double>& v) {
  return v ? stmt.bind_real(index, *v) : stmt.bind_null(index);
}

}  // namespace

Status upsert_item(db::Database& db, const ItemRow& row) {
  auto stmt = db.prepare(
      "INSERT INTO items (library_id, kind, title, year, show_title, season, episode, path, size_bytes, "
      "duration_secs,\n"
      "container, video_codec, width, height, hdr, audio_codec, audio_channels)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)\n"
      "ON CONFLICT(path) DO UPDATE SET library_id = excluded.library_id, kind = excluded.kind, title = "
      "excluded.title,\n"
      "year = excluded.year, show_title = excluded.show_title, season = excluded.season, episode = excluded.episode,\n"
      "size_bytes = excluded.size_bytes, duration_secs = excluded.duration_secs, container = excluded.container,\n"
      "video_codec = excluded.video_codec, width = excluded.width, height = excluded.height, hdr = excluded.hdr,\n"
      "audio_codec = excluded.audio_codec, audio_channels = excluded.audio_channels");
  if (!stmt) return std::move(stmt).error();
  QM_CHECK(stmt->bind_int(1, row.library_id));
  QM_CHECK(stmt->bind_text(2, row.kind));
  QM_CHECK(stmt->bind_text(3, row.title));
  QM_CHECK(bind_optional_int32(*stmt, 4, row.year));
  QM_CHECK(stmt->bind_optional_text(5, row.show_title));
  QM_CHECK(bind_optional_int32(*stmt, 6, row.season));
  QM_CHECK(bind_optional_int32(*stmt, 7, row.episode));
  QM_CHECK(stmt->bind_text(8, row.path));
  QM_CHECK(stmt->bind_int(9, row.size_bytes));
  QM_CHECK(bind_optional_real(*stmt, 10, row.duration_secs));
  QM_CHECK(stmt->bind_optional_text(11, row.container));
  QM_CHECK(stmt->bind_optional_text(12, row.video_codec));
  QM_CHECK(stmt->bind_optional_int(13, row.width));
  QM_CHECK(stmt->bind_optional_int(14, row.height));
  QM_CHECK(stmt->bind_optional_text(15, row.hdr));
  QM_CHECK(stmt->bind_optional_text(16, row.audio_codec));
  QM_CHECK(stmt->bind_optional_int(17, row.audio_channels));
  return stmt->run();
}

Result<bool> item_unchanged(db::Database& db, std::string_view path, int64_t size_bytes) {
  QM_ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT 1 FROM items WHERE path = ?1 AND size_bytes = ?2"));
  QM_CHECK(stmt.bind_text(1, path));
  QM_CHECK(stmt.bind_int(2, size_bytes));
  return stmt.step();
}

Result<std::vector<int64_t>> vanished_items(db::Database& db, int64_t library_id,
                                            const std::function<bool(std::string_view path)>& vanished) {
  QM_ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT id, path FROM items WHERE library_id = ?1"));
  QM_CHECK(stmt.bind_int(1, library_id));
  std::vector<int64_t> ids;
  while (true) {
    auto row = stmt.step();
    if (!row || !*row) return ids;
    auto id = stmt.read_int(0);
    auto path = stmt.read_text(1);
    if (id && path && vanished(*path)) ids.push_back(*id);
  }
}

Status delete_item(db::Database& db, int64_t id) {
  QM_ASSIGN_OR_RETURN(auto stmt, db.prepare("DELETE FROM items WHERE id = ?1"));
  QM_CHECK(stmt.bind_int(1, id));
  return stmt.run();
}

}  // namespace quillmar::db
