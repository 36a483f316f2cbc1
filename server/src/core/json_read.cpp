/*
 * Moves a cursor, index_, over JSON text, checking the grammar and either building a value or
 * dropping it. A caller opens a bracket with begin_record or begin_list, loops on next_key and
 * colon, or on next_element, until `has` comes back false, and closes with end_record or end_list;
 * finish then allows nothing but whitespace. A false return means failure, and the first failure
 * is the one kept. read and skip share the recursive read_any.
 */
#include "core/json_read.h"

#include "core/json_read_codes.h"
#include "core/json_value.h"
#include "core/text.h"

namespace quillmar::json {

using namespace read_codes;

namespace {}  // namespace

std::string ReadError::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- positions and errors ----

void Reader::position_of(size_t index, size_t& line, size_t& column) const {
  size_t start_of_line = 0;
  size_t newlines = 0;
  for (size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++newlines;
      start_of_line = i + 1;
    }
  }
  line = 1 + newlines;
  column = index - start_of_line;
}

bool Reader::fail(int code, bool at_peek) {
  // The first error wins; failures met while unwinding must not replace it.
  if (failed_) return false;
  failed_ = true;
  error_.category = is_eof_code(code) ? ReadError::Category::Eof : ReadError::Category::Syntax;
  error_.message = code_text(code);
  // A peeked character is not consumed yet, so one is added to point at it: in {"a" 1} the missing
  // colon is reported at column 6, where the 1 stands. At the end of the text there is nothing to
  // add.
  size_t at = at_peek ? std::min(text_.size(), index_ + 1) : index_;
  position_of(at, error_.line, error_.column);
  return false;
}

bool Reader::fail_data(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_.category = ReadError::Category::Data;
  error_.message = std::move(message);
  error_.line = 0;
  error_.column = 0;
  return false;
}

void Reader::fix_position() {
  if (failed_ && error_.line == 0) position_of(index_, error_.line, error_.column);
}

// ---- bytes ----

std::optional<char> Reader::peek() const {
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_];
}

std::optional<char> Reader::next_char() {
  if (index_ >= text_.size()) return std::nullopt;
  return text_[index_++];
}

std::optional<char> Reader::parse_whitespace() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

bool Reader::parse_ident(std::string_view rest) {
  // Each character is consumed before it is compared, so the error position already counts the
  // wrong one and needs no peek adjustment.
  for (char expected : rest) {
    auto c = next_char();
    if (!c) return fail(EofWhileParsingValue, false);
    if (*c != expected) return fail(ExpectedSomeIdent, false);
  }
  return true;
}

bool Reader::enter() {
  // Counts down before the bracket is eaten, so the error points at the bracket. With 3 left, two
  // levels open and the third fails; a failed enter is not paired with leave.
  if (--remaining_depth_ == 0) return fail(RecursionLimitExceeded, true);
  return true;
}

// ---- objects and arrays ----

bool Reader::begin_record(std::string_view expected, bool array_form, Form& form) {
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingValue, true);
  if (*c == '{' || (*c == '[' && array_form)) {
    if (!enter()) return false;
    eat();
    form = *c == '{' ? Form::Object : Form::Array;
    return true;
  }
  return invalid_type(expected);
}

bool Reader::begin_list(std::string_view expected) {
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingValue, true);
  if (*c != '[') return invalid_type(expected);
  if (!enter()) return false;
  eat();
  return true;
}

bool Reader::next_key(Walk& w, std::string& key, bool& has) {
  has = false;
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingObject, true);
  // The bracket stays unread, because end_map consumes it.
  if (*c == '}') return true;
  // A comma counts as a separator only after the first member; in {,} it falls through and fails
  // as a key that is not a string.
  if (*c == ',' && !w.first) {
    eat();
    c = parse_whitespace();
  } else if (w.first) {
    w.first = false;
  } else {
    return fail(ExpectedObjectCommaOrEnd, true);
  }
  if (!c) return fail(EofWhileParsingValue, true);
  if (*c == '"') {
    eat();
    if (!parse_str(key)) return false;
    has = true;
    return true;
  }
  if (*c == '}') return fail(TrailingComma, true);
  return fail(KeyMustBeAString, true);
}

bool Reader::colon() {
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingObject, true);
  if (*c != ':') return fail(ExpectedColon, true);
  eat();
  return true;
}

