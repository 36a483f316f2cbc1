#define PCRE2_CODE_UNIT_WIDTH 8
#include "parse/pattern.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quillmar::parse {

namespace {

// The Unicode White_Space property, as class members.
constexpr std::string_view kWhiteSpace =
    R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Word characters: letters, marks, decimal digits, connector punctuation.
constexpr std::string_view kWord = R"([\p{L}\p{M}\p{Nd}\p{Pc}])";

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Room for the patterns' groups; both have fewer than ten.
constexpr uint32_t kPairs = 16;

pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(kPairs, nullptr));
  return data.get();
}

}  // namespace

std::string Pattern::rewrite(std::string_view source) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\\' && i + 1 < source.size()) {
      char e = source[i + 1];
      ++i;
      if (e == 's') {
        out += in_class ? std::string(kWhiteSpace) : "[" + std::string(kWhiteSpace) + "]";
      } else if (e == 'b' && !in_class) {
        out += "(?:(?<=" + std::string(kWord) + ")(?!" + std::string(kWord) + ")|(?<!" + std::string(kWord) +
               ")(?=" + std::string(kWord) + "))";
      } else {
        out += c;
        out += e;
      }
      continue;
    }
    if (c == '[' && !in_class) in_class = true;
    else if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

Pattern::Pattern(std::string_view source) {
  const std::string text = rewrite(source);
  std::unique_ptr<pcre2_compile_context, void (*)(pcre2_compile_context*)> context(
      pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
  // `.` stops at a line feed only, whatever PCRE2's built-in default is.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, context.get());
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "pattern %s does not compile at %zu: %s\n", text.c_str(), static_cast<size_t>(offset),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  // Without JIT support PCRE2's interpreter gives the same answers.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(code_of(code_)); }

std::optional<Pattern::Match> Pattern::search(std::string_view subject) const {
  pcre2_match_data* data = thread_match_data();
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code_of(code_), text, subject.size(), 0, 0, data, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // A very long subject outgrew the JIT stack; the interpreter keeps its
    // backtracking frames on the heap.
    rc = pcre2_match(code_of(code_), text, subject.size(), 0, PCRE2_NO_JIT, data, nullptr);
  }
  // No match, and a subject beyond the engine's limits, give nothing.
  if (rc < 0) return std::nullopt;
  Match m;
  m.pattern_ = this;
  m.subject_ = subject;
  m.ovector_ = pcre2_get_ovector_pointer(data);
  return m;
}

std::optional<std::string_view> Pattern::Match::group(const char* name) const {
  int n = pcre2_substring_number_from_name(code_of(pattern_->code_), reinterpret_cast<PCRE2_SPTR>(name));
  if (n < 0 || static_cast<uint32_t>(n) >= kPairs) return std::nullopt;
  size_t start = ovector_[2 * n];
  size_t end = ovector_[2 * n + 1];
  if (start == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(start, end - start);
}

}  // namespace quillmar::parse
