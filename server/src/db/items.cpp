#include "db/items.h"

#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json_write.h"
#include "db/row_reader.h"

namespace quillmar::db {

namespace {

// Who writes a field's column (see QUILLMAR_ITEM_FIELDS).
enum class Writer { TABLE, SCAN, PROBE };

// One field of an Item. `lead` is what the JSON writer puts before the
// value: a comma, the quoted name and a colon (the first member's comma
// becomes the object's brace).
template <typename T>
struct Field {
  using Type = T;
  std::string_view lead;
  T Item::*member;
  Writer writer;

  constexpr std::string_view name() const { return lead.substr(2, lead.size() - 4); }
};

constexpr std::tuple FIELDS{
#define QUILLMAR_ITEM_FIELD(type, name, writer) Field<type>{",\"" #name "\":", &Item::name, Writer::writer},
    QUILLMAR_ITEM_FIELDS(QUILLMAR_ITEM_FIELD)
#undef QUILLMAR_ITEM_FIELD
};

constexpr size_t FIELD_COUNT = std::tuple_size_v<decltype(FIELDS)>;

// Calls `f(field, column)` for each field in column order while it gives
// true; whether all did.
template <typename F>
bool each_field(F&& f) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (f(std::get<I>(FIELDS), static_cast<int>(I)) && ...);
  }(std::make_index_sequence<FIELD_COUNT>());
}

// The names agree with ITEM_COLUMNS and the positions with ItemColumn,
// which the header makes from the same list.
static_assert(std::get<static_cast<size_t>(ItemColumn::added_at)>(FIELDS).name() == "added_at");
static_assert(ITEM_COLUMNS.substr(0, 4) == "id, ");

// ---- reading a column as its field's type, without copying texts ----

Result<int64_t> read_column(const Statement& row, int c, const int64_t*) { return row.read_int(c); }
Result<std::optional<int64_t>> read_column(const Statement& row, int c, const std::optional<int64_t>*) {
  return row.read_optional_int(c);
}
Result<std::optional<double>> read_column(const Statement& row, int c, const std::optional<double>*) {
  return row.read_optional_real(c);
}
Result<std::string_view> read_column(const Statement& row, int c, const std::string*) {
  return row.read_text_view(c);
}
Result<std::optional<std::string_view>> read_column(const Statement& row, int c,
                                                    const std::optional<std::string>*) {
  return row.read_optional_text_view(c);
}

// ---- a value's JSON form; false for a text that isn't UTF-8 ----

bool append_json(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
  return true;
}
bool append_json(std::string& out, double v) {
  json::append_double(out, v);  // "null" when not finite
  return true;
}
bool append_json(std::string& out, std::string_view v) { return json::append_string(out, v); }
bool append_json(std::string& out, const std::string& v) { return json::append_string(out, v); }
template <typename T>
bool append_json(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
    return true;
  }
  return append_json(out, *v);
}

Error not_utf8() { return Error("item text isn't valid UTF-8"); }

// Writes the current row of a statement selecting ITEM_COLUMNS as
// write_item_json writes item_from_row's Item, reading each column with
// item_from_row's checks, and gives item_from_row's error. On an error
// `out` holds part of the row. The list's rows go the quick way below; this
// writes the few that don't.
Status append_row_json(const Statement& row, std::string& out) {
  const size_t start = out.size();
  std::optional<Error> failure;
  each_field([&](const auto& field, int column) {
    using T = typename std::decay_t<decltype(field)>::Type;
    out += field.lead;
    auto v = read_column(row, column, static_cast<const T*>(nullptr));
    if (!v) {
      failure = std::move(v).error();
      return false;
    }
    if (!append_json(out, *v)) failure = not_utf8();
    return !failure;
  });
  if (failure) return std::move(*failure);
  out[start] = '{';
  out += '}';
  return ok_status();
}

// ---- the list's quick way: a row written straight into the answer ----

// Room for a number's or a null's JSON form.
constexpr size_t NUMBER_ROOM = json::DOUBLE_TEXT_MAX;
static_assert(NUMBER_ROOM >= 20);  // "-9223372036854775808"

