#include "core/json_write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/json_utf8.h"

namespace quillmar::json {

namespace {

const char HEX[] = "0123456789abcdef";

bool plain(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  });
}

// Writes `s`, known to be valid UTF-8, as a JSON string at `at`, in at
// most string_room(s.size()) bytes, and gives the end.
char* write_escaped(char* at, std::string_view s) {
  *at++ = '"';
  size_t start = 0;
  auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default:
        if (c >= 0x20) continue;
    }
    put(s.substr(start, i - start));
    if (esc != nullptr) {
      put(esc);
    } else {
      put("\\u00");
      *at++ = HEX[c >> 4];
      *at++ = HEX[c & 0xf];
    }
    start = i + 1;
  }
  put(s.substr(start));
  *at++ = '"';
  return at;
}

bool append_string(std::string& out, std::string_view s, size_t& bad) {
  if (plain(s)) {
    out += '"';
    out += s;
    out += '"';
    return true;
  }
  if (auto at = first_invalid_utf8(s)) {
    bad = *at;
    return false;
  }
  const size_t start = out.size();
  out.resize(start + string_room(s.size()));
  out.resize(static_cast<size_t>(write_escaped(out.data() + start, s) - out.data()));
  return true;
}

struct Failure {
  std::string text;
};

template <typename J>
bool write_to(std::string& out, const J& v, Failure& failure) {
  size_t bad = 0;
  auto string_failed = [&](std::string_view s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "invalid UTF-8 byte at index %zu: 0x%02X", bad, static_cast<unsigned char>(s[bad]));
    failure.text = buf;
    return false;
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return true;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return true;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return true;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return true;
    case nlohmann::json::value_t::number_float: out += format_double(v.template get<double>()); return true;
    case nlohmann::json::value_t::string: {
      const auto& s = v.template get_ref<const std::string&>();
      if (!append_string(out, s, bad)) return string_failed(s);
      return true;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!write_to(out, e, failure)) return false;
      }
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        const std::string& key = it.key();
        if (!append_string(out, key, bad)) return string_failed(key);
        out += ':';
        if (!write_to(out, it.value(), failure)) return false;
      }
      out += '}';
      return true;
    }
    case nlohmann::json::value_t::binary: failure.text = "binary data can't be written as JSON"; return false;
    case nlohmann::json::value_t::discarded: failure.text = "a discarded value can't be written as JSON"; return false;
  }
  failure.text = "unknown JSON value";
  return false;
}

template <typename J>
Result<std::string> write_json(const J& v) {
  std::string out;
  Failure failure;
  if (!write_to(out, v, failure)) return Error(std::move(failure.text));
  return out;
}

}  // namespace

bool append_string(std::string& out, std::string_view s) {
  size_t bad = 0;
  return append_string(out, s, bad);
}

char* write_string(char* at, std::string_view s) {
  if (plain(s)) {
    *at++ = '"';
    std::memcpy(at, s.data(), s.size());
    at += s.size();
    *at++ = '"';
    return at;
  }
  if (first_invalid_utf8(s)) return nullptr;
  return write_escaped(at, s);
}

Result<std::string> write(const Value& value) { return write_json(value); }
Result<std::string> write(const Sorted& value) { return write_json(value); }

namespace {

// The quick way for the values that are most often written, durations with
// at most six decimals (as probes give them) below a million: such a value
// is the nearest double to r / 10^6 for the integer r nearest to v * 10^6,
// and then that decimal, without its trailing zeros, is its shortest form.
// (Another decimal that reads back as v lies within one ulp, 1.2e-10 at most
// here, of r / 10^6; one with no more significant digits would have at most
// six decimals too, and two such decimals are 10^-6 apart.) From 10^-4 up,
// the writer's form of it is the plain one. Null when v isn't such a value.
char* write_six_decimals(char* at, double v) {
  const double magnitude = std::fabs(v);
  if (!(magnitude >= 1e-4 && magnitude < 1e6)) return nullptr;
  const long long r = std::llround(magnitude * 1e6);
  if (static_cast<double>(r) / 1e6 != magnitude) return nullptr;
  if (v < 0) *at++ = '-';
  at = std::to_chars(at, at + 8, r / 1000000).ptr;
  *at++ = '.';
  long long fraction = r % 1000000;
  if (fraction == 0) {
    *at++ = '0';
    return at;
  }
  int digits = 6;
  for (; fraction % 10 == 0; fraction /= 10) --digits;
  for (int i = digits - 1; i >= 0; --i, fraction /= 10) at[i] = static_cast<char>('0' + fraction % 10);
  return at + digits;
}

}  // namespace

char* write_double(char* at, double v) {
  auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  if (!std::isfinite(v)) {
    put("null");
    return at;
  }
  if (char* end = write_six_decimals(at, v)) return end;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // "-1.2345e+33", "5e-324"
  if (!sci.empty() && sci.front() == '-') {
    *at++ = '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  // At most 17 significant digits.
  char digit_buf[32];
  size_t length = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digit_buf[length++] = c;
  }
  const std::string_view digits(digit_buf, length);
  int exponent = 0;
  std::string_view es = sci.substr(e + 1);
  std::from_chars(es.data() + (es.front() == '+' ? 1 : 0), es.data() + es.size(), exponent);
  if (digits == "0") {
    put("0.0");
    return at;
  }

  // digits * 10^k, with 10^(kk-1) <= |v| < 10^kk. The longest forms are 25
  // bytes: "-0.0000" and 17 digits, or "-d." and 16 digits and "e-324".
  const int kk = exponent + 1;
  const int k = kk - static_cast<int>(length);
  if (k >= 0 && kk <= 16) {
    put(digits);
    std::memset(at, '0', static_cast<size_t>(k));
    at += k;
    put(".0");
  } else if (kk > 0 && kk <= 16) {
    put(digits.substr(0, static_cast<size_t>(kk)));
    *at++ = '.';
    put(digits.substr(static_cast<size_t>(kk)));
  } else if (kk > -5 && kk <= 0) {
    put("0.");
    std::memset(at, '0', static_cast<size_t>(-kk));
    at += -kk;
    put(digits);
  } else {
    *at++ = digits[0];
    if (length > 1) {
      *at++ = '.';
      put(digits.substr(1));
    }
    *at++ = 'e';
    at = std::to_chars(at, at + 8, kk - 1).ptr;
  }
  return at;
}

void append_double(std::string& out, double v) {
  char text[DOUBLE_TEXT_MAX];
  out.append(text, static_cast<size_t>(write_double(text, v) - text));
}

std::string format_double(double v) {
  std::string out;
  append_double(out, v);
  return out;
}

}  // namespace quillmar::json
