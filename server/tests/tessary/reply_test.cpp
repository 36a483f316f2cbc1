#include "tessary/reply.h"

#include <gtest/gtest.h>

namespace quillmar::tessary {
namespace {

TEST(RefusedTest, DisplayText) {
  struct Case {
    uint16_t status;
    const char* message;
    const char* shown;
  };
  const Case cases[] = {
      {404, "no such server", "Tessary answered 404 Not Found: no such server"},
      {503, "", "Tessary answered 503 Service Unavailable: "},
      {500, " padded ", "Tessary answered 500 Internal Server Error:  padded "},
      {599, "odd", "Tessary answered 599 <unknown status code>: odd"},
      {418, "tea", "Tessary answered 418 I'm a teapot: tea"},
  };
  for (const auto& c : cases) EXPECT_EQ((Refused{c.status, c.message}.to_string()), c.shown);
}

TEST(RefusalMessageTest, TakesOnlyAStringErrorOfOneObject) {
  std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  std::string too_deep = "{\"error\":\"x\",\"n\":" + std::string(128, '[') + std::string(128, ']') + "}";
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"error":"token used"})", "token used"},
      {" \n{\"error\":\"spaced\"}\t", "spaced"},
      {R"({"error":"first","error":"second"})", "second"},
      {R"({"code":1,"error":"with others"})", "with others"},
      {R"({"error":"x"} trailing)", ""},
      {R"({"error":"x"}{})", ""},
      {R"({"error":5})", ""},
      {R"({"error":null})", ""},
      {R"({"message":"x"})", ""},
      {R"(["error","x"])", ""},
      {"<html>Bad gateway</html>", ""},
      {"", ""},
      {R"({"error":"cut)", ""},
      {deep_ok, ""},
      {too_deep, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_message(c.body), c.message) << c.body.substr(0, 40);
}

TEST(CheckReplyTest, PassesTwoHundredsAndRefusesTheRest) {
  for (uint16_t status : {200, 201, 204, 299}) {
    auto r = check_tessary_reply(HttpReply{status, "unread"});
    ASSERT_TRUE(r.ok()) << status;
    EXPECT_EQ(r->body, "unread");
  }
  for (uint16_t status : {101, 199, 300, 302, 404, 500}) {
    auto r = check_tessary_reply(HttpReply{status, R"({"error":"no"})"});
    ASSERT_FALSE(r.ok()) << status;
    ASSERT_NE(r.error().refused(), nullptr);
    EXPECT_EQ(*r.error().refused(), (Refused{status, "no"}));
  }
}

TEST(CallErrorTest, ContextKeepsTheRefusal) {
  CallError e = CallError(Refused{401, "wrong"}).context("reporting to Tessary");
  EXPECT_EQ(e.error().to_string(), "reporting to Tessary: Tessary answered 401 Unauthorized: wrong");
  ASSERT_NE(e.refused(), nullptr);
  EXPECT_EQ(e.refused()->status, 401);
  EXPECT_EQ(CallError(Error("plain")).refused(), nullptr);
}

}  // namespace
}  // namespace quillmar::tessary
