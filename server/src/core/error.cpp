/*
 * Builds and prints chains of error messages. A new context goes in at the front, so both printers
 * walk from index 0 and meet the outermost message first; to_string joins the chain with colons,
 * while report sets the causes on indented lines of their own.
 */
#include "core/error.h"

#include <cstring>

namespace quillmar {

Error Error::os(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  // The move picks the && overload; a plain call on the copy would come back to this one and
  // recurse without end.
  return std::move(copy).context(std::move(message));
}

std::string exception_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

namespace {

// Writes `text` with every line after the first indented by `indent` blanks.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    out.append(indent);
    start = nl + 1;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  append_indented(out, chain_.front(), "");
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    const size_t causes = chain_.size() - 1;
    for (size_t i = 1; i < chain_.size(); ++i) {
      out += '\n';
      if (causes == 1) {
        out += "    ";
        append_indented(out, chain_[i], "    ");
      } else {
        std::string num = std::to_string(i - 1);
        // Causes count from 0, right-aligned to five columns; with ": " that makes seven, the
        // indent given to continuation lines. The first of two causes starts with four blanks and
        // "0: ".
        out.append(num.size() < 5 ? 5 - num.size() : 0, ' ');
        out += num;
        out += ": ";
        append_indented(out, chain_[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace quillmar
