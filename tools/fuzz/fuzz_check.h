// Shared by the fuzz targets: a property that fails aborts with its text, so
// that libFuzzer and the corpus replay both report it as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace quillmar::fuzz {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace quillmar::fuzz
