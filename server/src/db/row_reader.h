// Reading a row into fields: the columns of a statement's current row, one
// after another, each with the checks of its field's type (Statement's
// read_* functions), keeping the error of the first column that doesn't
// read. Every table's file reads its rows this way.
//
// Same thread contract as the Statement it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "db/database.h"

namespace quillmar::db {

class RowReader {
 public:
  // Starts at column `first` of the current row of `row`.
  explicit RowReader(const Statement& row, int first = 0) : row_(row), next_(first) {}

  // Reads the next column into `field`; after a failure the remaining
  // columns are passed over and their fields left as they are.
  template <typename T>
  RowReader& operator()(T& field) {
    const int column = next_++;
    if (failure_) return *this;
    auto v = read(column, field);
    if (!v) {
      failure_ = std::move(v).error();
    } else {
      field = std::move(*v);
    }
    return *this;
  }

  bool ok() const { return !failure_; }

  // Done reading: nothing, or the first failing column's error.
  Status status() && {
    if (failure_) return std::move(*failure_);
    return ok_status();
  }

 private:
  Result<int64_t> read(int c, const int64_t&) const { return row_.read_int(c); }
  // A flag is stored as an integer, 0 for false.
  Result<bool> read(int c, const bool&) const {
    QM_ASSIGN_OR_RETURN(int64_t v, row_.read_int(c));
    return v != 0;
  }
  Result<double> read(int c, const double&) const { return row_.read_real(c); }
  Result<std::string> read(int c, const std::string&) const { return row_.read_text(c); }
  Result<std::optional<int64_t>> read(int c, const std::optional<int64_t>&) const { return row_.read_optional_int(c); }
  Result<std::optional<std::string>> read(int c, const std::optional<std::string>&) const {
    return row_.read_optional_text(c);
  }
  Result<std::optional<double>> read(int c, const std::optional<double>&) const { return row_.read_optional_real(c); }

  const Statement& row_;
  int next_;
  std::optional<Error> failure_;
};

}  // namespace quillmar::db