// A column's JSON form written at `at`, before `end`, when its value is what
// the field takes and has room there; null for any other value (a wrong
// type, NULL in an "always" field, text that isn't UTF-8) or no room.
using Type = Statement::Type;
using Value = Statement::Value;
char* put_null(char* at) {
  std::memcpy(at, "null", 4);
  return at + 4;
}
char* write_value_json(char* at, const char* end, const Value& v, const int64_t*) {
  if (v.type() != Type::Integer || end - at < static_cast<ptrdiff_t>(NUMBER_ROOM)) return nullptr;
  return std::to_chars(at, at + NUMBER_ROOM, v.integer()).ptr;
}
char* write_value_json(char* at, const char* end, const Value& v, const std::string*) {
  if (v.type() != Type::Text) return nullptr;
  const std::string_view s = v.text();
  if (static_cast<size_t>(end - at) < json::string_room(s.size())) return nullptr;
  return json::write_string(at, s);
}
char* write_value_json(char* at, const char* end, const Value& v, const std::optional<int64_t>*) {
  if (v.type() == Type::Null && end - at >= static_cast<ptrdiff_t>(NUMBER_ROOM)) return put_null(at);
  return write_value_json(at, end, v, static_cast<const int64_t*>(nullptr));
}
char* write_value_json(char* at, const char* end, const Value& v, const std::optional<double>*) {
  // A stored integer reads as a float, as read_optional_real gives it.
  if (end - at < static_cast<ptrdiff_t>(NUMBER_ROOM)) return nullptr;
  if (v.type() == Type::Null) return put_null(at);
  if (v.type() != Type::Real && v.type() != Type::Integer) return nullptr;
  return json::write_double(at, v.real());
}
char* write_value_json(char* at, const char* end, const Value& v, const std::optional<std::string>*) {
  if (v.type() == Type::Null && end - at >= static_cast<ptrdiff_t>(NUMBER_ROOM)) return put_null(at);
  return write_value_json(at, end, v, static_cast<const std::string*>(nullptr));
}

// Writes the current row of a statement selecting ITEM_COLUMNS at `at`,
// before `end`, as append_row_json would, when every column takes the quick
// way and the row has room; gives the end of what it wrote, or null, having
// written nothing that counts, for a row that append_row_json must write.
char* write_row_json(const Statement& row, char* at, const char* end) {
  if (row.column_count() != static_cast<int>(FIELD_COUNT)) return nullptr;
  char* const start = at;
  const bool written = each_field([&](const auto& field, int column) {
    using T = typename std::decay_t<decltype(field)>::Type;
    if (static_cast<size_t>(end - at) < field.lead.size()) return false;
    std::memcpy(at, field.lead.data(), field.lead.size());
    at = write_value_json(at + field.lead.size(), end, row.value(column), static_cast<const T*>(nullptr));
    return at != nullptr;
  });
  if (!written || at == end) return nullptr;
  *start = '{';
  *at++ = '}';
  return at;
}

// ---- the upsert ----

Status bind(Statement& stmt, int index, int64_t v) { return stmt.bind_int(index, v); }
Status bind(Statement& stmt, int index, const std::string& v) { return stmt.bind_text(index, v); }
Status bind(Statement& stmt, int index, double v) { return stmt.bind_real(index, v); }
template <typename T>
Status bind(Statement& stmt, int index, const std::optional<T>& v) {
  return v ? bind(stmt, index, *v) : stmt.bind_null(index);
}

// The fields the walk writes and the path, as ?1, ?2, ... in that order.
const std::string UPSERT_SQL = [] {
  std::string columns;
  std::string values;
  std::string updates;
  int n = 0;
  each_field([&](const auto& field, int) {
    if (field.writer == Writer::TABLE) return true;
    columns += std::string(field.name()) + ", ";
    values += "?" + std::to_string(++n) + ", ";
    if (!updates.empty()) updates += ", ";
    updates += std::string(field.name()) + " = excluded." + std::string(field.name());
    return true;
  });
  return "INSERT INTO items (" + columns + "path) VALUES (" + values + "?" + std::to_string(n + 1) +
         ")\nON CONFLICT(path) DO UPDATE SET " + updates;
}();

}  // namespace

const std::string_view LIBRARY_ITEMS_SQL = [] {
  static const std::string sql = "SELECT " + std::string(ITEM_COLUMNS) +
                                 " FROM items WHERE library_id = ?1\n"
                                 "ORDER BY added_at DESC, COALESCE(show_title, title), season, episode, id";
  return std::string_view(sql);
}();

