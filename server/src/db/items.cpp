#include "db/items.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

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

// The most room a value written by write_plain takes, but for a text's own
// bytes and its quotes: the longest number, or "null".
constexpr size_t PLAIN_VALUE_ROOM = std::max<size_t>(json::DOUBLE_TEXT_MAX, 20);

// Writes `v` at `at` when it is of a type the column takes and needs no
// check (text only when it is plain ASCII; `text` is then its text), and
// gives the end of what it wrote; null, with nothing written, for everything
// else.
inline char* write_plain(const db::Statement::Value& v, std::string_view text, Column column, char* at) {
  using Type = db::Statement::Type;
  const bool optional = column == Column::OptionalInt || column == Column::OptionalText || column == Column::OptionalReal;
  if (v.type() == Type::Null) {
    if (!optional) return nullptr;
    std::memcpy(at, "null", 4);
    return at + 4;
  }
  switch (column) {
    case Column::Int:
    case Column::OptionalInt:
      if (v.type() != Type::Integer) return nullptr;
      return std::to_chars(at, at + 20, v.integer()).ptr;
    case Column::Text:
    case Column::OptionalText:
      return v.type() == Type::Text ? json::write_plain_string(at, text) : nullptr;
    case Column::OptionalReal:
      // A stored integer reads as a float.
      if (v.type() != Type::Real && v.type() != Type::Integer) return nullptr;
      return json::write_double(at, v.real());
  }
  return nullptr;
}

// Appends what write_plain writes; false, with nothing appended, where it
// writes nothing.
bool append_plain(const db::Statement::Value& v, std::string_view text, Column column, std::string& out) {
  const size_t start = out.size();
  out.resize(start + PLAIN_VALUE_ROOM + text.size() + 2);
  const char* end = write_plain(v, text, column, out.data() + start);
  out.resize(end == nullptr ? start : static_cast<size_t>(end - out.data()));
  return end != nullptr;
}

constexpr size_t MEMBER_COUNT = std::size(ITEM_MEMBERS);
static_assert(std::count(ITEM_COLUMNS.begin(), ITEM_COLUMNS.end(), ',') + 1 == MEMBER_COUNT,
              "a member for each column of ITEM_COLUMNS");

// The room a row's members take when written plainly, but for their texts.
constexpr size_t PLAIN_ROOM = [] {
  size_t n = 0;
  for (const Member& m : ITEM_MEMBERS) n += m.lead.size() + PLAIN_VALUE_ROOM;
  return n;
}();

// Writes member I, its lead and what write_plain writes of `v`, at `at` and
// moves `at` past it; false, with `at` where it was, where write_plain
// writes nothing. The lead's size is known here, so its copy is a few moves.
template <size_t I>
bool write_plain_member(const db::Statement::Value& v, std::string_view text, char*& at) {
  constexpr Member m = ITEM_MEMBERS[I];
  std::memcpy(at, m.lead.data(), m.lead.size());
  char* end = write_plain(v, text, m.column, at + m.lead.size());
  if (end == nullptr) return false;
  at = end;
  return true;
}

template <size_t... I>
size_t write_plain_members(const std::array<std::optional<db::Statement::Value>, MEMBER_COUNT>& values,
                           const std::array<std::string_view, MEMBER_COUNT>& texts, char*& at,
                           std::index_sequence<I...>) {
  size_t written = 0;
  // Left to right, up to the first member that isn't plain.
  (void)((write_plain_member<I>(*values[I], texts[I], at) && ++written > 0) && ...);
  return written;
}

// The values of a row's members, each read once: the list's sort and its
// JSON both take them from here.
struct RowValues {
  std::array<std::optional<db::Statement::Value>, MEMBER_COUNT> values;
  std::array<std::string_view, MEMBER_COUNT> texts;  // of the values that are texts; empty for the rest
  size_t text_bytes = 0;

  // Reads the current row of `row`, which has at least MEMBER_COUNT columns.
  void read(const db::Statement& row) {
    text_bytes = 0;
    for (size_t c = 0; c < MEMBER_COUNT; ++c) {
      values[c] = row.value(static_cast<int>(c));
      texts[c] = values[c]->type() == db::Statement::Type::Text ? values[c]->text() : std::string_view();
      text_bytes += texts[c].size();
    }
  }
};

