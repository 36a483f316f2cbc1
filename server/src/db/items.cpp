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
  return [&]<size_t... I>(std::index_sequence<I...>) { return (f(std::get<I>(FIELDS), static_cast<int>(I)) && ...); }
  (std::make_index_sequence<FIELD_COUNT>());
}

// The names agree with ITEM_COLUMNS and the positions with ItemColumn,
// which the header makes from the same list.
static_assert(std::get<static_cast<size_t>(ItemColumn::added_at)>(FIELDS).name() == "added_at");
static_assert(ITEM_COLUMNS.substr(0, 4) == "id, ");

// ---- a value's JSON form, for the item's JSON and the list's rows alike ----

// Room for a number's or a null's JSON form.
constexpr size_t NUMBER_ROOM = json::DOUBLE_TEXT_MAX;
static_assert(NUMBER_ROOM >= 20);  // "-9223372036854775808"

// The length of a value's longest JSON form.
size_t json_room(int64_t) { return NUMBER_ROOM; }
size_t json_room(double) { return NUMBER_ROOM; }
size_t json_room(std::string_view s) { return json::string_room(s.size()); }
size_t json_room(std::nullopt_t) { return NUMBER_ROOM; }
template <typename T>
size_t json_room(const std::optional<T>& v) {
  return v ? json_room(*v) : json_room(std::nullopt);
}

bool has_room(const char* at, const char* end, size_t room) { return static_cast<size_t>(end - at) >= room; }

// Each writes the value's JSON form at `at` when its json_room fits before
// `end`, and gives the end of what it wrote; null, having written nothing
// that counts, when it doesn't fit or a text isn't valid UTF-8.
char* put_json(char* at, const char* end, int64_t v) {
  if (!has_room(at, end, json_room(v))) return nullptr;
  return std::to_chars(at, at + NUMBER_ROOM, v).ptr;
}
char* put_json(char* at, const char* end, double v) {
  if (!has_room(at, end, json_room(v))) return nullptr;
  return json::write_double(at, v);  // "null" when not finite
}
char* put_json(char* at, const char* end, std::string_view s) {
  if (!has_room(at, end, json_room(s))) return nullptr;
  return json::write_string(at, s);
}
char* put_json(char* at, const char* end, std::nullopt_t) {
  if (!has_room(at, end, json_room(std::nullopt))) return nullptr;
  std::memcpy(at, "null", 4);
  return at + 4;
}
template <typename T>
char* put_json(char* at, const char* end, const std::optional<T>& v) {
  return v ? put_json(at, end, *v) : put_json(at, end, std::nullopt);
}

// Writes an item's members at `at`, before `end`, each the field's lead and
// then what `value_of(field, column, put)` writes by handing the field's
// value to `put` (put_json), giving false when it has no value the field
// takes; gives the end of the closed object, or null, having written
// nothing that counts.
template <typename ValueOf>
char* put_object(char* at, const char* end, ValueOf value_of) {
  char* const start = at;
  // Inlined for each field, where its lead is a constant: the lead's copy is
  // then a move or two rather than a call of memcpy, 2% of a list's
  // instructions.
  const bool written = each_field([&](const auto& field, int column) __attribute__((always_inline)) {
    if (!has_room(at, end, field.lead.size())) return false;
    std::memcpy(at, field.lead.data(), field.lead.size());
    char* const value_at = at + field.lead.size();
    return value_of(field, column, [&](const auto& v) { return (at = put_json(value_at, end, v)) != nullptr; });
  });
  if (!written || at == end) return nullptr;
  *start = '{';
  *at++ = '}';
  return at;
}

// ---- the list's rows, written straight from their columns ----

// The type a column's value is read as for a field of type T: texts as
// views into the row.
template <typename T>
struct ViewOf {
  using type = T;
};
template <>
struct ViewOf<std::string> {
  using type = std::string_view;
};
template <typename T>
struct ViewOf<std::optional<T>> {
  using type = std::optional<typename ViewOf<T>::type>;
};

// A column's value as its field takes it, as item_from_row reads it (a
// stored integer is a float to a real field); false for any other value.
// Texts aren't checked as UTF-8 here: put_json refuses them.
using Type = Statement::Type;
using Value = Statement::Value;
bool view_of(const Value& v, int64_t& out) {
  if (v.type() != Type::Integer) return false;
  out = v.integer();
  return true;
}
bool view_of(const Value& v, double& out) {
  if (v.type() != Type::Real && v.type() != Type::Integer) return false;
  out = v.real();
  return true;
}
bool view_of(const Value& v, std::string_view& out) {
  if (v.type() != Type::Text) return false;
  out = v.text();
  return true;
}
template <typename T>
bool view_of(const Value& v, std::optional<T>& out) {
  if (v.type() == Type::Null) {
    out.reset();
    return true;
  }
  return view_of(v, out.emplace());
}

// Writes the current row of a statement selecting ITEM_COLUMNS at `at`,
// before `end`, as write_item_json writes item_from_row's Item of it, when
// every column holds what its field takes and the row has room; gives the
// end of what it wrote, or null, having written nothing that counts.
char* write_row_json(const Statement& row, char* at, const char* end) {
  if (row.column_count() != static_cast<int>(FIELD_COUNT)) return nullptr;
  return put_object(at, end, [&](const auto& field, int column, const auto& put) {
    typename ViewOf<typename std::decay_t<decltype(field)>::Type>::type v;
    return view_of(row.value(column), v) && put(v);
  });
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
// is read into an Item and written by write_item_json.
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
      // A row that doesn't read gives item_from_row's error here.
      QM_ASSIGN_OR_RETURN(Item item, item_from_row(row));
      checked.clear();
      QM_CHECK(write_item_json(item, checked));
      out.append(checked);
    }
    return ok_status();
  });
  if (listed) out.append(']');
  return listed;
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
  size_t room = 1;  // the closing brace; the first lead's comma is the opening one
  each_field([&](const auto& field, int) {
    room += field.lead.size() + json_room(item.*field.member);
    return true;
  });
  out.resize(start + room);
  char* const at = out.data() + start;
  const char* end =
      put_object(at, at + room, [&](const auto& field, int, const auto& put) { return put(item.*field.member); });
  out.resize(end ? static_cast<size_t>(end - out.data()) : start);
  if (!end) return Error("item text isn't valid UTF-8");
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