Result<Item> item_from_row(const db::Statement& row) {
  Item item;
  RowReader read(row);
  each_field([&](const auto& field, int) {
    read(item.*field.member);
    return read.ok();
  });
  QM_CHECK(std::move(read).status());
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
  QM_ASSIGN_OR_RETURN(db::Statement * cached, db.cached("SELECT path FROM items WHERE id = ?1"));
  db::Statement& stmt = *cached;
  db::ResetGuard reset(stmt);
  QM_CHECK(stmt.bind_int(1, id));
  QM_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<std::string>{};
  QM_ASSIGN_OR_RETURN(auto path, stmt.read_text(0));
  return std::optional<std::string>{std::move(path)};
}

namespace {

// Runs the list's query and hands each row to `each(const Statement&)`, in
// order, until it gives an error.
template <typename Each>
Status for_each_listed(db::Database& db, int64_t library_id, Each each) {
  QM_ASSIGN_OR_RETURN(db::Statement * cached, db.cached(LIBRARY_ITEMS_SQL));
  db::Statement& stmt = *cached;
  db::ResetGuard reset(stmt);
  QM_CHECK(stmt.bind_int(1, library_id));
  while (true) {
    QM_ASSIGN_OR_RETURN(bool more, stmt.step());
    if (!more) return ok_status();
    QM_CHECK(each(stmt));
  }
}

// Room for a row that doesn't fit the rest of the answer's piece: a row
// whose longest form doesn't fit here either (texts of thousands of bytes)
// is written the checked way.
constexpr size_t ROW_ROOM = 16 * 1024;

}  // namespace

Status write_library_items_json(db::Database& db, int64_t library_id, TextBlocks& out) {
  out.append('[');
  const auto spare = std::make_unique_for_overwrite<char[]>(ROW_ROOM);
  std::string checked;
  bool first = true;
  Status listed = for_each_listed(db, library_id, [&](const db::Statement& row) -> Status {
    if (!first) out.append(',');
    first = false;
    const std::span<char> room = out.room();
    if (char* end = write_row_json(row, room.data(), room.data() + room.size())) {
      out.commit(static_cast<size_t>(end - room.data()));
    } else if (char* end = write_row_json(row, spare.get(), spare.get() + ROW_ROOM)) {
      out.append(std::string_view(spare.get(), static_cast<size_t>(end - spare.get())));
    } else {
      checked.clear();
      QM_CHECK(append_row_json(row, checked));
      out.append(checked);
    }
    return ok_status();
  });
  if (listed) out.append(']');
  return listed;
}

Result<std::vector<int64_t>> library_item_order(db::Database& db, int64_t library_id) {
  std::vector<int64_t> ids;
  QM_CHECK(for_each_listed(db, library_id, [&](const db::Statement& row) {
    // The rowid: always an integer, so read as it is even in a row that doesn't read.
    ids.push_back(row.value(static_cast<int>(ItemColumn::id)).integer());
    return ok_status();
  }));
  return ids;
}

Result<std::vector<Item>> library_item_rows(db::Database& db, int64_t library_id) {
  std::vector<Item> items;
  QM_CHECK(for_each_listed(db, library_id, [&](const db::Statement& row) -> Status {
    QM_ASSIGN_OR_RETURN(auto item, item_from_row(row));
    items.push_back(std::move(item));
    return ok_status();
  }));
  return items;
}

Status write_item_json(const Item& item, std::string& out) {
  const size_t start = out.size();
  const bool written = each_field([&](const auto& field, int) {
    out += field.lead;
    return append_json(out, item.*field.member);
  });
  if (!written) return not_utf8();
  out[start] = '{';
  out += '}';
  return ok_status();
}

Status upsert_item(db::Database& db, const ItemRow& row) {
  QM_ASSIGN_OR_RETURN(auto stmt, db.prepare(UPSERT_SQL));
  int n = 0;
  Status bound = ok_status();
  each_field([&](const auto& field, int) {
    if (field.writer != Writer::TABLE) bound = bind(stmt, ++n, row.*field.member);
    return bound.ok();
  });
  QM_CHECK(std::move(bound));
  QM_CHECK(stmt.bind_text(n + 1, row.path));
  return stmt.run();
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