// Appends the row's members from the first for as long as their values are
// as append_plain takes them, in room made once for the row; gives how many
// it appended.
size_t append_plain_members(const RowValues& row, std::string& out) {
  const size_t start = out.size();
  out.resize(start + PLAIN_ROOM + row.text_bytes + 2 * MEMBER_COUNT);
  char* const begin = out.data() + start;
  char* at = begin;
  const size_t written = write_plain_members(row.values, row.texts, at, std::make_index_sequence<MEMBER_COUNT>());
  out.resize(start + static_cast<size_t>(at - begin));
  return written;
}

// Appends the current row of `row`, whose values `values` holds, as
// write_item_json writes item_from_row's Item, without the Item in between:
// the values of the expected types straight from the row, anything else
// through the checked reads, so the error is item_from_row's. On an error
// `out` holds part of the row.
Status write_item_row_json(const db::Statement& row, const RowValues& values, std::string& out) {
  const size_t plain = append_plain_members(values, out);
  for (int c = static_cast<int>(plain); c < static_cast<int>(MEMBER_COUNT); ++c) {
    const Member& m = ITEM_MEMBERS[c];
    out += m.lead;
    const auto i = static_cast<size_t>(c);
    if (append_plain(*values.values[i], values.texts[i], m.column, out)) continue;
    QM_CHECK(append_checked(row, c, m.column, out));
  }
  out += '}';
  return ok_status();
}

}  // namespace

// ---- the list of a library ----
//
// The rows are sorted here rather than by SQLite: its sorter copies every
// row's whole record into a buffer it grows by realloc, mapped afresh for
// each query (so each of its pages faults in, and its unmapping shoots down
// TLBs), then unpacks the records to compare them. For a library of 10,000
// items that was about 40% of the list's CPU time, some 10 of its 25 ms.
// The query asks only for added_at DESC, which the index items_library
// gives without a sorter. Each run of rows alike in added_at (often the
// items of one scan) is written, with its sort keys, into pieces of the
// TextBlocks pool, sorted, and its JSON copied into the answer in order
// before the next run is read. The pieces go back to the pool between runs
// and lists, so they are used again rather than mapped afresh.

namespace {

// The columns of ITEM_COLUMNS the list is sorted by.
constexpr int ID_COLUMN = 0;
constexpr int TITLE_COLUMN = 3;
constexpr int SHOW_TITLE_COLUMN = 5;
constexpr int SEASON_COLUMN = 6;
constexpr int EPISODE_COLUMN = 7;
constexpr int ADDED_AT_COLUMN = 17;

// A sort column's value as SQLite holds it. A text's or blob's bytes lie in
// the row's record, `offset` bytes from the start of its ListedRow.
struct SortValue {
  using Type = db::Statement::Type;
  Type type = Type::Null;
  uint32_t size = 0;  // of a text or blob: SQLite's values are shorter than 2^31 bytes
  union {
    int64_t integer = 0;
    double real;
    size_t offset;
  };
};

// The head of one row's record: its sort key and where its JSON lies. The
// record goes on with the bytes of the key's texts and blobs, then ',' and
// the row's JSON object.
struct ListedRow {
  SortValue added_at;
  SortValue title;  // COALESCE(show_title, title)
  SortValue season;
  SortValue episode;
  int64_t id = 0;
  size_t json_offset = 0;  // from the start of this ListedRow
  size_t json_size = 0;    // 0 for a row that doesn't read