bool Reader::next_element(Walk& w, bool& has) {
  has = false;
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingList, true);
  if (*c == ']') return true;
  if (*c == ',' && !w.first) {
    eat();
    c = parse_whitespace();
  } else if (w.first) {
    w.first = false;
  } else {
    return fail(ExpectedListCommaOrEnd, true);
  }
  if (!c) return fail(EofWhileParsingValue, true);
  if (*c == ']') return fail(TrailingComma, true);
  has = true;
  return true;
}

bool Reader::end_map() {
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingObject, true);
  if (*c == '}') {
    eat();
    return true;
  }
  if (*c == ',') return fail(TrailingComma, true);
  return fail(TrailingCharacters, true);
}

bool Reader::end_seq() {
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingList, true);
  if (*c == ']') {
    eat();
    return true;
  }
  if (*c == ',') {
    eat();
    auto d = parse_whitespace();
    return fail(d && *d == ']' ? TrailingComma : TrailingCharacters, true);
  }
  return fail(TrailingCharacters, true);
}

// Must follow each successful begin_record, even when the members failed, so that the depth is
// given back. A failure to find the bracket then changes nothing, as the earlier error is kept.
bool Reader::end_record(Form form, bool inner_ok) {
  // The closing bracket is looked for even after a failure inside, so that
  // a data error raised by the record points just past it.
  bool closed = form == Form::Object ? end_map() : end_seq();
  leave();
  if (!inner_ok) {
    fix_position();
    return false;
  }
  return closed;
}

bool Reader::end_list(bool inner_ok) {
  bool closed = end_seq();
  leave();
  if (!inner_ok) {
    fix_position();
    return false;
  }
  return closed;
}

bool Reader::finish() {
  if (failed_) return false;
  // Tests whether a character is there, not its value, so a NUL byte also counts as trailing.
  if (parse_whitespace()) return fail(TrailingCharacters, true);
  return true;
}

// ---- generic values ----

// Reads any value into `out`, or validates and drops it when `out` is null.
bool Reader::read_any(nlohmann::ordered_json* out) {
  auto c = parse_whitespace();
  if (!c) return fail(EofWhileParsingValue, true);
  switch (*c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      if (out) *out = nullptr;
      return true;
    case 't':
    case 'f': {
      eat();
      bool v = *c == 't';
      if (!parse_ident(v ? "rue" : "alse")) return false;
      if (out) *out = v;
      return true;
    }
    case '"': {
      eat();
      std::string s;
      if (!parse_str(s)) return false;
      if (out) *out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      if (out) *out = nlohmann::ordered_json::array();
      Walk walk;
      bool ok = true;
      for (;;) {
        bool has = false;
        if (!next_element(walk, has)) {
          // Leaves the loop rather than the method, so that end_list still gives back the depth
          // and places the error.
          ok = false;
          break;
        }
        if (!has) break;
        nlohmann::ordered_json element;
        // Null is passed down, so skipping a nested list builds no elements but checks them just
        // as strictly.
        if (!read_any(out ? &element : nullptr)) {
          ok = false;
          break;
        }
        if (out) out->push_back(std::move(element));
      }
      return end_list(ok);
    }
    case '{': {
      if (!enter()) return false;
      eat();
      if (out) *out = nlohmann::ordered_json::object();
      Walk walk;
      bool ok = true;
      std::string key;
      for (;;) {
        bool has = false;
        if (!next_key(walk, key, has)) {
          ok = false;
          break;
        }
        if (!has) break;
        nlohmann::ordered_json member;
        if (!colon() || !read_any(out ? &member : nullptr)) {
          ok = false;
          break;
        }
        // A repeated member of a generic object keeps the last value.
        if (out) (*out)[key] = std::move(member);
      }
      return end_record(Form::Object, ok);
    }
    default: {
      if (*c != '-' && !text::is_ascii_digit(*c)) return fail(ExpectedSomeValue, true);
      bool positive = *c != '-';
      // The minus is eaten here, and parse_number learns of it only through `positive`.
      if (!positive) eat();
      Number n;
      if (!parse_number(positive, n)) return false;
      if (out) {
        // Whole numbers keep their integer type instead of going through a double, which would
        // round large ones.
        if (n.kind == Number::U64) *out = n.u;
        else if (n.kind == Number::I64) *out = n.i;
        else *out = n.f;
      }
      return true;
    }
  }
}

bool Reader::read(nlohmann::ordered_json& out) { return read_any(&out); }

bool Reader::skip() { return read_any(nullptr); }

std::optional<ReadError> syntax_error(std::string_view text) {
  Reader r(text);
  // Both steps are needed: for "[1] x" skip succeeds after the list, and finish refuses the x.
  if (r.skip() && r.finish()) return std::nullopt;
  return r.error();
}

}  // namespace quillmar::json
