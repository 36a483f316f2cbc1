// Text written in pieces goes out as the same answer as the text in one
// string, over both protocols, and its pieces go back to the pool.
#include <gtest/gtest.h>

#include "engine_support.h"

namespace quillmar::http::test {
namespace {

// The head without "date", which may differ between two answers.
std::vector<std::pair<std::string, std::string>> without_date(std::vector<std::pair<std::string, std::string>> fields) {
  std::erase_if(fields, [](const auto& f) { return f.first == "date"; });
  return fields;
}

const long SIZES[] = {0, 11, static_cast<long>(TextBlocks::PIECE_SIZE), static_cast<long>(TextBlocks::PIECE_SIZE) + 1,
                      3 * static_cast<long>(TextBlocks::PIECE_SIZE) + 17};

std::string text_path(long bytes, bool pieces) {
  return "/text?bytes=" + std::to_string(bytes) + "&pieces=" + (pieces ? "1" : "0");
}

TEST(PiecesBodyTest, Http1AnswerIsTheOneOfTheWholeText) {
  RawClient client;
  for (long bytes : SIZES) {
    // GET and HEAD of both forms on one connection: nothing is left over
    // between the answers.
    for (const char* method : {"GET", "HEAD"}) {
      const bool head = std::string_view(method) == "HEAD";
      client.send(std::string(method) + " " + text_path(bytes, false) + " HTTP/1.1\r\nHost: x\r\n\r\n" + method + " " +
                  text_path(bytes, true) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      auto whole = next_answer(client, head);
      auto pieced = next_answer(client, head);
      ASSERT_TRUE(whole && pieced) << bytes << " " << method;
      EXPECT_EQ(pieced->status_line, whole->status_line);
      EXPECT_EQ(without_date(pieced->fields), without_date(whole->fields)) << bytes << " " << method;
      EXPECT_EQ(*pieced->field("content-length"), std::to_string(bytes));
      EXPECT_FALSE(pieced->field("transfer-encoding"));
      EXPECT_EQ(pieced->body.size(), head ? 0u : static_cast<size_t>(bytes));
      EXPECT_TRUE(pieced->body == whole->body) << bytes << " " << method;
    }
  }
  EXPECT_TRUE(wait_until([] { return TextBlocks::pool_counts().in_use == 0; }));
}

TEST(PiecesBodyTest, Http2AnswerIsTheOneOfTheWholeText) {
  H2Client client;
  for (long bytes : SIZES) {
    int32_t whole = client.request("GET", text_path(bytes, false));
    int32_t pieced = client.request("GET", text_path(bytes, true));
    ASSERT_TRUE(client.finish(whole));
    ASSERT_TRUE(client.finish(pieced));
    const auto& w = client.stream(whole);
    const auto& p = client.stream(pieced);
    EXPECT_EQ(p.statuses, w.statuses);
    EXPECT_EQ(without_date(p.fields), without_date(w.fields)) << bytes;
    EXPECT_EQ(p.data.size(), static_cast<size_t>(bytes));
    EXPECT_TRUE(p.data == w.data) << bytes;
  }
  EXPECT_TRUE(wait_until([] { return TextBlocks::pool_counts().in_use == 0; }));
}

}  // namespace
}  // namespace quillmar::http::test