  std::string_view json() const { return {reinterpret_cast<const char*>(this) + json_offset, json_size}; }
};

static_assert(std::is_trivially_copyable_v<ListedRow>, "a ListedRow is copied into its record as bytes");

// A record is padded to a whole number of ListedRows' alignment, so the next
// one starts aligned too.
constexpr size_t RECORD_ALIGNMENT = alignof(ListedRow);

template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// An integer against a real by their exact values: converting either to the
// other's type could round (2^63 - 1 becomes the real 2^63). As SQLite, a
// NaN counts as NULL, below every integer; a stored NaN reads as NULL anyway.
int compare_integer_real(int64_t i, double r) {
  if (std::isnan(r)) return 1;
  if (r < -9223372036854775808.0) return 1;
  if (r >= 9223372036854775808.0) return -1;
  const auto whole = static_cast<int64_t>(r);  // toward zero, and in range
  if (i != whole) return i < whole ? -1 : 1;
  // r truncated is i, so i converts exactly; what is left is r's fraction.
  return three_way(static_cast<double>(i), r);
}

int type_rank(SortValue::Type type) {
  using Type = SortValue::Type;
  switch (type) {
    case Type::Null: return 0;
    case Type::Integer:
    case Type::Real: return 1;
    case Type::Text: return 2;
    case Type::Blob: return 3;
  }
  return 0;
}

uint64_t big_endian(uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(word);
  return word;
}

// Bytewise as memcmp, then the shorter first. Eight bytes at a time, read
// as big-endian words: most keys are short titles, compared many times.
int compare_bytes(const char* a, uint32_t a_size, const char* b, uint32_t b_size) {
  const uint32_t common = std::min(a_size, b_size);
  uint32_t i = 0;
  for (; i + 8 <= common; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return three_way(big_endian(x), big_endian(y));
  }
  for (; i < common; ++i) {
    if (a[i] != b[i]) return three_way(static_cast<unsigned char>(a[i]), static_cast<unsigned char>(b[i]));
  }
  return three_way(a_size, b_size);
}

// Two values in SQLite's order, with the BINARY collation: NULL first, then
// the numbers (integers and reals together, by value), then texts, then
// blobs, texts and blobs bytewise. `a` is a value of the ListedRow at
// `a_row`, `b` of that at `b_row`.
int compare_values(const SortValue& a, const char* a_row, const SortValue& b, const char* b_row) {
  using Type = SortValue::Type;
  if (a.type == b.type) {
    switch (a.type) {
      case Type::Null: return 0;
      case Type::Integer: return three_way(a.integer, b.integer);
      case Type::Real: return three_way(a.real, b.real);
      case Type::Text:
      case Type::Blob: return compare_bytes(a_row + a.offset, a.size, b_row + b.offset, b.size);
    }
  }
  const int rank = type_rank(a.type);
  if (rank != type_rank(b.type)) return rank < type_rank(b.type) ? -1 : 1;
  // An integer and a real.
  if (a.type == Type::Integer) return compare_integer_real(a.integer, b.real);
  return -compare_integer_real(b.integer, a.real);
}

// The list's order: ORDER BY added_at DESC, COALESCE(show_title, title),
// season, episode, id. The id, unique, makes it total: rows alike in the
// rest come oldest first, as SQLite's stable sorter gave them from the
// index.
bool listed_before(const ListedRow* a, const ListedRow* b) {
  const auto* ra = reinterpret_cast<const char*>(a);
  const auto* rb = reinterpret_cast<const char*>(b);
  if (int c = compare_values(a->added_at, ra, b->added_at, rb); c != 0) return c > 0;
  if (int c = compare_values(a->title, ra, b->title, rb); c != 0) return c < 0;
  if (int c = compare_values(a->season, ra, b->season, rb); c != 0) return c < 0;
  if (int c = compare_values(a->episode, ra, b->episode, rb); c != 0) return c < 0;
  return a->id < b->id;
}

// A row of a run as it is sorted. When the run's titles are all texts (or
// all blobs), `title_words` holds 16 bytes of the title as two big-endian
// words (zeros past the end): its first 16, or when all the run's titles
// share a start of 8 bytes or more, the 16 from where they differ. Ordered
// by them first, most rows are told apart without a look at their records,
// which lie scattered over megabytes.
struct SortEntry {
  uint64_t title_words[2];
  const ListedRow* row;

  bool operator<(const SortEntry& other) const {
    if (title_words[0] != other.title_words[0]) return title_words[0] < other.title_words[0];
    if (title_words[1] != other.title_words[1]) return title_words[1] < other.title_words[1];
    return listed_before(row, other.row);
  }
};

// One run of rows alike in added_at, as read.
struct Run {
  // The records, each in one piece (see keep).
  TextBlocks records;
  // Records longer than a piece, each on its own.
  std::vector<std::unique_ptr<std::string>> large_records;
  // The rows. The vector is the thread's, kept from list to list (24 bytes
  // a row of the longest run), so that it neither grows afresh for each
  // list nor, past the 1 MiB mapping threshold, faults in new pages each
  // time.
  std::vector<SortEntry>& rows = reused_rows();
  // The error of the row first in the list's order among those of the run
  // that don't read, and that row.
  std::optional<Error> failure;
  const ListedRow* failed = nullptr;
  // Whether the titles so far are all texts or all blobs, and the length of
  // the start they share; noted as each row is read, while its record is
  // still in the cache.
  bool titles_by_words = true;
  uint32_t titles_common = 0;

