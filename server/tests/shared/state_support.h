// A shared state built on the database of a temporary folder.
#pragma once

#include <memory>

#include "../db/support.h"
#include "shared/app_state.h"

namespace quillmar::testing {

inline std::shared_ptr<shared::AppState> open_test_state(const TempDir& dir,
                                                         std::shared_ptr<tessary::TessaryClient> client = nullptr) {
  auto state = shared::open_state(open_db(dir), std::move(client), "https://tessary.test", "https://web.test");
  EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().to_string());
  if (!state.ok()) return nullptr;
  return std::move(state).value();
}

}  // namespace quillmar::testing