  // Ready for the next run; the pieces go back to the pool.
  void clear() {
    records = TextBlocks();
    large_records.clear();
    rows.clear();
    failure.reset();
    failed = nullptr;
    titles_by_words = true;
    titles_common = 0;
  }

  static std::vector<SortEntry>& reused_rows() {
    thread_local std::vector<SortEntry> rows;
    rows.clear();
    return rows;
  }
};

const char* title_bytes(const ListedRow* row) { return reinterpret_cast<const char*>(row) + row->title.offset; }

// Sets the entry's title words to 16 bytes of its title from `from`.
void set_title_words(SortEntry& entry, uint32_t from) {
  const uint32_t rest = entry.row->title.size - from;
  for (int w = 0; w < 2; ++w) {
    uint64_t word = 0;
    const uint32_t at = std::min<uint32_t>(rest, 8 * static_cast<uint32_t>(w));
    std::memcpy(&word, title_bytes(entry.row) + from + at, std::min<uint32_t>(8, rest - at));
    entry.title_words[w] = big_endian(word);
  }
}

// Notes the title of the run's newest row, just kept: its first 16 bytes as
// its words, and how far it agrees with the run's first title.
void note_title(Run& run) {
  using Type = SortValue::Type;
  SortEntry& entry = run.rows.back();
  const SortValue& title = entry.row->title;
  const ListedRow* first = run.rows.front().row;
  if (run.rows.size() == 1) {
    run.titles_by_words = title.type == Type::Text || title.type == Type::Blob;
    run.titles_common = title.size;
  } else if (title.type != first->title.type) {
    run.titles_by_words = false;
  }
  if (!run.titles_by_words) return;
  set_title_words(entry, 0);
  const uint32_t common = std::min(run.titles_common, title.size);
  const char* a = title_bytes(first);
  const char* b = title_bytes(entry.row);
  uint32_t i = 0;
  while (i < common && a[i] == b[i]) ++i;
  run.titles_common = i;
}

// Sorts a run. Its rows are alike in added_at, so the title comes first in
// the order: by the title words when they can be had, else straight by
// listed_before. Words from the start of titles that share 8 bytes or more
// would hardly tell them apart, so those are taken again from where the
// titles start to differ.
void sort_run(Run& run) {
  std::vector<SortEntry>& rows = run.rows;
  if (rows.size() < 2) return;
  if (!run.titles_by_words) {
    std::sort(rows.begin(), rows.end(),
              [](const SortEntry& a, const SortEntry& b) { return listed_before(a.row, b.row); });
    return;
  }
  if (run.titles_common >= 8) {
    for (SortEntry& entry : rows) set_title_words(entry, run.titles_common);
  }
  std::sort(rows.begin(), rows.end());
}

// Stores `record` (a ListedRow and the rest of its record) where it stays
// put and whole until the run is cleared, and gives its ListedRow: in one
// piece of `run.records` (pieces aren't contiguous), or on its own when it
// is longer than a piece.
const ListedRow* keep(Run& run, std::string_view record) {
  constexpr size_t piece = TextBlocks::PIECE_SIZE;
  if (record.size() > piece) {
    run.large_records.push_back(std::make_unique<std::string>(record));
    return reinterpret_cast<const ListedRow*>(run.large_records.back()->data());
  }
  const size_t used = run.records.size() % piece;
  if (used != 0 && piece - used < record.size()) {
    // The end of the piece is left unused: any bytes do, so the record's own.
    run.records.append(record.substr(0, piece - used));
  }
  const size_t at = run.records.size();
  run.records.append(record);
  return reinterpret_cast<const ListedRow*>(run.records.piece(at / piece).data() + at % piece);
}

// `v` as a sort value; a text's or blob's bytes go at the end of `record`,
// whose start is that of the ListedRow.
SortValue sort_value(const RowValues& row, int column, std::string& record) {
  const db::Statement::Value& v = *row.values[static_cast<size_t>(column)];
  using Type = SortValue::Type;
  SortValue s;
  s.type = v.type();
  switch (v.type()) {
    case Type::Integer: s.integer = v.integer(); break;
    case Type::Real: s.real = v.real(); break;
    case Type::Text:
    case Type::Blob: {
      const std::string_view bytes = v.type() == Type::Text ? row.texts[static_cast<size_t>(column)] : v.blob();
      s.offset = record.size();
      s.size = static_cast<uint32_t>(bytes.size());
      record.append(bytes);
      break;
    }
    case Type::Null: break;
  }
  return s;
}

// Sorts the run, hands it to `done`, and clears it.
template <typename Done>
Status finish(Run& run, Done& done) {
  sort_run(run);
  Status handed = done(run);
  run.clear();
  return handed;
}

// Reads the library's rows and hands them to `done(Run&)` run by run, in the
// list's order, each run sorted, until `done` gives an error. Each row of a
// run has its key, and its JSON as write_item_row_json writes it, or for a
// row that doesn't read its error when the row comes before every other
// failing one of the run.
template <typename Done>
Status for_each_run(db::Database& db, int64_t library_id, Done done) {
  static const std::string sql =
      "SELECT " + std::string(ITEM_COLUMNS) + " FROM items WHERE library_id = ?1 ORDER BY added_at DESC";
  QM_ASSIGN_OR_RETURN(db::Statement * cached, db.cached(sql));
  db::Statement& stmt = *cached;
  db::ResetGuard reset(stmt);
  QM_CHECK(stmt.bind_int(1, library_id));
  Run run;
  // Each record is put together here first; the string keeps its capacity
  // from row to row.
  std::string record;
  record.reserve(1024);
  RowValues values;
  while (true) {
    QM_ASSIGN_OR_RETURN(bool more, stmt.step());
    if (!more) break;
    record.assign(sizeof(ListedRow), '\0');  // the head, written once the offsets are known
    ListedRow row;
    // The key columns raw, before the JSON writer's checked reads see them.
    values.read(stmt);
    row.id = values.values[ID_COLUMN]->integer();  // the rowid: always an integer
    row.added_at = sort_value(values, ADDED_AT_COLUMN, record);
    const bool no_show = values.values[SHOW_TITLE_COLUMN]->type() == db::Statement::Type::Null;
    row.title = sort_value(values, no_show ? TITLE_COLUMN : SHOW_TITLE_COLUMN, record);
    row.season = sort_value(values, SEASON_COLUMN, record);
    row.episode = sort_value(values, EPISODE_COLUMN, record);
    // The rows come ordered by added_at, so a run ends at the first row
    // that differs from it there.
    if (!run.rows.empty() &&
        compare_values(row.added_at, record.data(), run.rows.front().row->added_at,
                       reinterpret_cast<const char*>(run.rows.front().row)) != 0) {
      QM_CHECK(finish(run, done));
    }
    const size_t keys_end = record.size();
    record += ',';
    Status written = write_item_row_json(stmt, values, record);
    if (written) {
      row.json_offset = keys_end;
      row.json_size = record.size() - keys_end;
    } else {
      record.resize(keys_end);
    }
    record.resize((record.size() + RECORD_ALIGNMENT - 1) / RECORD_ALIGNMENT * RECORD_ALIGNMENT, '\0');
    std::memcpy(record.data(), &row, sizeof row);
    const ListedRow* kept = keep(run, record);
    run.rows.push_back({{0, 0}, kept});
    note_title(run);
    if (!written && (!run.failure || listed_before(kept, run.failed))) {
      run.failure = std::move(written).error();
      run.failed = kept;
    }
  }
  if (!run.rows.empty()) QM_CHECK(finish(run, done));
  return ok_status();
}

}  // namespace

Status write_library_items_json(db::Database& db, int64_t library_id, TextBlocks& out) {
  out.append('[');
  bool first = true;
  QM_CHECK(for_each_run(db, library_id, [&](Run& run) -> Status {
    if (run.failure) return std::move(*run.failure);
    for (const SortEntry& entry : run.rows) {
      const std::string_view json = entry.row->json();
      out.append(first ? json.substr(1) : json);  // the first without its ','
      first = false;
    }
    return ok_status();
  }));
  out.append(']');
  return ok_status();
}

Result<std::vector<int64_t>> library_item_order(db::Database& db, int64_t library_id) {
  std::vector<int64_t> ids;
  QM_CHECK(for_each_run(db, library_id, [&](Run& run) -> Status {
    for (const SortEntry& entry : run.rows) ids.push_back(entry.row->id);
    return ok_status();
  }));
  return ids;
}

Result<std::vector<Item>> library_item_rows(db::Database& db, int64_t library_id) {
  QM_ASSIGN_OR_RETURN(auto stmt, db.prepare("SELECT " + std::string(ITEM_COLUMNS) +
                                            " FROM items WHERE library_id = ?1\n"
                                            "ORDER BY added_at DESC, COALESCE(show_title, title), season, episode, id"));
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
